// Closing, sending and a channel's thread ending by itself, all at once:
// nothing may touch a deleted queue or a channel that claimed the slot
// later.  Meant to run under ThreadSanitizer and AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/channel_close.h"
#include "core/channel_table.h"
#include "core/driver_state.h"
#include "core/notifications.h"
#include "platform/platform.h"
#include "support/driver_fixture.h"

namespace tvx::test {
namespace {

class CloseRace : public DriverTest {};

// The server closes accepted channels while the clients' workers end by
// themselves on the close, and host threads close and send on the clients.
TEST_F(CloseRace, ClosingWhileThreadsEndByThemselves) {
  VekWindow server = NewWindow();
  VekWindow client = NewWindow();
  for (int round = 0; round < 12; ++round) {
    Pair p = Connect(server, client, round % 2 == 0 ? 0 : OPT_RAW, "racer");
    ASSERT_NE(p.accepted, 0);
    std::latch go(5);  // the four racers and this thread
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      go.arrive_and_wait();
      NB3K_EndTCP(p.accepted);
    });
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        NB3K_EndTCP(p.client);
      });
    }
    threads.emplace_back([&] {
      go.arrive_and_wait();
      for (int i = 0; i < 200; ++i) {
        if (NB3K_SendPacket(p.client, 10, "0123456789") == 0) break;
      }
    });
    go.arrive_and_wait();
    for (auto& t : threads) t.join();
    // Both closes returned only when the thread had ended: the slot is free.
    EXPECT_EQ(Slot(p.client).inUse.load(), 0u) << round;
    NB3K_EndTCP(p.listener);
    EXPECT_EQ(Slot(p.listener).inUse.load(), 0u);
    Note n;
    while (NextNote(server, &n, 0)) FreeNote(n);
    while (NextNote(client, &n, 0)) FreeNote(n);
  }
  EXPECT_EQ(OutstandingBytes(), 0u);
}

// A close that comes late, after the slot was taken by a newer channel,
// reaches only the channel of its own generation.
TEST_F(CloseRace, StaleGenerationTouchesNoNewerChannel) {
  VekWindow server = NewWindow();
  VekWindow client = NewWindow();
  Pair first = Connect(server, client, 0, "first");
  uint32_t oldGeneration = Slot(first.client).generation.load();
  NB3K_EndTCP(first.client);
  int port = std::stoi(first.listenerName.substr(first.listenerName.rfind('.') + 1));
  uint8_t second = NB3K_IpConnectToServer(client, "srv", "127.0.0.1", port, "second", 0);
  ASSERT_EQ(second, first.client) << "the lowest free slot is the one just released";
  EndChannel(second, oldGeneration);
  EXPECT_EQ(Slot(second).inUse.load(), 1u);
  EXPECT_EQ(NB3K_SendPacket(second, 1, "x"), 1);
  Note n;
  ASSERT_TRUE(WaitNote(server, MSG_DATA, &n));
  FreeNote(n);
}

// Two closes of one channel at the same moment both return once it ended.
TEST_F(CloseRace, TwoClosesOfOneChannel) {
  VekWindow server = NewWindow();
  VekWindow client = NewWindow();
  for (int round = 0; round < 10; ++round) {
    Pair p = Connect(server, client, 0, "twice");
    std::thread a([&] { NB3K_EndTCP(p.client); });
    std::thread b([&] { NB3K_EndTCP(p.client); });
    a.join();
    b.join();
    EXPECT_EQ(Slot(p.client).inUse.load(), 0u);
    NB3K_EndTCP(p.listener);
  }
}

}  // namespace
}  // namespace tvx::test

// Host threads sending while the channel ends under them: closed by the
// host, or lost because the peer reset or closed.  Meant to run under
// ThreadSanitizer and AddressSanitizer: no send may touch a deleted queue,
// and once the channel is gone every send is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "core/channel_table.h"
#include "core/notifications.h"
#include "support/wire_fixture.h"

namespace tvx::test {
namespace {

class SendCloseRace : public WireTest {};

enum class Ending { kHostCloses, kPeerResets, kPeerCloses };

TEST_F(SendCloseRace, SendersWhileTheChannelEnds) {
  constexpr int kSenders = 4;
  VekWindow w = NewWindow();
  uint16_t port = 0;
  Listen(w, 0, &port);
  for (int round = 0; round < 9; ++round) {
    Ending ending = static_cast<Ending>(round % 3);
    WirePeer peer;
    uint8_t ch = 0;
    ASSERT_TRUE(Join(peer, w, port, "racer", &ch));
    std::atomic<int> accepted{0};
    std::atomic<bool> refusedAfterEnd{true};
    std::atomic<bool> ended{false};
    std::latch go(kSenders + 1);
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&] {
        go.arrive_and_wait();
        for (int i = 0; i < 400; ++i) {
          bool gone = ended.load();
          int r = NB3K_SendPacket(ch, 100, "0123456789012345678901234567890123456789012345678901234567890123456789"
                                           "012345678901234567890123456789");
          if (gone && r != 0) refusedAfterEnd = false;
          if (r == 0) break;
          ++accepted;
        }
      });
    }
    go.arrive_and_wait();
    ASSERT_TRUE(WaitUntil([&] { return accepted.load() >= 20; }));
    switch (ending) {
      case Ending::kHostCloses:
        NB3K_EndTCP(ch);
        break;
      case Ending::kPeerResets:
        peer.Reset();
        break;
      case Ending::kPeerCloses:
        peer.Close();
        break;
    }
    if (ending != Ending::kHostCloses) {
      Note lost;
      ASSERT_TRUE(WaitNote(w, MSG_LINK_LOST, &lost)) << round;
      EXPECT_EQ(lost.channel(), ch);
      FreeNote(lost);
    }
    EXPECT_TRUE(WaitUntil([&] { return Slot(ch).inUse.load() == 0; })) << round;
    ended = true;
    for (auto& t : senders) t.join();
    EXPECT_TRUE(refusedAfterEnd.load()) << "a send succeeded on a channel that was gone, round " << round;
    EXPECT_EQ(NB3K_SendPacket(ch, 1, "x"), 0);
    EXPECT_EQ(IdleBuffer(ch), 600000u);
  }
  EXPECT_EQ(OutstandingBytes(), 0u);
}

}  // namespace
}  // namespace tvx::test

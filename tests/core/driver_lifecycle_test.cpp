// Start-up, shutdown, the channel table and closing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/channel_close.h"
#include "core/channel_table.h"
#include "core/driver_state.h"
#include "platform/platform.h"
#include "support/driver_fixture.h"

namespace tvx::test {
namespace {

// Starts and ends the driver by hand in the Lifecycle tests, with the fixture's own start switched
// off, and works on the channel table directly in the ChannelTableTest ones. What an end or a
// failed start leaves behind is read from the table pointer and the number of open descriptors,
// which is compared with one taken earlier in the same test. The table tests claim slots without
// opening a connection, so they give them back themselves.
class Lifecycle : public DriverTest {
 protected:
  bool StartDriverInSetUp() const override { return false; }
};

TEST_F(Lifecycle, IdleIntervalRule) {
  // The edge lies between 500 and 501: 500 becomes 2000 while 501 is kept, and zero and negative
  // requests become 2000 as well.
  struct Case {
    int32_t requested, expected;
  } cases[] = {{500, 2000}, {501, 501}, {0, 2000}, {-1, 2000}, {-100000, 2000}, {2500, 2500}};
  for (const Case& c : cases) {
    ASSERT_EQ(DriverStart(c.requested), 1);
    EXPECT_EQ(IdleIntervalMs(), c.expected) << c.requested;
    DriverEnd();
  }
}

TEST_F(Lifecycle, StartFailsCleanlyWithoutEachPrerequisite) {
  struct Case {
    plat::Fault fault;
    const char* what;
  } cases[] = {
      {plat::Fault::kModuleLoad, "companion library"},
      {plat::Fault::kSocketsVersion1, "sockets version 2"},
      {plat::Fault::kIcmpOpen, "ICMP socket"},
      {plat::Fault::kHeapCreate, "receive heap"},
      {plat::Fault::kSemaphoreCreate, "echo send semaphore"},
      {plat::Fault::kThreadCreate, "echo reply thread"},
  };
  // One start and end first: the sanitizers' runtimes keep a descriptor of
  // their own after the first library load.
  ASSERT_EQ(DriverStart(0), 1);
  // Shows that a good start sets the three pointers, so the null checks after each failed start
  // below mean something.
  EXPECT_TRUE(Driver().desStreamCrypt != nullptr && Driver().compress != nullptr && Driver().expand != nullptr)
      << "the start did not look up the companion's functions";
  DriverEnd();
  int descriptors = OpenDescriptorCount();
  for (const Case& c : cases) {
    plat::InjectFault(c.fault, 1);
    EXPECT_EQ(DriverStart(0), 0) << "without the " << c.what;
    plat::ClearFaults();
    EXPECT_EQ(Table(), nullptr) << c.what;
    EXPECT_EQ(Driver().receiveHeap, nullptr) << c.what;
    EXPECT_TRUE(Driver().desStreamCrypt == nullptr && Driver().compress == nullptr && Driver().expand == nullptr)
        << "the companion's functions outlived it: " << c.what;
    // A thread's record (and its descriptor) goes a moment after the thread
    // was seen to end, when it has left for good.
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() <= descriptors; }))
        << "left open after failing for the " << c.what << ": " << OpenDescriptorCount() << " vs " << descriptors;
    // Nothing of the failed start stands in the way of the next one.
    ASSERT_EQ(DriverStart(0), 1) << c.what;
    DriverEnd();
  }
  // The last round's good start and end have no later round to check them, so their descriptors
  // are checked here.
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() <= descriptors; }));
}

TEST_F(Lifecycle, ExportedCallsBeforeStartAreHarmless) {
  // No start has been made in this test, yet the answer is the full 600000, as for a free channel.
  EXPECT_EQ(IdleBuffer(1), 600000u);
  NB3K_EndTCP(1);
  EXPECT_EQ(NB3K_SendPacket(1, 1, "x"), 0);
  EXPECT_EQ(NB3K_RegisterAsServer(0, "srv.7000", 0), 0);
  EXPECT_EQ(NB3K_IpConnectToServer(0, "p", "127.0.0.1", 1, "c", OPT_ASYNC), 0);
  VekFree(0, nullptr);
  DriverEnd();
}

class ChannelTableTest : public DriverTest {};

TEST_F(ChannelTableTest, ClaimsTheLowestFreeSlot) {
  for (int ch = 1; ch <= 10; ++ch) ASSERT_EQ(ClaimSlot(), ch);
  // Slots 4 to 10 stay taken, so a claim that went on from the highest one would give 11 instead
  // of 3.
  ReleaseSlot(3);
  EXPECT_EQ(ClaimSlot(), 3);
  for (int ch = 11; ch <= 254; ++ch) ASSERT_EQ(ClaimSlot(), ch);
  EXPECT_EQ(ClaimSlot(), kNoFreeSlot);
  EXPECT_EQ(Slot(0).inUse.load(), 0u);
  EXPECT_EQ(Slot(255).inUse.load(), 0u);
  // With every channel taken, opening fails at once.
  EXPECT_EQ(NB3K_IpConnectToServer(0, "p", "127.0.0.1", 1, "c", OPT_ASYNC), 0);
  EXPECT_EQ(NB3K_RegisterAsServer(0, ListenerName("srv").c_str(), 0), 0);
  for (int ch = 1; ch <= 254; ++ch) ReleaseSlot(static_cast<uint8_t>(ch));
}

// Four threads make 60 claims each, 240 in all and fewer than the 254 there are, so none may fail.
// As the lowest free slot is given, the claims must be exactly 1 to 240, each seen once.
TEST_F(ChannelTableTest, ConcurrentClaimsNeverShareASlot) {
  std::vector<std::vector<uint8_t>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) got[t].push_back(ClaimSlot());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> seen(256, 0);
  for (auto& v : got)
    for (uint8_t ch : v) ++seen[ch];
  for (int ch = 1; ch <= 240; ++ch) EXPECT_EQ(seen[ch], 1) << ch;
  for (int ch = 1; ch <= 240; ++ch) ReleaseSlot(static_cast<uint8_t>(ch));
}

TEST_F(ChannelTableTest, IdleBufferAnswers) {
  EXPECT_EQ(IdleBuffer(5), 600000u);
  EXPECT_EQ(IdleBuffer(0), 600000u);
  EXPECT_EQ(IdleBuffer(255), 600000u);
  EXPECT_EQ(IdleBuffer(-1), 600000u);
  EXPECT_EQ(IdleBuffer(100000), 600000u);
  // The room is 600000 less the queued bytes, but not below zero: for 600001 queued a plain
  // unsigned subtraction would wrap to 4294967295, and for 0xFFFFFFFF to 600001.
  struct Case {
    uint32_t queued, room;
  } cases[] = {{0, 600000}, {1, 599999}, {599999, 1}, {600000, 0}, {600001, 0}, {0xFFFFFFFFu, 0}};
  for (const Case& c : cases) {
    Slot(5).queuedBytes.store(c.queued);
    EXPECT_EQ(IdleBuffer(5), c.room) << c.queued;
  }
  Slot(5).queuedBytes.store(0);
}

TEST_F(ChannelTableTest, EndOfAFreeChannelChangesNothing) {
  NB3K_EndTCP(7);
  NB3K_EndTCP(0);
  NB3K_EndTCP(255);
  NB3K_EndTCP(-3);
  NB3K_EndTCP(1000);
  EXPECT_EQ(ClaimSlot(), 1);
  ReleaseSlot(1);
}

TEST_F(ChannelTableTest, CopyName18KeepsTheLastTwoBytes) {
  char field[20];
  std::memset(field, 'z', sizeof field);
  CopyName18(field, "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(std::string(field, 18), "abcdefghijklmnopqr");
  EXPECT_EQ(field[18], 'z');
  // The shorter name must also clear the letters c to r left by the first copy; bytes 2 to 17
  // become zeros.
  CopyName18(field, "ab");
  EXPECT_EQ(std::string(field, 2), "ab");
  for (int i = 2; i < 18; ++i) EXPECT_EQ(field[i], '\0');
}

// DriverEnd closes every open channel, in increasing order, and leaves
// nothing behind.
TEST_F(Lifecycle, DriverEndClosesEverything) {
  VekWindow server = NewWindow();
  VekWindow client = NewWindow();
  // Counted with both windows made and no driver started, so whatever the windows hold open is
  // part of the number.
  int descriptors = OpenDescriptorCount();
  StartDriver();
  Pair framed = Connect(server, client, 0);
  Pair raw = Connect(server, client, OPT_RAW, "beta");
  ASSERT_NE(framed.accepted, 0);
  ASSERT_NE(raw.accepted, 0);
  EndDriver();
  EXPECT_EQ(Table(), nullptr);
  EXPECT_EQ(plat::AbandonedThreadsRunning(), 0);
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() <= descriptors; }))
      << OpenDescriptorCount() << " vs " << descriptors;
}

}  // namespace
}  // namespace tvx::test

// DriverEnd against what else may be under way: a synchronous connect still
// waiting for its echo reply, a second DriverEnd, and the probe's reply
// thread in the middle of a reply.  Meant to run under AddressSanitizer and
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/channel_table.h"
#include "core/driver_state.h"
#include "platform/platform.h"
#include "probe/echo_probe.h"
#include "support/connect_support.h"
#include "support/driver_fixture.h"
#include "support/namespace_util.h"

namespace tvx::test {
namespace {

class DriverEndTest : public DriverTest {
 protected:
  bool StartDriverInSetUp() const override { return false; }
  // Real time: the opening must still be waiting when the end comes.
  int TimePercent() const override { return 100; }
  // Takes what the ended driver posted, before a new start gives its heap to
  // other buffers (a buffer of an ended driver is never given back after).
  void DrainWindows() {
    Note n;
    for (VekWindow w : windows_)
      while (NextNote(w, &n, 0)) FreeNote(n);
  }
};

// No route leads to this address in the test's own namespace, where only
// loopback is up: the echo cannot be sent, nothing leaves, and the connect
// waits out its echo wait.
constexpr const char* kUnroutable = "10.213.77.9";

// A synchronous connect waits for its echo reply when DriverEnd comes: the
// end fails it and waits for it, the call answers 0, and after a new start
// nothing of the stale opening touches the new table (two listeners get two
// channels).
TEST_F(DriverEndTest, FailsAndWaitsForAConnectWaitingForItsEcho) {
  if (!IsRoot()) GTEST_SKIP() << "a network namespace of the test's own needs root";
  ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "cannot make a network namespace: " << std::strerror(errno);
  ASSERT_TRUE(BringLoopbackUp());
  StartDriver();
  VekWindow w = NewWindow();

  std::atomic<int> result{-1};
  std::thread opener([&] { result.store(NB3K_IpConnectToServer(w, "server", kUnroutable, 7000, "alpha", 0)); });
  // The opening has filled its slot and waits for the echo reply.
  ASSERT_TRUE(WaitUntil([] { return Slot(1).access.load() == ACCESS_CONNECTING; }));
  const uint64_t before = plat::MonotonicMs();
  DriverEnd();
  started_ = false;
  const uint64_t took = plat::MonotonicMs() - before;
  opener.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_LT(took, 2000u) << "the end waited out the echo wait instead of failing the opening";
  EXPECT_EQ(Table(), nullptr);

  DrainWindows();
  StartDriver();
  std::string first = ListenerName("one");
  std::string second = ListenerName("two");
  uint8_t a = NB3K_RegisterAsServer(w, first.c_str(), 0);
  ASSERT_NE(a, 0);
  uint8_t b = NB3K_RegisterAsServer(w, second.c_str(), 0);
  ASSERT_NE(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(SlotsInUse(), 2);
}

// An opening that begins while the driver ends fails at once, and one that
// begins after the end fails too; neither touches the table.
TEST_F(DriverEndTest, OpeningsDuringAndAfterTheEndFail) {
  StartDriver();
  VekWindow w = NewWindow();
  uint16_t port = 0;
  std::string name = ListenerName("srv", &port);
  ASSERT_NE(NB3K_RegisterAsServer(w, name.c_str(), 0), 0);
  std::latch go(2);
  std::atomic<int> opened{0};
  std::thread opener([&] {
    go.arrive_and_wait();
    for (int i = 0; i < 50; ++i) {
      uint8_t c = NB3K_IpConnectToServer(w, "server", "127.0.0.1", port, "racer", OPT_ASYNC);
      if (c != 0) opened.fetch_add(1);
    }
  });
  go.arrive_and_wait();
  DriverEnd();
  started_ = false;
  opener.join();
  EXPECT_EQ(Table(), nullptr);
  EXPECT_EQ(NB3K_IpConnectToServer(w, "server", "127.0.0.1", port, "late", OPT_ASYNC), 0);
  EXPECT_EQ(NB3K_RegisterAsServer(w, name.c_str(), 0), 0);
  EXPECT_EQ(plat::AbandonedThreadsRunning(), 0);
}

// Two DriverEnd calls at once: one ends the driver, the other finds it
// ending and returns once it has ended.  Each sees the driver gone.
TEST_F(DriverEndTest, TwoEndsAtOnce) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    StartDriver();
    VekWindow server = NewWindow();
    VekWindow client = NewWindow();
    Pair p = Connect(server, client, round % 2 == 0 ? 0 : OPT_RAW);
    ASSERT_NE(p.accepted, 0);
    std::latch go(2);
    std::atomic<int> sawEnded{0};
    auto end = [&] {
      go.arrive_and_wait();
      DriverEnd();
      if (Table() == nullptr && Driver().phase.load() == DRIVER_STOPPED) sawEnded.fetch_add(1);
    };
    std::thread first(end);
    std::thread second(end);
    first.join();
    second.join();
    started_ = false;
    EXPECT_EQ(sawEnded.load(), 2);
    EXPECT_EQ(plat::AbandonedThreadsRunning(), 0);
    DrainWindows();
  }
  // Nothing of it stands in the way of the next start.
  StartDriver();
}

// The probe's reply thread, held in the middle of a reply, does not end in
// the stop's wait and is abandoned: the end must then keep the table it is
// about to read, and the next start waits until it has ended.
std::atomic<int> gHeld{0};
std::atomic<int> gRelease{0};

void HoldReplyThread(uint8_t) {
  gHeld.store(1);
  gHeld.notify_all();
  for (int r = gRelease.load(); r == 0; r = gRelease.load()) gRelease.wait(r);
}

TEST_F(DriverEndTest, ReplyThreadAbandonedByTheStopKeepsTheTable) {
  StartDriver();
  VekWindow server = NewWindow();
  VekWindow client = NewWindow();
  Pair p = Connect(server, client, OPT_RAW);
  ASSERT_NE(p.accepted, 0);
  SetEchoReplyObserver(HoldReplyThread);
  SendEcho("127.0.0.1", p.client);
  for (int h = gHeld.load(); h == 0; h = gHeld.load()) gHeld.wait(h);  // the loopback reply comes at once

  // The stop's wait for the reply thread becomes 500 ms.
  plat::SetTimeScale(1);
  DriverEnd();
  started_ = false;
  EXPECT_EQ(plat::AbandonedThreadsRunning(), 1);
  EXPECT_NE(Table(), nullptr) << "the table went while the reply thread still reads it";
  EXPECT_EQ(DriverStart(0), 0) << "a start while the reply thread still runs";

  // Let go: the reply thread acts on the (kept) table and ends by itself.
  gRelease.store(1);
  gRelease.notify_all();
  SetEchoReplyObserver(nullptr);
  plat::SetTimeScale(100);
  EXPECT_TRUE(WaitUntil([] { return plat::AbandonedThreadsRunning() == 0; }));
  DrainWindows();
  StartDriver();
  EXPECT_EQ(SlotsInUse(), 0);
}

// A thread of the test's own, abandoned, stands for a channel's thread that
// did not end in time: the end keeps everything, the probe still running.
std::atomic<int> gStragglerGo{0};

uint32_t Straggler(void*) {
  for (int g = gStragglerGo.load(); g == 0; g = gStragglerGo.load()) gStragglerGo.wait(g);
  return 0;
}

// The start that tears down what that end kept stops the probe, whose reply
// thread is held in a reply and is abandoned: the start fails and keeps the
// table, as the end would, until the reply thread has ended.
TEST_F(DriverEndTest, StartKeepsTheTableWhenItsStopAbandonsTheReplyThread) {
  StartDriver();
  gHeld.store(0);
  gRelease.store(0);
  SetEchoReplyObserver(HoldReplyThread);
  SendEcho("127.0.0.1", 1);
  for (int h = gHeld.load(); h == 0; h = gHeld.load()) gHeld.wait(h);  // the loopback reply comes at once

  plat::Thread* straggler = plat::ThreadCreate(Straggler, nullptr, nullptr);
  ASSERT_NE(straggler, nullptr);
  plat::ThreadAbandon(straggler);
  DriverEnd();
  started_ = false;
  EXPECT_NE(Table(), nullptr) << "the end took the table from a thread that had not ended";
  gStragglerGo.store(1);
  gStragglerGo.notify_all();
  EXPECT_EQ(plat::WaitOne(plat::On(straggler), kDeadlineMs), 0);
  plat::ThreadClose(straggler);
  ASSERT_EQ(plat::AbandonedThreadsRunning(), 0);

  // The stop's wait for the reply thread becomes 500 ms.
  plat::SetTimeScale(1);
  EXPECT_EQ(DriverStart(0), 0) << "a start while the reply thread still runs";
  EXPECT_EQ(plat::AbandonedThreadsRunning(), 1);
  EXPECT_NE(Table(), nullptr) << "the table went while the reply thread still reads it";

  gRelease.store(1);
  gRelease.notify_all();
  SetEchoReplyObserver(nullptr);
  plat::SetTimeScale(100);
  EXPECT_TRUE(WaitUntil([] { return plat::AbandonedThreadsRunning() == 0; }));
  StartDriver();
  EXPECT_EQ(SlotsInUse(), 0);
}

}  // namespace
}  // namespace tvx::test

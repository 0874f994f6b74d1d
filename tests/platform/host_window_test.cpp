#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/tamvex.h"
#include "platform/platform.h"

namespace tvx::plat {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(20);  // generous bound for any wake-up

WindowMessage Msg(uint32_t message, uint32_t wParam = 0, uintptr_t lParam = 0, uint64_t tag = 0) {
  return WindowMessage{message, wParam, lParam, tag};
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

class HostWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = WindowCreate();
    ASSERT_NE(w_, 0u);
  }
  void TearDown() override {
    WindowDestroy(w_);
    WindowSetReleaser(nullptr);
    ClearFaults();
    SetSpinAllowed(true);
  }
  WindowHandle w_ = 0;
};

TEST_F(HostWindowTest, MessagesComeOutInPostingOrder) {
  for (uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(WindowPost(w_, Msg(1000 + i, i, i * 3, i * 7)));
  EXPECT_EQ(WindowPending(w_), 50);
  for (uint32_t i = 0; i < 50; ++i) {
    WindowMessage m{};
    ASSERT_EQ(WindowGet(w_, &m, 0), 1);
    EXPECT_EQ(m.message, 1000 + i);
    EXPECT_EQ(m.wParam, i);
    EXPECT_EQ(m.lParam, i * 3);
    EXPECT_EQ(m.tag, i * 7);
  }
  EXPECT_EQ(WindowPending(w_), 0);
}

TEST_F(HostWindowTest, GetTimesOutWhenNothingWaits) {
  WindowMessage m{};
  EXPECT_EQ(WindowGet(w_, &m, 0), 0);

  auto start = steady_clock::now();
  EXPECT_EQ(WindowGet(w_, &m, 60), 0);
  auto waited = steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(60));
  EXPECT_LT(waited, kDeadline);

  // A message already waiting is taken at once, whatever the time-out.
  ASSERT_TRUE(WindowPost(w_, Msg(7)));
  EXPECT_EQ(WindowGet(w_, &m, 0), 1);
  EXPECT_EQ(m.message, 7u);
}

TEST_F(HostWindowTest, UnlimitedWaitIsWokenByAPostFromAnotherThread) {
  auto taken = std::async(std::launch::async, [w = w_] {
    WindowMessage m{};
    int rc = WindowGet(w, &m, -1);
    return std::make_pair(rc, m.message);
  });
  ASSERT_TRUE(WindowPost(w_, Msg(42)));
  ASSERT_EQ(taken.wait_for(kDeadline), std::future_status::ready);
  auto [rc, message] = taken.get();
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(message, 42u);
}

TEST_F(HostWindowTest, DestroyWakesEveryWaiterWithMinusOne) {
  std::vector<std::future<int>> waiters;
  std::vector<std::promise<void>> started(4);
  for (auto& s : started) {
    waiters.push_back(std::async(std::launch::async, [w = w_, &s] {
      s.set_value();
      WindowMessage m{};
      return WindowGet(w, &m, -1);
    }));
  }
  for (auto& s : started) s.get_future().wait();
  WindowDestroy(w_);
  for (auto& f : waiters) {
    ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(f.get(), -1);
  }
}

TEST_F(HostWindowTest, QueueHoldsAtMostTheLimit) {
  for (int i = 0; i < kWindowQueueLimit; ++i) ASSERT_TRUE(WindowPost(w_, Msg(1, static_cast<uint32_t>(i))));
  EXPECT_FALSE(WindowPost(w_, Msg(2)));
  EXPECT_EQ(WindowPending(w_), kWindowQueueLimit);

  WindowMessage m{};
  ASSERT_EQ(WindowGet(w_, &m, 0), 1);
  EXPECT_EQ(m.wParam, 0u);
  EXPECT_TRUE(WindowPost(w_, Msg(3)));
  EXPECT_FALSE(WindowPost(w_, Msg(4)));
  EXPECT_EQ(WindowPending(w_), kWindowQueueLimit);
}

TEST_F(HostWindowTest, DescriptorIsReadableExactlyWhileMessagesWait) {
  int fd = WindowFd(w_);
  ASSERT_GE(fd, 0);
  WindowMessage m{};
  EXPECT_FALSE(Readable(fd));
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(WindowPost(w_, Msg(1)));
    EXPECT_TRUE(Readable(fd));
    ASSERT_TRUE(WindowPost(w_, Msg(2)));
    EXPECT_TRUE(Readable(fd));
    ASSERT_EQ(WindowGet(w_, &m, 0), 1);
    EXPECT_TRUE(Readable(fd)) << "one message still waits";
    ASSERT_EQ(WindowGet(w_, &m, 0), 1);
    EXPECT_FALSE(Readable(fd)) << "the queue is empty";
    EXPECT_EQ(WindowGet(w_, &m, 0), 0);
    EXPECT_FALSE(Readable(fd));
  }
  // A host that sleeps in poll is woken by a post from another thread.
  std::thread poster([w = w_] { WindowPost(w, Msg(9)); });
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, static_cast<int>(milliseconds(kDeadline).count())), 1);
  poster.join();
}

// The room signal: asked for on a full window, it comes once, from the take
// that brings the window down to the mark (a quarter taken), for that window
// only; a window already down there answers at once; a destroy signals too.
std::vector<WindowHandle> gRoomSaid;
std::mutex gRoomSaidMutex;
void NoteRoom(WindowHandle w) {
  std::lock_guard<std::mutex> hold(gRoomSaidMutex);
  gRoomSaid.push_back(w);
}
std::vector<WindowHandle> RoomSaid() {
  std::lock_guard<std::mutex> hold(gRoomSaidMutex);
  std::vector<WindowHandle> out;
  out.swap(gRoomSaid);
  return out;
}

TEST_F(HostWindowTest, RoomSignalComesOnceAtTheMark) {
  WindowSetRoomHook(NoteRoom);
  WindowHandle other = WindowCreate();
  for (int i = 0; i < kWindowQueueLimit; ++i) {
    ASSERT_TRUE(WindowPost(w_, Msg(1)));
    ASSERT_TRUE(WindowPost(other, Msg(1)));
  }
  EXPECT_FALSE(WindowWatchRoom(w_));
  WindowMessage m{};
  for (int i = kWindowQueueLimit; i > kWindowRoomMark + 1; --i) ASSERT_EQ(WindowGet(w_, &m, 0), 1);
  EXPECT_TRUE(RoomSaid().empty()) << "a signal before the mark";
  for (int i = 0; i < 2500; ++i) ASSERT_EQ(WindowGet(other, &m, 0), 1);
  ASSERT_EQ(WindowGet(w_, &m, 0), 1);
  EXPECT_EQ(RoomSaid(), std::vector<WindowHandle>{w_}) << "one signal, for the window asked about";
  ASSERT_EQ(WindowGet(w_, &m, 0), 1);
  EXPECT_TRUE(RoomSaid().empty()) << "a signal nobody asked for";
  EXPECT_TRUE(WindowWatchRoom(w_)) << "a window with room answers at once";
  EXPECT_TRUE(WindowWatchRoom(other));
  WindowDestroy(other);
  EXPECT_EQ(RoomSaid(), std::vector<WindowHandle>{other});
  EXPECT_TRUE(WindowWatchRoom(other)) << "a window that is gone";
  WindowSetRoomHook(nullptr);
}

TEST_F(HostWindowTest, StaleHandleIsRefusedAndNeverReachesANewerWindow) {
  WindowHandle old = WindowCreate();
  ASSERT_NE(old, 0u);
  ASSERT_TRUE(WindowPost(old, Msg(1)));
  WindowDestroy(old);
  WindowHandle fresh = WindowCreate();
  ASSERT_NE(fresh, 0u);
  EXPECT_NE(fresh, old);
  EXPECT_NE(fresh, w_);

  WindowMessage m{};
  EXPECT_FALSE(WindowPost(old, Msg(2)));
  EXPECT_EQ(WindowGet(old, &m, 0), -1);
  EXPECT_EQ(WindowGet(old, &m, 50), -1);
  EXPECT_EQ(WindowFd(old), -1);
  EXPECT_EQ(WindowPending(old), -1);
  WindowDestroy(old);  // a second destroy is harmless
  EXPECT_EQ(WindowPending(fresh), 0);
  EXPECT_EQ(WindowPending(w_), 0);

  // Never-issued handles are refused in the same way.
  for (WindowHandle bogus : {WindowHandle{0}, fresh + 1000, ~WindowHandle{0}}) {
    EXPECT_FALSE(WindowPost(bogus, Msg(3)));
    EXPECT_EQ(WindowGet(bogus, &m, 0), -1);
    EXPECT_EQ(WindowFd(bogus), -1);
    EXPECT_EQ(WindowPending(bogus), -1);
  }
  WindowDestroy(fresh);
}

std::mutex gReleasedMutex;
std::vector<WindowMessage> gReleased;

void RecordRelease(const WindowMessage& m) {
  std::lock_guard<std::mutex> guard(gReleasedMutex);
  gReleased.push_back(m);
}

TEST_F(HostWindowTest, DestroyReleasesOnlyWaitingMessagesThatCarryABuffer) {
  gReleased.clear();
  WindowSetReleaser(&RecordRelease);
  ASSERT_TRUE(WindowPost(w_, Msg(1, 0x10, 0xA000, 11)));  // taken below: never released
  ASSERT_TRUE(WindowPost(w_, Msg(2, 0x20, 0, 22)));       // no buffer
  ASSERT_TRUE(WindowPost(w_, Msg(3, 0x30, 0xB000, 33)));
  ASSERT_TRUE(WindowPost(w_, Msg(4, 0x40, 0, 44)));
  ASSERT_TRUE(WindowPost(w_, Msg(5, 0x50, 0xC000, 55)));
  WindowMessage m{};
  ASSERT_EQ(WindowGet(w_, &m, 0), 1);
  WindowDestroy(w_);

  std::lock_guard<std::mutex> guard(gReleasedMutex);
  ASSERT_EQ(gReleased.size(), 2u);
  EXPECT_EQ(gReleased[0].message, 3u);
  EXPECT_EQ(gReleased[0].wParam, 0x30u);
  EXPECT_EQ(gReleased[0].lParam, 0xB000u);
  EXPECT_EQ(gReleased[0].tag, 33u);
  EXPECT_EQ(gReleased[1].message, 5u);
  EXPECT_EQ(gReleased[1].tag, 55u);
}

// The releaser may call back into the windows: it runs outside every lock.
WindowHandle gOtherWindow = 0;
void ForwardRelease(const WindowMessage& m) { WindowPost(gOtherWindow, m); }

TEST_F(HostWindowTest, ReleaserMayUseOtherWindows) {
  gOtherWindow = WindowCreate();
  ASSERT_NE(gOtherWindow, 0u);
  WindowSetReleaser(&ForwardRelease);
  ASSERT_TRUE(WindowPost(w_, Msg(8, 0, 0x1234)));
  WindowDestroy(w_);
  WindowMessage m{};
  ASSERT_EQ(WindowGet(gOtherWindow, &m, 0), 1);
  EXPECT_EQ(m.lParam, 0x1234u);
  WindowDestroy(gOtherWindow);
}

TEST_F(HostWindowTest, InjectedFaultFailsAPost) {
  InjectFault(Fault::kWindowPost, 1, 1);
  EXPECT_TRUE(WindowPost(w_, Msg(1)));
  EXPECT_FALSE(WindowPost(w_, Msg(2)));
  EXPECT_TRUE(WindowPost(w_, Msg(3)));
  WindowMessage m{};
  ASSERT_EQ(WindowGet(w_, &m, 0), 1);
  EXPECT_EQ(m.message, 1u);
  ASSERT_EQ(WindowGet(w_, &m, 0), 1);
  EXPECT_EQ(m.message, 3u);
  EXPECT_EQ(WindowGet(w_, &m, 0), 0);
}

TEST_F(HostWindowTest, ManyPostersOneTakerLoseNothing) {
  constexpr int kPosters = 8;
  constexpr int kEach = kWindowQueueLimit / kPosters;  // all fit even if the taker lags
  std::atomic<int> refused{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kPosters; ++t) {
    posters.emplace_back([&, t, w = w_] {
      for (int i = 0; i < kEach; ++i) {
        if (!WindowPost(w, Msg(1, static_cast<uint32_t>(t), static_cast<uintptr_t>(i)))) refused++;
      }
    });
  }
  std::vector<int> next(kPosters, 0);
  int taken = 0;
  bool inOrder = true;
  while (taken < kPosters * kEach) {
    WindowMessage m{};
    int rc = WindowGet(w_, &m, static_cast<int32_t>(milliseconds(kDeadline).count()));
    if (rc != 1 || m.wParam >= static_cast<uint32_t>(kPosters)) break;
    if (m.lParam != static_cast<uintptr_t>(next[m.wParam])) inOrder = false;
    next[m.wParam] = static_cast<int>(m.lParam) + 1;
    ++taken;
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(taken, kPosters * kEach);
  EXPECT_TRUE(inOrder) << "each poster's messages keep their order";
  EXPECT_EQ(WindowPending(w_), 0);
  EXPECT_FALSE(Readable(WindowFd(w_)));
}

TEST_F(HostWindowTest, WindowsAreUsableFromManyThreadsAtOnce) {
  // Create, post, take and destroy windows concurrently with traffic on a
  // shared one: the table must stay consistent.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, w = w_] {
      for (int i = 0; i < 200; ++i) {
        WindowHandle own = WindowCreate();
        WindowMessage m{};
        if (own == 0 || !WindowPost(own, Msg(5)) || WindowGet(own, &m, 0) != 1 || m.message != 5) failures++;
        if (!WindowPost(w, Msg(6))) failures++;
        WindowDestroy(own);
        if (WindowPost(own, Msg(7))) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(WindowPending(w_), 6 * 200);
}

// A take moves every waiting message into the taker's run at once; the
// limit, the order, the pending count and the descriptor still see the
// window's messages as one queue, wherever each one waits.
TEST_F(HostWindowTest, MessagesInATakersRunStillCountEverywhere) {
  gReleased.clear();
  WindowSetReleaser(&RecordRelease);
  const int half = kWindowQueueLimit / 2;
  uint32_t posted = 0;
  for (; posted < static_cast<uint32_t>(half); ++posted) ASSERT_TRUE(WindowPost(w_, Msg(1, posted, posted + 1)));
  WindowMessage m{};
  ASSERT_EQ(WindowGet(w_, &m, 0), 1);  // the rest of the first half is now in the run
  EXPECT_EQ(m.wParam, 0u);
  EXPECT_EQ(WindowPending(w_), half - 1);
  // The descriptor, asked for only now, counts the run's messages too.
  int fd = WindowFd(w_);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Readable(fd));
  while (WindowPending(w_) < kWindowQueueLimit) {
    ASSERT_TRUE(WindowPost(w_, Msg(1, posted, posted + 1)));
    ++posted;
  }
  EXPECT_FALSE(WindowPost(w_, Msg(2))) << "the limit counts the run and the new messages together";
  // Another thread is served from the run at once, whatever its time-out.
  auto other = std::async(std::launch::async, [w = w_] {
    WindowMessage got{};
    int rc = WindowGet(w, &got, static_cast<int32_t>(milliseconds(kDeadline).count()));
    return std::make_pair(rc, got.wParam);
  });
  ASSERT_EQ(other.wait_for(kDeadline), std::future_status::ready);
  auto [rc, wParam] = other.get();
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(wParam, 1u);
  // Order holds across the run and the messages posted after it.
  for (uint32_t expect = 2; expect < 100; ++expect) {
    ASSERT_EQ(WindowGet(w_, &m, 0), 1);
    ASSERT_EQ(m.wParam, expect);
  }
  // Destroy gives back what waits in the run and behind it, in order.
  const int left = WindowPending(w_);
  WindowDestroy(w_);
  std::lock_guard<std::mutex> guard(gReleasedMutex);
  ASSERT_EQ(gReleased.size(), static_cast<size_t>(left));
  for (size_t i = 0; i < gReleased.size(); ++i) ASSERT_EQ(gReleased[i].wParam, 100u + i);
}

// Several takers and posters at once: every message is taken exactly once,
// each taker sees each poster's messages in their order, and none of the
// takers' waits misses a post (it would run into the deadline).
void ManyPostersManyTakers(WindowHandle w) {
  constexpr int kPosters = 4;
  constexpr int kTakers = 3;
  constexpr int kEach = 4000;
  std::atomic<int> refused{0};
  std::atomic<int> taken{0};
  std::atomic<int> disorder{0};
  std::atomic<int> timedOut{0};
  std::vector<std::atomic<int>> seen(kPosters * kEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kTakers; ++t) {
    threads.emplace_back([&, w] {
      std::vector<int> last(kPosters, -1);
      while (taken.load() < kPosters * kEach) {
        WindowMessage m{};
        int rc = WindowGet(w, &m, 200);
        if (rc == 0) {
          if (taken.load() < kPosters * kEach && ++timedOut > 200) return;  // 40 s without a message
          continue;
        }
        if (rc != 1) return;
        const int p = static_cast<int>(m.wParam), i = static_cast<int>(m.lParam);
        if (i <= last[p]) disorder++;
        last[p] = i;
        seen[p * kEach + i]++;
        taken++;
      }
    });
  }
  for (int p = 0; p < kPosters; ++p) {
    threads.emplace_back([&, p, w = w] {
      for (int i = 0; i < kEach; ++i) {
        while (!WindowPost(w, Msg(1, static_cast<uint32_t>(p), static_cast<uintptr_t>(i)))) {
          refused++;
          std::this_thread::yield();  // the window is full: the takers are behind
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), kPosters * kEach);
  EXPECT_EQ(disorder.load(), 0);
  int twice = 0, never = 0;
  for (auto& c : seen) {
    if (c.load() == 0) never++;
    if (c.load() > 1) twice++;
  }
  EXPECT_EQ(never, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(WindowPending(w), 0);
}

// A host that polls the descriptor: after every readable poll a take without
// waiting finds a message, and once everything is taken the descriptor is quiet.
void DescriptorUnderConcurrentPosts(WindowHandle w) {
  constexpr int kPosters = 4;
  constexpr int kEach = 2000;
  const int fd = WindowFd(w);
  ASSERT_GE(fd, 0);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([w] {
      for (int i = 0; i < kEach; ++i) {
        while (!WindowPost(w, Msg(1))) std::this_thread::yield();
      }
    });
  }
  int taken = 0, emptyAfterReadable = 0;
  while (taken < kPosters * kEach) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(milliseconds(kDeadline).count())), 1) << "after " << taken;
    WindowMessage m{};
    int rc = WindowGet(w, &m, 0);
    if (rc == 1) {
      ++taken;
    } else {
      ++emptyAfterReadable;
      ASSERT_LT(emptyAfterReadable, 10) << "the descriptor stays readable over an empty window";
    }
  }
  for (auto& t : posters) t.join();
  EXPECT_EQ(emptyAfterReadable, 0);
  EXPECT_FALSE(Readable(fd));
  EXPECT_EQ(WindowPending(w), 0);
}

// Destroyed while takers wait and posters post: every message that was
// posted is either taken or given back, once.
void DestroyDuringTraffic() {
  gReleased.clear();
  WindowSetReleaser(&RecordRelease);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    WindowHandle w = WindowCreate();
    ASSERT_NE(w, 0u);
    std::atomic<int> posted{0}, taken{0};
    std::atomic<bool> gone{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, w] {
        for (;;) {
          WindowMessage m{};
          int rc = WindowGet(w, &m, static_cast<int32_t>(milliseconds(kDeadline).count()));
          if (rc == 1) taken++;
          if (rc != 1) return;
        }
      });
    }
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, w] {
        while (!gone.load()) {
          if (WindowPost(w, Msg(1, 0, 0x1000))) posted++;
        }
      });
    }
    while (posted.load() < 500 + round * 50) std::this_thread::yield();
    WindowDestroy(w);
    gone = true;
    for (auto& t : threads) t.join();
    std::lock_guard<std::mutex> guard(gReleasedMutex);
    EXPECT_EQ(taken.load() + static_cast<int>(gReleased.size()), posted.load());
    gReleased.clear();
  }
}

// Windows made and destroyed one after another, each in the slot its
// predecessor left, while other threads post to, take from and ask about
// whatever handle they saw last: a message always lands in the window its
// handle named, never in a newer one, and every handle is new.
std::atomic<WindowHandle> gDestroying{0};
std::atomic<int> gStrayReleases{0};

void CheckRelease(const WindowMessage& m) {
  if (m.tag != gDestroying.load()) gStrayReleases.fetch_add(1);
}

TEST_F(HostWindowTest, LookUpsRacingDestroyReachOnlyTheirOwnWindow) {
  WindowSetReleaser(&CheckRelease);
  constexpr int kRounds = 3000;
  std::atomic<WindowHandle> current{0};
  std::atomic<bool> done{false};
  std::atomic<int> strays{0}, posted{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 3; ++t) {
    users.emplace_back([&, t] {
      while (!done.load()) {
        WindowHandle h = current.load();
        if (WindowPost(h, Msg(1, 0, 1, h))) posted.fetch_add(1);
        WindowMessage m{};
        if (WindowGet(h, &m, 0) == 1 && m.tag != h) strays.fetch_add(1);
        WindowPending(h);
        if (t == 0) WindowFd(h);
      }
    });
  }
  std::vector<WindowHandle> made;
  for (int round = 0; round < kRounds; ++round) {
    WindowHandle h = WindowCreate();
    ASSERT_NE(h, 0u);
    made.push_back(h);
    current.store(h);
    WindowMessage m{};
    while (WindowGet(h, &m, 0) == 1) {
      if (m.tag != h) strays.fetch_add(1);
    }
    gDestroying.store(h);
    WindowDestroy(h);
  }
  done = true;
  for (auto& t : users) t.join();
  EXPECT_EQ(strays.load(), 0) << "a message reached a window its handle did not name";
  EXPECT_EQ(gStrayReleases.load(), 0);
  EXPECT_GT(posted.load(), 0);
  std::sort(made.begin(), made.end());
  EXPECT_EQ(std::adjacent_find(made.begin(), made.end()), made.end()) << "a handle came back";
}

// A batch goes in as far as the window has room, in order, in one step; the
// rest is refused as single posts would be.
TEST_F(HostWindowTest, BatchPostTakesWhatFitsInOrder) {
  constexpr int kBatch = 5;
  WindowMessage batch[kBatch];
  for (int i = 0; i < kBatch; ++i) batch[i] = Msg(500 + static_cast<uint32_t>(i));
  for (int room : {kBatch + 2, kBatch, 2, 0}) {
    SCOPED_TRACE(testing::Message() << "room " << room);
    WindowHandle w = WindowCreate();
    for (int i = 0; i < kWindowQueueLimit - room; ++i) ASSERT_TRUE(WindowPost(w, Msg(1)));
    int expected = std::min(room, kBatch);
    EXPECT_EQ(WindowPostBatch(w, batch, kBatch), expected);
    EXPECT_EQ(WindowPending(w), kWindowQueueLimit - room + expected);
    WindowMessage m{};
    for (int i = 0; i < kWindowQueueLimit - room; ++i) ASSERT_EQ(WindowGet(w, &m, 0), 1);
    for (int i = 0; i < expected; ++i) {
      ASSERT_EQ(WindowGet(w, &m, 0), 1);
      EXPECT_EQ(m.message, 500u + static_cast<uint32_t>(i));
    }
    EXPECT_EQ(WindowGet(w, &m, 0), 0);
    WindowDestroy(w);
    EXPECT_EQ(WindowPostBatch(w, batch, kBatch), -1);
  }
  // Two takers asleep: a batch of two wakes both, as two posts would.
  std::atomic<int> got{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 2; ++t) {
    takers.emplace_back([&] {
      WindowMessage m{};
      if (WindowGet(w_, &m, static_cast<int32_t>(milliseconds(kDeadline).count())) == 1) got.fetch_add(1);
    });
  }
  ASSERT_EQ(WindowPostBatch(w_, batch, 2), 2);
  for (auto& t : takers) t.join();
  EXPECT_EQ(got.load(), 2);
}

// Each race runs with takes that sleep at once and with spinning allowed.
TEST_F(HostWindowTest, ConcurrentTakersPostersAndDestroyLoseNothing) {
  for (bool spin : {false, true}) {
    SCOPED_TRACE(spin ? "spinning allowed" : "takes sleep at once");
    SetSpinAllowed(spin);
    WindowHandle w = WindowCreate();
    ASSERT_NE(w, 0u);
    {
      SCOPED_TRACE("many posters, many takers");
      ManyPostersManyTakers(w);
    }
    WindowDestroy(w);
    w = WindowCreate();
    ASSERT_NE(w, 0u);
    {
      SCOPED_TRACE("a host that polls the descriptor");
      DescriptorUnderConcurrentPosts(w);
    }
    WindowDestroy(w);
    SCOPED_TRACE("destroy during traffic");
    DestroyDuringTraffic();
  }
}

TEST_F(HostWindowTest, TakesSpinOnlyAfterQuickTakesNeverAfterATimeOut) {
  WindowMessage m{};
  EXPECT_EQ(WindowGet(w_, &m, 2), 0);
  uint64_t before = SpinsStarted();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(WindowGet(w_, &m, 2), 0);
  EXPECT_EQ(SpinsStarted(), before) << "an idle taker spun";
  if (SpinMaxThreads() == 0) GTEST_SKIP() << "fewer than four CPUs: nothing spins here, which was checked";

  // A poster that answers each take at once, as a busy channel does.
  WindowHandle back = WindowCreate();
  ASSERT_NE(back, 0u);
  auto quickRounds = [&](int rounds) {
    std::thread echo([&] {
      WindowMessage got{};
      for (int i = 0; i < rounds; ++i) {
        if (WindowGet(back, &got, static_cast<int32_t>(milliseconds(kDeadline).count())) != 1) return;
        WindowPost(w_, Msg(2));
      }
    });
    for (int i = 0; i < rounds; ++i) {
      WindowPost(back, Msg(1));
      if (WindowGet(w_, &m, static_cast<int32_t>(milliseconds(kDeadline).count())) != 1) break;
    }
    echo.join();
  };
  quickRounds(5000);
  EXPECT_GT(SpinsStarted(), before) << "quick takes never spun";

  quickRounds(2000);
  before = SpinsStarted();
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(WindowGet(w_, &m, 0), 0);
  EXPECT_EQ(SpinsStarted(), before) << "a 0 time-out spun";
  EXPECT_EQ(WindowGet(w_, &m, 2), 0);  // may spin: it follows quick takes
  before = SpinsStarted();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(WindowGet(w_, &m, 2), 0);
  std::thread poster([&] { WindowPost(w_, Msg(3)); });
  EXPECT_EQ(WindowGet(w_, &m, static_cast<int32_t>(milliseconds(kDeadline).count())), 1);
  poster.join();
  EXPECT_EQ(SpinsStarted(), before) << "a take after a time-out spun";
  WindowDestroy(back);
}

TEST(HostWindowApi, ExportedFunctionsMirrorTheWindows) {
  VekWindow w = VekCreateWindow();
  ASSERT_NE(w, 0u);
  int fd = VekWindowFd(w);
  ASSERT_GE(fd, 0);
  VekMessage out{};
  EXPECT_EQ(VekGetMessage(w, &out, 0), 0);
  ASSERT_TRUE(WindowPost(w, Msg(1126, 0x00140307, 0xDEAD0, 99)));
  EXPECT_TRUE(Readable(fd));
  EXPECT_EQ(VekGetMessage(w, nullptr, 0), -1);
  ASSERT_EQ(VekGetMessage(w, &out, 1000), 1);
  EXPECT_EQ(out.message, 1126u);
  EXPECT_EQ(out.wParam, 0x00140307u);
  EXPECT_EQ(out.lParam, 0xDEAD0u);
  VekDestroyWindow(w);
  EXPECT_EQ(VekGetMessage(w, &out, 0), -1);
  EXPECT_EQ(VekWindowFd(w), -1);
}

}  // namespace
}  // namespace tvx::plat

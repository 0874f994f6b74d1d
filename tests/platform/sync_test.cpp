// Events, semaphores, threads, waits, fault injection and the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <deque>
#include <mutex>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace tvx::plat {
namespace {

constexpr int32_t kDeadlineMs = 10000;  // generous bound for anything that must happen

class SyncTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ClearFaults();
    SetTimeScale(100);
    SetSpinAllowed(true);
  }
};

// ---------------------------------------------------------------------------
// Events

TEST_F(SyncTest, EventSetResetAndInitialState) {
  Event* e = EventCreate(false, "test");
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(EventIsSet(e));
  EventSet(e);
  EventSet(e);  // sets pile up; one reset still clears
  EXPECT_TRUE(EventIsSet(e));
  EXPECT_EQ(WaitOne(On(e), 0), 0);
  EXPECT_TRUE(EventIsSet(e)) << "waiting must not reset a manual-reset event";
  EventReset(e);
  EXPECT_FALSE(EventIsSet(e));
  EventReset(e);  // resetting a clear event is harmless
  EXPECT_FALSE(EventIsSet(e));
  EXPECT_EQ(WaitOne(On(e), 0), kWaitTimeout);
  EventClose(e);

  Event* initially = EventCreate(true, nullptr);
  ASSERT_NE(initially, nullptr);
  EXPECT_TRUE(EventIsSet(initially));
  EventClose(initially);
}

TEST_F(SyncTest, EventLivesUntilLastReference) {
  Event* e = EventCreate(false, "shared");
  ASSERT_NE(e, nullptr);
  EventRetain(e);
  EventClose(e);
  EventSet(e);  // still valid: one reference left (ASan checks the access)
  EXPECT_TRUE(EventIsSet(e));
  EventClose(e);
}

TEST_F(SyncTest, WaitAnyOnTwoEventsReturnsFirstReady) {
  struct Case {
    bool set0, set1;
    int expected;
  };
  const Case cases[] = {{false, true, 1}, {true, false, 0}, {true, true, 0}, {false, false, kWaitTimeout}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "set0=" << c.set0 << " set1=" << c.set1);
    Event* a = EventCreate(c.set0, "a");
    Event* b = EventCreate(c.set1, "b");
    ASSERT_TRUE(a && b);
    const WaitObject objs[] = {On(a), On(b)};
    EXPECT_EQ(WaitAny(objs, 2, 0), c.expected);
    EventClose(a);
    EventClose(b);
  }
}

TEST_F(SyncTest, WaitTimesOutWithinBounds) {
  Event* e = EventCreate(false, "never");
  ASSERT_NE(e, nullptr);
  const uint64_t start = MonotonicMs();
  EXPECT_EQ(WaitOne(On(e), 50), kWaitTimeout);
  const uint64_t elapsed = MonotonicMs() - start;
  EXPECT_GE(elapsed, 50u);
  EXPECT_LT(elapsed, 5000u);
  EventClose(e);
}

TEST_F(SyncTest, WaitRejectsBadArguments) {
  Event* e = EventCreate(true, "set");
  ASSERT_NE(e, nullptr);
  const WaitObject three[] = {On(e), On(e), On(e)};
  EXPECT_EQ(WaitAny(three, 0, 0), kWaitFailed);
  EXPECT_EQ(WaitAny(three, 3, 0), kWaitFailed);
  EXPECT_EQ(WaitAny(nullptr, 1, 0), kWaitFailed);
  const WaitObject withNull[] = {On(e), On(static_cast<Event*>(nullptr))};
  EXPECT_EQ(WaitAny(withNull, 2, 0), kWaitFailed);
  EventClose(e);
}

uint32_t SetEventProc(void* arg) {
  EventSet(static_cast<Event*>(arg));
  return 0;
}

TEST_F(SyncTest, WaitIsWokenByAnotherThreadsSet) {
  Event* idle = EventCreate(false, "idle");
  Event* e = EventCreate(false, "wake");
  ASSERT_TRUE(idle && e);
  Thread* t = ThreadCreate(SetEventProc, e, nullptr);
  ASSERT_NE(t, nullptr);
  const WaitObject objs[] = {On(idle), On(e)};
  EXPECT_EQ(WaitAny(objs, 2, kDeadlineMs), 1);
  EXPECT_EQ(WaitOne(On(t), kDeadlineMs), 0);
  ThreadClose(t);
  EventClose(e);
  EventClose(idle);
}

// Races of set, reset and wait.  A lost wake-up shows as a wait that runs
// into its generous deadline.

// A wait that ran into its deadline lost its wake-up, even when it finds the
// event set at the end.
int WaitNoLoss(const WaitObject* objects, int count) {
  const uint64_t start = MonotonicMs();
  const int r = WaitAny(objects, count, kDeadlineMs);
  if (MonotonicMs() - start >= static_cast<uint64_t>(kDeadlineMs)) return kWaitTimeout;
  return r;
}
int WaitNoLoss(Event* e) {
  const WaitObject o = On(e);
  return WaitNoLoss(&o, 1);
}

// Two threads hand a turn back and forth; each handover is a set that the
// other side's wait must see, followed by that side's reset.  A set that
// skips a set event finds each of these clear, and must ring as a set does.
void PingPongRounds(bool skipWhenSet) {
  auto set = [skipWhenSet](Event* e) { skipWhenSet ? EventSetUnlessSet(e) : EventSet(e); };
  constexpr int kRounds = 20000;
  Event* ping = EventCreate(false, "ping");
  Event* pong = EventCreate(false, "pong");
  ASSERT_TRUE(ping && pong);
  int shared = 0;  // written by one side before its set, read by the other after its wait
  std::atomic<int> lost{0};
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (WaitNoLoss(ping) != 0) {
        lost++;
        break;
      }
      EventReset(ping);
      if (shared != 2 * i + 1) lost++;
      shared = 2 * i + 2;
      set(pong);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    shared = 2 * i + 1;
    set(ping);
    ASSERT_EQ(WaitNoLoss(pong), 0) << "round " << i;
    EventReset(pong);
    ASSERT_EQ(shared, 2 * i + 2);
  }
  other.join();
  EXPECT_EQ(lost.load(), 0);
  EventClose(ping);
  EventClose(pong);
}

// The channel worker's pattern: producers append under a lock and set; the
// consumer resets, then looks at the queue again before it waits, while the
// wait also covers a second, idle event in front.
// Producers that set the event for every item, or skip it while it is set
// (the consumer resets it before it drains the queue under the lock).
void ProducersAndAResettingConsumer(bool skipWhenSet) {
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  Event* wake = EventCreate(false, "wake");
  Event* idle = EventCreate(false, "idle");
  ASSERT_TRUE(wake && idle);
  std::mutex lock;
  std::deque<int> queue;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        {
          std::lock_guard<std::mutex> g(lock);
          queue.push_back(p * kEach + i);
        }
        if (skipWhenSet) {
          EventSetUnlessSet(wake);
        } else {
          EventSet(wake);
        }
        if (i % 64 == 0) std::this_thread::yield();  // let the consumer fall asleep now and then
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  int taken = 0;
  bool inOrder = true;
  const WaitObject objs[] = {On(idle), On(wake)};
  while (taken < kProducers * kEach) {
    const int r = WaitNoLoss(objs, 2);
    ASSERT_EQ(r, 1) << "after " << taken << " items";
    EventReset(wake);
    for (;;) {
      int item;
      {
        std::lock_guard<std::mutex> g(lock);
        if (queue.empty()) break;
        item = queue.front();
        queue.pop_front();
      }
      const int p = item / kEach;
      if (item % kEach != next[p]) inOrder = false;
      next[p] = item % kEach + 1;
      ++taken;
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(taken, kProducers * kEach);
  EventClose(wake);
  EventClose(idle);
}

// Every waiter of a manual-reset event wakes once it stays set, also after
// sets that resets overtook (their doorbell rings arrive late or are drained
// by another waiter).
void StaySetAfterNoise() {
  constexpr int kWaiters = 4;
  constexpr int kRounds = 300;
  Event* e = EventCreate(false, "go");
  ASSERT_NE(e, nullptr);
  std::barrier sync(kWaiters + 1);
  std::atomic<bool> final{false};
  std::atomic<int> stuck{0};
  std::vector<std::thread> waiters;
  for (int t = 0; t < kWaiters; ++t) {
    waiters.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        sync.arrive_and_wait();  // the event is clear
        // A noise set may end a wait early; the final set must end one.
        do {
          if (WaitNoLoss(e) != 0) {
            stuck++;
            break;
          }
        } while (!final.load());
        sync.arrive_and_wait();  // main resets after this
      }
    });
  }
  for (int r = 0; r < kRounds; ++r) {
    sync.arrive_and_wait();
    for (int k = 0; k < r % 16; ++k) {
      EventSet(e);
      EventReset(e);
    }
    final.store(true);
    EventSet(e);  // stays set until every waiter has seen it
    sync.arrive_and_wait();
    final.store(false);
    EventReset(e);
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(stuck.load(), 0);
  EXPECT_FALSE(EventIsSet(e));
  EXPECT_EQ(WaitOne(On(e), 0), kWaitTimeout) << "no stale ring may make a clear event fire";
  EXPECT_EQ(WaitOne(On(e), 20), kWaitTimeout) << "no stale ring may make a clear event fire";
  EventClose(e);
}

// Each race runs with waits that sleep at once (the set must ring the
// doorbell of a waiter that announced itself) and with spinning allowed.
TEST_F(SyncTest, SetResetWaitRacesLoseNoWakeUp) {
  for (bool spin : {false, true}) {
    SCOPED_TRACE(spin ? "spinning allowed" : "waits sleep at once");
    SetSpinAllowed(spin);
    for (bool skip : {false, true}) {
      SCOPED_TRACE(skip ? "sets that skip a set event" : "sets");
      {
        SCOPED_TRACE("ping-pong");
        PingPongRounds(skip);
      }
      {
        SCOPED_TRACE("producers and a resetting consumer");
        ProducersAndAResettingConsumer(skip);
      }
    }
    {
      SCOPED_TRACE("set-reset noise, then a set that stays");
      StaySetAfterNoise();
    }
  }
}

// ---------------------------------------------------------------------------
// Spinning before sleeping

// Builds a streak of quick waits on this thread: another thread answers each
// set at once.
void QuickRounds(Event* ping, Event* pong, int rounds) {
  std::thread echo([&] {
    for (int i = 0; i < rounds; ++i) {
      if (WaitOne(On(ping), kDeadlineMs) != 0) return;
      EventReset(ping);
      EventSet(pong);
    }
  });
  for (int i = 0; i < rounds; ++i) {
    EventSet(ping);
    if (WaitOne(On(pong), kDeadlineMs) != 0) break;
    EventReset(pong);
  }
  echo.join();
}

TEST_F(SyncTest, WaitsSpinOnlyAfterQuickWaitsNeverAfterATimeOut) {
  Event* ping = EventCreate(false, "ping");
  Event* pong = EventCreate(false, "pong");
  Event* never = EventCreate(false, "never");
  ASSERT_TRUE(ping && pong && never);

  // Waits that time out, as an idle channel's do, never spin.
  EXPECT_EQ(WaitOne(On(never), 2), kWaitTimeout);
  uint64_t before = SpinsStarted();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(WaitOne(On(never), 2), kWaitTimeout);
  EXPECT_EQ(SpinsStarted(), before) << "an idle thread spun";

  if (SpinMaxThreads() == 0) {
    QuickRounds(ping, pong, 2000);
    EXPECT_EQ(SpinsStarted(), before) << "spinning with fewer than four CPUs";
    GTEST_SKIP() << "fewer than four CPUs: nothing spins here, which was checked";
  }
  // A hand-off answered within µs, many times over: the waits spin.  (Under
  // a loaded machine or a sanitizer not every wait is quick, but some are.)
  QuickRounds(ping, pong, 5000);
  EXPECT_GT(SpinsStarted(), before) << "quick waits never spun";

  // Hot again; a 0 time-out never spins.
  QuickRounds(ping, pong, 2000);
  before = SpinsStarted();
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(WaitOne(On(never), 0), kWaitTimeout);
  EXPECT_EQ(SpinsStarted(), before) << "a 0 time-out spun";

  // The first time-out may follow a spin; after it nothing spins, neither
  // the next time-outs nor a wait that an event ends.
  EXPECT_EQ(WaitOne(On(never), 2), kWaitTimeout);
  before = SpinsStarted();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(WaitOne(On(never), 2), kWaitTimeout);
  Thread* setter = ThreadCreate(SetEventProc, pong, nullptr);
  ASSERT_NE(setter, nullptr);
  EXPECT_EQ(WaitOne(On(pong), kDeadlineMs), 0);
  EXPECT_EQ(WaitOne(On(setter), kDeadlineMs), 0);
  EXPECT_EQ(SpinsStarted(), before) << "a wait after a time-out spun";
  ThreadClose(setter);
  EventClose(ping);
  EventClose(pong);
  EventClose(never);
}

// ---------------------------------------------------------------------------
// Semaphores

TEST_F(SyncTest, SemaphoreRejectsBadCounts) {
  const int32_t bad[][2] = {{0, 0}, {1, 0}, {2, 1}, {-1, 1}, {0, -1}};
  for (const auto& b : bad) {
    Semaphore* s = SemaphoreCreate(b[0], b[1], "bad");
    EXPECT_EQ(s, nullptr) << "initial " << b[0] << " maximum " << b[1];
    SemaphoreClose(s);
  }
}

TEST_F(SyncTest, SemaphoreCountsAndMaximum) {
  Semaphore* s = SemaphoreCreate(1, 2, "sem");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(SemaphoreRelease(s));   // 2
  EXPECT_FALSE(SemaphoreRelease(s));  // would be 3
  EXPECT_EQ(WaitOne(On(s), 0), 0);
  EXPECT_EQ(WaitOne(On(s), 0), 0);
  EXPECT_EQ(WaitOne(On(s), 0), kWaitTimeout) << "the refused release must not have added a count";
  EXPECT_TRUE(SemaphoreRelease(s));
  EXPECT_TRUE(SemaphoreRelease(s));
  EXPECT_FALSE(SemaphoreRelease(s));

  // A ready object at a lower index wins without taking the semaphore's count.
  Event* set = EventCreate(true, "set");
  ASSERT_NE(set, nullptr);
  const WaitObject eventFirst[] = {On(set), On(s)};
  EXPECT_EQ(WaitAny(eventFirst, 2, 0), 0);
  EXPECT_FALSE(SemaphoreRelease(s)) << "the semaphore must still be full";
  const WaitObject semFirst[] = {On(s), On(set)};
  EXPECT_EQ(WaitAny(semFirst, 2, 0), 0);
  EXPECT_TRUE(SemaphoreRelease(s)) << "the wait took one count";
  EventClose(set);
  SemaphoreClose(s);
}

TEST_F(SyncTest, ConcurrentReleasesNeverPassTheMaximum) {
  constexpr int32_t kMax = 50;
  Semaphore* s = SemaphoreCreate(0, kMax, "sem");
  ASSERT_NE(s, nullptr);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 100; ++k)
        if (SemaphoreRelease(s)) accepted.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), kMax);
  for (int i = 0; i < kMax; ++i) ASSERT_EQ(WaitOne(On(s), 0), 0) << "take " << i;
  EXPECT_EQ(WaitOne(On(s), 0), kWaitTimeout);
  SemaphoreClose(s);
}

struct Waiter {
  Semaphore* sem;
  Event* stop;
};

uint32_t WaitSemOrStop(void* arg) {
  const Waiter* w = static_cast<const Waiter*>(arg);
  const WaitObject objs[] = {On(w->sem), On(w->stop)};
  return static_cast<uint32_t>(WaitAny(objs, 2, kDeadlineMs));
}

TEST_F(SyncTest, OneReleaseWakesExactlyOneOfTwoWaiters) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    Waiter w{SemaphoreCreate(0, 1, "sem"), EventCreate(false, "stop")};
    ASSERT_TRUE(w.sem && w.stop);
    Thread* t0 = ThreadCreate(WaitSemOrStop, &w, nullptr);
    Thread* t1 = ThreadCreate(WaitSemOrStop, &w, nullptr);
    ASSERT_TRUE(t0 && t1);
    ASSERT_TRUE(SemaphoreRelease(w.sem));
    const WaitObject threads[] = {On(t0), On(t1)};
    const int first = WaitAny(threads, 2, kDeadlineMs);
    ASSERT_TRUE(first == 0 || first == 1) << first;
    EventSet(w.stop);
    ASSERT_EQ(WaitOne(On(t0), kDeadlineMs), 0);
    ASSERT_EQ(WaitOne(On(t1), kDeadlineMs), 0);
    uint32_t code0 = 99, code1 = 99;
    ASSERT_TRUE(ThreadExitCode(t0, &code0));
    ASSERT_TRUE(ThreadExitCode(t1, &code1));
    // 0: took the count; 1: released by the stop event.
    EXPECT_EQ(code0 + code1, 1u) << code0 << " " << code1;
    EXPECT_EQ(first == 0 ? code0 : code1, 0u) << "the thread that ended first took the count";
    ThreadClose(t0);
    ThreadClose(t1);
    SemaphoreClose(w.sem);
    EventClose(w.stop);
  }
}

// ---------------------------------------------------------------------------
// Threads

struct Worker {
  Event* go;
  Thread* handle;  // filled by ThreadCreate before the thread runs
  std::atomic<bool> sawOwnHandle{false};
};

uint32_t WorkerProc(void* arg) {
  Worker* w = static_cast<Worker*>(arg);
  w->sawOwnHandle = w->handle != nullptr && ThreadIsCurrent(w->handle);
  ThreadRaisePriority(w->handle);  // best effort; exercised from the thread itself
  if (WaitOne(On(w->go), kDeadlineMs) != 0) return 1;
  return 42;
}

TEST_F(SyncTest, ThreadExitCodeAndWait) {
  Worker w;
  w.go = EventCreate(false, "go");
  ASSERT_NE(w.go, nullptr);
  Thread* t = ThreadCreate(WorkerProc, &w, &w.handle);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t, w.handle);
  EXPECT_FALSE(ThreadIsCurrent(t));
  uint32_t code = 0;
  EXPECT_FALSE(ThreadExitCode(t, &code)) << "still waiting for go";
  EXPECT_EQ(WaitOne(On(t), 0), kWaitTimeout);
  ThreadRaisePriority(t);  // best effort: allowed or not, it must not disturb the thread
  EventSet(w.go);
  ASSERT_EQ(WaitOne(On(t), kDeadlineMs), 0);
  EXPECT_EQ(WaitOne(On(t), 0), 0) << "an ended thread stays signalled";
  ASSERT_TRUE(ThreadExitCode(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_TRUE(w.sawOwnHandle);
  EXPECT_FALSE(ThreadRaisePriority(t)) << "an ended thread cannot be raised";
  ThreadClose(t);
  EventClose(w.go);
}

TEST_F(SyncTest, AbandonedThreadIsCountedUntilItEnds) {
  Worker w;
  w.go = EventCreate(false, "go");
  ASSERT_NE(w.go, nullptr);
  Thread* t = ThreadCreate(WorkerProc, &w, &w.handle);
  ASSERT_NE(t, nullptr);
  ThreadRetain(t);  // a second handle to watch it with
  EXPECT_EQ(AbandonedThreadsRunning(), 0);
  ThreadAbandon(t);
  ThreadAbandon(t);  // abandoning twice counts once
  EXPECT_EQ(AbandonedThreadsRunning(), 1);
  ThreadClose(t);  // the owner lets go; the thread keeps its record alive
  EventSet(w.go);
  ASSERT_EQ(WaitOne(On(t), kDeadlineMs), 0);
  EXPECT_EQ(AbandonedThreadsRunning(), 0);
  ThreadAbandon(t);  // an ended thread is not running
  EXPECT_EQ(AbandonedThreadsRunning(), 0);
  ThreadClose(t);
  EventClose(w.go);
}

TEST_F(SyncTest, ThreadCreateFaultClearsHandle) {
  InjectFault(Fault::kThreadCreate, 1);
  Thread* handle = reinterpret_cast<Thread*>(&handle);  // anything but nullptr
  EXPECT_EQ(ThreadCreate(SetEventProc, nullptr, &handle), nullptr);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(SyncTest, CriticalSectionExcludes) {
  CriticalSection cs;
  long counter = 0;  // deliberately not atomic: only the lock protects it
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) {
        Lock lock(cs);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

// ---------------------------------------------------------------------------
// Fault injection

TEST_F(SyncTest, FaultsFailAfterSkipForCount) {
  struct Case {
    int count, skip;
    const char* pattern;  // one char per call: 'F' fails, '.' succeeds
  };
  const Case cases[] = {
      {1, 0, "F....."}, {2, 1, ".FF..."}, {0, 2, "......"}, {-1, 2, "..FFFF"}, {3, 0, "FFF..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << " skip " << c.skip);
    InjectFault(Fault::kEventCreate, c.count, c.skip);
    std::string got;
    for (const char* p = c.pattern; *p; ++p) {
      Event* e = EventCreate(false, "f");
      got += e ? '.' : 'F';
      EventClose(e);
    }
    EXPECT_EQ(got, c.pattern);
    ClearFaults();
  }
}

TEST_F(SyncTest, FaultsAreKeptPerKindAndCleared) {
  InjectFault(Fault::kSemaphoreCreate, -1);
  InjectFault(Fault::kHeapCreate, 1);
  EXPECT_FALSE(FaultHit(Fault::kEventCreate));
  Semaphore* s = SemaphoreCreate(0, 1, "s");
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(FaultHit(Fault::kHeapCreate));
  EXPECT_FALSE(FaultHit(Fault::kHeapCreate));
  EXPECT_TRUE(FaultHit(Fault::kSemaphoreCreate));
  ClearFaults();
  EXPECT_FALSE(FaultHit(Fault::kSemaphoreCreate));
  s = SemaphoreCreate(0, 1, "s");
  EXPECT_NE(s, nullptr);
  SemaphoreClose(s);
}

TEST_F(SyncTest, FaultCountHoldsAcrossThreads) {
  InjectFault(Fault::kWindowPost, 100, 50);
  std::atomic<int> hits{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k)
        if (FaultHit(Fault::kWindowPost)) hits.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(hits.load(), 100);
}

// ---------------------------------------------------------------------------
// Clock

TEST_F(SyncTest, ScaledMsTable) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    int scale;
    int64_t in;
    int32_t out;
  };
  const Case cases[] = {
      {100, 0, 0},      {100, -1, -1},        {100, 1, 1},           {100, 5000, 5000},
      {10, 5, 1},       {10, 100, 10},        {10, 0, 0},            {10, -1, -1},
      {1, 2000000000, 20000000},              {50, kMax, kMax / 2},  {100, kMax, kMax},
      {1000, 5, 50},    {1000, kMax, kMax},   {1, 99, 1},
      // Three intervals of a huge idle interval are past 32 bits.
      {100, 2400000000, kMax},                {1, 2400000000, 24000000},
  };
  for (const Case& c : cases) {
    SetTimeScale(c.scale);
    EXPECT_EQ(TimeScale(), c.scale);
    EXPECT_EQ(ScaledMs(c.in), c.out) << "scale " << c.scale << " ms " << c.in;
  }
}

TEST_F(SyncTest, LocalTimeIsConsistent) {
  const LocalTime t = GetLocalTime();
  EXPECT_GE(t.year, 2020);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_GE(t.day, 1);
  EXPECT_LE(t.day, 31);
  EXPECT_LE(t.hour, 23);
  EXPECT_LE(t.minute, 59);
  EXPECT_LE(t.second, 59);
  EXPECT_LE(t.milliseconds, 999);
  // Sakamoto's day of week for the reported date (0 = Sunday).
  static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  int y = t.year - (t.month < 3 ? 1 : 0);
  const int dow = (y + y / 4 - y / 100 + y / 400 + offsets[t.month - 1] + t.day) % 7;
  EXPECT_EQ(t.dayOfWeek, dow);
}

}  // namespace
}  // namespace tvx::plat

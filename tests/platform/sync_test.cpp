// Events, semaphores, threads, waits, fault injection and the clock.
#include <gtest/gtest.h>

#include <atomic>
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
    int32_t in, out;
  };
  const Case cases[] = {
      {100, 0, 0},      {100, -1, -1},        {100, 1, 1},           {100, 5000, 5000},
      {10, 5, 1},       {10, 100, 10},        {10, 0, 0},            {10, -1, -1},
      {1, 2000000000, 20000000},              {50, kMax, kMax / 2},  {100, kMax, kMax},
      {1000, 5, 50},    {1000, kMax, kMax},   {1, 99, 1},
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

// How long a wait may spin, learned from the thread's own recent waits: the
// rule alone, fed the waits a thread would see, on a clock of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "platform/waitable.h"

namespace tvx::plat::detail {
namespace {

constexpr int32_t kForever = -1;
constexpr int64_t kUs = 1'000;

// One thread's waits, one after another, the next beginning 5 µs after the
// previous one ended (the thread's work between them).
struct Waits {
  SpinHistory h;
  int64_t now = 1'000'000'000;
  int64_t spunNs = 0;   // time spent spinning, in all
  int64_t waitedNs = 0;

  int64_t Budget(int32_t timeoutMs = kForever) const { return SpinBudgetOf(h, timeoutMs, now); }
  void End(WaitEnd how, int64_t took) {
    NoteWaitEndOf(h, how, now, now + took);
    now += took + 5 * kUs;
  }
  // A wait whose object fires `took` after it began, ended as a real wait
  // with this history would end it.
  void Wait(int64_t took) {
    const int64_t budget = Budget();
    spunNs += std::min(budget, took);
    waitedNs += took;
    End(budget == 0 ? WaitEnd::kFired : took <= budget ? WaitEnd::kCaught : WaitEnd::kSpinMissed, took);
  }
  void Waits_(int times, int64_t took) {
    for (int i = 0; i < times; ++i) Wait(took);
  }
  double SpunShare() const { return waitedNs == 0 ? 0 : static_cast<double>(spunNs) / static_cast<double>(waitedNs); }
};

TEST(SpinBudget, SpinsOnlyAfterQuickWaitsAndNeverWhenIdle) {
  Waits w;
  EXPECT_EQ(w.Budget(), 0) << "no history: no spin";
  // Keep-alive waits: long, or time-outs; they never earn a spin.
  w.Waits_(20, 900'000 * kUs);
  for (int i = 0; i < 20; ++i) w.End(WaitEnd::kTimedOut, 1'000 * kUs);
  // Objects ready at once say nothing either.
  w.Waits_(20, 1 * kUs);
  EXPECT_EQ(w.Budget(), 0);
  EXPECT_EQ(w.spunNs, 0);

  w.Waits_(kStreakToSpin, 30 * kUs);
  EXPECT_EQ(w.Budget(), kSpinBudgetMinNs);
  EXPECT_EQ(w.Budget(0), 0) << "a 0 time-out never spins";
  // History counts only while it is recent.
  w.now += kRecentNs + 1;
  EXPECT_EQ(w.Budget(), 0);
  // A time-out ends it.
  w.Waits_(kStreakToSpin, 30 * kUs);
  w.End(WaitEnd::kTimedOut, 2'000 * kUs);
  EXPECT_EQ(w.Budget(), 0);
}

TEST(SpinBudget, GrowsWhileSpinsJustMissAndNeverPastTheMostOrTheTimeOut) {
  Waits w;
  w.Waits_(kStreakToSpin, 30 * kUs);
  // A chain of hand-offs whose other threads still sleep: its waits end
  // 200 µs after they began, past the least budget.
  w.Wait(200 * kUs);
  EXPECT_GT(w.Budget(), 200 * kUs) << "the next spin would miss the same wait again";
  // Once the chain spins, its waits are short, and the budget stays.
  const int64_t grown = w.Budget();
  w.Waits_(500, 8 * kUs);
  EXPECT_EQ(w.Budget(), grown);

  // Misses of waits that end just within the quick bound bring it to the
  // most, no further; a time-out shorter than the budget bounds the spin.
  Waits slow;
  slow.Waits_(kStreakToSpin, 30 * kUs);
  for (int i = 0; i < kCostlyInARow - 1; ++i) slow.End(WaitEnd::kSpinMissed, kQuickWaitNs);
  EXPECT_EQ(slow.Budget(), kSpinBudgetMaxNs);
  slow.h.budgetNs = 2'000'000;
  EXPECT_EQ(slow.Budget(1), 1'000'000);
}

// Waits that are long by nature, whoever spins: a paced stream.  Spinning
// through them would cost a CPU per thread; the rule keeps it to a small
// share, while waits the least budget catches are caught as before.
TEST(SpinBudget, WaitsLongByNatureSpinForASmallShareOfThemOnly) {
  struct Case {
    int64_t took;
    double mostSpunShare;
  };
  for (const Case c : {Case{120 * kUs, 0.05}, Case{300 * kUs, 0.05}, Case{480 * kUs, 0.05}, Case{2'000 * kUs, 0.0}}) {
    SCOPED_TRACE(c.took);
    Waits w;
    w.Waits_(kStreakToSpin, 30 * kUs);
    w.Waits_(20'000, c.took);
    EXPECT_LE(w.SpunShare(), c.mostSpunShare + 1e-3);
  }
  Waits quick;
  quick.Waits_(kStreakToSpin, 30 * kUs);
  quick.Waits_(20'000, 20 * kUs);
  EXPECT_GT(quick.SpunShare(), 0.99) << "short waits are caught by the spin";
}

// The rule falls back from a long budget after a few costly spins and tries
// again only after a calm spell; a miss that then took long stops it.
TEST(SpinBudget, FallsBackAfterCostlySpinsAndGrowsAgainAfterTheCalm) {
  Waits w;
  w.Waits_(kStreakToSpin, 30 * kUs);
  w.Wait(300 * kUs);
  ASSERT_GT(w.Budget(), 300 * kUs);
  int spunLong = 0;
  while (w.Budget() > kSpinBudgetMinNs && spunLong < 100) {
    w.Wait(300 * kUs);
    ++spunLong;
  }
  EXPECT_LT(spunLong, kCostlyInARow);
  for (int i = 0; i < kCalmWaits; ++i) {
    ASSERT_LE(w.Budget(), kSpinBudgetMinNs) << "calm wait " << i;
    w.Wait(300 * kUs);
  }
  w.Waits_(kStreakToSpin + 1, 300 * kUs);
  EXPECT_GT(w.Budget(), 300 * kUs) << "after the calm it tries again";
  w.Wait(kQuickWaitNs + 1);
  EXPECT_EQ(w.Budget(), 0);
  w.Waits_(kStreakToSpin, 30 * kUs);
  EXPECT_EQ(w.Budget(), kSpinBudgetMinNs) << "a fresh streak starts from the least";
}

}  // namespace
}  // namespace tvx::plat::detail

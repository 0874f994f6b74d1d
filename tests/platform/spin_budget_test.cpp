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
  int64_t begun = now;  // since when spunNs and waitedNs count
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

TEST(SpinBudget, GrowsWhileSpinsJustMissButNeverPastTheMostTheSavingsOrTheTimeOut) {
  Waits w;
  w.Waits_(kStreakToSpin, 30 * kUs);
  // Waits that end 200 µs after they began, past the least budget.
  w.Wait(200 * kUs);
  EXPECT_GT(w.Budget(), 200 * kUs) << "the next spin would miss the same wait again";
  // Waits that end within the least budget cost nothing, and leave it.
  const int64_t grown = w.Budget();
  w.Waits_(500, 8 * kUs);
  EXPECT_EQ(w.Budget(), grown);

  // Misses of waits that end just within the quick bound bring it to the
  // most, no further.
  for (int i = 0; i < 8; ++i) w.End(WaitEnd::kSpinMissed, kQuickWaitNs);
  EXPECT_EQ(w.h.budgetNs, kSpinBudgetMaxNs);
  EXPECT_LE(w.Budget(), kSpinBudgetMinNs + std::max<int64_t>(w.h.savingsNs, 0)) << "spent past its savings";
  w.h.budgetNs = 2'000'000;
  w.h.savingsNs = kSpinSavingsMaxNs;
  EXPECT_EQ(w.Budget(1), 1'000'000) << "longer than the time-out";
}

// Waits that are long by nature, whoever spins: a paced stream, steady or
// in bursts.  Spinning through them would cost a CPU per thread; the thread
// spends about its share on them, while waits that the least budget
// catches are caught as before.
TEST(SpinBudget, WaitsLongByNatureSpinForTheShareOnly) {
  const double share = 1.0 / static_cast<double>(kSpinShareDivisor);
  // What a thread may spin in vain: its share of the time, and what it had
  // saved up when the stream began.
  auto inVain = [&](const Waits& w) {
    return share * static_cast<double>(w.now - w.begun) + static_cast<double>(kSpinSavingsMaxNs + kSpinBudgetMinNs);
  };
  for (const int64_t took : {80 * kUs, 120 * kUs, 300 * kUs, 480 * kUs, 2'000 * kUs}) {
    SCOPED_TRACE(took);
    Waits steady;
    steady.Waits_(kStreakToSpin, 30 * kUs);
    steady.spunNs = steady.waitedNs = 0;
    steady.begun = steady.now;
    steady.Waits_(100'000, took);
    EXPECT_LE(static_cast<double>(steady.spunNs), inVain(steady));
    EXPECT_LE(steady.SpunShare(), share + 0.05) << "over a long stream, about the share";
    // Bursts of quick waits between the long ones: the quick ones are caught.
    Waits bursts;
    int64_t quickNs = 0;
    for (int i = 0; i < 5'000; ++i) {
      bursts.Waits_(20, 10 * kUs);
      quickNs += 20 * 10 * kUs;
      bursts.Wait(took);
    }
    EXPECT_LE(static_cast<double>(bursts.spunNs), static_cast<double>(quickNs) + inVain(bursts));
  }
  Waits quick;
  quick.Waits_(kStreakToSpin, 30 * kUs);
  quick.Waits_(20'000, 20 * kUs);
  EXPECT_GT(quick.SpunShare(), 0.99) << "short waits are caught by the spin";
}

// Four threads pass one packet round a ring, as the threads of a round trip
// do: each works 5 µs and hands on; a hand-off reaches a spinning thread in
// 1 µs and wakes a sleeping one in 40 µs.  With only the least budget such
// a chain, once asleep, stays asleep (each of its waits is four wake-ups
// long); the learned budget brings it to spin as a whole, for good.
TEST(SpinBudget, AChainOfHandOffsComesToSpinAsAWholeAndStays) {
  constexpr int kThreads = 4;
  constexpr int64_t kWork = 5 * kUs, kSpinningHandOff = 1 * kUs, kWakeUp = 40 * kUs;
  SpinHistory h[kThreads];
  int64_t waitStart[kThreads] = {}, spin[kThreads] = {};
  int64_t t = 1'000'000'000;
  for (int i = 0; i < kThreads; ++i) waitStart[i] = t;
  int sleepsLate = 0;
  constexpr int kHandOffs = 40'000;
  for (int k = 0, cur = 0; k < kHandOffs; ++k) {
    const int next = (cur + 1) % kThreads;
    const int64_t handOff = t + kWork;
    const bool caught = spin[next] > 0 && handOff <= waitStart[next] + spin[next];
    const int64_t arrival = handOff + (caught ? kSpinningHandOff : kWakeUp);
    const WaitEnd how = caught ? WaitEnd::kCaught : spin[next] > 0 ? WaitEnd::kSpinMissed : WaitEnd::kFired;
    NoteWaitEndOf(h[next], how, waitStart[next], arrival);
    if (!caught && k >= kHandOffs / 2) ++sleepsLate;
    waitStart[cur] = handOff;
    spin[cur] = SpinBudgetOf(h[cur], kForever, handOff);
    t = arrival;
    cur = next;
  }
  EXPECT_EQ(sleepsLate, 0) << "the chain still sleeps";
  for (const SpinHistory& one : h) EXPECT_GT(one.savingsNs, 0);
}

}  // namespace
}  // namespace tvx::plat::detail

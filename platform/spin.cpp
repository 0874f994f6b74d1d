// Spin, then sleep: whether a wait may spin before it sleeps, decided from
// the calling thread's own recent waits.  A hand-off between two awake
// threads then costs neither a system call nor a wake-up (several µs each);
// a thread whose waits end in time-outs, or come slowly, never spins.
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/waitable.h"

namespace tvx::plat {
namespace {

thread_local detail::SpinHistory tHistory;

std::atomic<int> gSpinners{0};
std::atomic<bool> gSpinAllowed{true};
std::atomic<uint64_t> gSpins{0};

int CountCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

// Spinning threads must leave CPUs to the threads they wait for.  With fewer
// than four, a spinner measurably stood in the way of the thread it waited
// for (a round trip pinned to two CPUs took 1.6 times as long), so none spin.
int MaxSpinners() {
  static const int max = [] {
    const char* off = std::getenv("TAMVEX_NO_SPIN");
    if (off != nullptr && off[0] != '\0' && off[0] != '0') return 0;
    const int cpus = CountCpus();
    return cpus >= 4 ? cpus / 2 : 0;
  }();
  return max;
}

}  // namespace

int SpinMaxThreads() { return gSpinAllowed.load(std::memory_order_relaxed) ? MaxSpinners() : 0; }

void SetSpinAllowed(bool allowed) { gSpinAllowed.store(allowed, std::memory_order_relaxed); }

uint64_t SpinsStarted() { return gSpins.load(std::memory_order_relaxed); }

namespace detail {

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

namespace {

// How long a spin of this history lasts, if it may spin: its budget, as far
// as its savings pay for the part past the least.
int64_t SpinLengthOf(const SpinHistory& h) {
  return std::min(h.budgetNs, kSpinBudgetMinNs + std::max<int64_t>(h.savingsNs, 0));
}

}  // namespace

int64_t SpinBudgetOf(const SpinHistory& h, int32_t timeoutMs, int64_t nowNs) {
  if (timeoutMs == 0) return 0;
  if (h.streak < kStreakToSpin || nowNs - h.lastEndNs > kRecentNs) return 0;
  if (h.savingsNs < 0) return 0;
  int64_t budget = SpinLengthOf(h);
  if (timeoutMs > 0 && static_cast<int64_t>(timeoutMs) * 1'000'000 < budget)
    budget = static_cast<int64_t>(timeoutMs) * 1'000'000;
  return budget;
}

int64_t SpinBudgetNs(int32_t timeoutMs, int64_t nowNs) {
  if (SpinMaxThreads() == 0) return 0;
  return SpinBudgetOf(tHistory, timeoutMs, nowNs);
}

bool SpinClaim() {
  if (gSpinners.fetch_add(1, std::memory_order_relaxed) >= MaxSpinners()) {
    gSpinners.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  gSpins.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void SpinRelease() { gSpinners.fetch_sub(1, std::memory_order_relaxed); }

bool SpinStep(int64_t untilNs) {
  if (NowNs() >= untilNs) return false;
  for (int k = 0; k < 8; ++k) CpuRelax();
  return true;
}

namespace {

void Forget(SpinHistory& h) {
  h.streak = 0;
  h.budgetNs = kSpinBudgetMinNs;
}

void Streak(SpinHistory& h) {
  if (h.streak < kStreakMax) ++h.streak;
}

}  // namespace

void NoteWaitEndOf(SpinHistory& h, WaitEnd how, int64_t startNs, int64_t endNs) {
  const int64_t took = endNs - startNs;
  // The spin this wait began with, if it spun (a time-out shorter than it
  // is rare enough not to matter), from the history as it was then.
  const int64_t spun = SpinLengthOf(h);
  // The thread's share of time for costly spins, since its previous wait.
  if (endNs > h.lastEndNs)
    h.savingsNs = std::min(kSpinSavingsMaxNs, h.savingsNs + (endNs - h.lastEndNs) / kSpinShareDivisor);
  switch (how) {
    case WaitEnd::kFired:
      // An object that was ready at once says nothing about the next wait.
      if (took < kImmediateNs) break;
      if (took <= kQuickWaitNs) {
        Streak(h);
      } else {
        Forget(h);
      }
      break;
    case WaitEnd::kCaught:
      Streak(h);
      if (took > kSpinBudgetMinNs) h.savingsNs -= took;
      break;
    case WaitEnd::kSpinMissed:
      h.savingsNs -= spun;
      if (took > kQuickWaitNs) {
        Forget(h);
        break;
      }
      // The wait ended soon after the spin gave up: the slow side of a
      // hand-off chain whose other threads sleep.  Spinning a little longer
      // than this wait took lets the whole chain come to spin.
      Streak(h);
      h.budgetNs = std::clamp(std::max(2 * h.budgetNs, took + took / 4), kSpinBudgetMinNs, kSpinBudgetMaxNs);
      break;
    case WaitEnd::kTimedOut:
      Forget(h);
      break;
  }
  h.lastEndNs = endNs;
}

void NoteWaitEnd(WaitEnd how, int64_t startNs, int64_t endNs) { NoteWaitEndOf(tHistory, how, startNs, endNs); }

}  // namespace detail
}  // namespace tvx::plat

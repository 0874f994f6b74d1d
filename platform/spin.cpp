// Spin, then sleep: whether a wait may spin before it sleeps, decided from
// the calling thread's own recent waits.  A hand-off between two awake
// threads then costs neither a system call nor a wake-up (several µs each);
// a thread whose waits end in time-outs, or come slowly, never spins.
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/waitable.h"

namespace tvx::plat {
namespace {

// Longest spin of one wait: about what two sleeping hand-offs cost here.
constexpr int64_t kSpinBudgetNs = 50'000;
// A wait that slept and still ended this soon would have been caught by a
// spin (its end included the wake-up's own latency).
constexpr int64_t kQuickWaitNs = 2 * kSpinBudgetNs;
// Only this soon after the previous wait ended does history count.
constexpr int64_t kRecentNs = 500'000;
// Quick waits in a row before a thread spins.  An idle link has at most two
// per keep-alive interval (the peer's ping and the pong to its own ping, when
// both ends' timers run in step), so it never gets there.
constexpr int kStreakToSpin = 3;
constexpr int kStreakMax = 8;
// A wait this short found its object ready: it neither slept nor spun.
constexpr int64_t kImmediateNs = 3'000;

struct History {
  int streak = 0;         // quick waits in a row
  int64_t lastEndNs = 0;  // when the previous wait of this thread ended
};

thread_local History tHistory;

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

int64_t SpinBudgetNs(int32_t timeoutMs, int64_t nowNs) {
  if (timeoutMs == 0) return 0;
  const History& h = tHistory;
  if (h.streak < kStreakToSpin || nowNs - h.lastEndNs > kRecentNs) return 0;
  if (SpinMaxThreads() == 0) return 0;
  int64_t budget = kSpinBudgetNs;
  if (timeoutMs > 0 && static_cast<int64_t>(timeoutMs) * 1'000'000 < budget)
    budget = static_cast<int64_t>(timeoutMs) * 1'000'000;
  return budget;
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

void NoteWaitEnd(WaitEnd how, int64_t startNs, int64_t endNs) {
  History& h = tHistory;
  switch (how) {
    case WaitEnd::kFired:
      // An object that was ready at once says nothing about the next wait.
      if (endNs - startNs < kImmediateNs) break;
      if (endNs - startNs <= kQuickWaitNs) {
        if (h.streak < kStreakMax) ++h.streak;
      } else {
        h.streak = 0;
      }
      break;
    case WaitEnd::kSpinMissed:
      // A spin that just missed, in a wait that still ended soon, is the
      // slow side of a hand-off chain whose other threads are not spinning
      // yet: stopping now would keep the whole chain asleep.
      if (endNs - startNs <= kQuickWaitNs) break;
      h.streak = 0;
      break;
    case WaitEnd::kTimedOut:
      h.streak = 0;
      break;
  }
  h.lastEndNs = endNs;
}

}  // namespace detail
}  // namespace tvx::plat

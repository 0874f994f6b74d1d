// Fault injection for tests.  The production path is a single relaxed load of
// g_anyArmed.  Each kind keeps its remaining skip and failure counts in one
// atomic word, so concurrent callers consume them exactly once each.
#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace tvx::plat {
namespace {

constexpr int kFaultKinds = static_cast<int>(Fault::kCount);

// High half: calls that still succeed first; low half: failures still to
// deliver (negative: without end).
uint64_t Pack(int32_t skip, int32_t count) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(skip)) << 32) | static_cast<uint32_t>(count);
}
int32_t SkipOf(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v >> 32)); }
int32_t CountOf(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Stays set once armed until ClearFaults: clearing it when one kind runs out
// could race with another kind being armed at the same moment.
std::atomic<bool> g_anyArmed{false};
std::atomic<uint64_t> g_state[kFaultKinds];

bool ValidKind(Fault f) { return static_cast<int>(f) >= 0 && static_cast<int>(f) < kFaultKinds; }

}  // namespace

void InjectFault(Fault f, int count, int skip) {
  if (!ValidKind(f)) return;
  g_state[static_cast<int>(f)].store(Pack(skip < 0 ? 0 : skip, count), std::memory_order_relaxed);
  if (count != 0) g_anyArmed.store(true, std::memory_order_relaxed);
}

void ClearFaults() {
  g_anyArmed.store(false, std::memory_order_relaxed);
  for (auto& s : g_state) s.store(0, std::memory_order_relaxed);
}

bool FaultHit(Fault f) {
  if (!g_anyArmed.load(std::memory_order_relaxed)) return false;
  if (!ValidKind(f)) return false;
  std::atomic<uint64_t>& state = g_state[static_cast<int>(f)];
  uint64_t v = state.load(std::memory_order_relaxed);
  for (;;) {
    const int32_t skip = SkipOf(v), count = CountOf(v);
    if (count == 0) return false;
    if (skip == 0 && count < 0) return true;
    const uint64_t next = skip > 0 ? Pack(skip - 1, count) : Pack(0, count - 1);
    if (state.compare_exchange_weak(v, next, std::memory_order_relaxed)) return skip == 0;
  }
}

}  // namespace tvx::plat

#include "transport/host_read.h"

#include <atomic>

#include "core/channel_table.h"

namespace tvx {
namespace {

struct alignas(64) Lending {
  std::mutex lock;  // the channel's read lock
  // Read without the lock by a taker's collect (under its window's post
  // lock); written under the read lock.
  std::atomic<bool> lent{false};
  std::atomic<bool> allowed{false};
  std::atomic<uint32_t> serial{0};  // one per loan: a taker's stale watch is refused
  std::atomic<int> fd{-1};
  plat::WindowHandle window = 0;  // under the lock
  HostReadable readable{};        // under the lock
};

// Never destroyed: a host's thread may still be waiting on its window when
// the driver ends or the process exits.
Lending* Lendings() {
  static Lending* table = new Lending[kSlotCount];
  return table;
}

// Channels that a taker may read now, in the whole process.  With more, the
// CPUs are busy with many channels at once, and the worker's wake-up that a
// taker's read leaves without work costs more than the hand-off it saves
// (on two CPUs, 32 and 127 connections lost a quarter of their rate).
constexpr int kMostLent = 8;
std::atomic<int> gAllowed{0};

void SetAllowed(Lending& l, bool allowed) {
  if (l.allowed.load(std::memory_order_relaxed) == allowed) return;
  l.allowed.store(allowed, std::memory_order_release);
  gAllowed.fetch_add(allowed ? 1 : -1, std::memory_order_relaxed);
}

// Under the window's post lock: only atomic loads.
bool Collect(uint32_t source, plat::WindowWatch* out) {
  if (source >= static_cast<uint32_t>(kSlotCount) || gAllowed.load(std::memory_order_relaxed) > kMostLent) return false;
  Lending& l = Lendings()[source];
  if (!l.lent.load(std::memory_order_acquire) || !l.allowed.load(std::memory_order_acquire)) return false;
  *out = {l.fd.load(std::memory_order_relaxed), source, l.serial.load(std::memory_order_relaxed)};
  return true;
}

bool Serve(const plat::WindowWatch& watch) {
  if (watch.source >= static_cast<uint32_t>(kSlotCount)) return false;
  Lending& l = Lendings()[watch.source];
  // The worker is reading: what it reads comes to the window anyway.
  std::unique_lock<std::mutex> guard(l.lock, std::try_to_lock);
  if (!guard.owns_lock()) return false;
  if (!l.lent.load(std::memory_order_relaxed) || !l.allowed.load(std::memory_order_relaxed) ||
      l.serial.load(std::memory_order_relaxed) != watch.serial)
    return false;
  return l.readable.serve(l.readable.context);
}

}  // namespace

std::mutex& ReadLock(uint8_t channel) { return Lendings()[channel].lock; }

void HostReadOffer(uint8_t channel, plat::WindowHandle window, plat::Socket* sock, const HostReadable& readable) {
  plat::WindowSetWatchHooks(Collect, Serve);
  Lending& l = Lendings()[channel];
  {
    std::lock_guard<std::mutex> guard(l.lock);
    l.readable = readable;
    l.window = window;
    l.fd.store(plat::SocketWatchFd(sock), std::memory_order_relaxed);
    l.serial.fetch_add(1, std::memory_order_relaxed);
    SetAllowed(l, false);
    l.lent.store(true, std::memory_order_release);
  }
  plat::WindowWatchAdd(window, channel);
}

void HostReadAllow(uint8_t channel, bool allowed) { SetAllowed(Lendings()[channel], allowed); }

void HostReadWithdraw(uint8_t channel) {
  Lending& l = Lendings()[channel];
  plat::WindowHandle window;
  {
    // Once this lock is had, no taker is reading, and none reads again.
    std::lock_guard<std::mutex> guard(l.lock);
    if (!l.lent.load(std::memory_order_relaxed)) return;
    l.lent.store(false, std::memory_order_release);
    SetAllowed(l, false);
    l.readable = {};
    window = l.window;
  }
  // A taker asleep on the descriptor lets go of it before it closes; one
  // that collects after this no longer finds the channel lent.
  plat::WindowWatchRemove(window, channel);
}

}  // namespace tvx

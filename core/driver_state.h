// Process-wide state of the running driver.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/channel_table.h"
#include "platform/platform.h"

namespace tvx {

constexpr int32_t kDefaultIdleIntervalMs = 2000;
constexpr int32_t kMinIdleIntervalMs = 500;  // this value and below select the default
constexpr size_t kReceiveHeapMaximum = 2200000;
constexpr uint32_t kCloseWaitMs = 120000;
constexpr size_t kCacheLine = 64;
constexpr const char* kCompanionFile = "libtamvexd.so";  // "tamvexd.dll" on this platform

// The driver's life as a whole: only one start or end acts at a time, and an
// end that finds another one under way waits for it instead.
enum : int { DRIVER_STOPPED = 0, DRIVER_STARTING = 1, DRIVER_STARTED = 2, DRIVER_ENDING = 3 };

struct DriverState {
  std::atomic<bool> started{false};
  std::atomic<int> phase{DRIVER_STOPPED};
  // Openings under way (connects, registrations, accepts): DriverEnd fails
  // them through endEvent and waits until none is left before it takes
  // anything away, so an opener never touches a table that is gone.
  std::atomic<uint32_t> openings{0};
  plat::Event* endEvent = nullptr;
  plat::Module* companion = nullptr;
  // Looked up as the driver starts, as its start-up always has; nothing
  // calls them.  Cleared whenever the companion is freed.
  void* desStreamCrypt = nullptr;
  void* compress = nullptr;
  void* expand = nullptr;
  std::atomic<int32_t> idleInterval{kDefaultIdleIntervalMs};
  // Changed by atomic additions and subtractions; read as one 32-bit value.
  // Every post and every VekFree writes it, so it has a cache line of its
  // own: the pointers that every packet reads stay clean in all caches.
  alignas(kCacheLine) std::atomic<uint32_t> outstandingBytes{0};
  alignas(kCacheLine) plat::Heap* tableHeap = nullptr;
  ChannelTable* table = nullptr;
  plat::Heap* receiveHeap = nullptr;
  // Marks the receive heap that a posted buffer came from, so that a window
  // destroyed after DriverEnd never frees into a heap that is gone.
  std::atomic<uint64_t> receiveHeapEpoch{0};
};

DriverState& Driver();
// Guards creating and destroying the receive heap against a window that
// gives back its waiting buffers at the same moment.
plat::CriticalSection& HeapLifeLock();

inline int32_t IdleIntervalMs() { return Driver().idleInterval.load(std::memory_order_relaxed); }
inline int32_t SelectIdleInterval(int32_t requested) {
  return requested > kMinIdleIntervalMs ? requested : kDefaultIdleIntervalMs;
}

// An opening holds the driver alive between these two calls; Enter fails
// (false) unless the driver is started and not ending.  endEvent is valid
// while the opening is held, and set once the driver is ending.
bool EnterOpening();
void LeaveOpening();
inline plat::Event* DriverEndEvent() { return Driver().endEvent; }

class OpeningHold {  // scope guard for EnterOpening
 public:
  OpeningHold() : held_(EnterOpening()) {}
  ~OpeningHold() {
    if (held_) LeaveOpening();
  }
  OpeningHold(const OpeningHold&) = delete;
  OpeningHold& operator=(const OpeningHold&) = delete;
  explicit operator bool() const { return held_; }

 private:
  bool held_;
};

int32_t DriverStartImpl(int32_t idleIntervalMs);
void DriverEndImpl();

}  // namespace tvx

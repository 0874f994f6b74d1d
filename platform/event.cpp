// Manual-reset events.  The event is its atomic flag; an eventfd serves as
// the doorbell of waiters that sleep in poll, so that a wait on an event and
// a socket is still one poll.  A set rings the doorbell only when a waiter
// has announced that it sleeps: setting an event whose waiter is awake (busy
// or spinning on the flag), or that is set already, costs no system call.
//
// No lost wake-up: the flag, the sleeper count and the "rung" mark are one
// atomic word, so a set and a waiter's announcement are ordered.  If the
// announcement comes first, the set sees the sleeper and rings; if the set
// comes first, the announcing waiter sees the flag and does not sleep.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "platform/platform.h"
#include "platform/waitable.h"

namespace tvx::plat {
namespace {

constexpr uint32_t kRaised = 1;   // the event is set
constexpr uint32_t kRung = 2;     // the doorbell may hold a count
constexpr uint32_t kSleeper = 4;  // one waiter in poll; the count is above

void Ring(int fd) {
  const uint64_t one = 1;
  ssize_t r;
  // EAGAIN means the counter is at its ceiling: it is readable already.
  do r = write(fd, &one, sizeof one);
  while (r < 0 && errno == EINTR);
}

void Drain(int fd) {
  uint64_t value;
  ssize_t r;
  // One read of a non-semaphore eventfd takes the whole counter; EAGAIN
  // means it was empty.
  do r = read(fd, &value, sizeof value);
  while (r < 0 && errno == EINTR);
}

}  // namespace

struct Event {
  int fd;
  std::atomic<int> refs;
  std::atomic<uint32_t> state;  // kRaised | kRung | sleepers * kSleeper
};

Event* EventCreate(bool initiallySet, const char* /*label*/) {
  if (FaultHit(Fault::kEventCreate)) return nullptr;
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  Event* e = new (std::nothrow) Event{fd, {1}, {initiallySet ? kRaised : 0}};
  if (!e) close(fd);
  return e;
}

void EventSet(Event* e) {
  if (!e) return;
  // An RMW even when the event is set already: the reset that follows reads
  // from it, so the caller's writes before this set reach the waiter.
  const uint32_t old = e->state.fetch_or(kRaised, std::memory_order_acq_rel);
  if ((old & kRaised) || old < kSleeper) return;
  // A reset that comes between these two steps leaves a stale ring behind,
  // marked, which the next reset or a waiter drains.
  e->state.fetch_or(kRung, std::memory_order_relaxed);
  Ring(e->fd);
}

void EventSetUnlessSet(Event* e) {
  // A look shares the line with a waiter that spins on it; a write would
  // take it away, once per call.
  if (e != nullptr && (e->state.load(std::memory_order_relaxed) & kRaised) != 0) return;
  EventSet(e);
}

void EventReset(Event* e) {
  if (!e) return;
  const uint32_t old = e->state.fetch_and(~(kRaised | kRung), std::memory_order_acq_rel);
  // A ring that lands after this drain is drained by the waiter that finds
  // it over a clear flag.
  if (old & kRung) Drain(e->fd);
}

bool EventIsSet(Event* e) {
  if (!e) return false;
  return (e->state.load(std::memory_order_acquire) & kRaised) != 0;
}

void EventRetain(Event* e) {
  if (e) e->refs.fetch_add(1, std::memory_order_relaxed);
}

void EventClose(Event* e) {
  if (!e) return;
  if (e->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  close(e->fd);
  delete e;
}

namespace detail {

PollSpec EventPollSpec(Event* e) { return {e->fd, POLLIN}; }

bool EventSleepBegin(Event* e) {
  return (e->state.fetch_add(kSleeper, std::memory_order_acq_rel) & kRaised) != 0;
}

void EventSleepEnd(Event* e) { e->state.fetch_sub(kSleeper, std::memory_order_acq_rel); }

bool EventRaised(Event* e) { return (e->state.load(std::memory_order_acquire) & kRaised) != 0; }

void EventDrainStale(Event* e) {
  Drain(e->fd);
  // A set between this waiter's look at the flag and the drain may have rung
  // for other sleepers; their poll would now find the doorbell empty.
  uint32_t old = e->state.load(std::memory_order_acquire);
  while ((old & kRaised) && old >= kSleeper) {
    if (e->state.compare_exchange_weak(old, old | kRung, std::memory_order_acq_rel, std::memory_order_acquire)) {
      Ring(e->fd);
      return;
    }
  }
}

}  // namespace detail
}  // namespace tvx::plat

// Manual-reset events on an eventfd, so that a wait on an event and a socket
// is one poll.  Set adds to the counter (several sets may pile up, which is
// harmless); reset drains it; the event is set while the counter is non-zero.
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
struct Event {
  int fd;
  std::atomic<int> refs;
  // Bumped by every set.  Seeing the descriptor readable orders the waiter
  // after the setter only inside the kernel; the acquire of this counter
  // makes that order visible to the C++ memory model (and to ThreadSanitizer).
  std::atomic<uint32_t> sets;
  // True from a set until the next reset, so that setting an event that is
  // set already costs no system call.  A reset drains the descriptor before
  // it clears this, so the flag is never left up over an empty descriptor.
  std::atomic<bool> raised;
};

Event* EventCreate(bool initiallySet, const char* /*label*/) {
  if (FaultHit(Fault::kEventCreate)) return nullptr;
  const int fd = eventfd(initiallySet ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  Event* e = new (std::nothrow) Event{fd, {1}, {0}, {initiallySet}};
  if (!e) close(fd);
  return e;
}

void EventSet(Event* e) {
  if (!e) return;
  e->sets.fetch_add(1, std::memory_order_release);
  if (e->raised.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  ssize_t r;
  // EAGAIN means the counter is at its ceiling: the event is set already.
  do r = write(e->fd, &one, sizeof one);
  while (r < 0 && errno == EINTR);
}

void EventReset(Event* e) {
  if (!e) return;
  uint64_t value;
  ssize_t r;
  // One read of a non-semaphore eventfd takes the whole counter; EAGAIN
  // means it was already clear.
  do r = read(e->fd, &value, sizeof value);
  while (r < 0 && errno == EINTR);
  e->raised.store(false, std::memory_order_release);
}

bool EventIsSet(Event* e) {
  if (!e) return false;
  pollfd p{e->fd, POLLIN, 0};
  int r;
  do r = poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  if (r <= 0 || !(p.revents & POLLIN)) return false;
  detail::EventFired(e);
  return true;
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

void EventFired(Event* e) { (void)e->sets.load(std::memory_order_acquire); }

}  // namespace detail
}  // namespace tvx::plat

// Counting semaphores on an eventfd in semaphore mode: each successful read
// takes exactly one count, so a waiter can take it right after its poll.  The
// eventfd has no maximum of its own, so `count` enforces it: a release first
// claims a unit of headroom in `count`, then makes it visible to waiters.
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

struct Semaphore {
  int fd;
  int32_t maximum;
  std::atomic<int32_t> count;
  std::atomic<int> refs;
};

Semaphore* SemaphoreCreate(int32_t initial, int32_t maximum, const char* /*label*/) {
  if (FaultHit(Fault::kSemaphoreCreate)) return nullptr;
  if (maximum <= 0 || initial < 0 || initial > maximum) return nullptr;
  const int fd = eventfd(static_cast<unsigned>(initial), EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  Semaphore* s = new (std::nothrow) Semaphore{fd, maximum, {initial}, {1}};
  if (!s) close(fd);
  return s;
}

bool SemaphoreRelease(Semaphore* s) {
  if (!s) return false;
  int32_t c = s->count.load(std::memory_order_relaxed);
  do {
    if (c >= s->maximum) return false;
  } while (!s->count.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
  const uint64_t one = 1;
  ssize_t r;
  do r = write(s->fd, &one, sizeof one);
  while (r < 0 && errno == EINTR);
  if (r != static_cast<ssize_t>(sizeof one)) {
    // Cannot happen below the eventfd's ceiling; give the claim back.
    s->count.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  return true;
}

void SemaphoreRetain(Semaphore* s) {
  if (s) s->refs.fetch_add(1, std::memory_order_relaxed);
}

void SemaphoreClose(Semaphore* s) {
  if (!s) return;
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  close(s->fd);
  delete s;
}

namespace detail {

PollSpec SemaphorePollSpec(Semaphore* s) { return {s->fd, POLLIN}; }

bool SemaphoreTryTake(Semaphore* s) {
  uint64_t value;
  ssize_t r;
  do r = read(s->fd, &value, sizeof value);
  while (r < 0 && errno == EINTR);
  if (r != static_cast<ssize_t>(sizeof value)) return false;  // EAGAIN: another waiter took it
  s->count.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

}  // namespace detail
}  // namespace tvx::plat

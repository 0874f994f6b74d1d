// WaitAny: one poll(2) per round over the objects' descriptors.  Rounds
// repeat only when poll was interrupted or when what it reported did not
// count as firing (another waiter took the semaphore's count first, or the
// network event's readiness is not one it reports), each with the time that
// is left.
#include <errno.h>
#include <poll.h>

#include <cstdint>

#include "platform/platform.h"
#include "platform/waitable.h"

namespace tvx::plat {
namespace {

constexpr int kMaxWaitObjects = 2;

detail::PollSpec SpecOf(const WaitObject& o) {
  switch (o.kind) {
    case WaitObject::kEvent:
      return detail::EventPollSpec(static_cast<Event*>(o.object));
    case WaitObject::kSemaphore:
      return detail::SemaphorePollSpec(static_cast<Semaphore*>(o.object));
    case WaitObject::kThread:
      return detail::ThreadPollSpec(static_cast<Thread*>(o.object));
    case WaitObject::kNetEvent:
      return detail::NetEventPollSpec(static_cast<NetEvent*>(o.object));
  }
  return {-1, 0};
}

bool ValidKind(WaitObject::Kind k) {
  return k == WaitObject::kEvent || k == WaitObject::kSemaphore || k == WaitObject::kThread ||
         k == WaitObject::kNetEvent;
}

}  // namespace

int WaitAny(const WaitObject* objects, int count, int32_t timeoutMs) {
  if (!objects || count < 1 || count > kMaxWaitObjects) return kWaitFailed;
  for (int i = 0; i < count; ++i) {
    if (!objects[i].object || !ValidKind(objects[i].kind)) return kWaitFailed;
  }
  // A network event in front that is known to fire wins as it would win
  // the poll, which is then not needed.
  if (objects[0].kind == WaitObject::kNetEvent &&
      detail::NetEventKnownReady(static_cast<NetEvent*>(objects[0].object)))
    return 0;
  const bool forever = timeoutMs < 0;
  const uint64_t deadline = forever ? 0 : MonotonicMs() + static_cast<uint64_t>(timeoutMs);
  int32_t waitMs = forever ? -1 : timeoutMs;

  for (;;) {
    pollfd fds[kMaxWaitObjects];
    for (int i = 0; i < count; ++i) {
      const detail::PollSpec spec = SpecOf(objects[i]);
      fds[i].fd = spec.fd < 0 ? -1 : spec.fd;
      fds[i].events = spec.events;
      fds[i].revents = 0;
    }
    const int ready = poll(fds, static_cast<nfds_t>(count), waitMs);
    if (ready < 0 && errno != EINTR) return kWaitFailed;
    if (ready > 0) {
      // Every network event hears what poll said about it, even when a lower
      // index wins, so its record of pending events stays complete.
      bool netFired[kMaxWaitObjects] = {};
      for (int i = 0; i < count; ++i) {
        if (objects[i].kind == WaitObject::kNetEvent && fds[i].revents != 0)
          netFired[i] = detail::NetEventNotePoll(static_cast<NetEvent*>(objects[i].object), fds[i].revents);
      }
      for (int i = 0; i < count; ++i) {
        const short rev = fds[i].revents;
        // A closed descriptor would report this at once on every round.
        if ((rev & POLLNVAL) && objects[i].kind != WaitObject::kNetEvent) return kWaitFailed;
        switch (objects[i].kind) {
          // Readiness came through the kernel; the object's own atomic state
          // orders what the setter or the ended thread did before the caller.
          case WaitObject::kEvent:
            if (rev & POLLIN) {
              detail::EventFired(static_cast<Event*>(objects[i].object));
              return i;
            }
            break;
          case WaitObject::kThread:
            if (rev & POLLIN) {
              ThreadExitCode(static_cast<Thread*>(objects[i].object), nullptr);
              return i;
            }
            break;
          case WaitObject::kSemaphore:
            if ((rev & POLLIN) && detail::SemaphoreTryTake(static_cast<Semaphore*>(objects[i].object))) return i;
            break;
          case WaitObject::kNetEvent:
            if (netFired[i]) return i;
            break;
        }
      }
    }
    if (!forever) {
      const uint64_t now = MonotonicMs();
      if (now >= deadline) return kWaitTimeout;
      waitMs = static_cast<int32_t>(deadline - now);
    }
  }
}

}  // namespace tvx::plat

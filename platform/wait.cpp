// WaitAny: at most one poll(2) per round over the objects' descriptors.
// Rounds repeat only when poll was interrupted or when what it reported did
// not count as firing (another waiter took the semaphore's count first, the
// network event's readiness is not one it reports, an event's doorbell rang
// for a set that a reset overtook), each with the time that is left.
//
// Right after recent quick waits (see spin.cpp) a wait first spins for a few
// tens of µs, looking at the events' flags in user space and now and then
// asking poll with a 0 time-out about the other objects, before it sleeps.
#include <errno.h>
#include <poll.h>

#include <cstdint>

#include "platform/platform.h"
#include "platform/waitable.h"

namespace tvx::plat {
namespace {

constexpr int kMaxWaitObjects = 2;
constexpr int kNothing = -2;  // a round in which nothing fired
// While spinning, how often the objects that only the kernel can tell about
// are asked: a poll costs about a µs, a pause tens of ns.
constexpr int64_t kSpinPollEveryNs = 2'000;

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
    case WaitObject::kNetWritable:
      return detail::NetEventWritableSpec(static_cast<NetEvent*>(o.object));
  }
  return {-1, 0};
}

bool ValidKind(WaitObject::Kind k) {
  return k == WaitObject::kEvent || k == WaitObject::kSemaphore || k == WaitObject::kThread ||
         k == WaitObject::kNetEvent || k == WaitObject::kNetWritable;
}

Event* AsEvent(const WaitObject& o) {
  return o.kind == WaitObject::kEvent ? static_cast<Event*>(o.object) : nullptr;
}

// One round: the index that fired, kNothing, or kWaitFailed.  With waitMs
// not 0 the waiter announces itself to the events before it may sleep, and
// does not sleep when one of them is set already.
int Round(const WaitObject* objects, int count, int32_t waitMs) {
  int firstRaised = count;
  for (int i = 0; i < count && firstRaised == count; ++i) {
    if (Event* e = AsEvent(objects[i]); e != nullptr && detail::EventRaised(e)) firstRaised = i;
  }
  // Announced only when the wait may really sleep: a set that sees a sleeper
  // rings the doorbell, a system call on both sides.
  const bool mayBlock = waitMs != 0 && firstRaised == count;
  if (mayBlock) {
    for (int i = 0; i < count; ++i) {
      Event* e = AsEvent(objects[i]);
      if (e != nullptr && detail::EventSleepBegin(e) && i < firstRaised) firstRaised = i;
    }
  }
  // A set event wins unless an object in front of it is ready too; only
  // those need asking.
  bool ask = firstRaised == count;
  for (int i = 0; i < firstRaised && !ask; ++i) ask = AsEvent(objects[i]) == nullptr;
  pollfd fds[kMaxWaitObjects];
  int ready = 0;
  int pollErrno = 0;
  if (ask) {
    for (int i = 0; i < count; ++i) {
      const detail::PollSpec spec = SpecOf(objects[i]);
      fds[i].fd = spec.fd < 0 ? -1 : spec.fd;
      fds[i].events = spec.events;
      fds[i].revents = 0;
    }
    ready = poll(fds, static_cast<nfds_t>(count), firstRaised < count ? 0 : waitMs);
    if (ready < 0) pollErrno = errno;
  }
  if (mayBlock) {
    for (int i = 0; i < count; ++i) {
      if (Event* e = AsEvent(objects[i])) detail::EventSleepEnd(e);
    }
  }
  if (ready < 0) return pollErrno == EINTR ? kNothing : kWaitFailed;
  // Every network event hears what poll said about it, even when a lower
  // index wins, so its record of pending events stays complete.
  bool netFired[kMaxWaitObjects] = {};
  if (ready > 0) {
    for (int i = 0; i < count; ++i) {
      if (objects[i].kind == WaitObject::kNetEvent && fds[i].revents != 0)
        netFired[i] = detail::NetEventNotePoll(static_cast<NetEvent*>(objects[i].object), fds[i].revents);
    }
  }
  for (int i = 0; i < count; ++i) {
    const short rev = ready > 0 ? fds[i].revents : 0;
    // A closed descriptor would report this at once on every round.
    if ((rev & POLLNVAL) && objects[i].kind != WaitObject::kNetEvent && objects[i].kind != WaitObject::kNetWritable)
      return kWaitFailed;
    switch (objects[i].kind) {
      // The object's own atomic state orders what the setter or the ended
      // thread did before the caller.
      case WaitObject::kEvent: {
        Event* e = static_cast<Event*>(objects[i].object);
        if (detail::EventRaised(e)) return i;
        if (rev & POLLIN) detail::EventDrainStale(e);
        break;
      }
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
      case WaitObject::kNetWritable:
        // An error or a hang-up counts too: the send that follows learns it.
        if (rev & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) {
          detail::NetEventTakeWritable(static_cast<NetEvent*>(objects[i].object));
          return i;
        }
        break;
    }
  }
  return kNothing;
}

// Spins until something looks ready or the budget is spent; true when it
// saw something (a round without sleeping then says what).
bool Spin(const WaitObject* objects, int count, int64_t untilNs) {
  bool kernelOnly = false;  // objects whose state only poll can tell
  for (int i = 0; i < count; ++i) kernelOnly |= AsEvent(objects[i]) == nullptr;
  int64_t nextPollNs = 0;
  do {
    for (int i = 0; i < count; ++i) {
      if (Event* e = AsEvent(objects[i]); e != nullptr && detail::EventRaised(e)) return true;
    }
    if (kernelOnly && detail::NowNs() >= nextPollNs) {
      pollfd fds[kMaxWaitObjects];
      int asked = 0;
      for (int i = 0; i < count; ++i) {
        if (AsEvent(objects[i]) != nullptr) continue;
        const detail::PollSpec spec = SpecOf(objects[i]);
        if (spec.fd < 0) continue;
        fds[asked++] = pollfd{spec.fd, spec.events, 0};
      }
      if (asked > 0 && poll(fds, static_cast<nfds_t>(asked), 0) > 0) return true;
      nextPollNs = detail::NowNs() + kSpinPollEveryNs;
    }
  } while (detail::SpinStep(untilNs));
  return false;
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
  const int64_t startNs = detail::NowNs();
  detail::WaitEnd end = detail::WaitEnd::kFired;

  const int64_t budget = detail::SpinBudgetNs(timeoutMs, startNs);
  if (budget > 0 && detail::SpinClaim()) {
    const bool seen = Spin(objects, count, startNs + budget);
    detail::SpinRelease();
    if (seen) {
      const int r = Round(objects, count, 0);
      if (r != kNothing) {
        if (r >= 0) detail::NoteWaitEnd(detail::WaitEnd::kCaught, startNs, detail::NowNs());
        return r;
      }
    }
    end = detail::WaitEnd::kSpinMissed;
  }

  int32_t waitMs = forever ? -1 : timeoutMs;
  for (;;) {
    const int r = Round(objects, count, waitMs);
    if (r != kNothing) {
      if (r >= 0 && timeoutMs != 0) detail::NoteWaitEnd(end, startNs, detail::NowNs());
      return r;
    }
    if (!forever) {
      const uint64_t now = MonotonicMs();
      if (now >= deadline) {
        if (timeoutMs != 0) detail::NoteWaitEnd(detail::WaitEnd::kTimedOut, startNs, detail::NowNs());
        return kWaitTimeout;
      }
      waitMs = static_cast<int32_t>(deadline - now);
    }
  }
}

}  // namespace tvx::plat

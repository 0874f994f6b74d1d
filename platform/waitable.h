// Inside the platform layer only: how WaitAny turns each kind of object into
// one pollfd, and what it tells the object afterwards.
#pragma once

#include "platform/platform.h"

namespace tvx::plat::detail {

// A descriptor and the poll events to ask for; fd < 0 leaves the slot out of
// the poll (nothing can fire on it now).
struct PollSpec {
  int fd;
  short events;
};

PollSpec EventPollSpec(Event* e);          // eventfd, POLLIN while set
PollSpec SemaphorePollSpec(Semaphore* s);  // eventfd in semaphore mode
bool SemaphoreTryTake(Semaphore* s);       // non-blocking take of one count
PollSpec ThreadPollSpec(Thread* t);        // readable once the thread ended
PollSpec NetEventPollSpec(NetEvent* n);    // the socket, with its armed events
// Records what poll reported for a network event; true when that counts as
// the event firing (EnumNetworkEvents then reports it).
bool NetEventNotePoll(NetEvent* n, short revents);
// True, and noted as if poll had said so, when the network event is known to
// fire without asking the system: data is left from the last receive and
// nothing else is awaited.  A wait may then return at once.
bool NetEventKnownReady(NetEvent* n);
// The socket, asked only whether FD_WRITE may be reported (fd < 0 while it
// is not armed); taking it disarms FD_WRITE and leaves the rest as it was.
PollSpec NetEventWritableSpec(NetEvent* n);
void NetEventTakeWritable(NetEvent* n);

}  // namespace tvx::plat::detail

namespace tvx::plat::detail {

// Events as seen by WaitAny.  The flag is what counts; the descriptor is only
// a doorbell, rung by a set that finds a waiter asleep.  A waiter announces
// itself before it sleeps and learns whether the event is set already:
// EventSleepBegin returns true when it is (the waiter must not sleep then).
bool EventSleepBegin(Event* e);
void EventSleepEnd(Event* e);
bool EventRaised(Event* e);  // acquire: the setter's writes are visible
// The doorbell was readable while the event is clear: a ring left over from
// a set that a reset overtook.  Drains it, and rings again for the other
// sleepers when a set came meanwhile.
void EventDrainStale(Event* e);

// Spin, then sleep (spin.cpp).  Per calling thread.
int64_t NowNs();
void CpuRelax();  // the processor's pause hint
// How long this wait may spin before it sleeps, in ns; 0: not at all (no
// recent quick waits on this thread, a 0 time-out, or spinning is off: fewer
// than four CPUs).  Never more than the time-out.
int64_t SpinBudgetNs(int32_t timeoutMs, int64_t nowNs);
// A place among the threads that spin at once (at most half the CPUs this
// process may run on); false: sleep without spinning.
bool SpinClaim();
void SpinRelease();
// One step of a spin: false once the budget is spent, else pauses and true.
bool SpinStep(int64_t untilNs);
enum class WaitEnd { kFired, kSpinMissed, kTimedOut };
// How a wait of this thread that began at startNs ended (not for 0 time-outs).
void NoteWaitEnd(WaitEnd how, int64_t startNs, int64_t endNs);

}  // namespace tvx::plat::detail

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

// kFired: the object fired without a spin (none was allowed, or it was
// ready at once); kCaught: it fired during the spin; kSpinMissed: the spin
// found nothing and the wait slept until it fired.
enum class WaitEnd { kFired, kCaught, kSpinMissed, kTimedOut };

// What a thread's recent waits say about its next one.  The budget starts
// at the least and grows, up to about one round trip of a chain of hand-offs
// whose threads sleep, while spins just miss waits that still end soon: the
// whole chain then comes to spin, and its waits become short.  A spin that
// catches within the least budget is what spinning is for; a spin that
// missed, or caught only later, is paid from a share of the thread's time
// (kSpinShare of it, at most kSpinSavingsMaxNs saved up), so a thread whose
// waits are long by nature (a paced stream) spins through a small part of
// them only.
constexpr int64_t kSpinBudgetMinNs = 50'000;   // about two sleeping hand-offs
constexpr int64_t kSpinBudgetMaxNs = 500'000;  // about one round trip of them
constexpr int64_t kSpinShareDivisor = 10;      // a tenth of the thread's time
// Enough for the threads of a chain to spin through the misses of a few
// round trips at the longest budget before the chain spins as a whole (with
// 2 ms a round trip that followed a stream, which had spent the savings,
// stayed asleep); a thread whose waits are long by nature spends it once.
constexpr int64_t kSpinSavingsMaxNs = 20'000'000;
// A wait that ended this soon, even after sleeping, could have been caught.
constexpr int64_t kQuickWaitNs = kSpinBudgetMaxNs;
// Only this soon after the previous wait ended does history count.
constexpr int64_t kRecentNs = 500'000;
// Quick waits in a row before a thread spins.  An idle link has at most two
// per keep-alive interval (the peer's ping and the pong to its own ping, when
// both ends' timers run in step), so it never gets there.
constexpr int kStreakToSpin = 3;
constexpr int kStreakMax = 8;
// A wait this short found its object ready: it neither slept nor spun.
constexpr int64_t kImmediateNs = 3'000;

struct SpinHistory {
  int streak = 0;         // quick waits in a row
  int64_t budgetNs = kSpinBudgetMinNs;
  // What costly spins may still spend (below 0: nothing); a new thread may
  // spend all that can be saved up.
  int64_t savingsNs = kSpinSavingsMaxNs;
  int64_t lastEndNs = 0;  // when the previous wait of this thread ended
};
int64_t SpinBudgetOf(const SpinHistory& h, int32_t timeoutMs, int64_t nowNs);
void NoteWaitEndOf(SpinHistory& h, WaitEnd how, int64_t startNs, int64_t endNs);
// A place among the threads that spin at once (at most half the CPUs this
// process may run on); false: sleep without spinning.
bool SpinClaim();
void SpinRelease();
// One step of a spin: false once the budget is spent, else pauses and true.
bool SpinStep(int64_t untilNs);
// How a wait of this thread that began at startNs ended (not for 0 time-outs).
void NoteWaitEnd(WaitEnd how, int64_t startNs, int64_t endNs);

}  // namespace tvx::plat::detail

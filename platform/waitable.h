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
// Called once an event was seen set: orders the waiter after the setter in
// the memory model (a readable descriptor alone does not, for the tools).
void EventFired(Event* e);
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

}  // namespace tvx::plat::detail

// Channels held because their host cannot take what arrived.  A held channel
// is an entry in one of two lists: the list of the receive heap and budget
// (each entry with the heap bytes and budget bytes its next buffer needs),
// or the list of the windows (each entry with the full window it waits
// for).  Whoever gives room back wakes, under the lists' one lock, the
// entries that the room is for; nothing else says who is held.
//
// The receive list wakes like a weighted semaphore with a queue of waiters:
// in order, every entry whose need fits in what is free and not yet promised
// to an entry woken before it.  The first in line goes on as soon as its
// need fits.  Below a quarter of the heap and of the budget free, the others
// go one at a time (each woken channel takes whatever came back while it
// woke, so a steady stream of give-backs costs a wake-up per batch of
// frames, not per frame); from a quarter free on, every entry that fits
// goes at once.  An entry that does not fit may be passed by those behind
// it only so often; after that nothing behind it goes first, so a large
// frame is never overtaken for ever by small ones.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace tvx {

enum HeldOn : int { kHeldOnReceive, kHeldOnWindow };

// What the channel's next buffer needs.
struct HeldNeed {
  HeldOn on;
  size_t heapBytes;      // receive: what the heap counts for the buffer
  uint32_t budgetBytes;  // receive: what the buffer adds to the budget
  plat::WindowHandle window;  // window: the full window
};

// Lives with the channel's worker; the worker takes it off its list (with
// ReleaseHold) before it ends.
struct HeldEntry {
  // Set by the worker before the entry is first listed.
  uint8_t channel = 0;
  plat::Event* wake = nullptr;
  // Guarded by the lists' lock.
  HeldNeed need{kHeldOnReceive, 0, 0, 0};
  bool listed = false;
  uint32_t overtaken = 0;  // times an entry behind it went first
  HeldEntry* prev = nullptr;
  HeldEntry* next = nullptr;
  // Set under the lock by the give-back that woke the entry and promised it
  // its room; cleared when the worker reports back.  The worker reads it
  // without the lock.
  std::atomic<bool> woken{false};
  // Set by the worker before each try (RoomBacksNow).
  uint64_t roomBacksSeen = 0;
};

// The worker tried and could not deliver: lists the entry with what it
// needs now, or updates it after a wake-up (the room promised to it is
// released; an entry that delivered something since it was listed goes to
// the back of the line, one that did not keeps its place).  Answers true
// when the room it needs is back already, so the worker tries again at once
// instead of sleeping: listed first, then looked at, no give-back is missed.
// A woken entry whose try failed, with no give-back since, answers false:
// its need is a least guess, and the same room would fail it again.
bool HoldChannel(HeldEntry& e, const HeldNeed& need, bool progressed);
// The channel goes on, or ends: off its list; room promised to it goes to
// the entries behind it.
void ReleaseHold(HeldEntry& e);
inline bool HoldWoken(const HeldEntry& e) { return e.woken.load(std::memory_order_acquire); }

// Receive-heap memory came back (a buffer given back or released), and
// budgetBytes of the budget with it: they are taken off outstandingBytes
// here.  One atomic subtraction and one load while nothing is held.
void ReceiveRoomBack(uint32_t budgetBytes);
// The window has room again, or is gone.
void WindowRoomBack(plat::WindowHandle window);

// Counts give-backs while receive entries are listed: taken before a try.
uint64_t RoomBacksNow();

// For tests and diagnostics.
bool ChannelIsHeld(uint8_t channel);

}  // namespace tvx

#include "core/held_channels.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "core/driver_state.h"
#include "core/notifications.h"

namespace tvx {
namespace {

// Times an entry that does not fit may be passed before it bars the way.
constexpr uint32_t kMaxOvertakes = 16;

struct List {
  HeldEntry* head = nullptr;
  HeldEntry* tail = nullptr;
};

struct HeldLists {
  plat::CriticalSection lock;
  List receive;
  List windows;
  // Room promised to woken receive entries that have not reported back.
  size_t promisedHeap = 0;
  uint64_t promisedBudget = 0;
  int inFlight = 0;
};

// Never destroyed: a worker may still leave its list during process exit.
HeldLists& Lists() {
  static HeldLists* lists = new HeldLists;
  return *lists;
}

// Entries on the receive list, and the least free heap and budget (as
// counted before any promise) at which a give-back could wake one of them:
// what a give-back looks at before it takes the lock.  Lowered only before
// the read-modify-write of a look (see WakeReceive), so that a give-back
// that comes after it in that order never skips a wake-up it owes.
std::atomic<int> gReceiveListed{0};
std::atomic<size_t> gWakeHeapAt{SIZE_MAX};
std::atomic<uint64_t> gWakeBudgetAt{UINT64_MAX};
// Give-backs made while a receive entry was listed.  A woken channel whose
// try failed goes on again only once another give-back came: what it needs
// is a least guess (a zero tail may or may not cost the heap memory), and
// trying again on the same room would turn its hold into a spin.
std::atomic<uint64_t> gRoomBacks{0};

constexpr size_t kHeapShare = kReceiveHeapMaximum / 4;
constexpr uint64_t kBudgetShare = kReceiveBudget / 4;

// Wake-ups found under the lock, made after it: a woken worker that wants
// the lock at once does not find it held by its waker.
struct Wakes {
  plat::Event* events[kSlotCount];
  int count = 0;
  void Add(plat::Event* e) {
    plat::EventRetain(e);  // the worker may leave and close it once the lock is free
    events[count++] = e;
  }
  ~Wakes() {
    for (int i = 0; i < count; ++i) {
      plat::EventSet(events[i]);
      plat::EventClose(events[i]);
    }
  }
};

List& ListOf(HeldLists& l, HeldOn on) { return on == kHeldOnReceive ? l.receive : l.windows; }

void Append(List& list, HeldEntry& e) {
  e.prev = list.tail;
  e.next = nullptr;
  if (list.tail != nullptr) {
    list.tail->next = &e;
  } else {
    list.head = &e;
  }
  list.tail = &e;
}

void Unlink(List& list, HeldEntry& e) {
  if (e.prev != nullptr) {
    e.prev->next = e.next;
  } else {
    list.head = e.next;
  }
  if (e.next != nullptr) {
    e.next->prev = e.prev;
  } else {
    list.tail = e.prev;
  }
  e.prev = e.next = nullptr;
}

// The entry reports back: what was promised to it is free for the others.
void TakeBackPromise(HeldLists& l, HeldEntry& e) {
  if (!e.woken.load(std::memory_order_relaxed)) return;
  e.woken.store(false, std::memory_order_relaxed);
  if (e.need.on != kHeldOnReceive) return;
  l.promisedHeap -= e.need.heapBytes;
  l.promisedBudget -= e.need.budgetBytes;
  --l.inFlight;
}

void Grant(HeldLists& l, HeldEntry& e, const HeldEntry* self, Wakes& wakes) {
  l.promisedHeap += e.need.heapBytes;
  l.promisedBudget += e.need.budgetBytes;
  ++l.inFlight;
  e.woken.store(true, std::memory_order_release);
  if (&e != self) wakes.Add(e.wake);  // the entry that is looking needs no event
}

// The least room at which a give-back could wake an entry as the list
// stands: the need of each entry that may go (the first in line, or any
// while none is in flight; behind one in flight only with the share free),
// up to the first that bars the way.  Published with the room promised
// added; returned without it.
struct WakeAt {
  size_t heap = SIZE_MAX;
  uint64_t budget = UINT64_MAX;
};

WakeAt PublishWakeThreshold(const HeldLists& l) {
  WakeAt at;
  for (const HeldEntry* e = l.receive.head; e != nullptr; e = e->next) {
    if (e->woken.load(std::memory_order_relaxed)) continue;
    bool direct = e == l.receive.head || l.inFlight == 0;
    at.heap = std::min(at.heap, direct ? e->need.heapBytes : std::max(e->need.heapBytes, kHeapShare));
    at.budget = std::min(at.budget, direct ? uint64_t{e->need.budgetBytes}
                                           : std::max(uint64_t{e->need.budgetBytes}, kBudgetShare));
    if (e->overtaken >= kMaxOvertakes) break;
    // Behind one in flight, every entry waits for the share at least: once
    // the least found is no more, the rest cannot lower it.  This look is
    // made under the lock at every hold, so it must not walk every entry.
    if (l.inFlight > 0 && at.heap <= kHeapShare && at.budget <= kBudgetShare) break;
  }
  // Sequentially consistent: paired with the count of give-backs (see
  // HoldChannel and ReceiveRoomBack).
  gWakeHeapAt.store(at.heap == SIZE_MAX ? SIZE_MAX : at.heap + l.promisedHeap, std::memory_order_seq_cst);
  gWakeBudgetAt.store(at.budget == UINT64_MAX ? UINT64_MAX : at.budget + l.promisedBudget,
                      std::memory_order_seq_cst);
  return at;
}

// Wakes the receive entries that the room now free is for (see the header),
// `at` the threshold just published for the list as it stands; `self` is an
// entry whose worker is looking: it is woken by the flag alone.
void WakeReceiveAt(HeldLists& l, const WakeAt& at, const HeldEntry* self, Wakes& wakes, bool selfMayGo) {
  if (l.receive.head == nullptr) return;
  // Every give-back ends with a read-modify-write of outstandingBytes, and
  // so does this look, after the entry was listed: whichever comes second
  // in that variable's order synchronises with the first.  So either this
  // look sees the give-back's room, or the give-back sees this entry
  // listed (and then takes the lock, after this listing).
  uint32_t outstanding = Driver().outstandingBytes.fetch_add(0, std::memory_order_acq_rel);
  plat::Heap* heap = Driver().receiveHeap;
  size_t used = (heap != nullptr ? plat::HeapBytesInUse(heap) : 0) + l.promisedHeap;
  size_t heapFree = used < kReceiveHeapMaximum ? kReceiveHeapMaximum - used : 0;
  uint64_t owed = static_cast<uint64_t>(outstanding) + l.promisedBudget;
  uint64_t budgetFree = owed < kReceiveBudget ? kReceiveBudget - owed : 0;
  // No entry that may go fits: the walk below would pass every one.  (An
  // entry that may not go this time is no bar to those behind it, so the
  // threshold, which counts it, says nothing of them then.)
  if ((heapFree < at.heap || budgetFree < at.budget) && (self == nullptr || selfMayGo)) return;
  const bool batch = heapFree >= kHeapShare && budgetFree >= kBudgetShare;
  // Entries passed over in this look, credited with each one that goes first.
  HeldEntry* passed[kSlotCount];
  int passedCount = 0;
  for (HeldEntry* e = l.receive.head; e != nullptr; e = e->next) {
    if (e->woken.load(std::memory_order_relaxed)) continue;
    if (e == self && !selfMayGo) continue;  // waits for the next give-back
    const bool first = e == l.receive.head;
    if (!first && !batch && l.inFlight > 0) break;  // one at a time below the share
    if (e->need.heapBytes <= heapFree && e->need.budgetBytes <= budgetFree) {
      Grant(l, *e, self, wakes);
      heapFree -= e->need.heapBytes;
      budgetFree -= e->need.budgetBytes;
      for (int i = 0; i < passedCount; ++i) ++passed[i]->overtaken;
      continue;
    }
    if (e->overtaken >= kMaxOvertakes) break;
    passed[passedCount++] = e;
  }
  PublishWakeThreshold(l);
}

void WakeReceive(HeldLists& l, Wakes& wakes) { WakeReceiveAt(l, PublishWakeThreshold(l), nullptr, wakes, true); }

}  // namespace

bool HoldChannel(HeldEntry& e, const HeldNeed& need, bool progressed) {
  HeldLists& l = Lists();
  bool again = false;
  {
    Wakes wakes;
    plat::Lock hold(l.lock);
    TakeBackPromise(l, e);
    const bool mayHaveTried =
        e.listed && !progressed && e.need.on == kHeldOnReceive && need.on == kHeldOnReceive;
    if (e.listed && (e.need.on != need.on || progressed)) {
      Unlink(ListOf(l, e.need.on), e);
      if (e.need.on == kHeldOnReceive) gReceiveListed.fetch_sub(1, std::memory_order_relaxed);
      e.listed = false;
    }
    e.need = need;
    if (!e.listed) {
      Append(ListOf(l, need.on), e);
      e.listed = true;
      e.overtaken = 0;
      if (need.on == kHeldOnReceive) gReceiveListed.fetch_add(1, std::memory_order_relaxed);
    }
    if (need.on == kHeldOnReceive) {
      // The entry's threshold is published before the give-backs are
      // counted, and a give-back counts itself before it reads the
      // threshold, all four in one order: either this look counts the
      // give-back (and the entry may go on its room), or the give-back sees
      // the entry waiting and wakes it.  Counted first, a give-back could
      // read the threshold of the entry's wake-up, when it waited for
      // nothing, and leave it asleep for good if it was the host's last.
      const WakeAt at = PublishWakeThreshold(l);
      const bool triedOnThisRoom =
          mayHaveTried && gRoomBacks.load(std::memory_order_seq_cst) == e.roomBacksSeen;
      WakeReceiveAt(l, at, &e, wakes, !triedOnThisRoom);
      again = e.woken.load(std::memory_order_relaxed);
    } else {
      WakeReceive(l, wakes);  // it may have left the receive list
    }
  }
  // Listed first, then the window asked: either its room signal finds this
  // entry, or this look sees the room (see WindowWatchRoom).
  if (need.on == kHeldOnWindow) again = plat::WindowWatchRoom(need.window);
  return again;
}

void ReleaseHold(HeldEntry& e) {
  HeldLists& l = Lists();
  Wakes wakes;
  plat::Lock hold(l.lock);
  if (!e.listed) return;
  TakeBackPromise(l, e);
  Unlink(ListOf(l, e.need.on), e);
  e.listed = false;
  if (e.need.on == kHeldOnReceive) {
    gReceiveListed.fetch_sub(1, std::memory_order_relaxed);
    WakeReceive(l, wakes);
  }
}

void ReceiveRoomBack(uint32_t budgetBytes) {
  // After the heap's room came back (see WakeReceive).
  uint32_t outstanding = Table() != nullptr
                             ? Driver().outstandingBytes.fetch_sub(budgetBytes, std::memory_order_acq_rel) - budgetBytes
                             : Driver().outstandingBytes.load(std::memory_order_acquire);
  if (gReceiveListed.load(std::memory_order_relaxed) == 0) return;
  gRoomBacks.fetch_add(1, std::memory_order_seq_cst);  // before the threshold is read: see HoldChannel
  // Nothing to wake until the room reaches what the list waits for.
  size_t heapAt = gWakeHeapAt.load(std::memory_order_seq_cst);
  if (heapAt == SIZE_MAX) return;
  plat::Heap* heap = Driver().receiveHeap;
  size_t used = heap != nullptr ? plat::HeapBytesInUse(heap) : 0;
  size_t heapFree = used < kReceiveHeapMaximum ? kReceiveHeapMaximum - used : 0;
  uint64_t budgetFree = outstanding < kReceiveBudget ? kReceiveBudget - outstanding : 0;
  if (heapFree < heapAt || budgetFree < gWakeBudgetAt.load(std::memory_order_seq_cst)) return;
  HeldLists& l = Lists();
  Wakes wakes;
  plat::Lock hold(l.lock);
  WakeReceive(l, wakes);
}

void WindowRoomBack(plat::WindowHandle window) {
  HeldLists& l = Lists();
  Wakes wakes;
  plat::Lock hold(l.lock);
  for (HeldEntry* e = l.windows.head; e != nullptr; e = e->next) {
    if (e->need.window != window || e->woken.load(std::memory_order_relaxed)) continue;
    e->woken.store(true, std::memory_order_release);
    wakes.Add(e->wake);
  }
}

uint64_t RoomBacksNow() { return gRoomBacks.load(std::memory_order_acquire); }

bool ChannelIsHeld(uint8_t channel) {
  HeldLists& l = Lists();
  plat::Lock hold(l.lock);
  for (const List* list : {&l.receive, &l.windows}) {
    for (const HeldEntry* e = list->head; e != nullptr; e = e->next) {
      if (e->channel == channel) return true;
    }
  }
  return false;
}

}  // namespace tvx

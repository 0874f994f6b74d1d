// The list of held channels on its own: who a give-back wakes, in what
// order, in batches above a quarter of the room and one at a time below it,
// how often a large need may be passed, and that a woken or departed entry
// hands its room on.  The receive heap is one of the test's own, its room
// set by one large block.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/driver_state.h"
#include "core/held_channels.h"
#include "core/notifications.h"
#include "platform/platform.h"

namespace tvx::test {
namespace {

struct Channel {
  explicit Channel(uint8_t ch) {
    entry.channel = ch;
    entry.wake = plat::EventCreate(false, "held test");
  }
  ~Channel() {
    ReleaseHold(entry);
    plat::EventClose(entry.wake);
  }
  // Woken by a give-back: the flag and the event, taken.
  bool TakeWake() {
    bool set = plat::EventIsSet(entry.wake);
    plat::EventReset(entry.wake);
    return set && HoldWoken(entry);
  }
  HeldEntry entry;
};

class HeldChannels : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Driver().receiveHeap, nullptr) << "a driver is running";
    heap_ = plat::HeapCreate(0, 0, kReceiveHeapMaximum);
    ASSERT_NE(heap_, nullptr);
    Driver().receiveHeap = heap_;
    Driver().outstandingBytes.store(0);
  }
  void TearDown() override {
    channels_.clear();
    Driver().receiveHeap = nullptr;
    Driver().outstandingBytes.store(0);
    plat::HeapDestroy(heap_);
  }
  // Leaves exactly `free` bytes of the heap's maximum free.
  void LeaveFree(size_t free) {
    if (filler_ != nullptr) plat::HeapFree(heap_, filler_);
    filler_ = nullptr;
    size_t take = kReceiveHeapMaximum - free - plat::HeapBytesInUse(heap_);
    filler_ = plat::HeapAlloc(heap_, take - plat::kHeapBlockOverhead, false);
    ASSERT_NE(filler_, nullptr);
    ASSERT_EQ(kReceiveHeapMaximum - plat::HeapBytesInUse(heap_), free);
  }
  // A give-back that leaves `free` bytes free.
  void GiveBackTo(size_t free) {
    LeaveFree(free);
    ReceiveRoomBack(0);
  }
  Channel& Add(uint8_t ch) {
    channels_.push_back(std::make_unique<Channel>(ch));
    return *channels_.back();
  }
  static HeldNeed Heap(size_t bytes) { return {kHeldOnReceive, bytes, 0, 0}; }
  // Which of the channels a give-back woke, taking the wake-ups.
  std::string Woken() {
    std::string out;
    for (auto& c : channels_) {
      if (c->TakeWake()) out += std::to_string(c->entry.channel);
    }
    return out;
  }

  plat::Heap* heap_ = nullptr;
  void* filler_ = nullptr;
  std::vector<std::unique_ptr<Channel>> channels_;
};

// Below a quarter free, the first in line goes on as soon as its need fits,
// the others one at a time as the one before reports back; from a quarter
// free on, every entry that fits goes at once.
TEST_F(HeldChannels, FirstInLineAtOnceOthersInBatches) {
  Channel& a = Add(1);
  Channel& b = Add(2);
  Channel& c = Add(3);
  LeaveFree(5000);
  for (Channel* ch : {&a, &b, &c}) EXPECT_FALSE(HoldChannel(ch->entry, Heap(10000), false));
  GiveBackTo(35000);  // room for three, but far below a quarter
  EXPECT_EQ(Woken(), "1");
  GiveBackTo(45000);
  EXPECT_EQ(Woken(), "") << "a second wake-up while the first has not reported back";
  // The first went on and is held again: it goes to the back, and the next
  // in line is woken by that report.
  EXPECT_FALSE(HoldChannel(a.entry, Heap(10000), true));
  EXPECT_EQ(Woken(), "2");
  EXPECT_FALSE(HoldChannel(b.entry, Heap(10000), true));
  EXPECT_EQ(Woken(), "3");
  EXPECT_FALSE(HoldChannel(c.entry, Heap(10000), true));
  EXPECT_EQ(Woken(), "1");
  // Everyone reports back; then a quarter of the heap comes back at once.
  EXPECT_FALSE(HoldChannel(a.entry, Heap(10000), true));
  EXPECT_EQ(Woken(), "2");
  LeaveFree(0);
  EXPECT_FALSE(HoldChannel(b.entry, Heap(10000), true));
  EXPECT_EQ(Woken(), "");
  GiveBackTo(kReceiveHeapMaximum / 4);
  EXPECT_EQ(Woken(), "123");
}

// The budget is room too: an entry whose buffer fits the heap waits while
// the host holds too much, and goes on when its bytes fit the budget.
TEST_F(HeldChannels, BudgetIsRoomToo) {
  Channel& a = Add(1);
  LeaveFree(kReceiveHeapMaximum / 2);
  Driver().outstandingBytes.store(kReceiveBudget - 1000);
  EXPECT_FALSE(HoldChannel(a.entry, {kHeldOnReceive, 5000, 1500, 0}, false));
  ReceiveRoomBack(0);
  EXPECT_EQ(Woken(), "");
  Driver().outstandingBytes.store(kReceiveBudget - 1500);
  ReceiveRoomBack(0);
  EXPECT_EQ(Woken(), "1");
}

// A large need at the front does not keep smaller ones asleep while their
// room is free, but it is passed only so often: then nothing behind it goes
// first until its own room is back.
TEST_F(HeldChannels, LargeNeedIsPassedOnlySoOften) {
  Channel& big = Add(1);
  Channel& small = Add(2);
  LeaveFree(3916);
  EXPECT_FALSE(HoldChannel(big.entry, Heap(324118), false));
  EXPECT_FALSE(HoldChannel(small.entry, Heap(5128), false));
  GiveBackTo(3916 + 5128);
  EXPECT_EQ(Woken(), "2");
  int passes = 1;
  // Each time the small one goes on and is held again, it may go again.
  for (int i = 0; i < 100 && HoldChannel(small.entry, Heap(5128), true); ++i) ++passes;
  EXPECT_EQ(passes, 16);
  GiveBackTo(400000);
  EXPECT_EQ(Woken(), "1") << "the large one goes first once it fits";
  EXPECT_FALSE(HoldChannel(big.entry, Heap(324118), true));
  EXPECT_EQ(Woken(), "2");
}

// Room promised to a woken entry goes to the next when that entry leaves
// (it went on, or its channel closed, even in the pass of its wake-up); a
// woken entry is not woken again by a give-back, such as its own failed
// post's, and an entry that finds its room already back is told so at once.
TEST_F(HeldChannels, RoomIsHandedOnAndNeverToItsOwnPoster) {
  Channel& a = Add(1);
  Channel& b = Add(2);
  LeaveFree(0);
  EXPECT_FALSE(HoldChannel(a.entry, Heap(10000), false));
  EXPECT_FALSE(HoldChannel(b.entry, Heap(10000), false));
  GiveBackTo(15000);
  EXPECT_EQ(Woken(), "1");
  ReceiveRoomBack(0);  // a's failed post gives its buffer back
  EXPECT_EQ(Woken(), "");
  ReleaseHold(a.entry);  // a's channel closed with the wake-up in hand
  EXPECT_TRUE(b.TakeWake());
  EXPECT_FALSE(ChannelIsHeld(1));
  EXPECT_TRUE(ChannelIsHeld(2));
  ReleaseHold(b.entry);
  EXPECT_FALSE(ChannelIsHeld(2));
  // Listed, then looked at: room that came back before the listing is seen.
  LeaveFree(20000);
  EXPECT_TRUE(HoldChannel(a.entry, Heap(10000), false));
  EXPECT_FALSE(plat::EventIsSet(a.entry.wake)) << "the worker that is looking needs no event";
}

// A channel held by a full window waits for that window's room signal
// alone; the receive heap's give-backs do not wake it.
TEST_F(HeldChannels, WindowEntriesWaitForTheirOwnWindow) {
  plat::WindowHandle w1 = plat::WindowCreate(), w2 = plat::WindowCreate();
  ASSERT_NE(w1, 0u);
  ASSERT_NE(w2, 0u);
  plat::WindowMessage m{};
  for (int i = 0; i < plat::kWindowQueueLimit; ++i) {
    ASSERT_TRUE(plat::WindowPost(w1, m));
    ASSERT_TRUE(plat::WindowPost(w2, m));
  }
  Channel& a = Add(1);
  Channel& b = Add(2);
  EXPECT_FALSE(HoldChannel(a.entry, {kHeldOnWindow, 0, 0, w1}, false));
  EXPECT_FALSE(HoldChannel(b.entry, {kHeldOnWindow, 0, 0, w2}, false));
  GiveBackTo(kReceiveHeapMaximum / 2);
  EXPECT_EQ(Woken(), "");
  WindowRoomBack(w2);
  EXPECT_EQ(Woken(), "2");
  ReleaseHold(b.entry);
  plat::WindowDestroy(w1);
  plat::WindowDestroy(w2);
}

// A woken entry whose try failed waits for the next give-back; that
// give-back may come from the host while the worker is still reporting
// back.  Whatever the order, it must wake the entry: once the host has
// given everything back, nothing else ever would.  The host's thread gives
// back at every moment of the report (the worker waits a little longer
// before it in each round, so that the two meet all along it).
TEST_F(HeldChannels, AGiveBackDuringTheReportOfAFailedTryIsNeverLost) {
  Channel& a = Add(1);
  std::atomic<int> go{0}, done{0}, pause{0};
  std::atomic<bool> quit{false};
  void* extra = nullptr;
  std::thread host([&] {
    for (int seen = 0; !quit.load();) {
      int round = go.load();
      if (round == seen) continue;
      seen = round;
      plat::HeapFree(heap_, extra);
      ReceiveRoomBack(0);
      done.store(round);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int lost = 0, rounds = 0;
  for (int round = 1; round <= 20000 && std::chrono::steady_clock::now() < deadline; ++round) {
    extra = plat::HeapAlloc(heap_, 20000, false);
    ASSERT_NE(extra, nullptr);
    LeaveFree(5000);
    ASSERT_FALSE(HoldChannel(a.entry, Heap(10000), false));
    GiveBackTo(15000);
    ASSERT_TRUE(a.TakeWake());
    a.entry.roomBacksSeen = RoomBacksNow();  // the worker tries, and fails
    go.store(round);
    for (int k = round % 256; k > 0; --k) pause.fetch_add(1, std::memory_order_relaxed);
    bool again = HoldChannel(a.entry, Heap(10000), false);
    const auto wait = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done.load() != round && std::chrono::steady_clock::now() < wait) std::this_thread::yield();
    ASSERT_EQ(done.load(), round) << "the give-back did not end";
    if (!again && !a.TakeWake()) ++lost;
    ReleaseHold(a.entry);
    plat::EventReset(a.entry.wake);
    rounds = round;
  }
  quit.store(true);
  host.join();
  EXPECT_EQ(lost, 0) << "of " << rounds << " rounds, the entry was left asleep with its room back";
}

}  // namespace
}  // namespace tvx::test

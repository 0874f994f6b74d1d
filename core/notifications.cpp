#include "core/notifications.h"

#include <cstring>

namespace tvx {
namespace {

// One atomic addition does what a round of tableLock did for the count,
// without making every post and every VekFree contend for the table's lock.
void AddOutstanding(uint32_t bytes) {
  if (Table() == nullptr || bytes == 0) return;
  Driver().outstandingBytes.fetch_add(bytes, std::memory_order_relaxed);
}

// Sequentially consistent (the same instruction as a relaxed one where
// read-modify-writes are full barriers): a held worker marks itself, then
// reads the count before its last try, so either that try sees this give-back
// or the give-back sees the mark.
// Made also for 0 bytes (an empty frame's buffer), for the same pairing.
void SubtractOutstanding(uint32_t bytes) {
  if (Table() == nullptr) return;
  Driver().outstandingBytes.fetch_sub(bytes, std::memory_order_seq_cst);
}

// How many channels are marked held; read on every give-back.
std::atomic<int> gHeldChannels{0};
// Where the next single wake-up starts looking, so that held channels take
// turns.
std::atomic<uint32_t> gWakeTurn{0};

}  // namespace

void* ReceiveAlloc(size_t bytes, bool zero) {
  plat::Heap* h = Driver().receiveHeap;
  return h != nullptr ? plat::HeapAlloc(h, bytes, zero) : nullptr;
}

bool ReceiveFree(void* block) {
  plat::Heap* h = Driver().receiveHeap;
  return h != nullptr && block != nullptr && plat::HeapFree(h, block);
}

int PostToHost(plat::WindowHandle window, uint32_t code, uint8_t channel, uint8_t owner, uint16_t length,
               void* buffer) {
  // Counted before the post, so the host's VekFree can never come first.
  AddOutstanding(length);
  plat::WindowMessage m{};
  m.message = code;
  m.wParam = MakeWParam(channel, owner, length);
  m.lParam = reinterpret_cast<uintptr_t>(buffer);
  m.tag = Driver().receiveHeapEpoch.load(std::memory_order_relaxed);
  if (plat::WindowPost(window, m)) return 1;
  FreeHostBuffer(m.wParam, buffer);
  return 0;
}

namespace {

DeliverOutcome PostOrSayWhy(plat::WindowHandle window, uint32_t code, uint8_t channel, uint8_t owner,
                            uint16_t length, void* buffer) {
  if (PostToHost(window, code, channel, owner, length, buffer) == 1) return kDelivered;
  return plat::WindowPending(window) < 0 ? kWindowGone : kWindowFull;
}

}  // namespace

DeliverOutcome TryPostCopy(plat::WindowHandle window, uint32_t code, uint8_t channel, uint8_t owner,
                           uint16_t length, const void* source) {
  void* buffer = nullptr;
  if (length != 0) {
    buffer = ReceiveAlloc(length, false);
    if (buffer == nullptr) return kNoBuffer;
    std::memcpy(buffer, source, length);
  }
  return PostOrSayWhy(window, code, channel, owner, length, buffer);
}

DeliverOutcome TryDeliverBody(plat::WindowHandle window, uint8_t channel, uint8_t owner, uint16_t length,
                              const void* body) {
  size_t size = static_cast<size_t>(length) * kFramedBufferFactor + kFramedBufferSlack;
  // The payload and zero pages from the heap: only the payload's own pages are written.
  void* buffer = plat::HeapAllocCopy(Driver().receiveHeap, size, body, length);
  if (buffer == nullptr) return kNoBuffer;
  return PostOrSayWhy(window, MSG_DATA, channel, owner, length, buffer);
}

void MarkHeldForGiveBack(uint8_t channel) {
  ChannelSlot& s = Slot(channel);
  if (s.heldForGiveBack.exchange(1) != 0) return;
  gHeldChannels.fetch_add(1, std::memory_order_seq_cst);
  // Pairs with the give-back's subtraction (see SubtractOutstanding).
  (void)Driver().outstandingBytes.load(std::memory_order_seq_cst);
}

void UnmarkHeldForGiveBack(uint8_t channel) {
  ChannelSlot& s = Slot(channel);
  if (s.heldForGiveBack.exchange(0) == 0) return;
  gHeldChannels.fetch_sub(1, std::memory_order_relaxed);
}

namespace {

// Sets the wake events of held channels: just one, in turn, taking its mark
// (the channel marks itself again if what came back was not enough), or
// every one, leaving the marks.
void WakeHeld(bool justOne) {
  if (gHeldChannels.load(std::memory_order_seq_cst) == 0 || Table() == nullptr) return;
  constexpr int kChannels = kLastChannel - kFirstChannel + 1;
  uint32_t turn = justOne ? gWakeTurn.fetch_add(1, std::memory_order_relaxed) : 0;
  for (int i = 0; i < kChannels; ++i) {
    uint8_t channel = static_cast<uint8_t>(kFirstChannel + (turn + static_cast<uint32_t>(i)) % kChannels);
    ChannelSlot& s = Slot(channel);
    if (s.heldForGiveBack.load(std::memory_order_relaxed) == 0) continue;
    if (justOne) {
      if (s.heldForGiveBack.exchange(0) == 0) continue;  // another give-back took it
      gHeldChannels.fetch_sub(1, std::memory_order_relaxed);
    }
    SlotPin pin(channel);
    if (!pin) continue;
    plat::EventSet(s.wakeEvent);
    if (justOne) return;
  }
}

}  // namespace

void WakeOneHeldChannel() { WakeHeld(true); }

void WakeHeldChannels() { WakeHeld(false); }

int PostCopy(plat::WindowHandle window, uint32_t code, uint8_t channel, uint8_t owner, uint16_t length,
             const void* source) {
  return TryPostCopy(window, code, channel, owner, length, source) == kDelivered ? 1 : 0;
}

int DeliverDataFrame(plat::WindowHandle window, uint8_t channel, uint8_t owner, uint16_t length, void* payload) {
  DeliverOutcome outcome = TryDeliverBody(window, channel, owner, length, payload);
  ReceiveFree(payload);  // this form always takes the payload
  return outcome == kDelivered ? 1 : 0;
}

void FreeHostBuffer(uint32_t wParam, void* buffer) {
  // A buffer given back twice is counted off once: a second count would
  // wrap the total and hold every channel against the receive budget.
  if (!ReceiveFree(buffer)) return;
  SubtractOutstanding(WParamLength(wParam));
  // One buffer's worth of room wakes one held channel, not all of them to
  // fight over it; a channel that goes on passes the wake-up on.
  WakeOneHeldChannel();  // one load when no channel is held
}

void ReleaseWaitingMessage(const plat::WindowMessage& m) {
  plat::Lock hold(HeapLifeLock());
  DriverState& d = Driver();
  if (!d.started.load() || d.receiveHeap == nullptr || m.tag != d.receiveHeapEpoch.load()) return;
  FreeHostBuffer(m.wParam, reinterpret_cast<void*>(m.lParam));
}

}  // namespace tvx

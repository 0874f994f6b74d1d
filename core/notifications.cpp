#include "core/notifications.h"

#include <algorithm>
#include <cstring>

#include "core/held_channels.h"

namespace tvx {
namespace {

// One atomic addition does what a round of tableLock did for the count,
// without making every post and every VekFree contend for the table's lock.
void AddOutstanding(uint32_t bytes) {
  if (Table() == nullptr || bytes == 0) return;
  Driver().outstandingBytes.fetch_add(bytes, std::memory_order_relaxed);
}

plat::WindowMessage MessageFor(uint32_t code, uint8_t channel, uint8_t owner, uint16_t length, void* buffer) {
  plat::WindowMessage m{};
  m.message = code;
  m.wParam = MakeWParam(channel, owner, length);
  m.lParam = reinterpret_cast<uintptr_t>(buffer);
  m.tag = Driver().receiveHeapEpoch.load(std::memory_order_relaxed);
  return m;
}

// Why a post the window refused did not go.
DeliverOutcome Refused(plat::WindowHandle window) {
  return plat::WindowPending(window) < 0 ? kWindowGone : kWindowFull;
}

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
  plat::WindowMessage m = MessageFor(code, channel, owner, length, buffer);
  if (plat::WindowPost(window, m)) return 1;
  FreeHostBuffer(m.wParam, buffer);
  return 0;
}

namespace {

DeliverOutcome PostOrSayWhy(plat::WindowHandle window, uint32_t code, uint8_t channel, uint8_t owner,
                            uint16_t length, void* buffer) {
  if (PostToHost(window, code, channel, owner, length, buffer) == 1) return kDelivered;
  return Refused(window);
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

namespace {

// A data frame's buffer: the payload and zero pages from the heap, only the
// payload's own pages written.
void* BodyBuffer(uint16_t length, const void* body) {
  return plat::HeapAllocCopy(Driver().receiveHeap, FramedBufferSize(length), body, length);
}

}  // namespace

DeliverOutcome TryDeliverBody(plat::WindowHandle window, uint8_t channel, uint8_t owner, uint16_t length,
                              const void* body) {
  void* buffer = BodyBuffer(length, body);
  if (buffer == nullptr) return kNoBuffer;
  return PostOrSayWhy(window, MSG_DATA, channel, owner, length, buffer);
}

namespace {

// Posts messages made for a batch, `bytes` their payloads' bytes, in one
// operation: counted first, as a single post is (or already, by the caller,
// when `counted`).  Those that did not go are
// given back as failed posts are, with one give-back for the lot.  The
// outcome is `why` when all went, else why the window refused.
DeliverOutcome PostMade(plat::WindowHandle window, plat::WindowMessage* messages, int count, uint32_t bytes,
                        DeliverOutcome why, int* posted, bool counted = false) {
  if (!counted) AddOutstanding(bytes);
  int n = plat::WindowPostBatch(window, messages, count);
  if (n < 0) n = 0;
  *posted = n;
  if (n == count) return why;
  uint32_t unposted = 0;
  for (int i = n; i < count; ++i) {
    ReceiveFree(reinterpret_cast<void*>(messages[i].lParam));
    unposted += WParamLength(messages[i].wParam);
  }
  ReceiveRoomBack(unposted);
  return Refused(window);
}

}  // namespace

// Each its own buffer, as single deliveries would make them, but one round
// of the window's lock, one count of the budget and at most one wake-up of
// its taker for the lot.
DeliverOutcome TryDeliverBodies(plat::WindowHandle window, uint8_t channel, uint8_t owner, const FrameBody* bodies,
                                int count, int* taken) {
  *taken = 0;
  plat::WindowMessage messages[kMaxPostBatch];
  if (count > kMaxPostBatch) count = kMaxPostBatch;
  int made = 0;
  uint32_t bytes = 0;
  DeliverOutcome why = kDelivered;
  for (; made < count; ++made) {
    const uint16_t length = static_cast<uint16_t>(bodies[made].length);
    void* buffer = BodyBuffer(length, bodies[made].bytes);
    if (buffer == nullptr) {
      why = kNoBuffer;
      break;
    }
    messages[made] = MessageFor(MSG_DATA, channel, owner, length, buffer);
    bytes += length;
  }
  if (made == 0) return why;
  return PostMade(window, messages, made, bytes, why, taken);
}

namespace {

// Counts what PiecesThatFit lets in, in one step: workers that read at
// once can never both take the budget's last room.
uint32_t TakeBudget(uint32_t length, uint32_t pieceSize) {
  if (Table() == nullptr) return length;  // nothing counts then (as AddOutstanding)
  std::atomic<uint32_t>& count = Driver().outstandingBytes;
  uint32_t now = count.load(std::memory_order_relaxed);
  for (;;) {
    const uint32_t take = PiecesThatFit(length, pieceSize, now);
    if (take == 0) return 0;
    if (count.compare_exchange_weak(now, now + take, std::memory_order_relaxed)) return take;
  }
}

}  // namespace

// Each piece its own MSG_DATA with a copy of exactly its bytes, as single
// posts would make them, but one round of the window's lock and at most one
// wake-up of its taker for the lot.  What was made is counted against the
// receive budget in one step, and only what fits goes.
DeliverOutcome TryPostPieces(plat::WindowHandle window, uint8_t channel, uint8_t owner, const uint8_t* bytes,
                             uint32_t length, uint32_t pieceSize, uint32_t* taken) {
  *taken = 0;
  if (length == 0) return kDelivered;  // nothing to post
  plat::Heap* heap = Driver().receiveHeap;
  if (heap == nullptr || pieceSize == 0) return kNoBuffer;
  // The whole pieces' buffers in one go, then the short last one.
  const uint32_t wanted = std::min<uint32_t>(kMaxPostBatch, (length + pieceSize - 1) / pieceSize);
  const uint32_t whole = std::min(wanted, length / pieceSize);
  void* buffers[kMaxPostBatch];
  int got = whole != 0 ? plat::HeapAllocMany(heap, pieceSize, static_cast<int>(whole), buffers) : 0;
  if (static_cast<uint32_t>(got) == whole && wanted > whole) {
    buffers[got] = ReceiveAlloc(length - whole * pieceSize, false);
    if (buffers[got] != nullptr) ++got;
  }
  DeliverOutcome why = static_cast<uint32_t>(got) < wanted ? kNoBuffer : kDelivered;
  const uint32_t buffered = std::min(length, static_cast<uint32_t>(got) * pieceSize);
  const uint32_t granted = buffered != 0 ? TakeBudget(buffered, pieceSize) : 0;
  if (granted < buffered) {
    // Another worker took the budget's last room meanwhile: the buffers
    // that do not fit go back, as a failed post's do.
    const int fits = static_cast<int>(granted / pieceSize);
    for (int i = fits; i < got; ++i) ReceiveFree(buffers[i]);
    ReceiveRoomBack(0);
    got = fits;
    why = kNoBuffer;
  }
  plat::WindowMessage messages[kMaxPostBatch];
  int count = 0;
  uint32_t made = 0;
  for (; count < got; ++count) {
    uint32_t n = length - made < pieceSize ? length - made : pieceSize;
    std::memcpy(buffers[count], bytes + made, n);
    messages[count] = MessageFor(MSG_DATA, channel, owner, static_cast<uint16_t>(n), buffers[count]);
    made += n;
  }
  if (count == 0) return why;
  int posted = 0;
  DeliverOutcome outcome = PostMade(window, messages, count, made, why, &posted, true);
  for (int i = 0; i < posted; ++i) *taken += WParamLength(messages[i].wParam);
  return outcome;
}

int PostCopy(plat::WindowHandle window, uint32_t code, uint8_t channel, uint8_t owner, uint16_t length,
             const void* source) {
  return TryPostCopy(window, code, channel, owner, length, source) == kDelivered ? 1 : 0;
}

int DeliverDataFrame(plat::WindowHandle window, uint8_t channel, uint8_t owner, uint16_t length, void* payload) {
  DeliverOutcome outcome = TryDeliverBody(window, channel, owner, length, payload);
  if (ReceiveFree(payload)) ReceiveRoomBack(0);  // this form always takes the payload
  return outcome == kDelivered ? 1 : 0;
}

void FreeHostBuffer(uint32_t wParam, void* buffer) {
  // A buffer given back twice is counted off once: a second count would
  // wrap the total and hold every channel against the receive budget.
  if (!ReceiveFree(buffer)) return;
  // The count goes down (also for 0 bytes, an empty frame's buffer) and the
  // held channels this room is for go on.  A failed post comes here too,
  // and never wakes its own poster: that channel is not waiting then, or it
  // is a woken one, which no give-back wakes again.
  ReceiveRoomBack(WParamLength(wParam));
}

void ReleaseWaitingMessage(const plat::WindowMessage& m) {
  plat::Lock hold(HeapLifeLock());
  DriverState& d = Driver();
  if (!d.started.load() || d.receiveHeap == nullptr || m.tag != d.receiveHeapEpoch.load()) return;
  FreeHostBuffer(m.wParam, reinterpret_cast<void*>(m.lParam));
}

}  // namespace tvx

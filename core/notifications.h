// Notifications posted to the host's windows, and the hand-back of their
// buffers.  A posted buffer is the host's until it calls VekFree; a buffer
// whose post failed is released here at once.
#pragma once

#include <cstdint>

#include "api/tamvex.h"
#include "platform/platform.h"

namespace tvx {

constexpr uint32_t kReceiveBudget = 2000000;
constexpr uint32_t kFramedBufferFactor = 10;
constexpr uint32_t kFramedBufferSlack = 4096;

inline uint32_t MakeWParam(uint8_t channel, uint8_t owner, uint16_t length) {
  return (static_cast<uint32_t>(length) << 16) | (static_cast<uint32_t>(owner) << 8) | channel;
}
inline uint16_t WParamLength(uint32_t wParam) { return static_cast<uint16_t>(wParam >> 16); }

int PostToHost(plat::WindowHandle window, uint32_t code, uint8_t channel, uint8_t owner, uint16_t length,
               void* buffer);
int PostCopy(plat::WindowHandle window, uint32_t code, uint8_t channel, uint8_t owner, uint16_t length,
             const void* source);
// Takes the payload buffer (a receive-heap block) in every case.
int DeliverDataFrame(plat::WindowHandle window, uint8_t channel, uint8_t owner, uint16_t length, void* payload);
void FreeHostBuffer(uint32_t wParam, void* buffer);

// The worker's forms, which say why they could not deliver; the bytes stay
// the caller's in every case.
enum DeliverOutcome : int { kDelivered = 1, kNoBuffer = 0, kWindowFull = -1, kWindowGone = -2 };
DeliverOutcome TryPostCopy(plat::WindowHandle window, uint32_t code, uint8_t channel, uint8_t owner,
                           uint16_t length, const void* source);
// A data frame's MSG_DATA made from its body: one zeroed allocation of
// payload x 10 + 4096 bytes and one copy of the body.
DeliverOutcome TryDeliverBody(plat::WindowHandle window, uint8_t channel, uint8_t owner, uint16_t length,
                              const void* body);

// The most messages one window operation posts for a worker: a run of data
// frames, or more than a read's worth of raw pieces (64 KiB in pieces of
// 1500 bytes).
constexpr int kMaxPostBatch = 64;

// A data frame's body, in the channel's read buffer.
struct FrameBody {
  const uint8_t* bytes;
  uint32_t length;
};

// The MSG_DATA of several data frames, each made as TryDeliverBody makes
// one, posted in one window operation.  *taken says how many went, from the
// first; the outcome says why the next did not (kDelivered: all went).
// What did not go is given back as a failed post would be.
DeliverOutcome TryDeliverBodies(plat::WindowHandle window, uint8_t channel, uint8_t owner, const FrameBody* bodies,
                                int count, int* taken);

// The pieces of a raw read (length bytes cut into pieces of pieceSize),
// each a MSG_DATA of its own, posted in one window operation.  *taken says
// how many bytes went, as whole pieces from the first; the outcome says why
// the next piece did not (kDelivered: it was not tried, for the batch's own
// bound).  What did not go is given back as a failed post would be.
DeliverOutcome TryPostPieces(plat::WindowHandle window, uint8_t channel, uint8_t owner, const uint8_t* bytes,
                             uint32_t length, uint32_t pieceSize, uint32_t* taken);

// Bytes the receive heap counts for a buffer of this size (what a held
// channel waits for).
inline size_t ReceiveHeapNeed(size_t bytes) { return bytes + plat::kHeapBlockOverhead; }
// The buffer size of a framed MSG_DATA with this payload.
inline size_t FramedBufferSize(uint32_t length) {
  return static_cast<size_t>(length) * kFramedBufferFactor + kFramedBufferSlack;
}

// Of `length` bytes cut into pieces of `pieceSize` (the last may be short),
// how many the receive budget lets in beside `outstanding` bytes, each piece
// tested as if those in front of it had been posted alone: 0 when not even
// the first.
inline uint32_t PiecesThatFit(uint32_t length, uint32_t pieceSize, uint32_t outstanding) {
  const uint32_t room = outstanding < kReceiveBudget ? kReceiveBudget - outstanding : 0;
  const uint32_t whole = (length / pieceSize < room / pieceSize ? length / pieceSize : room / pieceSize) * pieceSize;
  const uint32_t rest = length - whole;
  return rest < pieceSize && rest <= room - whole ? length : whole;
}

// Receive-heap helpers for the worker.
void* ReceiveAlloc(size_t bytes, bool zero);
// False when the block was not a live block of the receive heap.
bool ReceiveFree(void* block);
inline uint32_t OutstandingBytes();

// Gives back, as VekFree would, the buffer of a message left in a destroyed
// window, when its receive heap still exists.
void ReleaseWaitingMessage(const plat::WindowMessage& m);

}  // namespace tvx

#include "core/driver_state.h"

namespace tvx {
inline uint32_t OutstandingBytes() { return Driver().outstandingBytes.load(std::memory_order_relaxed); }
}  // namespace tvx

#include "transport/frame_reader.h"

#include <cstring>
#include <new>

#include "transport/wire_format.h"

namespace tvx {
namespace {

// Bytes held are moved to the front when the room behind them gets this
// small, or when the frame at the front would not fit: reads stay large and
// what is moved is only ever the tail of one frame.
constexpr uint32_t kCompactBelow = 16 * 1024;

bool Deliver(FrameReader& r, const uint8_t* bytes, uint32_t length) {
  DeliverOutcome outcome = r.hooks.deliver(r.hooks.context, bytes, length);
  if (outcome == kDelivered) return true;
  if (outcome == kWindowGone) {
    r.linkError = true;
  } else {
    r.held = kFrameHeldHost;
  }
  return false;
}

bool WithinBudget(FrameReader& r, uint32_t length) {
  if (r.hooks.outstanding(r.hooks.context) + length <= kReceiveBudget) return true;
  r.held = kFrameHeldBudget;
  return false;
}

void TakeApartFrames(FrameReader& r) {
  while (!r.linkError && r.held == kFrameHeldNone) {
    uint32_t avail = r.end - r.start;
    if (avail < static_cast<uint32_t>(kHeaderSize)) return;
    const uint8_t* p = r.buffer + r.start;
    if (!HasMarker(p)) {
      ++r.start;  // bytes in front of a marker are dropped one at a time
      continue;
    }
    if (p[2] != FRAME_DATA) {
      // A control packet is 48 bytes whatever its length field says.
      if (avail < static_cast<uint32_t>(kControlPacketSize)) return;
      r.start += kControlPacketSize;
      r.hooks.control(r.hooks.context, p);
      continue;
    }
    uint32_t length = ReadLe16(p + 4);
    if (length < static_cast<uint32_t>(kHeaderSize)) {
      r.start += kHeaderSize;  // corrupt: no frame is shorter than its header
      continue;
    }
    if (avail < length) return;
    uint32_t body = length - kHeaderSize;
    if (!WithinBudget(r, body)) return;
    if (!Deliver(r, p + kHeaderSize, body)) return;
    r.start += length;
  }
}

void TakeApartPieces(FrameReader& r) {
  while (!r.linkError && r.held == kFrameHeldNone && r.start < r.end) {
    uint32_t piece = r.end - r.start;
    if (piece > kRawPieceSize) piece = kRawPieceSize;
    if (!WithinBudget(r, piece)) return;
    if (!Deliver(r, r.buffer + r.start, piece)) return;
    r.start += piece;
  }
  if (r.endPending && r.start == r.end && !r.linkError && r.held == kFrameHeldNone &&
      Deliver(r, nullptr, 0)) {
    r.endPending = false;
  }
}

void TakeApart(FrameReader& r) {
  if (r.raw) {
    TakeApartPieces(r);
  } else {
    TakeApartFrames(r);
  }
  if (r.start == r.end) r.start = r.end = 0;
}

// Bytes the frame at the front needs in all, as far as can be told.
uint32_t FrontNeeds(const FrameReader& r) {
  const uint8_t* p = r.buffer + r.start;
  if (r.raw || r.end - r.start < static_cast<uint32_t>(kHeaderSize) || !HasMarker(p)) return kControlPacketSize;
  if (p[2] != FRAME_DATA) return kControlPacketSize;
  return ReadLe16(p + 4);
}

}  // namespace

void FrameReaderInit(FrameReader& r, const FrameHooks& hooks, bool raw) {
  r = FrameReader{};
  r.hooks = hooks;
  r.raw = raw;
  r.held = kFrameHeldNone;
}

void FrameReaderRead(FrameReader& r) {
  if (r.held != kFrameHeldNone || r.linkError) return;
  if (r.buffer == nullptr) {
    r.buffer = new (std::nothrow) uint8_t[kReadBufferSize];
    if (r.buffer == nullptr) return;  // the next read event tries again
  }
  if (r.start > 0 && (kReadBufferSize - r.end < kCompactBelow || r.start + FrontNeeds(r) > kReadBufferSize)) {
    std::memmove(r.buffer, r.buffer + r.start, r.end - r.start);
    r.end -= r.start;
    r.start = 0;
  }
  int n = r.hooks.receive(r.hooks.context, r.buffer + r.end, static_cast<int>(kReadBufferSize - r.end));
  if (n < 0) return;
  if (n == 0) {
    if (!r.raw) return;
    r.endPending = true;  // posted after what was read before it
  }
  r.end += static_cast<uint32_t>(n);
  TakeApart(r);
}

void FrameReaderResume(FrameReader& r) {
  if (r.held == kFrameHeldNone || r.linkError) return;
  r.held = kFrameHeldNone;
  TakeApart(r);
}

void FrameReaderTrim(FrameReader& r) {
  if (r.buffer == nullptr || r.start != r.end) return;
  delete[] r.buffer;
  r.buffer = nullptr;
  r.start = r.end = 0;
}

void FrameReaderDiscard(FrameReader& r) {
  delete[] r.buffer;
  r.buffer = nullptr;
  r.start = r.end = 0;
  r.endPending = false;
}

}  // namespace tvx

#include "transport/frame_reader.h"

#include <cstring>

#include "transport/wire_format.h"

namespace tvx {
namespace {

void DropFront(FrameReader& r, int count) {
  std::memmove(r.header, r.header + count, static_cast<size_t>(r.headerCount - count));
  r.headerCount -= count;
}

bool DeliverBody(FrameReader& r) {
  DeliverOutcome outcome = r.hooks.deliver(r.hooks.context, r.bodyBuffer, r.bodyLength);
  if (outcome == kDelivered) {
    r.bodyBuffer = nullptr;
    r.held = kFrameHeldNone;
    return true;
  }
  if (outcome == kWindowGone) {
    r.linkError = true;
  } else {
    r.held = kFrameHeldBody;
  }
  return false;
}

void TakeApartFrames(FrameReader& r) {
  uint8_t* hb = r.header;
  while (!r.linkError && r.held == kFrameHeldNone && !r.readingBody && r.headerCount >= kHeaderSize) {
    // Bytes in front of a marker are dropped one at a time.
    while (!HasMarker(hb)) {
      DropFront(r, 1);
      if (r.headerCount < kHeaderSize) return;
    }
    if (hb[2] != FRAME_DATA) {
      // A control packet is 48 bytes whatever its length field says.
      if (r.headerCount < kControlPacketSize) return;
      r.hooks.control(r.hooks.context, hb);
      r.headerCount = 0;
      continue;
    }
    uint32_t length = ReadLe16(hb + 4);
    if (length < static_cast<uint32_t>(kHeaderSize)) {
      DropFront(r, kHeaderSize);  // corrupt: no frame is shorter than its header
      continue;
    }
    if (r.hooks.outstanding(r.hooks.context) + static_cast<uint32_t>(r.lastReadBytes) > kReceiveBudget) {
      r.linkError = true;
      return;
    }
    r.bodyLength = length - kHeaderSize;
    r.bodyBuffer = r.hooks.allocateBody(r.hooks.context, length + 4);
    if (r.bodyBuffer == nullptr) {
      r.held = kFrameHeldBuffer;
      return;
    }
    uint32_t inHand = static_cast<uint32_t>(r.headerCount - kHeaderSize);
    if (r.bodyLength <= inHand) {
      if (r.bodyLength != 0) std::memcpy(r.bodyBuffer, hb + kHeaderSize, r.bodyLength);
      DropFront(r, kHeaderSize + static_cast<int>(r.bodyLength));
      if (!DeliverBody(r)) return;
    } else {
      // The rest of the body is read straight into its buffer, never a byte
      // of the next frame.
      std::memcpy(r.bodyBuffer, hb + kHeaderSize, inHand);
      r.bodyReceived = inHand;
      r.headerCount = 0;
      r.readingBody = true;
    }
  }
}

}  // namespace

void FrameReaderInit(FrameReader& r, const FrameHooks& hooks) {
  std::memset(&r, 0, sizeof r);
  r.hooks = hooks;
  r.held = kFrameHeldNone;
}

void FrameReaderRead(FrameReader& r) {
  if (r.held != kFrameHeldNone || r.linkError) return;
  if (r.readingBody) {
    int n = r.hooks.receive(r.hooks.context, r.bodyBuffer + r.bodyReceived,
                            static_cast<int>(r.bodyLength - r.bodyReceived));
    if (n <= 0) return;
    r.bodyReceived += static_cast<uint32_t>(n);
    if (r.bodyReceived < r.bodyLength) return;
    r.readingBody = false;
    r.headerCount = 0;
    DeliverBody(r);
    return;
  }
  int n = r.hooks.receive(r.hooks.context, r.header + r.headerCount, kFrameLookAhead - r.headerCount);
  if (n <= 0) return;
  r.headerCount += n;
  r.lastReadBytes = n;
  TakeApartFrames(r);
}

void FrameReaderResume(FrameReader& r) {
  switch (r.held) {
    case kFrameHeldNone:
      return;
    case kFrameHeldBody:
      if (DeliverBody(r)) TakeApartFrames(r);
      return;
    case kFrameHeldBuffer:
      r.held = kFrameHeldNone;
      TakeApartFrames(r);
      return;
  }
}

void FrameReaderDiscard(FrameReader& r) {
  if (r.bodyBuffer != nullptr) r.hooks.freeBody(r.hooks.context, r.bodyBuffer);
  r.bodyBuffer = nullptr;
}

}  // namespace tvx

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

// The host did not take `length` bytes: the link ends with a window gone,
// else the reader holds them until the host has room.
void Refused(FrameReader& r, DeliverOutcome outcome, uint32_t length) {
  if (outcome == kWindowGone) {
    r.linkError = true;
  } else {
    r.held = kFrameHeldHost;
    r.heldLength = length;
    r.heldOutcome = outcome;
  }
}

bool Deliver(FrameReader& r, const uint8_t* bytes, uint32_t length) {
  DeliverOutcome outcome = r.hooks.deliver(r.hooks.context, bytes, length);
  if (outcome == kDelivered) return true;
  Refused(r, outcome, length);
  return false;
}

// `outstanding`: what the host holds now.
bool WithinBudget(FrameReader& r, uint32_t outstanding, uint32_t length) {
  if (outstanding + length <= kReceiveBudget) return true;
  r.held = kFrameHeldBudget;
  r.heldLength = length;
  return false;
}

// Data frames taken apart and not yet handed on: a run that goes to the
// host in one go.
struct Run {
  FrameBody bodies[kMaxPostBatch];
  uint32_t at[kMaxPostBatch];  // where each frame starts in the buffer
  int count = 0;
  uint32_t bytes = 0;  // of the bodies
};

// Hands on the run; the reader goes on at `next` once all of it went, or
// holds at the first frame that did not go (as a refused single frame
// does).  False when not all went.
bool HandOn(FrameReader& r, Run& run, uint32_t next) {
  int taken = 0;
  DeliverOutcome outcome = kDelivered;
  if (run.count != 0 && r.hooks.deliverBodies != nullptr) {
    outcome = r.hooks.deliverBodies(r.hooks.context, run.bodies, run.count, &taken);
  } else {
    while (taken < run.count && outcome == kDelivered) {
      outcome = r.hooks.deliver(r.hooks.context, run.bodies[taken].bytes, run.bodies[taken].length);
      if (outcome == kDelivered) ++taken;
    }
  }
  const int count = run.count;
  run.count = 0;
  run.bytes = 0;
  if (taken == count) {
    r.start = next;
    return true;
  }
  r.start = run.at[taken];
  Refused(r, outcome == kDelivered ? kNoBuffer : outcome, run.bodies[taken].length);
  return false;
}

void TakeApartFrames(FrameReader& r) {
  const uint8_t* data = FrameReaderData(r);
  Run run;
  uint32_t pos = r.start;
  // What the host holds as the run began: the run's bodies are counted on
  // top of it, as single posts would have been.
  uint32_t outstanding = r.hooks.outstanding(r.hooks.context);
  while (!r.linkError && r.held == kFrameHeldNone) {
    uint32_t avail = r.end - pos;
    if (avail < static_cast<uint32_t>(kHeaderSize)) break;
    const uint8_t* p = data + pos;
    if (!HasMarker(p)) {
      ++pos;  // bytes in front of a marker are dropped one at a time
      continue;
    }
    if (p[2] != FRAME_DATA) {
      // A control packet is 48 bytes whatever its length field says.  What
      // came before it reaches the host first.
      if (avail < static_cast<uint32_t>(kControlPacketSize)) break;
      if (!HandOn(r, run, pos + kControlPacketSize)) return;
      pos = r.start;
      r.hooks.control(r.hooks.context, p);
      outstanding = r.hooks.outstanding(r.hooks.context);
      continue;
    }
    uint32_t length = ReadLe16(p + 4);
    if (length < static_cast<uint32_t>(kHeaderSize)) {
      pos += kHeaderSize;  // corrupt: no frame is shorter than its header
      continue;
    }
    if (avail < length) break;
    uint32_t body = length - kHeaderSize;
    if (outstanding + run.bytes + body > kReceiveBudget) {
      // Past the budget with the run: the run goes, and the frame is
      // measured again against what the host holds then.
      if (run.count != 0 && !HandOn(r, run, pos)) return;
      r.start = pos;
      outstanding = r.hooks.outstanding(r.hooks.context);
      if (!WithinBudget(r, outstanding, body)) return;
    }
    run.bodies[run.count] = {p + kHeaderSize, body};
    run.at[run.count] = pos;
    ++run.count;
    run.bytes += body;
    pos += length;
    if (run.count == kMaxPostBatch) {
      if (!HandOn(r, run, pos)) return;
      outstanding = r.hooks.outstanding(r.hooks.context);
    }
  }
  if (!r.linkError && r.held == kFrameHeldNone) HandOn(r, run, pos);
}

// The pieces that the receive budget lets in as it stands.
uint32_t PiecesWithinBudget(FrameReader& r, uint32_t avail) {
  return PiecesThatFit(avail, kRawPieceSize, r.hooks.outstanding(r.hooks.context));
}

void TakeApartPieces(FrameReader& r) {
  while (!r.linkError && r.held == kFrameHeldNone && r.start < r.end) {
    uint32_t avail = r.end - r.start;
    if (r.hooks.deliverPieces != nullptr) {
      uint32_t run = PiecesWithinBudget(r, avail);
      if (run == 0) {
        r.held = kFrameHeldBudget;
        r.heldLength = avail > kRawPieceSize ? kRawPieceSize : avail;
        return;
      }
      uint32_t taken = 0;
      DeliverOutcome outcome = r.hooks.deliverPieces(r.hooks.context, FrameReaderData(r) + r.start, run, &taken);
      r.start += taken;
      if (outcome == kWindowGone) {
        r.linkError = true;
      } else if (outcome != kDelivered) {
        // As a single post that could not go: what held it, and the piece.
        uint32_t left = r.end - r.start;
        r.held = kFrameHeldHost;
        r.heldLength = left > kRawPieceSize ? kRawPieceSize : left;
        r.heldOutcome = outcome;
      }
      continue;
    }
    uint32_t piece = avail > kRawPieceSize ? kRawPieceSize : avail;
    if (!WithinBudget(r, r.hooks.outstanding(r.hooks.context), piece)) return;
    if (!Deliver(r, FrameReaderData(r) + r.start, piece)) return;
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
uint32_t FrontNeeds(FrameReader& r) {
  const uint8_t* p = FrameReaderData(r) + r.start;
  if (r.raw || r.end - r.start < static_cast<uint32_t>(kHeaderSize) || !HasMarker(p)) return kControlPacketSize;
  if (p[2] != FRAME_DATA) return kControlPacketSize;
  return ReadLe16(p + 4);
}

// Moves what is held to the front, into the large buffer when told to grow
// (and one can be had).
void MakeRoom(FrameReader& r, bool grow) {
  uint8_t* from = FrameReaderData(r) + r.start;
  uint32_t held = r.end - r.start;
  uint8_t* to = FrameReaderData(r);
  if (grow && r.big == nullptr) {
    uint8_t* big = new (std::nothrow) uint8_t[kReadBufferSize];
    if (big != nullptr) {
      std::memcpy(big, from, held);
      r.big = big;
      to = nullptr;
    }
  }
  if (to != nullptr) std::memmove(to, from, held);
  r.start = 0;
  r.end = held;
}

}  // namespace

void FrameReaderInit(FrameReader& r, const FrameHooks& hooks, bool raw) {
  // Field by field: no temporary of the reader's size on a worker's stack,
  // and the small buffer's pages are touched only when read into.
  r.hooks = hooks;
  r.raw = raw;
  r.big = nullptr;
  r.start = r.end = 0;
  r.endPending = false;
  r.held = kFrameHeldNone;
  r.heldLength = 0;
  r.heldOutcome = kNoBuffer;
  r.linkError = false;
}

void FrameReaderRead(FrameReader& r) {
  if (r.held != kFrameHeldNone || r.linkError) return;
  uint32_t capacity = FrameReaderCapacity(r);
  bool grow = r.big == nullptr && FrontNeeds(r) > capacity;
  if (grow || (r.start > 0 && (capacity - r.end < kCompactBelow || r.start + FrontNeeds(r) > capacity))) {
    MakeRoom(r, grow);
    capacity = FrameReaderCapacity(r);
  }
  uint32_t room = capacity - r.end;
  if (room == 0) return;
  int n = r.hooks.receive(r.hooks.context, FrameReaderData(r) + r.end, static_cast<int>(room));
  if (n < 0) return;
  if (n == 0) {
    if (!r.raw) return;
    r.endPending = true;  // posted after what was read before it
  }
  r.end += static_cast<uint32_t>(n);
  TakeApart(r);
  // A receive that filled the small buffer says a burst is under way: the
  // next one goes into the large buffer.
  if (r.big == nullptr && static_cast<uint32_t>(n) == room) MakeRoom(r, true);
}

void FrameReaderResume(FrameReader& r) {
  if (r.held == kFrameHeldNone || r.linkError) return;
  r.held = kFrameHeldNone;
  TakeApart(r);
}

void FrameReaderTrim(FrameReader& r) {
  if (r.big == nullptr || r.start != r.end) return;
  delete[] r.big;
  r.big = nullptr;
  r.start = r.end = 0;
}

void FrameReaderDiscard(FrameReader& r) {
  delete[] r.big;
  r.big = nullptr;
  r.start = r.end = 0;
  r.endPending = false;
}

}  // namespace tvx

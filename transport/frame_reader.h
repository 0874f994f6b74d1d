// What arrives on a channel, taken apart: data frames and control packets
// on a framed channel, pieces of at most 1500 bytes on a raw one.  One
// receive takes what the socket has into the channel's own buffer; every
// complete frame in it is handed on at once, its body straight from that
// buffer, so the host's buffer is the only copy; the data frames between two
// control packets go as one run.  A frame still incomplete
// stays in the channel's buffer and holds no receive-heap memory.  Reads and
// deliveries go through hooks, so the worker and the tests drive the same
// code.
#pragma once

#include <cstdint>

#include "core/notifications.h"

namespace tvx {

// Large enough for the longest frame (65535 bytes) with room to spare.
constexpr uint32_t kReadBufferSize = 64 * 1024;
// What a channel reads into until a receive fills it or a frame needs more:
// an idle or lightly used channel touches no more memory than this.
constexpr uint32_t kSmallReadBufferSize = 1024;
constexpr uint32_t kRawPieceSize = 1500;

struct FrameHooks {
  void* context;
  // As a socket receive: >0 bytes, 0 at the end, <0 on failure.
  int (*receive)(void* context, uint8_t* into, int want);
  // Hands on a complete body (framed) or a piece (raw; a 0-byte piece with
  // a null body says the peer shut its side).  The bytes stay the reader's.
  DeliverOutcome (*deliver)(void* context, const uint8_t* bytes, uint32_t length);
  void (*control)(void* context, const uint8_t* packet);
  uint32_t (*outstanding)(void* context);
  // Raw: hands on a run of whole pieces in one go (optional; without it
  // each piece goes through deliver).  *taken says how many bytes went, as
  // whole pieces from the front; the outcome is why the next did not.
  DeliverOutcome (*deliverPieces)(void* context, const uint8_t* bytes, uint32_t length, uint32_t* taken) = nullptr;
  // Framed: hands on the bodies of a run of data frames in one go (optional;
  // without it each goes through deliver).  *taken says how many went, from
  // the first; the outcome is why the next did not.
  DeliverOutcome (*deliverBodies)(void* context, const FrameBody* bodies, int count, int* taken) = nullptr;
};

enum FrameHeld : int {
  kFrameHeldNone,    // reading goes on
  kFrameHeldHost,    // the host could not take the next frame (buffer or window)
  kFrameHeldBudget,  // the next frame would take the host past the receive budget
};

struct FrameReader {
  FrameHooks hooks;
  bool raw;
  uint8_t* big;        // the channel's large buffer while it has one
  uint32_t start;      // bytes start..end are read and not yet handed on
  uint32_t end;
  uint8_t small[kSmallReadBufferSize];
  bool endPending;     // raw: the peer's shutdown is still to be posted
  FrameHeld held;      // while not none, nothing more is read
  uint32_t heldLength;        // while held: the body or piece held back
  DeliverOutcome heldOutcome; // while held by the host: why it could not take it
  bool linkError;      // the window is gone
};

void FrameReaderInit(FrameReader& r, const FrameHooks& hooks, bool raw = false);
// One receive of what the stream has, and everything it completes.
void FrameReaderRead(FrameReader& r);
// Tries again what was held back; reading may go on when held is none.
void FrameReaderResume(FrameReader& r);
// Gives the large buffer back while it holds nothing (an idle channel).
void FrameReaderTrim(FrameReader& r);
// Releases everything; the reader must be initialised again to be used.
void FrameReaderDiscard(FrameReader& r);

inline uint32_t FrameReaderHolds(const FrameReader& r) { return r.end - r.start; }
inline uint8_t* FrameReaderData(FrameReader& r) { return r.big != nullptr ? r.big : r.small; }
inline uint32_t FrameReaderCapacity(const FrameReader& r) {
  return r.big != nullptr ? kReadBufferSize : kSmallReadBufferSize;
}

}  // namespace tvx

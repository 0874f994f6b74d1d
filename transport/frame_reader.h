// Reassembly of a framed channel's byte stream into data frames and control
// packets.  The reader looks at most 48 bytes ahead of an unconsumed frame,
// reads a body straight into its own buffer, and takes apart every complete
// frame held after each read.  Its reads, buffers and deliveries go through
// hooks, so the worker and the tests drive the same code.
#pragma once

#include <cstdint>

#include "core/notifications.h"

namespace tvx {

constexpr int kFrameLookAhead = 48;

struct FrameHooks {
  void* context;
  // As a socket receive: >0 bytes, 0 at the end, <0 on failure.
  int (*receive)(void* context, uint8_t* into, int want);
  // Hands a complete body on; the body is the callee's only on kDelivered.
  DeliverOutcome (*deliver)(void* context, uint8_t* body, uint32_t length);
  void (*control)(void* context, const uint8_t* packet);
  uint8_t* (*allocateBody)(void* context, uint32_t bytes);
  void (*freeBody)(void* context, uint8_t* body);
  uint32_t (*outstanding)(void* context);
};

enum FrameHeld : int {
  kFrameHeldNone,    // reading goes on
  kFrameHeldBuffer,  // a frame waits at the front for its body buffer
  kFrameHeldBody,    // a complete body waits for the host to take it
};

struct FrameReader {
  FrameHooks hooks;
  uint8_t header[kFrameLookAhead];
  int headerCount;
  bool readingBody;
  uint8_t* bodyBuffer;
  uint32_t bodyLength;
  uint32_t bodyReceived;
  int lastReadBytes;
  FrameHeld held;    // while not none, nothing more may be read
  bool linkError;    // the receive budget was passed, or the window is gone
};

void FrameReaderInit(FrameReader& r, const FrameHooks& hooks);
// One read from the stream and everything it completes.
void FrameReaderRead(FrameReader& r);
// Tries again what was held back; reading may go on when held is none.
void FrameReaderResume(FrameReader& r);
// Releases a body still in hand.
void FrameReaderDiscard(FrameReader& r);

}  // namespace tvx

// A pair of library channels over loopback in this process: a listener, a
// client connected to it and the accepted channel, each end with a host
// window of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "bench.h"
#include "tamvex.h"

namespace bench {

struct LibPair {
  bool open = false;
  bool raw = false;
  VekWindow a = 0, b = 0;  // client host, server host
  uint8_t listener = 0, client = 0, accepted = 0;
  pid_t sendWorker = 0, recvWorker = 0;  // 0 when they could not be told apart
};

// Opens the pair unless it is open; a failure is added to the report.
bool OpenPair(LibPair& p, bool raw, Report& report);
// Closes both channels and the windows, giving back what still waits.
void ClosePair(LibPair& p);

// Takes messages from a window until one with the code comes; false when
// none came in time.  Other messages are given back.
bool WaitFor(VekWindow w, uint32_t code, VekMessage* out, int32_t timeoutMs);

}  // namespace bench

// The measured runs: the library's and the raw-TCP baseline's, with the same
// shapes, so that each figure of the library has its baseline from the same
// run of the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench.h"

namespace bench {

struct OneWayResult {
  bool ok = false;
  std::string error;
  uint64_t packets = 0;  // packets (raw: packet sizes' worth of bytes) that arrived
  double seconds = 0;    // first send to last arrival
  // CPU seconds of the run, by end: the host thread and the library's
  // thread serving that end.  The baseline has no library threads.
  double sendHostCpu = 0, recvHostCpu = 0, sendLibCpu = 0, recvLibCpu = 0, otherCpu = 0;
  bool endsKnown = false;  // the library threads could be told apart
  uint64_t wakeups = 0;    // voluntary context switches of the whole process
  uint64_t stalls = 0;     // sends that were held back longer than 100 ms
  double longestGap = 0;   // seconds between two arrivals, at most
};

struct RoundTripResult {
  bool ok = false;
  std::string error;
  std::vector<double> micros;
};

struct ConnectResult {
  bool ok = false;
  std::string error;
  int connects = 0;
  double loopSeconds = 0;       // connects and closes, one after another
  std::vector<double> micros;  // each connect call alone
};

struct IdleResult {
  bool ok = false;
  std::string error;
  int channels = 0;
  double seconds = 0;
  uint64_t wakeups = 0;
  double cpuSeconds = 0;
  double residentKbPerChannel = 0;
  int linksLost = 0;
};

// The packet bytes: a stream pattern, so that loss, order and content of
// every packet can be checked at its first and last byte.
inline uint8_t PatternByte(uint64_t streamOffset) { return static_cast<uint8_t>(streamOffset % 251); }
std::vector<uint8_t> PatternBuffer(uint32_t packetSize);
// Packets in flight (sent, not yet taken by the receiving host) that keep
// the library's queue and receive heap below their limits.
uint64_t FlightWindow(uint32_t packetSize);

// Raw TCP over loopback with TCP_NODELAY, the same 6-byte framing, one send
// per packet, blocking reads.
OneWayResult BaselineOneWay(const Settings& s, uint32_t size);
RoundTripResult BaselineRoundTrip(const Settings& s, uint32_t size);
ConnectResult BaselineConnects(const Settings& s);
IdleResult BaselineIdle(const Settings& s);  // in this process

// The library, both ends in this process (the idle run uses two child
// processes, since 254 channels and a listener do not fit one table).
bool LibraryStart(Report& report);
void LibraryEnd();
OneWayResult LibraryOneWay(const Settings& s, uint32_t size, bool raw);
RoundTripResult LibraryRoundTrip(const Settings& s, uint32_t size);
ConnectResult LibraryConnects(const Settings& s);
IdleResult LibraryIdle(const Settings& s, const char* self);

// The roles of a child process of the idle run; the exit code of the child.
int RunChild(int argc, char** argv);

}  // namespace bench

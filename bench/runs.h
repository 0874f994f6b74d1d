// The measured runs: the library's, the raw-TCP baseline's and ZeroMQ's, with
// the same shapes, so that each figure of the library has its references
// from the same run of the program.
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
  double longestSend = 0;  // seconds of the longest single send call
  // False when the run hit its bounds before the receiving end had what was
  // sent (or the sender was still held in a call); note says what it got.
  bool complete = true;
  std::string note;
};

// Throughput of many connections at once, each with a sender of its own.
struct AggregateResult {
  bool ok = false;
  std::string error;
  int connections = 0;
  uint64_t packets = 0;  // arrived within the measured time, all connections
  double seconds = 0;
  double longestSend = 0;
  bool complete = true;
  std::string note;
};

struct RoundTripResult {
  bool ok = false;
  std::string error;
  std::vector<double> micros;
  // The whole process's cost per timed round trip: CPU (both ends, every
  // thread) and blocking waits; 0 when not measured.
  double cpuMicros = 0;
  double sleeps = 0;
};

// Marks the start of the timed round trips; StopTripCost fills in their cost.
std::map<pid_t, TaskStat> StartTripCost();
void StopTripCost(const std::map<pid_t, TaskStat>& start, RoundTripResult& r);

struct ConnectResult {
  bool ok = false;
  std::string error;
  int connects = 0;
  double loopSeconds = 0;      // connects and closes, one after another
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
  // ICMP messages this host received per second meanwhile, from any
  // process: each wakes the echo-reply thread of every process running the
  // library, so they show in its wake-ups.
  double hostIcmpPerSecond = 0;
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
// The sender is unpaced: it sends as fast as its calls return.
OneWayResult BaselineOneWay(const Settings& s, uint32_t size);
AggregateResult BaselineAggregate(const Settings& s, uint32_t size, int connections);
RoundTripResult BaselineRoundTrip(const Settings& s, uint32_t size);
ConnectResult BaselineConnects(const Settings& s);
IdleResult BaselineIdle(const Settings& s);  // in this process

// The library, both ends in this process (the idle run uses two child
// processes, since 254 channels and a listener do not fit one table).
bool LibraryStart();  // DriverStart for the runs in this process
void LibraryEnd();
// Paced: the sender keeps a fixed number of packets in flight.
OneWayResult LibraryOneWay(const Settings& s, uint32_t size, bool raw);
// Unpaced: the sender calls NB3K_SendPacket as fast as the calls return,
// the receiving host gives each buffer back at once.
OneWayResult LibraryUnpaced(const Settings& s, uint32_t size, bool raw);
RoundTripResult LibraryRoundTrip(const Settings& s, uint32_t size);
ConnectResult LibraryConnects(const Settings& s);
IdleResult LibraryIdle(const Settings& s, const char* self);
// Two child processes, since 127 connections fill a table on their own.
AggregateResult LibraryAggregate(const Settings& s, uint32_t size, int connections, const char* self);

// ZeroMQ as a peer: PUSH/PULL (one way) and REQ/REP (round trip) over
// loopback TCP, each end with a context of its own and its defaults.
// Without libzmq in the build ZmqAvailable is false and nothing runs.
bool ZmqAvailable();
OneWayResult ZmqOneWay(const Settings& s, uint32_t size);
RoundTripResult ZmqRoundTrip(const Settings& s, uint32_t size);
AggregateResult ZmqAggregate(const Settings& s, uint32_t size, int connections);

// The child processes of the idle and aggregate runs (argv[1] is "--child",
// argv[2] the role); the exit code of the child.
int RunIdleChild(int argc, char** argv);
int RunAggregateChild(int argc, char** argv);

}  // namespace bench

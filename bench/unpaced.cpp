// The unpaced one-way run: the sending host calls NB3K_SendPacket as fast as
// the calls return (back-pressure included), the receiving host takes each
// message and gives its buffer back at once.  Each run has a pair of its own,
// so that what one run left in flight never reaches the next.
//
// Every run is bounded by count and time, also against a library whose
// sender is held for seconds: the sender stops calling at the time bound,
// the receiving end gets a further drain time, and a call still held after
// that is ended by closing the channel.  Such a run reports what it got.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "lib_pair.h"
#include "runs.h"
#include "tamvex.h"

namespace bench {
namespace {

struct Shared {
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> arrivedBytes{0};
  std::atomic<bool> senderDone{false};
  std::atomic<bool> closing{false};  // the run closed the channel under a held call
  std::atomic<bool> stopReceiver{false};
  std::atomic<bool> failed{false};
  std::atomic<double> lastArrival{0};
  std::string error;  // the first failure; written once, before `failed`
  std::atomic<bool> errorTaken{false};

  void Fail(const std::string& what) {
    if (!errorTaken.exchange(true)) error = what;
    failed.store(true);
  }
};

void Receive(const LibPair& p, uint32_t size, bool raw, double start, Shared& sh, OneWayResult& r) {
  uint64_t bytes = 0, packets = 0;
  double last = start;
  while (!sh.stopReceiver.load() && !sh.failed.load()) {
    VekMessage m{};
    int got = VekGetMessage(p.b, &m, 20);
    if (got == 0) continue;
    if (got < 0) {
      sh.Fail("the receiving window failed");
      break;
    }
    void* buffer = reinterpret_cast<void*>(m.lParam);
    uint32_t length = m.wParam >> 16;
    if (m.message != MSG_DATA) {
      VekFree(m.wParam, buffer);
      if (m.message == MSG_LINK_LOST && !sh.closing.load()) sh.Fail("the link was lost during the run");
      continue;
    }
    const uint8_t* data = static_cast<const uint8_t*>(buffer);
    bool good = raw ? length > 0 : length == size;
    if (good) good = data[0] == PatternByte(bytes) && data[length - 1] == PatternByte(bytes + length - 1);
    VekFree(m.wParam, buffer);
    if (!good) {
      sh.Fail("packet " + std::to_string(packets) + " arrived damaged or out of order");
      break;
    }
    ++packets;
    bytes += length;
    double now = NowSeconds();
    r.longestGap = std::max(r.longestGap, now - last);
    last = now;
    sh.lastArrival.store(now);
    sh.arrivedBytes.store(bytes);
  }
}

void Send(const Settings& s, const LibPair& p, uint32_t size, double start, Shared& sh, OneWayResult& r) {
  std::vector<uint8_t> pattern = PatternBuffer(size);
  for (uint64_t i = 0; i < s.runPackets && !sh.failed.load(); ++i) {
    double t0 = NowSeconds();
    if (t0 - start > s.runSeconds) break;
    int32_t ok = NB3K_SendPacket(p.client, static_cast<int32_t>(size), pattern.data() + (i * size) % 251);
    double held = NowSeconds() - t0;
    if (held > r.longestSend) r.longestSend = held;
    if (held > 0.1) ++r.stalls;
    if (ok != 1) {
      if (!sh.closing.load()) sh.Fail("NB3K_SendPacket refused packet " + std::to_string(i));
      break;
    }
    sh.sent.store(i + 1);
  }
  sh.senderDone.store(true);
}

std::string Seconds(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f s", v);
  return b;
}

}  // namespace

OneWayResult LibraryUnpaced(const Settings& s, uint32_t size, bool raw) {
  OneWayResult r;
  Report local;
  LibPair p;
  if (!OpenPair(p, raw, local)) {
    r.error = "could not open a channel pair";
    return r;
  }
  Shared sh;
  double start = NowSeconds();
  std::thread receiver([&] { Receive(p, size, raw, start, sh, r); });
  std::thread sender([&] { Send(s, p, size, start, sh, r); });

  const double callsEnd = start + s.runSeconds;
  bool senderReturned = WaitUntil(callsEnd + s.drainSeconds, [&] { return sh.senderDone.load() || sh.failed.load(); });
  double drainDeadline = std::max(NowSeconds(), callsEnd) + s.drainSeconds;
  bool drained = senderReturned && WaitUntil(drainDeadline, [&] {
                   return sh.failed.load() || sh.arrivedBytes.load() >= sh.sent.load() * size;
                 });
  double end = NowSeconds();
  if (!senderReturned) {
    // A call still held: closing the channel ends it.
    sh.closing.store(true);
    NB3K_EndTCP(p.client);
    p.client = 0;
  }
  sh.stopReceiver.store(true);
  sender.join();
  receiver.join();
  sh.closing.store(true);
  ClosePair(p);

  uint64_t sent = sh.sent.load();
  uint64_t arrived = size != 0 ? sh.arrivedBytes.load() / size : 0;
  r.packets = arrived;
  r.complete = senderReturned && drained && arrived > 0;
  // A complete run is timed to its last arrival; an incomplete one to the
  // moment it was given up, so that what it got is not flattered.
  r.seconds = r.complete ? sh.lastArrival.load() - start : end - start;
  if (!r.complete) {
    // The wait that was still going on when the run was given up counts too.
    r.longestGap = std::max(r.longestGap, end - std::max(start, sh.lastArrival.load()));
    r.note = "incomplete: " + std::to_string(arrived) + " packets in " + Seconds(r.seconds);
    if (!senderReturned) {
      r.note += ", the sender still held in NB3K_SendPacket";
    } else if (arrived < sent) {
      r.note += ", " + std::to_string(sent - arrived) + " sent had not arrived";
    }
  }
  r.error = sh.error;
  r.ok = !sh.failed.load();
  return r;
}

}  // namespace bench

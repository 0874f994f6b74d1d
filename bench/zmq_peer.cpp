// ZeroMQ as a peer in the same run: PUSH/PULL for one way, REQ/REP for the
// round trip, over loopback TCP.  Each end has a context of its own with
// ZeroMQ's defaults (one I/O thread, high-water marks of 1000 messages), as a
// new user meets it, so that the CPU of each end can be told apart.
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "runs.h"

namespace bench {
namespace {

constexpr int kStepMs = 20;  // the longest a blocking call waits before looking at the clock

void SetInt(void* socket, int option, int value) { zmq_setsockopt(socket, option, &value, sizeof value); }

// With a linger of 0, closing an end does not wait for messages nobody will take. The two timeouts
// make a blocked call return with EAGAIN after one step, which is how the loops below get to see a
// stop flag or a deadline.
void SetSteps(void* socket) {
  SetInt(socket, ZMQ_LINGER, 0);
  SetInt(socket, ZMQ_RCVTIMEO, kStepMs);
  SetInt(socket, ZMQ_SNDTIMEO, kStepMs);
}

// A context and its socket; the threads the context started, which are
// ZeroMQ's share of this end's CPU.
struct End {
  void* context = nullptr;
  void* socket = nullptr;
  std::set<pid_t> threads;

  // The context's threads are found by comparing the process's thread list before and after.
  // libzmq starts them with the first socket, not with the context, so the second listing has to
  // follow zmq_socket. Ends are opened one after another, so the first end's threads are already
  // in the second's "before" list.
  bool Open(int type) {
    std::set<pid_t> before = TidsOf(ReadTasks());
    context = zmq_ctx_new();
    socket = context != nullptr ? zmq_socket(context, type) : nullptr;
    if (socket == nullptr) return false;
    for (pid_t tid : TidsOf(ReadTasks())) {
      if (!before.count(tid)) threads.insert(tid);
    }
    SetSteps(socket);
    return true;
  }
  ~End() {
    // The socket goes first: zmq_ctx_term blocks until every socket of its context is closed.
    if (socket != nullptr) zmq_close(socket);
    if (context != nullptr) zmq_ctx_term(context);
  }
};

// Binds the first end to a free loopback port and connects the second to it.
bool Join(void* bound, void* connecting) {
  if (zmq_bind(bound, "tcp://127.0.0.1:*") != 0) return false;
  char endpoint[256];
  size_t length = sizeof endpoint;
  // The wildcard leaves the choice of port to the system, so the real endpoint has to be read back
  // before the other end can connect to it.
  if (zmq_getsockopt(bound, ZMQ_LAST_ENDPOINT, endpoint, &length) != 0) return false;
  return zmq_connect(connecting, endpoint) == 0;
}

// Sends one message, retrying while the high-water mark holds it back,
// until the deadline; false when it could not be sent.
bool SendMessage(void* socket, const void* data, size_t size, double deadline) {
  for (;;) {
    if (zmq_send(socket, data, size, 0) == static_cast<int>(size)) return true;
    if (zmq_errno() != EAGAIN && zmq_errno() != EINTR) return false;
    // The deadline is looked at only after a failed try, so at least one attempt is made and the
    // call may overrun by about one step.
    if (NowSeconds() > deadline) return false;
  }
}

}  // namespace

bool ZmqAvailable() { return true; }

OneWayResult ZmqOneWay(const Settings& s, uint32_t size) {
  OneWayResult r;
  End pull, push;
  if (!pull.Open(ZMQ_PULL) || !push.Open(ZMQ_PUSH) || !Join(pull.socket, push.socket)) {
    r.error = std::string("ZeroMQ: no loopback connection: ") + zmq_strerror(zmq_errno());
    return r;
  }
  std::vector<uint8_t> pattern = PatternBuffer(size);
  std::atomic<uint64_t> sent{0}, arrived{0};
  std::atomic<bool> senderDone{false}, stop{false}, failed{false};
  std::atomic<double> lastArrival{0};
  ThreadUsage sendUse, recvUse;
  auto before = ReadTasks();
  const double start = NowSeconds();
  const double callsEnd = start + s.runSeconds;

  std::thread receiver([&] {
    ThreadUsage u0 = ThreadUsageNow();
    zmq_msg_t m;
    zmq_msg_init(&m);
    uint64_t n = 0;
    double last = start;
    while (!stop.load()) {
      int got = zmq_msg_recv(&m, pull.socket, 0);
      if (got < 0) {
        if (zmq_errno() == EAGAIN || zmq_errno() == EINTR) continue;
        failed.store(true);
        break;
      }
      const uint8_t* data = static_cast<const uint8_t*>(zmq_msg_data(&m));
      // The stream offset this message should start at. With size 100, message 3 starts at 300,
      // and its first byte must be 300 % 251 = 49; a lost or swapped message shows here unless its
      // offset differs by a multiple of 251.
      uint64_t at = n * size;
      if (static_cast<uint32_t>(got) != size ||
          (size != 0 && (data[0] != PatternByte(at) || data[size - 1] != PatternByte(at + size - 1)))) {
        failed.store(true);
        break;
      }
      ++n;
      double now = NowSeconds();
      r.longestGap = std::max(r.longestGap, now - last);
      last = now;
      // Stored before the count, so that whoever sees the last message counted also sees its
      // arrival time.
      lastArrival.store(now);
      arrived.store(n);
    }
    zmq_msg_close(&m);
    recvUse = ThreadUsageNow() - u0;
  });
  std::thread sender([&] {
    ThreadUsage u0 = ThreadUsageNow();
    for (uint64_t i = 0; i < s.runPackets && !failed.load(); ++i) {
      double t0 = NowSeconds();
      if (t0 > callsEnd) break;
      // Starting up to 250 bytes into the buffer continues the stream pattern without rebuilding
      // it, so the buffer must reach that far past one message. A message held back at the end of
      // the calling time may still use the drain time.
      if (!SendMessage(push.socket, pattern.data() + (i * size) % 251, size, callsEnd + s.drainSeconds)) break;
      r.longestSend = std::max(r.longestSend, NowSeconds() - t0);
      sent.store(i + 1);
    }
    sendUse = ThreadUsageNow() - u0;
    senderDone.store(true);
  });
  WaitUntil(callsEnd + 2 * s.drainSeconds, [&] { return senderDone.load() || failed.load(); });
  // The sender must be done before the counts are compared, or a receiver that has merely caught
  // up for a moment would pass as drained. A sender that finished early by count still leaves the
  // receiver until the end of the calling time plus the drain time.
  bool drained = WaitUntil(std::max(NowSeconds(), callsEnd) + s.drainSeconds,
                           [&] { return failed.load() || (senderDone.load() && arrived.load() >= sent.load()); });
  double end = NowSeconds();
  stop.store(true);
  sender.join();
  receiver.join();
  auto after = ReadTasks();

  r.packets = arrived.load();
  r.complete = drained && !failed.load() && r.packets > 0;
  r.seconds = r.complete ? lastArrival.load() - start : end - start;
  if (!r.complete) {
    r.note = "incomplete: " + std::to_string(r.packets) + " of " + std::to_string(sent.load()) + " arrived";
    // The silence before giving up counts as a gap. If nothing arrived, lastArrival is still 0,
    // and the maximum makes the gap begin at the start of the run.
    r.longestGap = std::max(r.longestGap, end - std::max(start, lastArrival.load()));
  }
  // The two host threads have ended before the second listing, so their switches come from their
  // own readings.
  r.wakeups = SumTasks(before, after).voluntary + sendUse.voluntary + recvUse.voluntary;
  r.sendHostCpu = sendUse.cpuSeconds;
  r.recvHostCpu = recvUse.cpuSeconds;
  r.sendLibCpu = CpuOf(before, after, push.threads);
  r.recvLibCpu = CpuOf(before, after, pull.threads);
  r.endsKnown = true;
  r.ok = !failed.load() && r.packets > 0;
  if (failed.load()) r.error = "ZeroMQ one-way: messages lost or damaged";
  return r;
}

RoundTripResult ZmqRoundTrip(const Settings& s, uint32_t size) {
  RoundTripResult r;
  End rep, req;
  if (!rep.Open(ZMQ_REP) || !req.Open(ZMQ_REQ) || !Join(rep.socket, req.socket)) {
    r.error = std::string("ZeroMQ: no loopback connection: ") + zmq_strerror(zmq_errno());
    return r;
  }
  // Replaces the 20 ms step set by Open: here a timeout means a lost reply, not a moment to look
  // at a flag.
  SetInt(req.socket, ZMQ_RCVTIMEO, 5000);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::vector<uint8_t> body(size + 1);
    while (!stop.load()) {
      int n = zmq_recv(rep.socket, body.data(), body.size(), 0);
      if (n < 0) continue;
      if (!SendMessage(rep.socket, body.data(), static_cast<size_t>(n), NowSeconds() + 5)) break;
    }
  });
  std::vector<uint8_t> payload = PatternBuffer(size), body(size + 1);
  std::map<pid_t, TaskStat> cost;
  // Untimed trips first: 1000 round trips give 100 of them, 5000 give 200.
  int warm = std::min(200, s.roundTrips / 10);
  double start = NowSeconds();
  for (int i = 0; i < warm + s.roundTrips; ++i) {
    // The time bound applies only after the first timed trip, so a slow warm-up still leaves one
    // figure.
    if (i > warm && NowSeconds() - start > s.runSeconds * 3) break;
    if (i == warm) cost = StartTripCost();
    double t0 = NowSeconds();
    if (!SendMessage(req.socket, payload.data(), size, t0 + 5)) {
      r.error = "ZeroMQ: a request could not be sent";
      break;
    }
    int n = zmq_recv(req.socket, body.data(), body.size(), 0);
    double t1 = NowSeconds();
    // Any failure ends the loop, since a REQ socket must have its reply before it may send again.
    if (n != static_cast<int>(size) || std::memcmp(body.data(), payload.data(), size) != 0) {
      r.error = "ZeroMQ: a reply did not come back whole within 5 s";
      break;
    }
    if (i >= warm) r.micros.push_back((t1 - t0) * 1e6);
  }
  // Read while the echo thread still lives, as an ended thread is no longer listed.
  StopTripCost(cost, r);
  stop.store(true);
  echo.join();
  r.ok = r.error.empty() && !r.micros.empty();
  return r;
}

AggregateResult ZmqAggregate(const Settings& s, uint32_t size, int connections) {
  AggregateResult r;
  r.connections = connections;
  // One context per end, as an application with many connections has.
  End pullEnd, pushEnd;
  if (!pullEnd.Open(ZMQ_PULL) || !pushEnd.Open(ZMQ_PUSH) || !Join(pullEnd.socket, pushEnd.socket)) {
    r.error = std::string("ZeroMQ: no loopback connection: ") + zmq_strerror(zmq_errno());
    return r;
  }
  std::vector<void*> pulls{pullEnd.socket}, pushes{pushEnd.socket};
  for (int c = 1; c < connections; ++c) {
    void* pull = zmq_socket(pullEnd.context, ZMQ_PULL);
    void* push = zmq_socket(pushEnd.context, ZMQ_PUSH);
    // Each socket is kept before the null check, so that closeExtra also closes one whose partner
    // failed.
    if (pull != nullptr) pulls.push_back(pull);
    if (push != nullptr) pushes.push_back(push);
    if (pull == nullptr || push == nullptr) break;
    SetSteps(pull);
    SetSteps(push);
    if (!Join(pull, push)) break;
  }
  auto closeExtra = [&] {
    // Index 0 belongs to the two ends, which close it themselves. The others must be closed before
    // those ends are destroyed, or terminating the contexts would block.
    for (size_t i = 1; i < pulls.size(); ++i) zmq_close(pulls[i]);
    for (size_t i = 1; i < pushes.size(); ++i) zmq_close(pushes[i]);
  };
  if (static_cast<int>(pulls.size()) != connections || static_cast<int>(pushes.size()) != connections) {
    closeExtra();
    r.error = "ZeroMQ: could not open every connection";
    return r;
  }
  std::vector<uint8_t> pattern = PatternBuffer(size);
  std::atomic<uint64_t> arrived{0};
  std::atomic<bool> counting{false}, stop{false}, failed{false};
  std::vector<double> longestSend(static_cast<size_t>(connections), 0);
  const double settle = std::min(0.2, s.runSeconds / 5);
  const double start = NowSeconds();
  // Sending outlasts the counted time by 0.1 s, so the load does not fall off inside it: a 2 s run
  // settles for 0.2 s and sends for 2.3 s.
  const double sendEnd = start + settle + s.runSeconds + 0.1;
  std::vector<std::thread> senders, receivers;
  for (int c = 0; c < connections; ++c) {
    senders.emplace_back([&, c] {
      for (uint64_t i = 0;; ++i) {
        double t0 = NowSeconds();
        if (t0 > sendEnd || failed.load()) break;
        if (!SendMessage(pushes[c], pattern.data() + (i * size) % 251, size, sendEnd)) break;
        // Each sender has an element of its own, read only after the joins, so no lock is needed.
        longestSend[c] = std::max(longestSend[c], NowSeconds() - t0);
      }
    });
    receivers.emplace_back([&, c] {
      std::vector<uint8_t> body(size + 1);
      while (!stop.load()) {
        int n = zmq_recv(pulls[c], body.data(), body.size(), 0);
        if (n < 0) continue;
        if (n != static_cast<int>(size)) {
          failed.store(true);
          break;
        }
        // Messages outside the counting window are taken but not counted. Relaxed order is enough
        // for a plain total.
        if (counting.load(std::memory_order_relaxed)) arrived.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  r.seconds = CountingWindow(settle, s.runSeconds, counting);
  r.packets = arrived.load();
  // The receivers keep reading until the senders have returned, which lets a sender held at the
  // high-water mark go on.
  for (std::thread& t : senders) t.join();
  stop.store(true);
  for (std::thread& t : receivers) t.join();
  closeExtra();
  for (double l : longestSend) r.longestSend = std::max(r.longestSend, l);
  r.ok = !failed.load() && r.packets > 0;
  if (!r.ok) r.error = "ZeroMQ aggregate: messages lost or damaged";
  return r;
}

}  // namespace bench

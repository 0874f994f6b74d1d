// The raw-TCP baseline: the least that any implementation of the framed wire
// format does per packet.  Two threads over a loopback TCP connection with
// TCP_NODELAY, a 6-byte header in front of every packet, one send per packet
// and plain blocking reads of the header and then the body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "runs.h"

namespace bench {
namespace {

constexpr int kHeader = 6;
constexpr int kControl = 48;

void NoDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int ListenLoopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int ConnectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  NoDelay(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Pair {
  int a = -1, b = -1;
  bool Open() {
    uint16_t port = 0;
    int l = ListenLoopback(&port);
    if (l < 0) return false;
    a = ConnectLoopback(port);
    b = a >= 0 ? accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(l);
    if (b >= 0) NoDelay(b);
    return a >= 0 && b >= 0;
  }
  ~Pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool RecvAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void WriteHeader(uint8_t* h, uint8_t type, uint32_t frameLength) {
  h[0] = 0x24;
  h[1] = 0x25;
  h[2] = type;
  h[3] = 0;
  h[4] = static_cast<uint8_t>(frameLength);
  h[5] = static_cast<uint8_t>(frameLength >> 8);
}

// Sends one framed packet: the payload is copied behind the header, as a
// send that returns before the bytes leave must do, and goes out with one
// send call (which blocks while the socket's buffer is full).
bool SendFrame(int fd, uint8_t* frame, const uint8_t* payload, uint32_t size) {
  WriteHeader(frame, 0, size + kHeader);
  std::memcpy(frame + kHeader, payload, size);
  return SendAll(fd, frame, size + kHeader);
}

constexpr int kEnd = -2;

// Reads one framed packet into body; its length, kEnd when the stream ended
// cleanly in front of a frame, or -1.
int RecvFrame(int fd, uint8_t* body, uint32_t capacity) {
  uint8_t h[kHeader];
  ssize_t first;
  do first = recv(fd, h, 1, 0);
  while (first < 0 && errno == EINTR);
  if (first == 0) return kEnd;
  if (first < 0 || !RecvAll(fd, h + 1, kHeader - 1) || h[0] != 0x24 || h[1] != 0x25) return -1;
  uint32_t length = static_cast<uint32_t>(h[4] | (h[5] << 8));
  if (length < kHeader || length - kHeader > capacity) return -1;
  if (!RecvAll(fd, body, length - kHeader)) return -1;
  return static_cast<int>(length - kHeader);
}

}  // namespace

std::vector<uint8_t> PatternBuffer(uint32_t packetSize) {
  std::vector<uint8_t> b(packetSize + 251);
  for (size_t i = 0; i < b.size(); ++i) b[i] = PatternByte(i);
  return b;
}

uint64_t FlightWindow(uint32_t packetSize) {
  // Queue: under 80 % of its heap (a node costs the packet and about 100
  // bytes of header and slack) and of the byte threshold of the back-
  // pressure.  Receiving: the host's buffers (ten times the packet plus
  // 4096 bytes each) under the receive heap.
  uint64_t byHeap = 483000 / (packetSize + 100);
  uint64_t byThreshold = 360000 / (packetSize + 6);
  uint64_t byReceiveHeap = (2100000 - packetSize) / (10ull * packetSize + 4160);
  uint64_t w = std::min<uint64_t>({1024, byHeap, byThreshold, byReceiveHeap});
  return w < 1 ? 1 : w;
}

OneWayResult BaselineOneWay(const Settings& s, uint32_t size) {
  OneWayResult r;
  Pair p;
  if (!p.Open()) {
    r.error = "baseline: no loopback connection";
    return r;
  }
  std::vector<uint8_t> pattern = PatternBuffer(size);
  std::atomic<uint64_t> sentTotal{0};
  std::atomic<bool> receiveFailed{false};
  double lastArrival = 0;
  uint64_t received = 0;
  ThreadUsage recvUse, sendUse;
  double start = NowSeconds();
  auto before = ReadTasks();

  std::thread receiver([&] {
    ThreadUsage u0 = ThreadUsageNow();
    std::vector<uint8_t> body(size + 1);
    for (;;) {
      int n = RecvFrame(p.b, body.data(), size);
      if (n == kEnd) break;
      if (n != static_cast<int>(size)) {
        receiveFailed.store(true);
        break;
      }
      uint64_t at = received * size;
      if (size != 0 && (body[0] != PatternByte(at) || body[size - 1] != PatternByte(at + size - 1))) {
        receiveFailed.store(true);
        break;
      }
      ++received;
      double now = NowSeconds();
      r.longestGap = std::max(r.longestGap, now - (lastArrival != 0 ? lastArrival : start));
      lastArrival = now;
    }
    recvUse = ThreadUsageNow() - u0;
  });

  std::thread sender([&] {
    ThreadUsage u0 = ThreadUsageNow();
    std::vector<uint8_t> frame(size + kHeader);
    for (uint64_t i = 0; i < s.runPackets; ++i) {
      double t0 = NowSeconds();
      if (t0 - start > s.runSeconds) break;
      if (!SendFrame(p.a, frame.data(), pattern.data() + (i * size) % 251, size)) break;
      double held = NowSeconds() - t0;
      if (held > r.longestSend) r.longestSend = held;
      sentTotal.store(i + 1, std::memory_order_relaxed);
    }
    sendUse = ThreadUsageNow() - u0;
    // The receiver reads every frame, then the end of the stream.
    shutdown(p.a, SHUT_WR);
  });
  sender.join();
  receiver.join();
  auto after = ReadTasks();
  r.wakeups = SumTasks(before, after).voluntary + sendUse.voluntary + recvUse.voluntary;
  r.packets = received;
  r.seconds = lastArrival - start;
  r.sendHostCpu = sendUse.cpuSeconds;
  r.recvHostCpu = recvUse.cpuSeconds;
  r.endsKnown = true;
  r.ok = !receiveFailed.load() && received == sentTotal.load() && received > 0;
  if (!r.ok) r.error = "baseline one-way: frames lost or damaged";
  return r;
}

AggregateResult BaselineAggregate(const Settings& s, uint32_t size, int connections) {
  AggregateResult r;
  r.connections = connections;
  std::vector<Pair> pairs(static_cast<size_t>(connections));
  for (Pair& p : pairs) {
    if (!p.Open()) {
      r.error = "baseline: no loopback connection";
      return r;
    }
  }
  std::vector<uint8_t> pattern = PatternBuffer(size);
  std::atomic<uint64_t> arrived{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> counting{false};
  std::vector<double> longestSend(pairs.size(), 0);
  std::vector<std::thread> threads;
  // Each connection: a sender for the measured time and a settling time in
  // front of it, and a receiver that counts what arrives while measured.
  const double settle = std::min(0.2, s.runSeconds / 5);
  const double start = NowSeconds();
  for (size_t c = 0; c < pairs.size(); ++c) {
    threads.emplace_back([&, c] {
      std::vector<uint8_t> frame(size + kHeader);
      for (uint64_t i = 0;; ++i) {
        double t0 = NowSeconds();
        if (t0 - start > settle + s.runSeconds + 0.1) break;
        if (!SendFrame(pairs[c].a, frame.data(), pattern.data() + (i * size) % 251, size)) break;
        longestSend[c] = std::max(longestSend[c], NowSeconds() - t0);
      }
      shutdown(pairs[c].a, SHUT_WR);
    });
    threads.emplace_back([&, c] {
      std::vector<uint8_t> body(size + 1);
      for (;;) {
        int n = RecvFrame(pairs[c].b, body.data(), size);
        if (n == kEnd) break;
        if (n != static_cast<int>(size)) {
          failed.store(true);
          break;
        }
        if (counting.load(std::memory_order_relaxed)) arrived.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  r.seconds = CountingWindow(settle, s.runSeconds, counting);
  r.packets = arrived.load();
  for (std::thread& t : threads) t.join();
  for (double l : longestSend) r.longestSend = std::max(r.longestSend, l);
  r.ok = !failed.load() && r.packets > 0;
  if (!r.ok) r.error = "baseline aggregate: frames lost or damaged";
  return r;
}

RoundTripResult BaselineRoundTrip(const Settings& s, uint32_t size) {
  RoundTripResult r;
  Pair p;
  if (!p.Open()) {
    r.error = "baseline: no loopback connection";
    return r;
  }
  std::thread echo([&] {
    std::vector<uint8_t> body(size + 1), frame(size + kHeader);
    for (;;) {
      int n = RecvFrame(p.b, body.data(), size);
      if (n < 0) break;
      if (!SendFrame(p.b, frame.data(), body.data(), static_cast<uint32_t>(n))) break;
    }
  });
  std::vector<uint8_t> payload = PatternBuffer(size), body(size + 1), frame(size + kHeader);
  std::map<pid_t, TaskStat> cost;
  int warm = std::min(200, s.roundTrips / 10);
  double start = NowSeconds();
  bool failed = false;
  for (int i = 0; i < warm + s.roundTrips; ++i) {
    if (i > warm && NowSeconds() - start > s.runSeconds * 3) break;
    if (i == warm) cost = StartTripCost();
    double t0 = NowSeconds();
    if (!SendFrame(p.a, frame.data(), payload.data(), size) ||
        RecvFrame(p.a, body.data(), size) != static_cast<int>(size)) {
      failed = true;
      break;
    }
    if (i >= warm) r.micros.push_back((NowSeconds() - t0) * 1e6);
  }
  StopTripCost(cost, r);
  shutdown(p.a, SHUT_WR);
  echo.join();
  r.ok = !failed && !r.micros.empty();
  if (!r.ok) r.error = "baseline round trip failed";
  return r;
}

ConnectResult BaselineConnects(const Settings& s) {
  ConnectResult r;
  uint16_t port = 0;
  int l = ListenLoopback(&port);
  if (l < 0) {
    r.error = "baseline: no listening socket";
    return r;
  }
  // The least a connection with this handshake costs: connect, accept on a
  // serving thread, a 48-byte hello one way and its 48-byte answer.
  std::thread server([&] {
    for (;;) {
      int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      NoDelay(c);
      uint8_t hello[kControl];
      bool ok = RecvAll(c, hello, kControl);
      if (ok) {
        WriteHeader(hello, 4, kControl);
        SendAll(c, hello, kControl);
      }
      close(c);
      if (!ok) break;  // the end: a connection without a hello
    }
  });
  uint8_t packet[kControl] = {};
  double loop0 = NowSeconds();
  for (int i = 0; i < s.connects; ++i) {
    if (NowSeconds() - loop0 > s.runSeconds * 2) break;
    double t0 = NowSeconds();
    int fd = ConnectLoopback(port);
    WriteHeader(packet, 3, kControl);
    bool ok = fd >= 0 && SendAll(fd, packet, kControl) && RecvAll(fd, packet, kControl) && packet[2] == 4;
    double t1 = NowSeconds();
    if (fd >= 0) close(fd);
    if (!ok) {
      r.error = "baseline connect failed";
      break;
    }
    r.micros.push_back((t1 - t0) * 1e6);
    ++r.connects;
  }
  r.loopSeconds = NowSeconds() - loop0;
  int last = ConnectLoopback(port);  // ends the server's loop
  if (last >= 0) close(last);
  server.join();
  close(l);
  r.ok = r.error.empty() && r.connects > 0;
  return r;
}

IdleResult BaselineIdle(const Settings& s) {
  // Each end of each connection has a thread that does only what the keep-
  // alive asks: wait for the idle interval, send a 48-byte ping when nothing
  // came, answer a ping with a pong.
  IdleResult r;
  int n = s.idleConnections;
  long rss0 = ResidentKb();
  std::vector<int> fds;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  uint16_t port = 0;
  int l = ListenLoopback(&port);
  if (l < 0) {
    r.error = "baseline idle: no listening socket";
    return r;
  }
  for (int i = 0; i < n; ++i) {
    int a = ConnectLoopback(port);
    int b = a >= 0 ? accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (b < 0) {
      if (a >= 0) close(a);
      break;
    }
    NoDelay(b);
    fds.push_back(a);
    fds.push_back(b);
  }
  close(l);
  int stopPipe[2];
  if (pipe(stopPipe) != 0) {
    for (int fd : fds) close(fd);
    r.error = "baseline idle: no pipe";
    return r;
  }
  std::vector<std::thread> threads;
  for (int fd : fds) {
    threads.emplace_back([&, fd] {
      uint8_t packet[kControl] = {};
      for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        int ready = poll(p, 2, s.idleIntervalMs);
        if (ready < 0 && errno == EINTR) continue;
        if (p[1].revents != 0 || stop.load()) return;
        if (ready == 0) {
          WriteHeader(packet, 2, kControl);
          if (!SendAll(fd, packet, kControl)) break;
          continue;
        }
        if (!RecvAll(fd, packet, kControl)) break;
        if (packet[2] == 2) {
          WriteHeader(packet, 5, kControl);
          if (!SendAll(fd, packet, kControl)) break;
        }
      }
      failures.fetch_add(1);
    });
  }
  long rss1 = ResidentKb();
  r.channels = static_cast<int>(fds.size());
  r.residentKbPerChannel = r.channels > 0 ? static_cast<double>(rss1 - rss0) / r.channels : 0;
  // Settle into the steady exchange before counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(s.idleIntervalMs * 3 / 2));
  auto before = ReadTasks();
  double t0 = NowSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(s.idleSeconds * 1000)));
  auto after = ReadTasks();
  r.seconds = NowSeconds() - t0;
  TaskStat sum = SumTasks(before, after);
  r.wakeups = sum.voluntary > 0 ? sum.voluntary - 1 : 0;  // less this thread's own sleep
  r.cpuSeconds = sum.cpuSeconds;
  stop.store(true);
  if (write(stopPipe[1], "x", 1) != 1) r.error = "baseline idle: stop failed";
  for (std::thread& t : threads) t.join();
  for (int fd : fds) close(fd);
  close(stopPipe[0]);
  close(stopPipe[1]);
  r.linksLost = failures.load();
  r.ok = r.error.empty() && r.channels == 2 * n && r.linksLost == 0;
  if (!r.ok && r.error.empty()) r.error = "baseline idle: connections failed";
  return r;
}

}  // namespace bench

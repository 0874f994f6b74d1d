// The library's runs: both hosts in this process, each a thread of its own
// with a host window, over loopback.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "runs.h"
#include "tamvex.h"

namespace bench {
namespace {

constexpr int32_t kJoinWaitMs = 10000;

// A listener, a client connected to it and the accepted channel, with the
// library threads that serve the two ends.
struct LibPair {
  bool open = false;
  bool raw = false;
  VekWindow a = 0, b = 0;  // client host, server host
  uint8_t listener = 0, client = 0, accepted = 0;
  pid_t sendWorker = 0, recvWorker = 0;  // 0 when they could not be told apart
};

LibPair gFramed, gRaw;
bool gStarted = false;

std::set<pid_t> TidsOf(const std::map<pid_t, TaskStat>& tasks) {
  std::set<pid_t> s;
  for (const auto& t : tasks) s.insert(t.first);
  return s;
}

// Takes messages from a window until one with the code comes; false when
// none came in time.  Other messages are given back.
bool WaitFor(VekWindow w, uint32_t code, VekMessage* out, int32_t timeoutMs) {
  double deadline = NowSeconds() + timeoutMs / 1000.0;
  for (;;) {
    double left = deadline - NowSeconds();
    if (left <= 0) return false;
    VekMessage m{};
    if (VekGetMessage(w, &m, static_cast<int32_t>(left * 1000) + 1) != 1) return false;
    if (m.message == code) {
      *out = m;
      return true;
    }
    VekFree(m.wParam, reinterpret_cast<void*>(m.lParam));
  }
}

// Which of the two new worker threads serves which end: the accepted
// channel's socket has the listener's port as its own.
void TellWorkersApart(LibPair& p, const std::set<pid_t>& workers, uint16_t listenerPort) {
  if (workers.size() != 2) return;
  for (int attempt = 0; attempt < 400; ++attempt) {
    pid_t accepted = 0, client = 0;
    for (pid_t tid : workers) {
      int port = PollSocketPort(tid);
      if (port == listenerPort) {
        accepted = tid;
      } else if (port > 0) {
        client = tid;
      }
    }
    if (accepted != 0 && client != 0) {
      p.sendWorker = client;
      p.recvWorker = accepted;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // both must be back in their wait
  }
}

bool OpenPair(LibPair& p, bool raw, Report& report) {
  if (p.open) return true;
  p.raw = raw;
  p.a = VekCreateWindow();
  p.b = VekCreateWindow();
  uint16_t port = FreeLoopbackPort();
  std::string name = "bench." + std::to_string(port);
  std::set<pid_t> tids0 = TidsOf(ReadTasks());
  p.listener = NB3K_RegisterAsServer(p.b, name.c_str(), raw ? OPT_RAW : 0);
  if (p.listener == 0) {
    report.Fail("RegisterAsServer failed for " + name);
    return false;
  }
  std::set<pid_t> tids1 = TidsOf(ReadTasks());
  p.client = NB3K_IpConnectToServer(p.a, "bench", "127.0.0.1", port, raw ? "rawtx" : "tx", raw ? OPT_RAW : 0);
  if (p.client == 0) {
    report.Fail("IpConnectToServer failed to 127.0.0.1." + std::to_string(port));
    return false;
  }
  VekMessage m{};
  if (!WaitFor(p.b, raw ? MSG_RAW_ACCEPTED : MSG_CLIENT_JOINED, &m, kJoinWaitMs)) {
    report.Fail("the server never heard of the client");
    return false;
  }
  p.accepted = static_cast<uint8_t>(m.wParam & 0xFF);
  VekFree(m.wParam, reinterpret_cast<void*>(m.lParam));
  std::set<pid_t> workers;
  for (pid_t tid : TidsOf(ReadTasks())) {
    if (!tids0.count(tid) && !tids1.count(tid)) workers.insert(tid);
  }
  TellWorkersApart(p, workers, port);
  p.open = true;
  return true;
}

void ClosePair(LibPair& p) {
  if (!p.open) return;
  NB3K_EndTCP(p.client);
  NB3K_EndTCP(p.listener);
  VekMessage m{};
  for (VekWindow w : {p.a, p.b}) {
    while (VekGetMessage(w, &m, 0) == 1) VekFree(m.wParam, reinterpret_cast<void*>(m.lParam));
    VekDestroyWindow(w);
  }
  p = LibPair{};
}

double CpuOf(const std::map<pid_t, TaskStat>& before, const std::map<pid_t, TaskStat>& after, pid_t tid) {
  auto a = after.find(tid);
  if (tid == 0 || a == after.end()) return 0;
  auto b = before.find(tid);
  return a->second.cpuSeconds - (b != before.end() ? b->second.cpuSeconds : 0);
}

}  // namespace

bool LibraryStart(Report& report) {
  if (DriverStart(0) != 1) {
    report.Fail("DriverStart failed: the library needs an ICMP socket (run as root)");
    return false;
  }
  gStarted = true;
  return true;
}

void LibraryEnd() {
  if (!gStarted) return;
  ClosePair(gFramed);
  ClosePair(gRaw);
  DriverEnd();
  gStarted = false;
}

OneWayResult LibraryOneWay(const Settings& s, uint32_t size, bool raw) {
  OneWayResult r;
  Report local;
  LibPair& p = raw ? gRaw : gFramed;
  if (!OpenPair(p, raw, local)) {
    r.error = "could not open a channel pair";
    return r;
  }
  std::vector<uint8_t> pattern = PatternBuffer(size);
  const uint64_t window = FlightWindow(size);
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> arrivedBytes{0};
  std::atomic<bool> sendDone{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> senderWaiting{false};
  std::mutex mutex;
  std::condition_variable progress;
  std::string error;
  std::mutex errorMutex;
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> g(errorMutex);
    if (error.empty()) error = what;
    failed.store(true);
  };
  ThreadUsage sendUse, recvUse;
  double lastArrival = 0;
  auto before = ReadTasks();
  double start = NowSeconds();

  std::thread receiver([&] {
    ThreadUsage u0 = ThreadUsageNow();
    uint64_t bytes = 0;
    uint64_t packetsSeen = 0;
    double drainDeadline = 0;
    for (;;) {
      if (failed.load()) break;
      if (sendDone.load()) {
        if (bytes == sent.load() * size) break;
        if (drainDeadline == 0) drainDeadline = NowSeconds() + 15;
        if (NowSeconds() > drainDeadline) {
          fail("packets lost: " + std::to_string(sent.load() * size - bytes) + " bytes never arrived");
          break;
        }
      }
      VekMessage m{};
      int got = VekGetMessage(p.b, &m, 50);
      if (got == 0) continue;
      if (got < 0) {
        fail("the receiving window failed");
        break;
      }
      void* buffer = reinterpret_cast<void*>(m.lParam);
      if (m.message != MSG_DATA) {
        VekFree(m.wParam, buffer);
        if (m.message == MSG_LINK_LOST) fail("the link was lost during the run");
        continue;
      }
      uint32_t length = m.wParam >> 16;
      const uint8_t* data = static_cast<const uint8_t*>(buffer);
      bool good = raw ? length > 0 : length == size;
      if (good && length > 0) {
        good = data != nullptr && data[0] == PatternByte(bytes) && data[length - 1] == PatternByte(bytes + length - 1);
      }
      VekFree(m.wParam, buffer);
      if (!good) {
        fail("packet " + std::to_string(packetsSeen) + " arrived damaged or out of order");
        break;
      }
      ++packetsSeen;
      bytes += length;
      arrivedBytes.store(bytes);
      double now = NowSeconds();
      if (lastArrival != 0 && now - lastArrival > r.longestGap) r.longestGap = now - lastArrival;
      lastArrival = now;
      // The sender, when it waits, waits for half the window to drain.
      if (senderWaiting.load() && size != 0 && sent.load() - bytes / size <= window / 2) {
        std::lock_guard<std::mutex> g(mutex);
        progress.notify_one();
      }
    }
    recvUse = ThreadUsageNow() - u0;
  });

  std::thread sender([&] {
    ThreadUsage u0 = ThreadUsageNow();
    for (uint64_t i = 0; i < s.runPackets && !failed.load(); ++i) {
      if ((i & 63) == 0 && NowSeconds() - start > s.runSeconds) break;
      // End-to-end pacing: the host keeps no more packets in flight than
      // the library can hold without pausing the sender, so what is timed
      // is the data path and not the fixed pause of the back-pressure.
      auto inFlight = [&] { return i - arrivedBytes.load() / (size == 0 ? 1 : size); };
      if (inFlight() >= window) {
        std::unique_lock<std::mutex> lock(mutex);
        senderWaiting.store(true);
        double waitStart = NowSeconds();
        while (inFlight() > window / 2 && !failed.load()) {
          progress.wait_for(lock, std::chrono::milliseconds(20));
          if (NowSeconds() - waitStart > 15) {
            lock.unlock();
            fail("nothing arrived for 15 s");
            break;
          }
        }
        senderWaiting.store(false);
        if (failed.load()) break;
      }
      double t0 = NowSeconds();
      if (NB3K_SendPacket(p.client, static_cast<int32_t>(size), pattern.data() + (i * size) % 251) != 1) {
        fail("NB3K_SendPacket refused packet " + std::to_string(i));
        break;
      }
      if (NowSeconds() - t0 > 0.1) ++r.stalls;
      sent.store(i + 1);
    }
    sendUse = ThreadUsageNow() - u0;
    sendDone.store(true);
  });
  sender.join();
  receiver.join();
  auto after = ReadTasks();

  r.packets = size != 0 ? arrivedBytes.load() / size : 0;
  r.seconds = lastArrival - start;
  // The host threads are gone from /proc by now: they counted themselves.
  TaskStat library = SumTasks(before, after);
  r.wakeups = library.voluntary + sendUse.voluntary + recvUse.voluntary;
  r.sendHostCpu = sendUse.cpuSeconds;
  r.recvHostCpu = recvUse.cpuSeconds;
  r.sendLibCpu = CpuOf(before, after, p.sendWorker);
  r.recvLibCpu = CpuOf(before, after, p.recvWorker);
  r.otherCpu = library.cpuSeconds - r.sendLibCpu - r.recvLibCpu;
  r.endsKnown = p.sendWorker != 0;
  r.error = error;
  r.ok = !failed.load() && r.packets > 0;
  return r;
}

RoundTripResult LibraryRoundTrip(const Settings& s, uint32_t size) {
  RoundTripResult r;
  Report local;
  LibPair& p = gFramed;
  if (!OpenPair(p, false, local)) {
    r.error = "could not open a channel pair";
    return r;
  }
  std::atomic<bool> stop{false};
  std::atomic<bool> echoFailed{false};
  std::thread echo([&] {
    while (!stop.load()) {
      VekMessage m{};
      int got = VekGetMessage(p.b, &m, 50);
      if (got == 0) continue;
      if (got < 0) break;
      void* buffer = reinterpret_cast<void*>(m.lParam);
      if (m.message == MSG_DATA &&
          NB3K_SendPacket(p.accepted, static_cast<int32_t>(m.wParam >> 16), buffer) != 1)
        echoFailed.store(true);
      VekFree(m.wParam, buffer);
    }
  });
  std::vector<uint8_t> payload = PatternBuffer(size);
  int warm = std::min(200, s.roundTrips / 10);
  double start = NowSeconds();
  for (int i = 0; i < warm + s.roundTrips; ++i) {
    if (i > warm && NowSeconds() - start > s.runSeconds * 3) break;
    double t0 = NowSeconds();
    if (NB3K_SendPacket(p.client, static_cast<int32_t>(size), payload.data()) != 1) {
      r.error = "NB3K_SendPacket refused a ping";
      break;
    }
    VekMessage m{};
    if (!WaitFor(p.a, MSG_DATA, &m, 5000)) {
      r.error = "an echo did not come back within 5 s";
      break;
    }
    double t1 = NowSeconds();
    bool good = (m.wParam >> 16) == size &&
                std::memcmp(reinterpret_cast<const void*>(m.lParam), payload.data(), size) == 0;
    VekFree(m.wParam, reinterpret_cast<void*>(m.lParam));
    if (!good) {
      r.error = "an echo came back damaged";
      break;
    }
    if (i >= warm) r.micros.push_back((t1 - t0) * 1e6);
  }
  stop.store(true);
  echo.join();
  if (echoFailed.load() && r.error.empty()) r.error = "the echo could not send";
  r.ok = r.error.empty() && !r.micros.empty();
  return r;
}

ConnectResult LibraryConnects(const Settings& s) {
  ConnectResult r;
  VekWindow server = VekCreateWindow();
  VekWindow client = VekCreateWindow();
  uint16_t port = FreeLoopbackPort();
  std::string name = "conn." + std::to_string(port);
  uint8_t listener = NB3K_RegisterAsServer(server, name.c_str(), 0);
  if (listener == 0) {
    r.error = "RegisterAsServer failed";
    VekDestroyWindow(server);
    VekDestroyWindow(client);
    return r;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> joined{0};
  std::thread drain([&] {
    while (!stop.load()) {
      VekMessage m{};
      if (VekGetMessage(server, &m, 50) != 1) continue;
      if (m.message == MSG_CLIENT_JOINED) joined.fetch_add(1);
      VekFree(m.wParam, reinterpret_cast<void*>(m.lParam));
    }
  });
  double loop0 = NowSeconds();
  for (int i = 0; i < s.connects; ++i) {
    if (NowSeconds() - loop0 > s.runSeconds * 2) break;
    double t0 = NowSeconds();
    uint8_t ch = NB3K_IpConnectToServer(client, "bench", "127.0.0.1", port, "setup", 0);
    double t1 = NowSeconds();
    if (ch == 0) {
      r.error = "a synchronous connect failed (connect " + std::to_string(i) + ")";
      break;
    }
    r.micros.push_back((t1 - t0) * 1e6);
    ++r.connects;
    NB3K_EndTCP(ch);
  }
  r.loopSeconds = NowSeconds() - loop0;
  NB3K_EndTCP(listener);
  stop.store(true);
  drain.join();
  VekMessage m{};
  for (VekWindow w : {server, client}) {
    while (VekGetMessage(w, &m, 0) == 1) VekFree(m.wParam, reinterpret_cast<void*>(m.lParam));
    VekDestroyWindow(w);
  }
  r.ok = r.error.empty() && r.connects > 0;
  return r;
}

}  // namespace bench

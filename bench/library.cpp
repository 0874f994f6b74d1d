// The library's paced one-way, round-trip and connect runs: both hosts in
// this process, each a thread of its own with a host window, over loopback.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "lib_pair.h"
#include "runs.h"
#include "tamvex.h"

namespace bench {
namespace {

// One framed and one raw pair, opened by the first run that needs them and shared by later one-way
// and round-trip runs, until LibraryEnd closes them.
LibPair gFramed, gRaw;
bool gStarted = false;

// A thread id of 0 means that the pair's workers could not be told apart; its CPU time then counts
// as 0 here and ends up in the run's otherCpu.
double CpuOf(const std::map<pid_t, TaskStat>& before, const std::map<pid_t, TaskStat>& after, pid_t tid) {
  return tid == 0 ? 0 : bench::CpuOf(before, after, std::set<pid_t>{tid});
}

}  // namespace

bool LibraryStart() {
  gStarted = DriverStart(0) == 1;
  return gStarted;
}

void LibraryEnd() {
  if (!gStarted) return;
  // The pairs go before the driver, because ClosePair still ends channels and reads windows
  // through it. It returns at once for a pair that was not opened.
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
    // The first failure is kept, as later ones are often its consequences. Both threads look at
    // the flag and stop.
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
        // The sender stores its last count before it sets sendDone, so once the flag is seen the
        // count is final and can be compared with the bytes received.
        if (bytes == sent.load() * size) break;
        if (drainDeadline == 0) drainDeadline = NowSeconds() + 15;
        if (NowSeconds() > drainDeadline) {
          fail("packets lost: " + std::to_string(sent.load() * size - bytes) + " bytes never arrived");
          break;
        }
      }
      VekMessage m{};
      // The 50 ms limit brings the loop back to the flags above even when nothing arrives.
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
      // A raw channel is a byte stream without packet borders, so any non-empty piece will do; a
      // framed packet must have exactly the size sent.
      bool good = raw ? length > 0 : length == size;
      if (good && length > 0) {
        good = data != nullptr && data[0] == PatternByte(bytes) && data[length - 1] == PatternByte(bytes + length - 1);
      }
      // The buffer is given back after its last use but before the verdict is acted on, so that
      // the failing path returns it too.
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
        // With the mutex held, the sender cannot be between testing its condition and going to
        // sleep, where it would miss the notification.
        std::lock_guard<std::mutex> g(mutex);
        progress.notify_one();
      }
    }
    recvUse = ThreadUsageNow() - u0;
  });

  std::thread sender([&] {
    ThreadUsage u0 = ThreadUsageNow();
    for (uint64_t i = 0; i < s.runPackets && !failed.load(); ++i) {
      // The clock is read for one packet in 64, so that reading it adds little to the cost of
      // sending.
      if ((i & 63) == 0 && NowSeconds() - start > s.runSeconds) break;
      // End-to-end pacing: the host keeps no more packets in flight than
      // the library can hold without pausing the sender, so what is timed
      // is the data path and not the fixed pause of the back-pressure.
      auto inFlight = [&] { return i - arrivedBytes.load() / (size == 0 ? 1 : size); };
      // A full window makes the sender wait until half of it has drained, not just for one free
      // place. With a window of 64 it would stop at 64 in flight and go on at 32, so it sleeps
      // once for many packets.
      if (inFlight() >= window) {
        std::unique_lock<std::mutex> lock(mutex);
        senderWaiting.store(true);
        double waitStart = NowSeconds();
        // The 20 ms limit lets the loop see a failure or a late count without being notified.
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
      // The pattern repeats every 251 bytes, so this offset makes the packets one continuous
      // stream, which the receiver checks by its byte position. Packet 3 of 100 bytes starts at
      // 300 % 251 = 49.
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
  // What the library used beyond its two workers. When they are unknown, both shares are 0 and
  // this holds the library's whole CPU time, so the total stays right.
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
      // The echo is sent straight from the received buffer, which therefore is given back after
      // the send.
      if (m.message == MSG_DATA && NB3K_SendPacket(p.accepted, static_cast<int32_t>(m.wParam >> 16), buffer) != 1)
        echoFailed.store(true);
      VekFree(m.wParam, buffer);
    }
  });
  std::vector<uint8_t> payload = PatternBuffer(size);
  std::map<pid_t, TaskStat> cost;
  int warm = std::min(200, s.roundTrips / 10);
  double start = NowSeconds();
  for (int i = 0; i < warm + s.roundTrips; ++i) {
    // The bound is tested from the second measured trip on, so slow warm-up trips alone cannot
    // leave the run without a sample. Warm-up is a tenth of the trips, at most 200: 100 for 1000
    // trips.
    if (i > warm && NowSeconds() - start > s.runSeconds * 3) break;
    if (i == warm) cost = StartTripCost();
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
    // The clock is read before the comparison, so that checking the payload is not part of the
    // trip.
    double t1 = NowSeconds();
    bool good =
        (m.wParam >> 16) == size && std::memcmp(reinterpret_cast<const void*>(m.lParam), payload.data(), size) == 0;
    VekFree(m.wParam, reinterpret_cast<void*>(m.lParam));
    if (!good) {
      r.error = "an echo came back damaged";
      break;
    }
    if (i >= warm) r.micros.push_back((t1 - t0) * 1e6);
  }
  // Taken while the echo thread still runs, since a thread that has ended is gone from /proc and
  // its share would be lost.
  StopTripCost(cost, r);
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
    // Closing lies outside the single connect's time but inside loopSeconds, so connects per
    // second include it and the median does not.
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

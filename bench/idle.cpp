// The idle run: 127 framed connections, 254 channels, doing nothing for a
// fixed time.  A table holds 254 channels in all and a listener takes one
// of them, so the two ends live in two child processes of this program: a
// server with the listener and the accepted channels, and a client.  Each
// child counts its own wake-ups, CPU time and resident memory.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "child.h"
#include "runs.h"
#include "tamvex.h"

namespace bench {
namespace {

// A child: waits for "MEASURE", counts for the time, prints RESULT, waits
// for the end of its input.
void MeasureAndWait(const Settings& s, VekWindow w, long residentDeltaKb, int channels) {
  char line[64];
  // End of input in place of a line means the parent gave up, for instance because some
  // connections did not come up; the child then returns without a RESULT and goes on to stop its
  // driver.
  if (std::fgets(line, sizeof line, stdin) == nullptr) return;
  // Settle into the steady keep-alive exchange before counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(s.idleIntervalMs * 3 / 2));
  auto before = ReadTasks();
  double t0 = NowSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(s.idleSeconds * 1000)));
  auto after = ReadTasks();
  double seconds = NowSeconds() - t0;
  TaskStat sum = SumTasks(before, after);
  int lost = 0, other = 0;
  VekMessage m{};
  // A time-out of 0 takes just what is already queued. The queue is emptied after the second
  // snapshot, so this work stays out of the counted figures.
  while (VekGetMessage(w, &m, 0) == 1) {
    if (m.message == MSG_LINK_LOST) {
      ++lost;
    } else {
      ++other;
    }
    VekFree(m.wParam, reinterpret_cast<void*>(m.lParam));
  }
  // Less this thread's own sleep.
  std::printf("RESULT channels=%d seconds=%.3f wakeups=%llu cpu=%.6f rsskb=%ld lost=%d other=%d\n", channels, seconds,
              static_cast<unsigned long long>(sum.voluntary > 0 ? sum.voluntary - 1 : 0), sum.cpuSeconds,
              residentDeltaKb, lost, other);
  std::fflush(stdout);
  // Staying here keeps this end's channels up until the parent closes the input. If it returned at
  // once, the other child, perhaps still counting, could see its links go down.
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
  }
}

int IdleServer(const Settings& s) {
  if (DriverStart(s.idleIntervalMs) != 1) {
    std::printf("ERROR DriverStart failed\n");
    return 1;
  }
  VekWindow w = VekCreateWindow();
  // Read after the driver and the window exist, so that the difference taken later covers the
  // listener and the accepted channels but not the library's start-up.
  long rss0 = ResidentKb();
  uint16_t port = FreeLoopbackPort();
  std::string name = "idle." + std::to_string(port);
  uint8_t listener = NB3K_RegisterAsServer(w, name.c_str(), 0);
  if (listener == 0) {
    std::printf("ERROR RegisterAsServer failed\n");
    DriverEnd();
    return 1;
  }
  // Printed once the listener is registered, so that the client can connect to the port straight
  // away. Standard output is a pipe here, so without the flush the line would sit in the buffer
  // while the parent waits.
  std::printf("PORT %u\n", port);
  std::fflush(stdout);
  int joined = 0;
  double deadline = NowSeconds() + 120;
  while (joined < s.idleConnections && NowSeconds() < deadline) {
    VekMessage m{};
    if (VekGetMessage(w, &m, 1000) != 1) continue;
    if (m.message == MSG_CLIENT_JOINED) ++joined;
    VekFree(m.wParam, reinterpret_cast<void*>(m.lParam));
  }
  long rss1 = ResidentKb();
  std::printf("JOINED %d\n", joined);
  std::fflush(stdout);
  MeasureAndWait(s, w, rss1 - rss0, joined);
  DriverEnd();
  VekDestroyWindow(w);
  return 0;
}

int IdleClient(const Settings& s, int port) {
  if (DriverStart(s.idleIntervalMs) != 1) {
    std::printf("ERROR DriverStart failed\n");
    return 1;
  }
  VekWindow w = VekCreateWindow();
  long rss0 = ResidentKb();
  int connected = 0;
  for (int i = 0; i < s.idleConnections; ++i) {
    std::string name = "idle" + std::to_string(i);
    // The first refused connect ends the loop; the parent learns of it from the smaller count in
    // the CONNECTED line.
    if (NB3K_IpConnectToServer(w, "idle", "127.0.0.1", port, name.c_str(), 0) == 0) break;
    ++connected;
  }
  long rss1 = ResidentKb();
  std::printf("CONNECTED %d\n", connected);
  std::fflush(stdout);
  MeasureAndWait(s, w, rss1 - rss0, connected);
  DriverEnd();
  VekDestroyWindow(w);
  return 0;
}

// RunIdleChild reads its arguments in steps of two, so everything here must stay a flag followed
// by one value.
std::vector<std::string> ChildArgs(const Settings& s, const char* role) {
  return {"--child",    role,
          "--interval", std::to_string(s.idleIntervalMs),
          "--seconds",  std::to_string(s.idleSeconds),
          "--count",    std::to_string(s.idleConnections)};
}

}  // namespace

IdleResult LibraryIdle(const Settings& s, const char* self) {
  IdleResult r;
  Child server, client;
  if (!server.Spawn(self, ChildArgs(s, "idle-server"))) {
    r.error = "could not start the idle server";
    return r;
  }
  std::string portLine = server.Expect("PORT", 30);
  if (portLine.empty()) {
    r.error = "the idle server did not start";
    server.Finish(10);
    return r;
  }
  std::vector<std::string> args = ChildArgs(s, "idle-client");
  args.push_back("--port");
  args.push_back(portLine.substr(5));
  if (!client.Spawn(self, args)) {
    r.error = "could not start the idle client";
    // The server is now waiting for clients, for up to 120 s, and does not look at its input
    // meanwhile, so it may take the kill after 10 s to end it.
    server.Finish(10);
    return r;
  }
  std::string connected = client.Expect("CONNECTED", 120);
  std::string joined = server.Expect("JOINED", 120);
  // The empty checks come first, so that the offsets stay inside the strings. They skip "CONNECTED
  // " (10 characters) and "JOINED " (7), which leaves the number.
  if (connected.empty() || joined.empty() || std::atoi(connected.c_str() + 10) != s.idleConnections ||
      std::atoi(joined.c_str() + 7) != s.idleConnections) {
    r.error = "not every idle connection came up (" + connected + ", " + joined + ")";
  } else {
    uint64_t icmp0 = HostIcmpInMessages();
    double t0 = NowSeconds();
    // Both children are told before either result is awaited, so that their counting times
    // overlap.
    server.Say("MEASURE\n");
    client.Say("MEASURE\n");
    double wait = s.idleSeconds + s.idleIntervalMs * 3 / 1000.0 + 30;
    std::string a = server.Expect("RESULT", wait);
    std::string b = client.Expect("RESULT", wait);
    // The rate covers the whole time from the orders to the second result, settling included, not
    // just the counted seconds.
    r.hostIcmpPerSecond = static_cast<double>(HostIcmpInMessages() - icmp0) / (NowSeconds() - t0);
    if (a.empty() || b.empty()) {
      r.error = "an idle child gave no result";
    } else {
      r.channels = static_cast<int>(Field(a, "channels") + Field(b, "channels"));
      // The two children count side by side, so their times are averaged, while wake-ups and CPU
      // time are added up. With 127 connections the channels come to 127 + 127 = 254; the listener
      // is not among them.
      r.seconds = (Field(a, "seconds") + Field(b, "seconds")) / 2;
      r.wakeups = static_cast<uint64_t>(Field(a, "wakeups") + Field(b, "wakeups"));
      r.cpuSeconds = Field(a, "cpu") + Field(b, "cpu");
      r.residentKbPerChannel = (Field(a, "rsskb") + Field(b, "rsskb")) / std::max(1, r.channels);
      r.linksLost = static_cast<int>(Field(a, "lost") + Field(b, "lost"));
      r.ok = r.linksLost == 0 && r.channels == 2 * s.idleConnections;
      if (!r.ok) r.error = "idle links were lost: " + std::to_string(r.linksLost);
    }
  }
  client.Finish(60);
  server.Finish(60);
  return r;
}

int RunIdleChild(int argc, char** argv) {
  Settings s;
  std::string role;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--child") role = v;
    if (k == "--interval") s.idleIntervalMs = std::atoi(v);
    if (k == "--seconds") s.idleSeconds = std::atof(v);
    if (k == "--count") s.idleConnections = std::atoi(v);
    if (k == "--port") port = std::atoi(v);
  }
  if (role == "idle-server") return IdleServer(s);
  if (role == "idle-client") return IdleClient(s, port);
  std::fprintf(stderr, "unknown child role %s\n", role.c_str());
  return 2;
}

}  // namespace bench

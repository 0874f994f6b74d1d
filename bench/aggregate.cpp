// Aggregate throughput over many connections at once: framed packets,
// unpaced, each connection with a sending thread of its own.  127
// connections are 254 channels, a whole table, so the two ends are two child
// processes of this program.  The receiving side has one listener per
// connection, so that every accepted channel posts to a host window of its
// own, taken by a thread of its own: what is measured is the library's
// scaling, not one host thread's.
//
// The parent says GO to both; the client sends for a settling time, the
// measured time and a margin; the server counts what arrives during the
// measured time only.  A sender held in a call long after the end is freed by
// closing its channel, and the run says so.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "child.h"
#include "runs.h"
#include "tamvex.h"

namespace bench {
namespace {

// Runs one measurement as a conversation between the parent and two children over their standard
// input and output. LibraryAggregate starts the server, passes the ports it prints to the client,
// and compares both sides' connection counts before it says GO. The server then reports what its
// taking threads counted, the client what its sending threads saw, and the parent merges both
// lines into one result. Each child keeps its driver up until its input ends, so neither side
// drops the links while the other still works.
constexpr double kSetUpSeconds = 60;

// A fifth of the run, but at most 0.2 s: a run of 0.5 s settles for 0.1 s, one of 5 s for 0.2 s.
// Both children use it, so their time plans agree.
double Settle(double seconds) { return std::min(0.2, seconds / 5); }

// Aligned to 64 bytes so that neighbouring counters in the vector do not share a cache line, which
// would slow the takers down.
struct alignas(64) Counter {
  std::atomic<uint64_t> value{0};
};

std::vector<int> ParsePorts(const std::string& text) {
  std::vector<int> ports;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) ports.push_back(std::atoi(item.c_str()));
  return ports;
}

// False at the end of input, which is how a child learns that no GO will come.
bool ReadLineFromParent(std::string* line) {
  char buf[64];
  if (std::fgets(buf, sizeof buf, stdin) == nullptr) return false;
  *line = buf;
  return true;
}

void WaitForEndOfInput() {
  std::string line;
  while (ReadLineFromParent(&line)) {
  }
}

// One connection's receiving host: takes each message, checks it against
// its stream, gives the buffer back at once.
void Take(VekWindow w, uint32_t size, const std::atomic<bool>& stop, Counter& packets, std::atomic<int>& errors,
          std::atomic<int>& lost) {
  // The place in the pattern where the next packet must begin. The sender starts packet i at i *
  // size, so a lost, doubled or reordered packet shows as a mismatch.
  uint64_t offset = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    VekMessage m{};
    // The 20 ms limit makes an idle taker look at stop again.
    int got = VekGetMessage(w, &m, 20);
    if (got == 0) continue;
    if (got < 0) {
      errors.fetch_add(1);
      return;
    }
    void* buffer = reinterpret_cast<void*>(m.lParam);
    if (m.message == MSG_DATA) {
      const uint8_t* data = static_cast<const uint8_t*>(buffer);
      // Checks the length and the two end bytes only, so the cost does not grow with the packet.
      // The test for size 0 keeps data[size - 1] from being read, and all of it must happen before
      // VekFree gives the buffer away.
      bool good = (m.wParam >> 16) == size &&
                  (size == 0 || (data[0] == PatternByte(offset) && data[size - 1] == PatternByte(offset + size - 1)));
      VekFree(m.wParam, buffer);
      if (!good) {
        errors.fetch_add(1);
        return;
      }
      offset += size;
      packets.value.fetch_add(1, std::memory_order_relaxed);
    } else {
      VekFree(m.wParam, buffer);
      if (m.message == MSG_LINK_LOST) lost.fetch_add(1);
    }
  }
}

int AggregateServer(int n, uint32_t size, double seconds) {
  if (DriverStart(0) != 1) {
    std::printf("ERROR DriverStart failed\n");
    return 1;
  }
  std::vector<VekWindow> windows;
  std::string ports;
  for (int i = 0; i < n; ++i) {
    VekWindow w = VekCreateWindow();
    uint16_t port = FreeLoopbackPort();
    // A failed registration shortens the port list; the client then opens fewer channels and the
    // parent sees the wrong count.
    if (NB3K_RegisterAsServer(w, ("agg." + std::to_string(port)).c_str(), 0) == 0) {
      VekDestroyWindow(w);
      break;
    }
    windows.push_back(w);
    ports += (i == 0 ? "" : ",") + std::to_string(port);
  }
  std::printf("PORTS %s\n", ports.c_str());
  std::fflush(stdout);
  int joined = 0;
  double deadline = NowSeconds() + kSetUpSeconds;
  for (VekWindow w : windows) {
    // Stays zero if no message comes before the deadline, which all windows share. One message per
    // window is enough, as the client connects once to each port.
    VekMessage m{};
    while (NowSeconds() < deadline && VekGetMessage(w, &m, 100) != 1) {
    }
    if (m.message == MSG_CLIENT_JOINED) ++joined;
    if (m.message != 0) VekFree(m.wParam, reinterpret_cast<void*>(m.lParam));
  }
  std::printf("JOINED %d\n", joined);
  std::fflush(stdout);

  std::atomic<bool> stop{false};
  std::atomic<int> errors{0}, lost{0};
  // Sized once, before the threads start: a Counter holds an atomic and cannot be moved, so the
  // vector must not grow.
  std::vector<Counter> packets(windows.size());
  std::vector<std::thread> takers;
  for (size_t i = 0; i < windows.size(); ++i) {
    takers.emplace_back([&, i] { Take(windows[i], size, stop, packets[i], errors, lost); });
  }
  auto total = [&] {
    uint64_t sum = 0;
    for (const Counter& c : packets) sum += c.value.load(std::memory_order_relaxed);
    return sum;
  };
  std::string line;
  if (ReadLineFromParent(&line)) {
    std::this_thread::sleep_for(std::chrono::duration<double>(Settle(seconds)));
    uint64_t c0 = total();
    // The span is measured, not taken from the requested seconds, so a late wake-up from the sleep
    // does not distort the rate.
    double t0 = NowSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    uint64_t c1 = total();
    double t1 = NowSeconds();
    std::printf("RESULT packets=%llu seconds=%.6f errors=%d lost=%d\n", static_cast<unsigned long long>(c1 - c0),
                t1 - t0, errors.load(), lost.load());
    std::fflush(stdout);
  }
  WaitForEndOfInput();
  // The takers must be joined before DriverEnd, because a buffer still held when it runs must not
  // be given back.
  stop.store(true);
  for (std::thread& t : takers) t.join();
  DriverEnd();
  for (VekWindow w : windows) VekDestroyWindow(w);
  return 0;
}

int AggregateClient(int n, uint32_t size, double seconds, double drainSeconds, const std::vector<int>& ports) {
  if (DriverStart(0) != 1) {
    std::printf("ERROR DriverStart failed\n");
    return 1;
  }
  VekWindow w = VekCreateWindow();
  std::vector<uint8_t> channels;
  // Connects one at a time and stops at the first failure; the count printed below tells the
  // parent.
  for (int i = 0; i < n && i < static_cast<int>(ports.size()); ++i) {
    uint8_t ch = NB3K_IpConnectToServer(w, "agg", "127.0.0.1", ports[static_cast<size_t>(i)],
                                        ("agg" + std::to_string(i)).c_str(), 0);
    if (ch == 0) break;
    channels.push_back(ch);
  }
  std::printf("CONNECTED %zu\n", channels.size());
  std::fflush(stdout);
  std::string line;
  if (ReadLineFromParent(&line)) {
    std::vector<uint8_t> pattern = PatternBuffer(size);
    // Set before the channels are closed, so that sends failing because of the close are not
    // counted as refused.
    std::atomic<bool> closing{false};
    std::atomic<int> done{0}, refused{0};
    std::atomic<uint64_t> sent{0};
    std::vector<double> longest(channels.size(), 0);
    // Outlasts the server's measured time by 0.2 s: for a run of 5 s it is 0.2 + 5 + 0.2 = 5.4 s
    // after GO.
    const double sendEnd = NowSeconds() + Settle(seconds) + seconds + 0.2;
    std::vector<std::thread> senders;
    for (size_t c = 0; c < channels.size(); ++c) {
      senders.emplace_back([&, c] {
        uint64_t i = 0;
        for (;; ++i) {
          double t0 = NowSeconds();
          if (t0 > sendEnd) break;
          // The start moves through the pattern with the stream: with size 1000, packet 3 begins
          // at 3000 % 251 = 239. The buffer must therefore hold up to 250 bytes more than size.
          int32_t ok = NB3K_SendPacket(channels[c], static_cast<int32_t>(size), pattern.data() + (i * size) % 251);
          longest[c] = std::max(longest[c], NowSeconds() - t0);
          if (ok != 1) {
            if (!closing.load()) refused.fetch_add(1);
            break;
          }
        }
        // A refused send leaves the loop before i is raised, so i counts accepted packets only.
        sent.fetch_add(i);
        done.fetch_add(1);
      });
    }
    // Each send may block, so a sender can pass sendEnd; drainSeconds is the patience for that
    // before the channels are closed.
    bool returned = WaitUntil(sendEnd + drainSeconds, [&] { return done.load() == static_cast<int>(senders.size()); });
    if (!returned) {
      closing.store(true);
      for (uint8_t ch : channels) NB3K_EndTCP(ch);
    }
    for (std::thread& t : senders) t.join();
    double longestSend = 0;
    for (double l : longest) longestSend = std::max(longestSend, l);
    std::printf("SENT packets=%llu refused=%d longest_send=%.6f held=%d\n",
                static_cast<unsigned long long>(sent.load()), refused.load(), longestSend, returned ? 0 : 1);
    std::fflush(stdout);
  }
  WaitForEndOfInput();
  DriverEnd();
  VekDestroyWindow(w);
  return 0;
}

}  // namespace

AggregateResult LibraryAggregate(const Settings& s, uint32_t size, int connections, const char* self) {
  AggregateResult r;
  r.connections = connections;
  std::string count = std::to_string(connections), bytes = std::to_string(size), seconds = std::to_string(s.runSeconds),
              drain = std::to_string(s.drainSeconds);
  Child server, client;
  if (!server.Spawn(self, {"--child", "aggregate-server", "--count", count, "--size", bytes, "--seconds", seconds})) {
    r.error = "could not start the aggregate server";
    return r;
  }
  std::string ports = server.Expect("PORTS ", kSetUpSeconds);
  // "PORTS " is six characters long, so a line no longer than that names no listener, and the
  // client is not started.
  if (ports.size() <= 6 || !client.Spawn(self, {"--child", "aggregate-client", "--count", count, "--size", bytes,
                                                "--seconds", seconds, "--drain", drain, "--ports", ports.substr(6)})) {
    r.error = "the aggregate server did not start";
    server.Finish(10);
    return r;
  }
  std::string connected = client.Expect("CONNECTED", kSetUpSeconds);
  std::string joined = server.Expect("JOINED", kSetUpSeconds);
  // The offsets skip "CONNECTED " and "JOINED "; the tests for empty come first because the
  // offsets would lie outside an empty string.
  if (connected.empty() || joined.empty() || std::atoi(connected.c_str() + 10) != connections ||
      std::atoi(joined.c_str() + 7) != connections) {
    r.error = "not every connection came up (" + connected + ", " + joined + ")";
  } else {
    // The client goes first, so that packets are under way when the server starts to settle.
    client.Say("GO\n");
    server.Say("GO\n");
    std::string result = server.Expect("RESULT", s.runSeconds + 30);
    std::string sent = client.Expect("SENT", s.runSeconds + s.drainSeconds + 30);
    if (result.empty() || sent.empty()) {
      r.error = "an aggregate child gave no result";
    } else {
      r.packets = static_cast<uint64_t>(Field(result, "packets"));
      r.seconds = Field(result, "seconds");
      r.longestSend = Field(sent, "longest_send");
      int errors = static_cast<int>(Field(result, "errors")), lost = static_cast<int>(Field(result, "lost"));
      int refused = static_cast<int>(Field(sent, "refused"));
      bool held = Field(sent, "held") != 0;
      // Separate from ok: a run with held senders is incomplete and gets a note, but it is an
      // error only if packets were damaged, links lost or sends refused.
      r.complete = !held && r.packets > 0;
      if (!r.complete) {
        char note[160];
        std::snprintf(note, sizeof note, "incomplete: %llu packets in %.1f s%s",
                      static_cast<unsigned long long>(r.packets), r.seconds,
                      held ? ", senders still held in NB3K_SendPacket at the end" : "");
        r.note = note;
      }
      r.ok = errors == 0 && lost == 0 && refused == 0;
      if (!r.ok) {
        r.error = "aggregate over " + count + " connections: " + std::to_string(errors) + " damaged, " +
                  std::to_string(lost) + " links lost, " + std::to_string(refused) + " sends refused";
      }
    }
  }
  client.Finish(60);
  server.Finish(60);
  return r;
}

int RunAggregateChild(int argc, char** argv) {
  // The role and the options must match what LibraryAggregate passes to Spawn; an unknown role
  // returns 2, a driver that does not start 1.
  std::string role = ChildArg(argc, argv, "--child");
  int n = std::atoi(ChildArg(argc, argv, "--count").c_str());
  uint32_t size = static_cast<uint32_t>(std::atoi(ChildArg(argc, argv, "--size").c_str()));
  double seconds = std::atof(ChildArg(argc, argv, "--seconds").c_str());
  if (role == "aggregate-server") return AggregateServer(n, size, seconds);
  if (role == "aggregate-client") {
    double drain = std::atof(ChildArg(argc, argv, "--drain").c_str());
    return AggregateClient(n, size, seconds, drain, ParsePorts(ChildArg(argc, argv, "--ports")));
  }
  std::fprintf(stderr, "unknown child role %s\n", role.c_str());
  return 2;
}

}  // namespace bench

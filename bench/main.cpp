// tamvex_bench: the library's data path measured against raw TCP and ZeroMQ
// in the same run, so that the ratios hold on a noisy machine.  The exit
// code is 0 unless something failed (lost or damaged packets, a refused
// call); speed never fails it.  See Usage for the groups and options.
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "cpp_layer.h"
#include "runs.h"

namespace bench {
namespace {

// Usage spells out these two exit codes in its text, so a change here needs one there.
constexpr int kBadCommandLine = 2;
constexpr int kNeedsRoot = 77;

// The name is what --only accepts and Wanted asks for; the other text is shown by Usage.
struct Group {
  const char* name;
  const char* what;
};

// In the order they run.
constexpr Group kGroups[] = {
    {"unpaced",
     "one-way throughput with the sender unpaced (NB3K_SendPacket as fast as it returns, "
     "back-pressure included; the receiving host gives each buffer back at once), and the "
     "longest gap between deliveries and the longest single send call in those runs"},
    {"paced", "one-way throughput with the sender keeping a fixed number of packets in flight"},
    {"cpu", "CPU per million 100-byte framed packets, each end (the paced run)"},
    {"rtt", "round trip of a 100-byte packet: median and 99th percentile, and the whole "
            "process's CPU and blocking waits per round trip"},
    {"connect", "connection set-up: synchronous framed connects with the handshake"},
    {"aggregate",
     "throughput over 1, 8, 32 and 127 connections at once (framed 1000 B, unpaced, a "
     "sending thread per connection; the receiving side one listener, host window and "
     "host thread per connection), and each as a ratio to one connection"},
    {"idle", "254 idle channels (127 connections): wake-ups and CPU per channel and idle interval, and the "
             "ICMP messages the host received meanwhile (other processes' ICMP wakes the library's echo-reply "
             "thread, so it shows in the wake-ups)"},
    {"memory", "resident memory per channel (measured in the idle run)"},
};

bool Known(const std::string& name) {
  for (const Group& g : kGroups) {
    if (name == g.name) return true;
  }
  return false;
}

// An empty set means that --only was not given, and then every group runs.
bool Wanted(const Settings& s, const char* group) { return s.only.empty() || s.only.count(group) != 0; }

std::string Sizes(const std::vector<uint32_t>& sizes) {
  std::string out;
  for (uint32_t v : sizes) out += (out.empty() ? "" : ", ") + std::to_string(v);
  return out;
}

// "  name       text" with the text wrapped under itself.
void PrintWrapped(FILE* out, const char* name, const std::string& text) {
  constexpr size_t kIndent = 13, kWidth = 92;
  std::string line = std::string("  ") + name;
  // Pads the name to the column where the text starts. It would also cut a longer one: after the
  // two leading blanks there is room for 11 characters, and "aggregate" takes 9.
  line.resize(kIndent, ' ');
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(at, end - at);
    // The first test keeps a word that is too long for any line from producing empty lines: at the
    // start of a line it is printed as it is. Otherwise a line of 85 characters and a word of 7
    // make 85 + 1 + 7 = 93, over 92, so the word moves down.
    if (line.size() > kIndent && line.size() + 1 + word.size() > kWidth) {
      std::fprintf(out, "%s\n", line.c_str());
      line.assign(kIndent, ' ');
    }
    if (line.size() > kIndent) line += ' ';
    line += word;
    at = end + 1;
  }
  std::fprintf(out, "%s\n", line.c_str());
}

void Usage(FILE* out) {
  // Fresh settings, so that the help shows the defaults even when other options came before
  // --help.
  Settings s;
  std::fprintf(out,
               "usage: tamvex_bench [--quick] [--only GROUP[,GROUP...]] [--size BYTES] [--repeat N]\n"
               "                    [--machine] [--machine-file FILE] [--library-only] [--pinned] [--help]\n"
               "\n"
               "Measures tamvex's data path, through libtamvex.so as a host uses it, against raw TCP\n"
               "(two threads, the same 6-byte framing, one send per packet, blocking reads) and against\n"
               "ZeroMQ (PUSH/PULL and REQ/REP with its defaults), all over loopback in the same run.\n"
               "Every figure shows its ratio to each; the table says which way is better.\n"
               "\n"
               "groups (run in this order):\n");
  for (const Group& g : kGroups) PrintWrapped(out, g.name, g.what);
  std::fprintf(out,
               "\n"
               "sizes (bytes per packet):\n"
               "  unpaced    framed %s; raw %s\n"
               "  paced      framed and raw %s\n"
               "  aggregate  framed %u\n"
               "\n"
               "options:\n"
               "  --quick             a short run (about 10 s) that checks that everything works; CI\n"
               "                      and the bench_smoke test use it; its figures are rough\n"
               "  --only G[,G...]     only these groups (names above); may be given more than once\n"
               "  --size BYTES        the unpaced and paced runs only with packets of BYTES (1 to 31999)\n"
               "  --repeat N          every chosen group N times (1 to 9), each run with its own raw-TCP\n"
               "                      and ZeroMQ runs; each figure and each reference is the median of\n"
               "                      the runs (of an even number, the lower middle one), each ratio the\n"
               "                      median of the runs' ratios, and after the unit come the lowest\n"
               "                      and highest of those (BENCH lines: runs=N\n"
               "                      ratio_low=... ratio_high=... zmq_ratio_low=... zmq_ratio_high=...)\n"
               "  --machine           print one line per figure instead of the table:\n"
               "                      BENCH name=... value=... unit=... [baseline=... ratio=...]\n"
               "                      [zmq=... zmq_ratio=...] [better=higher|lower] [complete=0]\n"
               "                      and a last line BENCH_RESULT errors=N\n"
               "  --machine-file FILE the table as usual, and those lines written to FILE\n"
               "  --library-only      skip the raw-TCP and ZeroMQ runs (for profiling the library)\n"
               "  --pinned            the whole run pinned to CPUs 0 and 1, as under taskset -c 0,1\n"
               "  --help              this text\n"
               "\n"
               "Each throughput run is bounded by %.0f s and %llu packets; a run that hit its bounds\n"
               "before the receiving end had what was sent says so under its figure (incomplete: what\n"
               "it got) instead of waiting.\n"
               "\n"
               "On fewer cores: --pinned (or taskset -c 0,1 tamvex_bench) runs the whole table pinned\n"
               "to two CPUs (as on a small CI machine), where nothing spins; compare its ratios with an\n"
               "unpinned run.\n"
               "\n"
               "The library needs an ICMP socket, so the program must run as root.\n"
               "Exit status: 0 no errors, 1 errors (listed on the error output), 2 bad command line,\n"
               "77 skipped (not root).\n",
               Sizes(s.unpacedFramed).c_str(), Sizes(s.unpacedRaw).c_str(), Sizes(s.sizes).c_str(), s.aggregateSize,
               s.runSeconds, static_cast<unsigned long long>(s.runPackets));
}

// Returns the exit code, so that a caller can report and leave in one statement.
int BadCommandLine(const std::string& what) {
  std::fprintf(stderr, "tamvex_bench: %s\n", what.c_str());
  std::fprintf(stderr, "Try 'tamvex_bench --help'.\n");
  return kBadCommandLine;
}

// Overwrites the sizes and bounds as a whole. Options take effect from left to right, so a --size
// given after --quick replaces these sizes, while one given before it is replaced by them.
void MakeQuick(Settings& s) {
  s.quick = true;
  s.runSeconds = 0.15;
  s.runPackets = 20000;
  s.drainSeconds = 0.5;
  s.roundTrips = 1000;
  s.connects = 30;
  s.idleSeconds = 1.2;
  // A short interval, so that the 1.2 s of idle time still span two keep-alive intervals.
  s.idleIntervalMs = 600;
  s.sizes = {100, 31999};
  s.unpacedFramed = {100, 31999};
  s.unpacedRaw = {31999};
  s.aggregateConnections = {8};
}

// Whether `text` is a whole decimal number from low to high.
bool NumberIn(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  *value = std::strtol(text, &end, 10);
  // The first test is for the empty string, where strtol stops at once on the final zero and the
  // second test alone would pass. "12x" fails because the parse stops at the x. A number too large
  // for a long comes back as the largest or smallest long and falls outside the range. The value
  // is written even when the answer is false.
  return *text != '\0' && *end == '\0' && *value >= low && *value <= high;
}

// The command line into s; an exit code, or -1 to go on.
int ParseCommandLine(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Tells just that another argument follows; it may itself look like an option and is then
    // taken as the value.
    bool hasValue = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--quick") {
      MakeQuick(s);
    } else if (a == "--library-only") {
      s.libraryOnly = true;
    } else if (a == "--pinned") {
      s.pinned = true;
    } else if (a == "--machine") {
      s.machine = true;
    } else if (a == "--machine-file") {
      if (!hasValue) return BadCommandLine("--machine-file needs a file name");
      s.machineFile = argv[++i];
    } else if (a == "--only") {
      if (!hasValue) return BadCommandLine("--only needs a group name");
      std::string list = argv[++i];
      size_t at = 0;
      // The comparison includes the end of the list so that an empty name is looked at and
      // refused: "rtt," gives "rtt" and then, with at = 4 = the length, an empty string that Known
      // does not find. An empty list fails in the same way.
      while (at <= list.size()) {
        size_t comma = list.find(',', at);
        std::string name = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!Known(name)) {
          std::string known;
          for (const Group& g : kGroups) known += std::string(known.empty() ? "" : ", ") + g.name;
          return BadCommandLine("unknown group '" + name + "' for --only; the groups are: " + known);
        }
        // A set, so that names given twice count once and several --only options add up.
        s.only.insert(name);
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    } else if (a == "--repeat") {
      if (!hasValue) return BadCommandLine("--repeat needs a number of runs");
      long v = 0;
      // The increment happens here, so argv[i] in the message below is already the value and not
      // the option.
      if (!NumberIn(argv[++i], 1, 9, &v))
        return BadCommandLine(std::string("--repeat takes 1 to 9 runs, not '") + argv[i] + "'");
      s.repeat = static_cast<int>(v);
    } else if (a == "--size") {
      if (!hasValue) return BadCommandLine("--size needs a number of bytes");
      long v = 0;
      if (!NumberIn(argv[++i], 1, 31999, &v))
        return BadCommandLine(std::string("--size takes 1 to 31999 bytes, not '") + argv[i] + "'");
      uint32_t size = static_cast<uint32_t>(v);
      // A single size replaces the lists of all three kinds of run; the aggregate size is left
      // alone.
      s.sizes = s.unpacedFramed = s.unpacedRaw = {size};
    } else {
      return BadCommandLine("unknown option '" + a + "'");
    }
  }
  return -1;
}

// The raw-TCP and ZeroMQ runs of one packet size, shared by the unpaced and
// paced groups (both references are unpaced by nature: their senders block
// only while the socket is full).
struct References {
  uint32_t size = 0;
  OneWayResult base, zmq;
};

// Runs the references for a size when it is first asked for and hands out the stored result after
// that, so that the unpaced, paced and CPU figures of one run compare with the same measurement.
class ReferenceRuns {
 public:
  ReferenceRuns(const Settings& s, Report& report) : s_(s), report_(report) {}
  const References& Of(uint32_t size) {
    for (const References& r : done_) {
      if (r.size == size) return r;
    }
    References r;
    r.size = size;
    // With --library-only both results stay as constructed, but the entry is still stored, so
    // callers need no case of their own.
    if (!s_.libraryOnly) {
      Progress("raw TCP, " + std::to_string(size) + " B");
      r.base = BaselineOneWay(s_, size);
      // A failed reference is reported here and then stored like a good one. Later requests for
      // the size neither repeat the run nor report the failure again, and Pps turns it into 0.
      if (!r.base.ok) report_.Fail(r.base.error);
      if (ZmqAvailable()) {
        Progress("ZeroMQ, " + std::to_string(size) + " B");
        r.zmq = ZmqOneWay(s_, size);
        if (!r.zmq.ok) report_.Fail(r.zmq.error);
      }
    }
    done_.push_back(r);
    return done_.back();
  }

 private:
  const Settings& s_;
  Report& report_;
  std::deque<References> done_;  // stays where it is as runs are added
};

// A failed run, or one without a measured time, counts as 0 packets per second, which also avoids
// the division by zero.
double Pps(const OneWayResult& r) { return r.ok && r.seconds > 0 ? r.packets / r.seconds : 0; }
double Ms(const OneWayResult& r, double seconds) { return r.ok ? seconds * 1000 : 0; }

void UnpacedFigures(const Settings& s, Report& report, ReferenceRuns& refs) {
  const char* g = "unpaced one-way throughput (the sender as fast as NB3K_SendPacket returns)";
  const char* w = "longest waits during the unpaced runs";
  // Collected while the sizes run and added at the end, so that these figures follow the
  // throughput figures as one block instead of being mixed with them.
  std::vector<Figure> waits;
  auto run = [&](uint32_t size, bool raw) {
    std::string kind = raw ? "raw" : "framed";
    Progress("unpaced, tamvex " + kind + ", " + std::to_string(size) + " B");
    const References& ref = refs.Of(size);
    OneWayResult lib = LibraryUnpaced(s, size, raw);
    if (!lib.ok) {
      // Leaves this one size and kind out; the loops below go on with the others.
      report.Fail("unpaced " + kind + " " + std::to_string(size) + " bytes: " + lib.error);
      return;
    }
    std::string stem = "unpaced." + kind + "." + std::to_string(size);
    double pps = Pps(lib);
    Figure f{g, stem + ".pps", pps, "packets/s", Pps(ref.base), Pps(ref.zmq), true, lib.note};
    report.Add(f);
    // The second figure reuses the first, with its group and its higher-is-better flag. Values are
    // scaled by the payload size in units of a million bytes: 500000 packets/s of 100 bytes are 50
    // MB/s. The note is cleared so that an incomplete run is mentioned under the first figure and
    // not twice.
    f.name = stem + ".MBps";
    f.value = pps * size / 1e6;
    f.baseline = Pps(ref.base) * size / 1e6;
    f.zmq = Pps(ref.zmq) * size / 1e6;
    f.unit = "MB/s";
    f.note.clear();
    report.Add(f);
    waits.push_back({w, stem + ".longest_gap", lib.longestGap * 1000, "ms", Ms(ref.base, ref.base.longestGap),
                     Ms(ref.zmq, ref.zmq.longestGap), false, ""});
    waits.push_back({w, stem + ".longest_send", lib.longestSend * 1000, "ms", Ms(ref.base, ref.base.longestSend),
                     Ms(ref.zmq, ref.zmq.longestSend), false, ""});
  };
  for (uint32_t size : s.unpacedFramed) run(size, false);
  for (uint32_t size : s.unpacedRaw) run(size, true);
  for (const Figure& f : waits) report.Add(f);
}

void PacedFigures(const Settings& s, const std::vector<uint32_t>& sizes, Report& report, ReferenceRuns& refs,
                  OneWayResult* framed100, bool printed) {
  // A failure skips one size and kind and the loop goes on. When printed is false, the run is made
  // just to fill framed100 for the CPU figures, and no figure is added to the report.
  for (uint32_t size : sizes) {
    const References& ref = refs.Of(size);
    for (bool raw : {false, true}) {
      if (!printed && raw) continue;  // only the CPU figures want this run
      std::string kind = raw ? "raw" : "framed";
      Progress("paced, tamvex " + kind + ", " + std::to_string(size) + " B");
      OneWayResult lib = LibraryOneWay(s, size, raw);
      if (!lib.ok) {
        report.Fail("paced " + kind + " " + std::to_string(size) + " bytes: " + lib.error);
        continue;
      }
      // Stored before the test of printed, since the silent run exists for this result. It stays
      // untouched when 100 is not among the sizes or when that run failed.
      if (!raw && size == 100) *framed100 = lib;
      if (!printed) continue;
      std::string stem = "paced." + kind + "." + std::to_string(size);
      std::string group = "paced one-way throughput, " + std::to_string(size) + "-byte packets";
      double pps = Pps(lib);
      report.Add({group, stem + ".pps", pps, "packets/s", Pps(ref.base), Pps(ref.zmq), true, ""});
      report.Add({group, stem + ".MBps", pps * size / 1e6, "MB/s", Pps(ref.base) * size / 1e6,
                  Pps(ref.zmq) * size / 1e6, true, ""});
      if (!raw) {
        // Wake-ups per thousand packets: 500 wake-ups for 20000 packets give 25. A failed or empty
        // run gives 0.
        auto perK = [](const OneWayResult& r) { return r.ok && r.packets > 0 ? r.wakeups * 1000.0 / r.packets : 0; };
        report.Add({group, stem + ".wakeups_per_kpacket", perK(lib), "wakeups/1000packets", perK(ref.base),
                    perK(ref.zmq), false, ""});
      }
      // Appears just when some send call was held for more than 0.1 s, so a run without stalls has
      // no such line.
      if (lib.stalls != 0)
        report.Add({group, stem + ".stalled_sends", static_cast<double>(lib.stalls), "sends", 0, 0, false, ""});
    }
  }
}

void CpuFigures(Report& report, const OneWayResult& lib, const References& ref) {
  // Without a good 100-byte run there is nothing to divide; its failure was already reported by
  // PacedFigures.
  if (!lib.ok || lib.packets == 0) return;
  const char* g = "CPU per million 100-byte framed packets (paced run)";
  // Scales CPU seconds to a million packets: 0.5 s for 200000 packets become 2.5 s.
  auto per = [](const OneWayResult& r, double cpu) { return r.ok && r.packets > 0 ? cpu * 1e6 / r.packets : 0; };
  // The sum does not depend on telling the workers apart, because LibraryOneWay puts CPU time it
  // cannot assign into otherCpu. This is why the total is reported before the check of endsKnown.
  auto total = [](const OneWayResult& r) {
    return r.sendHostCpu + r.recvHostCpu + r.sendLibCpu + r.recvLibCpu + r.otherCpu;
  };
  auto sending = [](const OneWayResult& r) { return r.sendHostCpu + r.sendLibCpu; };
  auto receiving = [](const OneWayResult& r) { return r.recvHostCpu + r.recvLibCpu; };
  report.Add({g, "cpu.total", per(lib, total(lib)), "CPU_s", per(ref.base, total(ref.base)),
              per(ref.zmq, total(ref.zmq)), false, ""});
  // With unknown workers their CPU time is missing from both ends, and the split figures below
  // would come out too low.
  if (!lib.endsKnown) return;
  report.Add({g, "cpu.sending_end", per(lib, sending(lib)), "CPU_s", per(ref.base, sending(ref.base)),
              per(ref.zmq, sending(ref.zmq)), false, ""});
  report.Add({g, "cpu.receiving_end", per(lib, receiving(lib)), "CPU_s", per(ref.base, receiving(ref.base)),
              per(ref.zmq, receiving(ref.zmq)), false, ""});
  // The four figures for single threads have no counterpart in the references, hence the zeros.
  report.Add({g, "cpu.sending_host_thread", per(lib, lib.sendHostCpu), "CPU_s", 0, 0, false, ""});
  report.Add({g, "cpu.sending_worker", per(lib, lib.sendLibCpu), "CPU_s", 0, 0, false, ""});
  report.Add({g, "cpu.receiving_worker", per(lib, lib.recvLibCpu), "CPU_s", 0, 0, false, ""});
  report.Add({g, "cpu.receiving_host_thread", per(lib, lib.recvHostCpu), "CPU_s", 0, 0, false, ""});
}

void RoundTripFigures(const Settings& s, Report& report) {
  Progress("round trip");
  RoundTripResult base, zmq;
  if (!s.libraryOnly) {
    base = BaselineRoundTrip(s, 100);
    // A failed reference is noted, but the library is still measured; a failed library run, in
    // contrast, ends the function without figures.
    if (!base.ok) report.Fail(base.error);
    if (ZmqAvailable()) {
      zmq = ZmqRoundTrip(s, 100);
      if (!zmq.ok) report.Fail(zmq.error);
    }
  }
  RoundTripResult lib = LibraryRoundTrip(s, 100);
  if (!lib.ok) {
    report.Fail("round trip: " + lib.error);
    return;
  }
  const char* g = "round trip, 100-byte packets";
  report.Add({g, "rtt.100.median", Percentile(lib.micros, 50), "us", Percentile(base.micros, 50),
              Percentile(zmq.micros, 50), false, ""});
  report.Add({g, "rtt.100.p99", Percentile(lib.micros, 99), "us", Percentile(base.micros, 99),
              Percentile(zmq.micros, 99), false, ""});
  report.Add({g, "rtt.100.cpu_per_trip", lib.cpuMicros, "CPU_us", base.cpuMicros, zmq.cpuMicros, false, ""});
  report.Add({g, "rtt.100.sleeps_per_trip", lib.sleeps, "sleeps", base.sleeps, zmq.sleeps, false, ""});
}

void ConnectFigures(const Settings& s, Report& report) {
  Progress("connection set-up");
  ConnectResult base;
  // There is no ZeroMQ run for this group, so its column is 0 in both figures.
  if (!s.libraryOnly) {
    base = BaselineConnects(s);
    if (!base.ok) report.Fail(base.error);
  }
  ConnectResult lib = LibraryConnects(s);
  if (!lib.ok) {
    report.Fail("connect: " + lib.error);
    return;
  }
  const char* g = "connection set-up (synchronous, framed, with handshake)";
  // The library's loop time includes ending each channel, so this is the rate of whole
  // connect-and-close rounds, while the median below times the connect call alone.
  report.Add({g, "connect.per_second", lib.connects / lib.loopSeconds, "connects/s",
              base.ok ? base.connects / base.loopSeconds : 0, 0, true, ""});
  report.Add({g, "connect.median", Percentile(lib.micros, 50), "us", Percentile(base.micros, 50), 0, false, ""});
}

void AggregateFigures(const Settings& s, Report& report, const char* self) {
  std::string g = "aggregate throughput, framed " + std::to_string(s.aggregateSize) +
                  "-byte packets, unpaced, a sender per connection";
  // The results over one connection, against which the larger counts are set. They stay 0 until a
  // count of 1 has run, so that count must come first in the list for the ratios to appear.
  double lib1 = 0, base1 = 0, zmq1 = 0;
  auto pps = [](const AggregateResult& r) { return r.ok && r.seconds > 0 ? r.packets / r.seconds : 0; };
  for (int n : s.aggregateConnections) {
    std::string stem = "aggregate." + std::to_string(n);
    Progress("aggregate over " + std::to_string(n) + " connections");
    AggregateResult base, zmq;
    if (!s.libraryOnly) {
      base = BaselineAggregate(s, s.aggregateSize, n);
      if (!base.ok) report.Fail(base.error);
      if (ZmqAvailable()) {
        zmq = ZmqAggregate(s, s.aggregateSize, n);
        if (!zmq.ok) report.Fail(zmq.error);
      }
    }
    AggregateResult lib = LibraryAggregate(s, s.aggregateSize, n, self);
    if (!lib.ok) {
      report.Fail(lib.error);
      // Goes on with the next count. If the failed count was 1, lib1 stays 0 and the later counts
      // get no ratio to one connection.
      continue;
    }
    if (n == 1) {
      lib1 = pps(lib);
      base1 = pps(base);
      zmq1 = pps(zmq);
    }
    report.Add({g, stem + ".pps", pps(lib), "packets/s", pps(base), pps(zmq), true, lib.note});
    // A quick run measures 8 connections alone and therefore has no such figure. As an example,
    // 2400000 packets/s over 8 connections against 800000 over one give 3.
    if (n != 1 && lib1 > 0) {
      report.Add({g, stem + ".vs_one_connection", pps(lib) / lib1, "times", base1 > 0 ? pps(base) / base1 : 0,
                  zmq1 > 0 ? pps(zmq) / zmq1 : 0, true, ""});
    }
    report.Add({g, stem + ".longest_send", lib.longestSend * 1000, "ms", base.ok ? base.longestSend * 1000 : 0,
                zmq.ok ? zmq.longestSend * 1000 : 0, false, ""});
  }
}

// One pair of idle runs serves both the idle and the memory group, and Wanted then decides which
// figures are added.
void IdleFigures(const Settings& s, Report& report, const char* self) {
  Progress("idle channels");
  IdleResult base = BaselineIdle(s);
  IdleResult lib = LibraryIdle(s, self);
  if (!base.ok) report.Fail(base.error);
  if (!lib.ok) report.Fail("idle: " + lib.error);
  // Both results are needed from here on, since their channel counts and times are used as
  // divisors.
  if (!base.ok || !lib.ok) return;
  if (Wanted(s, "idle")) {
    std::string g = "idle: " + std::to_string(lib.channels) + " channels, idle interval " +
                    std::to_string(s.idleIntervalMs) + " ms";
    // How many keep-alive intervals fit in the measured time: 1.2 s at 600 ms make 2.
    double libIntervals = lib.seconds * 1000.0 / s.idleIntervalMs;
    double baseIntervals = base.seconds * 1000.0 / s.idleIntervalMs;
    // Averaged over channels and intervals: 762 wake-ups of 254 channels in 2 intervals give 762 /
    // 508 = 1.5. That is also the reference value further down, where three wake-ups per
    // connection are shared by its two channels.
    double libWakes = lib.wakeups / (lib.channels * libIntervals);
    double baseWakes = base.wakeups / (base.channels * baseIntervals);
    report.Add({g, "idle.wakeups_per_channel_interval", libWakes, "wakeups", baseWakes, 0, false, ""});
    // What the keep-alive asks for: per connection and interval one time-out,
    // the ping it sends arriving at the peer and the pong coming back.
    report.Add({g, "idle.wakeups_vs_asked", libWakes, "wakeups", 1.5, 0, false, ""});
    report.Add({g, "idle.cpu_per_channel_interval", lib.cpuSeconds * 1e6 / (lib.channels * libIntervals), "CPU_us",
                base.cpuSeconds * 1e6 / (base.channels * baseIntervals), 0, false, ""});
    // CPU time is summed over the two child processes but the time is their average, so this is
    // the load of both ends together: 0.012 s in 1.2 s is 1 percent.
    report.Add({g, "idle.cpu_share", lib.cpuSeconds / lib.seconds * 100, "percent_of_a_CPU",
                base.cpuSeconds / base.seconds * 100, 0, false, ""});
    // Noise from outside: other processes' ICMP wakes the library's echo-reply threads.
    Figure icmp{g, "idle.host_icmp_in_per_s", lib.hostIcmpPerSecond, "messages/s", 0, 0, false, ""};
    // The note explains possible extra wake-ups; it changes neither the figures nor the exit code.
    if (lib.hostIcmpPerSecond > 50)
      icmp.note = "ICMP from other processes on this host; it wakes each library process's echo-reply thread";
    report.Add(icmp);
  }
  if (Wanted(s, "memory")) {
    report.Add({"memory", "memory.resident_per_channel", lib.residentKbPerChannel, "KiB", base.residentKbPerChannel, 0,
                false, ""});
  }
}

// The groups measured in this process, with the library started.
void LibraryFigures(const Settings& s, Report& report) {
  // Made anew for each call, so that every run of --repeat measures references of its own.
  ReferenceRuns refs(s, report);
  OneWayResult framed100;
  if (Wanted(s, "unpaced")) UnpacedFigures(s, report, refs);
  // Takes its C interface figures from runs of its own, alternating with the C++ ones, and so does
  // not use the references.
  if (Wanted(s, "unpaced")) CppLayerFigures(s, report);
  if (Wanted(s, "paced")) {
    PacedFigures(s, s.sizes, report, refs, &framed100, true);
  }
  // The CPU figures need a framed 100-byte paced run. It is made here without output when the
  // paced group was not chosen, when --size left 100 out, or when that run gave no good result.
  if (Wanted(s, "cpu") && !framed100.ok) PacedFigures(s, {100}, report, refs, &framed100, false);
  // This starts no further reference run: PacedFigures has already asked for size 100 by now,
  // either among the paced sizes or in the line above.
  if (Wanted(s, "cpu")) CpuFigures(report, framed100, refs.Of(100));
  if (Wanted(s, "rtt")) RoundTripFigures(s, report);
  if (Wanted(s, "connect")) ConnectFigures(s, report);
}

// The groups measured in child processes of their own.
void ChildFigures(const Settings& s, Report& report, const char* self) {
  if (Wanted(s, "aggregate")) AggregateFigures(s, report, self);
  if (Wanted(s, "idle") || Wanted(s, "memory")) IdleFigures(s, report, self);
}

// Prints the results, closes the machine file and hands back the status, so that Run can end with
// it on success and on failure alike. The file gets the BENCH lines whichever form standard output
// has.
int Finish(const Settings& s, const Report& report, FILE* machineFile, int status) {
  if (s.machine) {
    report.PrintMachine(stdout);
  } else {
    report.PrintTable(stdout);
  }
  if (machineFile != nullptr) {
    report.PrintMachine(machineFile);
    std::fclose(machineFile);
  }
  return status;
}

int Run(int argc, char** argv) {
  // Comes before ParseCommandLine, which does not know --child and would refuse it. The role must
  // be the second argument, as ChildArgs puts it.
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0 && argc > 2) {
    // Compares the first 9 characters, so each role that begins with "aggregate" goes to the
    // aggregate runs. Everything else goes to RunIdleChild, which turns down a role it does not
    // know.
    return std::strncmp(argv[2], "aggregate", 9) == 0 ? RunAggregateChild(argc, argv) : RunIdleChild(argc, argv);
  }
  Settings s;
  int parsed = ParseCommandLine(argc, argv, s);
  // An exit code of 0 or more ends the program here, with 0 for --help; -1 means that the settings
  // are ready.
  if (parsed >= 0) return parsed;
  FILE* machineFile = nullptr;
  if (!s.machineFile.empty()) {
    // Opened before anything is measured, so that a path that cannot be written is reported at
    // once and not after the whole run. An existing file is emptied at this point.
    machineFile = std::fopen(s.machineFile.c_str(), "w");
    if (machineFile == nullptr) return BadCommandLine("cannot write " + s.machineFile);
  }
  // With --machine the heading is left out, so that a reader of standard output meets no line in
  // another form.
  if (!s.machine) {
    if (s.repeat == 1) {
      std::printf("tamvex_bench%s: tamvex against raw TCP and ZeroMQ over loopback, in one run\n",
                  s.quick ? " --quick" : "");
    } else {
      std::printf("tamvex_bench%s: tamvex against raw TCP and ZeroMQ over loopback, in each of %d runs; "
                  "the medians, and each ratio's spread over the runs\n",
                  s.quick ? " --quick" : "", s.repeat);
    }
    if (!ZmqAvailable()) std::printf("ZeroMQ: not in this build (libzmq was not found when it was configured)\n");
    std::fflush(stdout);
  }
  if (s.pinned) {
    // Before any thread or child exists: all of them inherit it.
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(0, &two);
    CPU_SET(1, &two);
    cpu_set_t now;
    // The mask is read back because the kernel cuts a request down to the CPUs the process may use
    // and still reports success if one is left. Where just CPU 0 is allowed, the call succeeds
    // with {0}, and the comparison with {0, 1} catches it.
    CPU_ZERO(&now);
    if (sched_setaffinity(0, sizeof two, &two) != 0 || sched_getaffinity(0, sizeof now, &now) != 0 ||
        !CPU_EQUAL(&now, &two)) {
      if (machineFile != nullptr) std::fclose(machineFile);
      return BadCommandLine("--pinned needs CPUs 0 and 1, and this process may not run on both");
    }
    if (!s.machine) std::printf("pinned to CPUs 0 and 1\n");
  }
  // The link leads to the running program whatever the working directory or argv[0], and in a
  // forked child it still names the same program.
  const char* self = "/proc/self/exe";
  if (!LibraryStart()) {
    // Looked at after the start has failed, not before, so a user other than root for whom the
    // driver does start can run the program. A failure as root counts as an error with status 1,
    // one as another user as skipped.
    if (geteuid() != 0) {
      std::fprintf(stderr, "tamvex_bench: skipped: the library needs an ICMP socket, so run it as root\n");
      if (machineFile != nullptr) std::fclose(machineFile);
      return kNeedsRoot;
    }
    // A report with this one failure goes through Finish, so that the machine output is written
    // and the file closed here as well.
    Report report;
    report.Fail("DriverStart failed");
    return Finish(s, report, machineFile, 1);
  }
  // Each run measures its own references, so that its ratios are of one run.
  std::vector<Report> runs(static_cast<size_t>(s.repeat));
  for (size_t r = 0; r < runs.size(); ++r) {
    if (runs.size() > 1) Progress("run " + std::to_string(r + 1) + " of " + std::to_string(runs.size()));
    LibraryFigures(s, runs[r]);
  }
  // The driver in this process is stopped before the child runs, so that its threads do not add to
  // the load while the children, which start drivers of their own, are measured.
  LibraryEnd();
  // The groups in child processes follow after the in-process groups of all runs, but each result
  // goes into the report of its own run, which Combine needs to form the ratios run by run.
  for (Report& run : runs) ChildFigures(s, run, self);
  const Report report = runs.size() == 1 ? runs.front() : Report::Combine(runs);
  // The status depends on recorded failures alone: an incomplete run leaves a note and a slow one
  // a low figure, and both still end with 0.
  return Finish(s, report, machineFile, report.failures() == 0 ? 0 : 1);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::Run(argc, argv); }

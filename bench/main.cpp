// tamvex_bench: the library's data path measured against a raw-TCP baseline
// in the same run, so that the ratios hold on a noisy machine.
//
//   tamvex_bench            the full run (about a minute)
//   tamvex_bench --quick    a short run that only checks that everything works
//   tamvex_bench --only G   only the groups whose name contains G (oneway,
//                           cpu, rtt, connect, idle, memory)
//   tamvex_bench --size N   the one-way runs only with packets of N bytes
//
// Prints one table and one "BENCH name=... value=... unit=... baseline=...
// ratio=..." line per figure.  The exit code is 0 unless something failed
// (lost or damaged packets, a refused call); speed never fails it.  The
// library needs an ICMP socket: without root the program exits with 77.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runs.h"

namespace bench {
namespace {

constexpr int kNeedsRoot = 77;

bool Wanted(const Settings& s, const char* group) {
  return s.only.empty() || std::string(group).find(s.only) != std::string::npos;
}

void OneWayFigures(const Settings& s, Report& report, OneWayResult* framed100, OneWayResult* base100) {
  for (uint32_t size : s.sizes) {
    OneWayResult base;
    if (s.libraryOnly) {
      base.ok = true;
      base.packets = 1;
      base.seconds = 1e30;
    } else {
      base = BaselineOneWay(s, size);
    }
    if (!base.ok) {
      report.Fail(base.error);
      continue;
    }
    double basePps = base.packets / base.seconds;
    double baseMBps = basePps * size / 1e6;
    for (bool raw : {false, true}) {
      OneWayResult lib = LibraryOneWay(s, size, raw);
      std::string kind = raw ? "raw" : "framed";
      if (!lib.ok) {
        report.Fail("one-way " + kind + " " + std::to_string(size) + " bytes: " + lib.error);
        continue;
      }
      double pps = lib.packets / lib.seconds;
      std::string stem = "oneway." + kind + "." + std::to_string(size);
      std::string group = "one-way throughput, " + std::to_string(size) + "-byte packets";
      report.Add({group, stem + ".pps", pps, "packets/s", basePps, true});
      report.Add({group, stem + ".MBps", pps * size / 1e6, "MB/s", baseMBps, true});
      if (!raw) {
        report.Add({group, stem + ".wakeups_per_kpacket", lib.wakeups * 1000.0 / lib.packets, "wakeups/1000packets",
                    base.wakeups * 1000.0 / base.packets, false});
      }
      if (lib.longestGap > 0.05) {
        report.Add({group, stem + ".longest_gap", lib.longestGap * 1000, "ms", 0, false});
      }
      if (lib.stalls != 0) report.Add({group, stem + ".stalled_sends", static_cast<double>(lib.stalls), "sends", 0, false});
      if (!raw && size == 100) *framed100 = lib;
    }
    if (size == 100) *base100 = base;
  }
}

void CpuFigures(Report& report, const OneWayResult& lib, const OneWayResult& base) {
  if (lib.packets == 0 || base.packets == 0) return;
  const char* g = "CPU per million 100-byte framed packets";
  double perLib = 1e6 / lib.packets, perBase = 1e6 / base.packets;
  double total = lib.sendHostCpu + lib.recvHostCpu + lib.sendLibCpu + lib.recvLibCpu + lib.otherCpu;
  report.Add({g, "cpu.total", total * perLib, "CPU_s", (base.sendHostCpu + base.recvHostCpu) * perBase, false});
  if (lib.endsKnown) {
    report.Add({g, "cpu.sending_end", (lib.sendHostCpu + lib.sendLibCpu) * perLib, "CPU_s", base.sendHostCpu * perBase,
                false});
    report.Add({g, "cpu.receiving_end", (lib.recvHostCpu + lib.recvLibCpu) * perLib, "CPU_s",
                base.recvHostCpu * perBase, false});
    report.Add({g, "cpu.sending_host_thread", lib.sendHostCpu * perLib, "CPU_s", 0, false});
    report.Add({g, "cpu.sending_worker", lib.sendLibCpu * perLib, "CPU_s", 0, false});
    report.Add({g, "cpu.receiving_worker", lib.recvLibCpu * perLib, "CPU_s", 0, false});
    report.Add({g, "cpu.receiving_host_thread", lib.recvHostCpu * perLib, "CPU_s", 0, false});
  }
}

void RoundTripFigures(const Settings& s, Report& report) {
  RoundTripResult base = BaselineRoundTrip(s, 100);
  RoundTripResult lib = LibraryRoundTrip(s, 100);
  if (!base.ok) report.Fail(base.error);
  if (!lib.ok) report.Fail("round trip: " + lib.error);
  if (!base.ok || !lib.ok) return;
  const char* g = "round trip, 100-byte packets";
  report.Add({g, "rtt.100.median", Percentile(lib.micros, 50), "us", Percentile(base.micros, 50), false});
  report.Add({g, "rtt.100.p99", Percentile(lib.micros, 99), "us", Percentile(base.micros, 99), false});
}

void ConnectFigures(const Settings& s, Report& report) {
  ConnectResult base = BaselineConnects(s);
  ConnectResult lib = LibraryConnects(s);
  if (!base.ok) report.Fail(base.error);
  if (!lib.ok) report.Fail("connect: " + lib.error);
  if (!base.ok || !lib.ok) return;
  const char* g = "connection set-up (synchronous, framed, with handshake)";
  report.Add({g, "connect.per_second", lib.connects / lib.loopSeconds, "connects/s", base.connects / base.loopSeconds,
              true});
  report.Add({g, "connect.median", Percentile(lib.micros, 50), "us", Percentile(base.micros, 50), false});
}

void IdleFigures(const Settings& s, Report& report, const char* self) {
  IdleResult base = BaselineIdle(s);
  IdleResult lib = LibraryIdle(s, self);
  if (!base.ok) report.Fail(base.error);
  if (!lib.ok) report.Fail("idle: " + lib.error);
  if (!base.ok || !lib.ok) return;
  std::string g = "idle: " + std::to_string(lib.channels) + " channels, idle interval " +
                  std::to_string(s.idleIntervalMs) + " ms";
  double libIntervals = lib.seconds * 1000.0 / s.idleIntervalMs;
  double baseIntervals = base.seconds * 1000.0 / s.idleIntervalMs;
  double libWakes = lib.wakeups / (lib.channels * libIntervals);
  double baseWakes = base.wakeups / (base.channels * baseIntervals);
  report.Add({g, "idle.wakeups_per_channel_interval", libWakes, "wakeups", baseWakes, false});
  // What the keep-alive asks for: per connection and interval one time-out,
  // the ping it sends arriving at the peer and the pong coming back.
  report.Add({g, "idle.wakeups_vs_asked", libWakes, "wakeups", 1.5, false});
  report.Add({g, "idle.cpu_per_channel_interval", lib.cpuSeconds * 1e6 / (lib.channels * libIntervals), "CPU_us",
              base.cpuSeconds * 1e6 / (base.channels * baseIntervals), false});
  report.Add({g, "idle.cpu_share", lib.cpuSeconds / lib.seconds * 100, "percent_of_a_CPU",
              base.cpuSeconds / base.seconds * 100, false});
  const char* m = "memory";
  report.Add({m, "memory.resident_per_channel", lib.residentKbPerChannel, "KiB", base.residentKbPerChannel, false});
}

int Run(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--child") == 0) return RunChild(argc, argv);
    if (std::strcmp(argv[i], "--quick") == 0) {
      s.quick = true;
      s.runSeconds = 0.15;
      s.runPackets = 20000;
      s.roundTrips = 1000;
      s.connects = 30;
      s.idleSeconds = 1.2;
      s.idleIntervalMs = 600;
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      s.only = argv[++i];
    } else if (std::strcmp(argv[i], "--library-only") == 0) {
      s.libraryOnly = true;
    } else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      s.sizes = {static_cast<uint32_t>(std::atoi(argv[++i]))};
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--only GROUP] [--size BYTES]\n", argv[0]);
      return 2;
    }
  }
  Report report;
  std::printf("tamvex_bench%s: the library against raw TCP over loopback (ratio = tamvex / baseline)\n",
              s.quick ? " --quick" : "");
  std::fflush(stdout);
  if (!LibraryStart(report)) {
    report.Print();
    return geteuid() != 0 ? kNeedsRoot : 1;
  }
  OneWayResult framed100, base100;
  if (Wanted(s, "oneway") || Wanted(s, "cpu")) OneWayFigures(s, report, &framed100, &base100);
  if (Wanted(s, "cpu")) CpuFigures(report, framed100, base100);
  if (Wanted(s, "rtt")) RoundTripFigures(s, report);
  if (Wanted(s, "connect")) ConnectFigures(s, report);
  LibraryEnd();
  if (Wanted(s, "idle") || Wanted(s, "memory")) IdleFigures(s, report, "/proc/self/exe");
  report.Print();
  return report.failures() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::Run(argc, argv); }

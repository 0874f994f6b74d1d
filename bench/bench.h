// Shared pieces of the benchmark program: the run settings, the figures it
// prints, clocks and the process's own counters.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct Settings {
  bool quick = false;
  double runSeconds = 2.0;        // time bound of one throughput run
  uint64_t runPackets = 2000000;  // count bound of one throughput run
  // How long the receiving end may still take, after the sender stopped, to
  // get what was sent; a run that needs longer is reported as incomplete.
  double drainSeconds = 3.0;
  int roundTrips = 20000;
  int connects = 300;
  double idleSeconds = 10.0;  // observation window of the idle run
  int idleIntervalMs = 1000;  // given to DriverStart in the idle run
  int idleConnections = 127;
  std::vector<uint32_t> sizes{16, 100, 1000, 16000, 31999};  // paced runs
  std::vector<uint32_t> unpacedFramed{16, 100, 1000, 16000, 31999};
  std::vector<uint32_t> unpacedRaw{100, 1000, 16000, 31999};
  std::vector<int> aggregateConnections{1, 8, 32, 127};
  uint32_t aggregateSize = 1000;
  bool libraryOnly = false;    // skip the baseline and ZeroMQ runs (for profiling)
  bool pinned = false;         // the whole run on CPUs 0 and 1, as taskset -c 0,1
  std::set<std::string> only;  // when not empty, only these groups
  bool machine = false;        // BENCH lines on standard output instead of the table
  std::string machineFile;     // BENCH lines into this file as well as the table
  int repeat = 1;              // runs of every chosen group, reported by their medians
};

// One printed figure.  Each ratio is value / reference; whether higher is
// better only decides how the table words it.
struct Figure {
  std::string group;
  std::string name;
  double value = 0;
  std::string unit;
  double baseline = 0;  // raw TCP of the same shape; 0: none
  double zmq = 0;       // ZeroMQ of the same shape; 0: none
  bool higherIsBetter = true;
  std::string note;  // set when the run did not complete: what it got
  // Over repeated runs: value, baseline and zmq are medians, and each
  // ratio (each run's value to that run's reference) is kept as the median,
  // lowest and highest of the runs' (0: none).
  struct Spread {
    double mid = 0, low = 0, high = 0;
  };
  int runs = 1;
  Spread vsRaw, vsZmq;
};

class Report {
 public:
  void Add(const Figure& f) { figures_.push_back(f); }
  void Fail(const std::string& what);
  int failures() const { return static_cast<int>(errors_.size()); }
  void PrintTable(FILE* out) const;
  void PrintMachine(FILE* out) const;  // one BENCH line per figure
  // Repeated runs of the same groups as one report: each figure the
  // first run has, by the medians of the runs that have it; every run's
  // errors.
  static Report Combine(const std::vector<Report>& runs);

 private:
  std::vector<Figure> figures_;
  std::vector<std::string> errors_;
};

// A line on the error output saying what runs now, when a person watches.
void Progress(const std::string& what);

double NowSeconds();        // monotonic
// Lets the senders settle, then sets counting for runSeconds; the window's
// measured length.
double CountingWindow(double settle, double runSeconds, std::atomic<bool>& counting);
double ThreadCpuSeconds();  // the calling thread's CPU time
double ProcessCpuSeconds();
pid_t CurrentTid();

// The calling thread's own use so far; a thread measures itself, since its
// /proc entry is gone once it has been joined.
struct ThreadUsage {
  double cpuSeconds = 0;
  uint64_t voluntary = 0;
};
ThreadUsage ThreadUsageNow();
inline ThreadUsage operator-(const ThreadUsage& a, const ThreadUsage& b) {
  return {a.cpuSeconds - b.cpuSeconds, a.voluntary - b.voluntary};
}

// Per-thread counters of the whole process, from /proc/self/task.
struct TaskStat {
  double cpuSeconds = 0;   // time on a CPU (schedstat)
  uint64_t voluntary = 0;  // voluntary context switches: blocking waits
  uint64_t involuntary = 0;
};
std::map<pid_t, TaskStat> ReadTasks();
TaskStat SumTasks(const std::map<pid_t, TaskStat>& before, const std::map<pid_t, TaskStat>& after);
std::set<pid_t> TidsOf(const std::map<pid_t, TaskStat>& tasks);
// CPU seconds of the given threads between two readings.
double CpuOf(const std::map<pid_t, TaskStat>& before, const std::map<pid_t, TaskStat>& after,
             const std::set<pid_t>& tids);

long ResidentKb();  // resident set of the process

// ICMP messages the host has received so far (all processes, /proc/net/snmp).
uint64_t HostIcmpInMessages();

// The local TCP port of the socket that thread `tid` is waiting on, found
// from the descriptors of the poll it is blocked in; -1 when not known.
int PollSocketPort(pid_t tid);

// Percentile of a sample set (sorts it); p in 0..100.
double Percentile(std::vector<double>& samples, double p);

uint16_t FreeLoopbackPort();

// Looks, in short steps, until the condition holds or the deadline (on
// NowSeconds' clock) has come; whether it held.  The run's own threads
// report through atomics, so the controlling thread only looks.
template <typename Condition>
bool WaitUntil(double deadline, Condition done) {
  while (!done()) {
    if (NowSeconds() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace bench

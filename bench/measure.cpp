// Clocks and the process's own counters from /proc.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bench.h"
#include "runs.h"

namespace bench {

// Seconds on the monotonic clock, which setting the wall clock does not move. The starting point
// is arbitrary, so only the difference of two readings means anything.
double NowSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Blocks the caller for settle plus runSeconds and raises counting only for the second part. The
// return value is the measured length, not runSeconds, because a sleep may overrun; rates should
// be divided by it. The clock is read before the flag goes up and again after it comes down, so
// the whole counting period lies inside the result.
double CountingWindow(double settle, double runSeconds, std::atomic<bool>& counting) {
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  const double t0 = NowSeconds();
  counting.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(runSeconds));
  counting.store(false);
  return NowSeconds() - t0;
}

// CPU time of the calling thread alone, so both readings of a difference must be taken on the same
// thread.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time of the whole process, including threads that have already exited, which the per-task
// sums from ReadTasks cannot see.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The kernel's thread id, not the pthread handle. It matches the directory names under
// /proc/self/task and so the keys of the map from ReadTasks.
pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

ThreadUsage ThreadUsageNow() {
  ThreadUsage u;
  u.cpuSeconds = ThreadCpuSeconds();
  rusage ru{};
  // RUSAGE_THREAD limits the count to the calling thread. If the call fails, voluntary keeps its
  // default.
  if (getrusage(RUSAGE_THREAD, &ru) == 0) u.voluntary = static_cast<uint64_t>(ru.ru_nvcsw);
  return u;
}

namespace {

// Reads to end of file rather than asking for a size, since /proc files report a size of zero. On
// failure to open, out is left as it was.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// Returns the number after the first occurrence of key, or 0 if the key is absent. strtoull skips
// the tab that follows the colon.
uint64_t StatusField(const std::string& status, const char* key) {
  size_t at = status.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + std::strlen(key), nullptr, 10);
}

}  // namespace

// Takes a snapshot of each live thread, keyed by tid. A thread may exit between the directory
// listing and the reads; its entry then keeps the defaults for whatever could not be read.
std::map<pid_t, TaskStat> ReadTasks() {
  std::map<pid_t, TaskStat> tasks;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return tasks;
  while (dirent* e = readdir(d)) {
    // Skips "." and "..", which are not threads.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string text;
    TaskStat t;
    // The first field of schedstat is time on the CPU in nanoseconds; strtod stops at the space
    // after it.
    if (ReadFile(base + "/schedstat", &text)) t.cpuSeconds = std::strtod(text.c_str(), nullptr) * 1e-9;
    if (ReadFile(base + "/status", &text)) {
      // This key is also the tail of "nonvoluntary_ctxt_switches:". The search finds the right
      // line because the kernel prints the voluntary one first.
      t.voluntary = StatusField(text, "voluntary_ctxt_switches:");
      t.involuntary = StatusField(text, "nonvoluntary_ctxt_switches:");
    }
    tasks[tid] = t;
  }
  closedir(d);
  return tasks;
}

// Adds up what the threads in after used since before. A thread missing from before counts from a
// default TaskStat, and one that ended before the second snapshot contributes nothing.
TaskStat SumTasks(const std::map<pid_t, TaskStat>& before, const std::map<pid_t, TaskStat>& after) {
  TaskStat sum;
  for (const auto& [tid, a] : after) {
    auto it = before.find(tid);
    TaskStat b = it != before.end() ? it->second : TaskStat{};
    sum.cpuSeconds += a.cpuSeconds - b.cpuSeconds;
    sum.voluntary += a.voluntary - b.voluntary;
    sum.involuntary += a.involuntary - b.involuntary;
  }
  return sum;
}

std::map<pid_t, TaskStat> StartTripCost() { return ReadTasks(); }

// Spreads the use of all threads since StartTripCost over the recorded trips: 0.5 CPU seconds over
// 10000 trips gives 50 microseconds each. Call it while the threads to be charged are still alive.
// With no trips, r stays unchanged and no division by zero happens.
void StopTripCost(const std::map<pid_t, TaskStat>& start, RoundTripResult& r) {
  if (r.micros.empty()) return;
  const TaskStat used = SumTasks(start, ReadTasks());
  const double trips = static_cast<double>(r.micros.size());
  r.cpuMicros = used.cpuSeconds * 1e6 / trips;
  r.sleeps = static_cast<double>(used.voluntary) / trips;
}

std::set<pid_t> TidsOf(const std::map<pid_t, TaskStat>& tasks) {
  std::set<pid_t> s;
  for (const auto& t : tasks) s.insert(t.first);
  return s;
}

// Like SumTasks, but for CPU time only and only for the chosen tids. Tids absent from after are
// skipped.
double CpuOf(const std::map<pid_t, TaskStat>& before, const std::map<pid_t, TaskStat>& after,
             const std::set<pid_t>& tids) {
  double sum = 0;
  for (pid_t tid : tids) {
    auto a = after.find(tid);
    if (a == after.end()) continue;
    auto b = before.find(tid);
    sum += a->second.cpuSeconds - (b != before.end() ? b->second.cpuSeconds : 0);
  }
  return sum;
}

long ResidentKb() {
  std::string text;
  if (!ReadFile("/proc/self/statm", &text)) return 0;
  long size = 0, resident = 0;
  if (std::sscanf(text.c_str(), "%ld %ld", &size, &resident) != 2) return 0;
  // statm counts pages, so with 4096-byte pages 1000 resident pages give 4000 kB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

uint64_t HostIcmpInMessages() {
  // Two lines start with "Icmp:": the column names, then the values.
  std::ifstream in("/proc/net/snmp");
  std::string names, line;
  while (std::getline(in, line)) {
    // The colon is part of the match, which keeps the "IcmpMsg:" lines out.
    if (line.compare(0, 5, "Icmp:") != 0) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream n(names), v(line);
    std::string name, value;
    // Walks both lines in step, so each value is paired with the column name at the same position.
    // Looking the column up by name avoids depending on its place.
    while (n >> name && v >> value) {
      if (name == "InMsgs") return std::strtoull(value.c_str(), nullptr, 10);
    }
    return 0;
  }
  return 0;
}

namespace {

long SocketInode(int fd) {
  char link[64];
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  // readlink adds no terminator, so one byte is kept back for it.
  ssize_t n = readlink(path, link, sizeof link - 1);
  if (n <= 0) return -1;
  link[n] = '\0';
  long inode = -1;
  // A socket's link reads like "socket:[12345]"; files, pipes and other descriptors fail the match
  // and give -1.
  if (std::sscanf(link, "socket:[%ld]", &inode) != 1) return -1;
  return inode;
}

// Finds the IPv4 TCP socket with this inode and returns its local port, or -1. Ports in the table
// are hexadecimal: 0100007F:1F90 is port 8080. Skipped fields do not count towards sscanf's
// result, hence the 3.
int LocalPortOfInode(long inode) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    unsigned localAddress = 0, localPort = 0;
    long lineInode = -1;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), " %*d: %x:%x %*x:%*x %*x %*x:%*x %*x:%*x %*x %*d %*d %ld", &localAddress, &localPort,
                    &lineInode) == 3 &&
        lineInode == inode)
      return static_cast<int>(localPort);
  }
  return -1;
}

}  // namespace

// Tells which local TCP port a thread is waiting on, by reading the arguments of the poll call it
// is blocked in. Gives -1 if the thread is running, is in another system call, or polls no IPv4
// TCP socket.
int PollSocketPort(pid_t tid) {
  std::string text;
  if (!ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall", &text)) return -1;
  long number = -1;
  unsigned long long fdsAddress = 0, count = 0;
  if (std::sscanf(text.c_str(), "%ld 0x%llx 0x%llx", &number, &fdsAddress, &count) != 3) return -1;
  // The upper limit keeps the copy within the fds array below.
  if ((number != SYS_poll && number != SYS_ppoll) || count == 0 || count > 8) return -1;
  pollfd fds[8];
  iovec local{fds, sizeof(pollfd) * count};
  iovec remote{reinterpret_cast<void*>(fdsAddress), sizeof(pollfd) * count};
  // The address belongs to another thread's call, which may return at any moment. Copying through
  // the kernel turns a stale address into an error instead of a crash.
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(local.iov_len)) return -1;
  for (unsigned i = 0; i < count; ++i) {
    if (fds[i].fd < 0) continue;
    long inode = SocketInode(fds[i].fd);
    if (inode < 0) continue;
    int port = LocalPortOfInode(inode);
    if (port >= 0) return port;
  }
  return -1;
}

// Sorts the caller's vector in place, which SpreadOf relies on. The rank is rounded down without
// interpolation: for 4 samples, p 50 gives rank 1.5 and so the second smallest. Empty input gives
// 0.
double Percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  double rank = p / 100.0 * static_cast<double>(samples.size() - 1);
  size_t at = static_cast<size_t>(std::floor(rank));
  return samples[std::min(at, samples.size() - 1)];
}

// Binds to port 0 so that the kernel picks a free port, then reads the choice back. The socket is
// closed so the caller can bind the port itself; nothing reserves it in between. Returns 0 on
// failure.
uint16_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace bench

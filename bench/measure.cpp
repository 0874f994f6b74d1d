// Clocks, the process's own counters from /proc, and the printed report.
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

namespace bench {

double NowSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

ThreadUsage ThreadUsageNow() {
  ThreadUsage u;
  u.cpuSeconds = ThreadCpuSeconds();
  rusage ru{};
  if (getrusage(RUSAGE_THREAD, &ru) == 0) u.voluntary = static_cast<uint64_t>(ru.ru_nvcsw);
  return u;
}

namespace {

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

uint64_t StatusField(const std::string& status, const char* key) {
  size_t at = status.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + std::strlen(key), nullptr, 10);
}

}  // namespace

std::map<pid_t, TaskStat> ReadTasks() {
  std::map<pid_t, TaskStat> tasks;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return tasks;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string text;
    TaskStat t;
    if (ReadFile(base + "/schedstat", &text)) t.cpuSeconds = std::strtod(text.c_str(), nullptr) * 1e-9;
    if (ReadFile(base + "/status", &text)) {
      t.voluntary = StatusField(text, "voluntary_ctxt_switches:");
      t.involuntary = StatusField(text, "nonvoluntary_ctxt_switches:");
    }
    tasks[tid] = t;
  }
  closedir(d);
  return tasks;
}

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

long ResidentKb() {
  std::string text;
  if (!ReadFile("/proc/self/statm", &text)) return 0;
  long size = 0, resident = 0;
  if (std::sscanf(text.c_str(), "%ld %ld", &size, &resident) != 2) return 0;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

namespace {

long SocketInode(int fd) {
  char link[64];
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(path, link, sizeof link - 1);
  if (n <= 0) return -1;
  link[n] = '\0';
  long inode = -1;
  if (std::sscanf(link, "socket:[%ld]", &inode) != 1) return -1;
  return inode;
}

int LocalPortOfInode(long inode) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    unsigned localAddress = 0, localPort = 0;
    long lineInode = -1;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), " %*d: %x:%x %*x:%*x %*x %*x:%*x %*x:%*x %*x %*d %*d %ld", &localAddress,
                    &localPort, &lineInode) == 3 &&
        lineInode == inode)
      return static_cast<int>(localPort);
  }
  return -1;
}

}  // namespace

int PollSocketPort(pid_t tid) {
  std::string text;
  if (!ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall", &text)) return -1;
  long number = -1;
  unsigned long long fdsAddress = 0, count = 0;
  if (std::sscanf(text.c_str(), "%ld 0x%llx 0x%llx", &number, &fdsAddress, &count) != 3) return -1;
  if ((number != SYS_poll && number != SYS_ppoll) || count == 0 || count > 8) return -1;
  pollfd fds[8];
  iovec local{fds, sizeof(pollfd) * count};
  iovec remote{reinterpret_cast<void*>(fdsAddress), sizeof(pollfd) * count};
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

double Percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  double rank = p / 100.0 * static_cast<double>(samples.size() - 1);
  size_t at = static_cast<size_t>(std::floor(rank));
  return samples[std::min(at, samples.size() - 1)];
}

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

void Report::Fail(const std::string& what) {
  errors_.push_back(what);
  std::fprintf(stderr, "tamvex_bench: ERROR: %s\n", what.c_str());
}

namespace {

std::string Number(double v) {
  char b[32];
  double a = std::fabs(v);
  if (a >= 1e7) {
    std::snprintf(b, sizeof b, "%.3g", v);
  } else if (a >= 100) {
    std::snprintf(b, sizeof b, "%.0f", v);
  } else if (a >= 1) {
    std::snprintf(b, sizeof b, "%.2f", v);
  } else {
    std::snprintf(b, sizeof b, "%.3g", v);
  }
  return b;
}

}  // namespace

void Report::Print() const {
  std::printf("\n%-34s %14s %14s %8s  %s\n", "figure", "tamvex", "baseline", "ratio", "unit");
  std::string group;
  for (const Figure& f : figures_) {
    if (f.group != group) {
      group = f.group;
      std::printf("-- %s\n", group.c_str());
    }
    std::string ratio = f.baseline != 0 ? Number(f.value / f.baseline) : "-";
    std::string base = f.baseline != 0 ? Number(f.baseline) : "-";
    std::printf("%-34s %14s %14s %8s  %s%s\n", f.name.c_str(), Number(f.value).c_str(), base.c_str(), ratio.c_str(),
                f.unit.c_str(), f.baseline != 0 ? (f.higherIsBetter ? " (higher is better)" : " (lower is better)") : "");
  }
  std::printf("\n");
  for (const Figure& f : figures_) {
    std::printf("BENCH name=%s value=%.6g unit=%s", f.name.c_str(), f.value, f.unit.c_str());
    if (f.baseline != 0) {
      std::printf(" baseline=%.6g ratio=%.4f better=%s", f.baseline, f.value / f.baseline,
                  f.higherIsBetter ? "higher" : "lower");
    }
    std::printf("\n");
  }
  std::printf("BENCH_RESULT errors=%d\n", failures());
  std::fflush(stdout);
}

}  // namespace bench

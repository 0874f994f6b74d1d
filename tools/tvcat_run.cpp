// Start-up, interruption and visible waits, shared by every command.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "tvcat.h"

namespace tvcat {
namespace {

int gInterruptPipe[2] = {-1, -1};
volatile sig_atomic_t gInterrupted = 0;

void OnInterrupt(int) {
  int saved = errno;
  gInterrupted = 1;
  if (gInterruptPipe[1] >= 0) {
    char c = 1;
    ssize_t ignored = write(gInterruptPipe[1], &c, 1);
    (void)ignored;
  }
  errno = saved;
}

// Whether this process may open any ICMP socket: a raw one, or a ping
// socket where the kernel allows those for the process's group.
bool CanOpenIcmpSocket() {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// One helper thread watches whatever call is marked slow at the moment.
class Watcher {
 public:
  ~Watcher() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Begin(const std::string& what, int channel) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    active_ = true;
    announced_ = false;
    what_ = what;
    channel_ = channel;
    start_ = Clock::now();
    ++generation_;
    changed_.notify_all();
  }

  void End() {
    bool announced;
    double seconds;
    {
      std::lock_guard<std::mutex> hold(lock_);
      active_ = false;
      announced = announced_;
      seconds = Seconds(Clock::now() - start_);
      ++generation_;
    }
    changed_.notify_all();
    if (announced) {
      char line[64];
      std::snprintf(line, sizeof line, "tvcat: ... done after %.1f s", seconds);
      Err(line);
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  static double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
      if (!active_) {
        changed_.wait(hold);
        continue;
      }
      uint64_t generation = generation_;
      // First word after a second, then every three.
      Clock::time_point next = start_ + std::chrono::seconds(1);
      while (!stopping_ && generation == generation_) {
        if (changed_.wait_until(hold, next) != std::cv_status::timeout) continue;
        if (generation != generation_) break;
        announced_ = true;
        Err(Describe());
        next += std::chrono::seconds(3);
      }
    }
  }

  std::string Describe() const {
    char line[256];
    double seconds = Seconds(Clock::now() - start_);
    if (channel_ > 0) {
      uint32_t room = IdleBuffer(channel_);
      uint32_t queued = room < kIdleBufferEmpty ? kIdleBufferEmpty - room : 0;
      std::snprintf(line, sizeof line,
                    "tvcat: %s: waiting for the channel to drain (%u bytes queued now, %.0f s so far; "
                    "the library tries again every 2 s and gives up after 10 s)...",
                    what_.c_str(), queued, seconds);
    } else {
      std::snprintf(line, sizeof line, "tvcat: %s: still waiting (%.0f s so far)...", what_.c_str(), seconds);
    }
    return line;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::thread thread_;
  bool stopping_ = false;
  bool active_ = false;
  bool announced_ = false;
  uint64_t generation_ = 0;
  std::string what_;
  int channel_ = 0;
  Clock::time_point start_{};
};

Watcher& TheWatcher() {
  static Watcher watcher;
  return watcher;
}

}  // namespace

bool StartDriver(int32_t idleMs) {
  if (DriverStart(idleMs) == 1) return true;
  if (!CanOpenIcmpSocket()) {
    Err("tvcat: the driver cannot start because this process may not open an ICMP socket: run it as root, "
        "grant it CAP_NET_RAW (sudo setcap cap_net_raw+ep on the program), or allow ping sockets with "
        "sudo sysctl net.ipv4.ping_group_range=\"0 2147483647\".");
  } else {
    Err("tvcat: the driver could not start: check that libtamvexd.so lies beside libtamvex.so "
        "(or on the loader's path) and that the process may open sockets.");
  }
  return false;
}

void InstallInterruptHandler() {
  if (gInterruptPipe[0] < 0 && pipe2(gInterruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    gInterruptPipe[0] = gInterruptPipe[1] = -1;
  }
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  // A second Ctrl-C takes the default action: a way out of any wait.
  sa.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A closed output must end the program through write errors, not a signal
  // that would skip closing the channels.
  signal(SIGPIPE, SIG_IGN);
}

int InterruptFd() { return gInterruptPipe[0]; }
bool Interrupted() { return gInterrupted != 0; }

int WaitReady(VekWindow window, int otherFd, int timeoutMs) {
  if (Interrupted()) return kReadyInterrupt;
  pollfd fds[3];
  int n = 0;
  fds[n++] = {InterruptFd(), POLLIN, 0};
  int windowIndex = n;
  fds[n++] = {VekWindowFd(window), POLLIN, 0};
  int otherIndex = -1;
  if (otherFd >= 0) {
    otherIndex = n;
    fds[n++] = {otherFd, POLLIN, 0};
  }
  int r = poll(fds, static_cast<nfds_t>(n), timeoutMs);
  int ready = 0;
  if (r > 0) {
    if (fds[windowIndex].revents != 0) ready |= kReadyWindow;
    // End of input shows as POLLHUP without POLLIN on a pipe.
    if (otherIndex >= 0 && fds[otherIndex].revents != 0) ready |= kReadyOther;
  }
  if (Interrupted()) ready |= kReadyInterrupt;
  return ready;
}

SlowCall::SlowCall(const std::string& what, int channel) { TheWatcher().Begin(what, channel); }
SlowCall::~SlowCall() { TheWatcher().End(); }

int ListenPort(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return 6666;
  const char* p = name.c_str() + dot + 1;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  if (negative) value = 0u - value;
  if (value == 0) return 6666;
  return static_cast<int>(value & 0xFFFF);
}

}  // namespace tvcat

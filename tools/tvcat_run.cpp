// Start-up, interruption and visible waits, shared by every command.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "tvcat.h"

namespace tvcat {
namespace {

// Written by the signal-watching thread, read by the command's threads.
int gInterruptPipe[2] = {-1, -1};
std::atomic<bool> gInterrupted{false};
std::atomic<int> gCloseChannel{0};
std::atomic<bool> gConnectPending{false};
std::atomic<bool> gFailed{false};
// True from the moment the first signal decides to close a channel until
// that close has returned.
std::atomic<bool> gCloserRunning{false};
std::atomic<std::string (*)()> gSummary{nullptr};
std::atomic<bool> gSummaryPrinted{false};

int StatusSoFar() { return gFailed.load() ? kExitFailure : kExitOk; }

// Leaves without running exit handlers: threads of the library may still be
// inside it, and everything printed so far has been flushed line by line.
[[noreturn]] void LeaveNow(int status) { _exit(status); }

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

  void Begin(const std::string& what, int channel, std::function<std::string()> hint, int hintAfterMs,
             std::function<void()> sample) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    active_ = true;
    announced_ = false;
    what_ = what;
    channel_ = channel;
    hint_ = std::move(hint);
    sample_ = std::move(sample);
    hintAfter_ = std::chrono::milliseconds(hintAfterMs);
    start_ = Clock::now();
    ++generation_;
    changed_.notify_all();
  }

  void End(bool succeeded) {
    bool announced;
    double seconds;
    {
      std::lock_guard<std::mutex> hold(lock_);
      active_ = false;
      announced = announced_;
      seconds = Seconds(Clock::now() - start_);
      hint_ = {};
      sample_ = {};
      ++generation_;
    }
    changed_.notify_all();
    if (announced && succeeded) {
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
      // First word after a second, then every three; the hint once.
      Clock::time_point next = start_ + std::chrono::seconds(1);
      bool hintDue = static_cast<bool>(hint_);
      Clock::time_point hintAt = start_ + hintAfter_;
      while (!stopping_ && generation == generation_) {
        bool hintNext = hintDue && hintAt <= next;
        if (changed_.wait_until(hold, hintNext ? hintAt : next) != std::cv_status::timeout) continue;
        if (generation != generation_) break;
        announced_ = true;
        if (sample_) sample_();
        if (hintNext) {
          hintDue = false;
          std::string hint = hint_();
          if (!hint.empty()) {
            Err(hint);
            // The hint stands for the next progress line when they fall close.
            if (next - hintAt < std::chrono::seconds(1)) next += std::chrono::seconds(3);
          }
          continue;
        }
        // Nothing more to say once the user has asked to close.
        if (!gInterrupted.load()) Err(Describe());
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
                    "the library refuses the packet after about 10 s of a full channel)...",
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
  std::function<std::string()> hint_;
  std::function<void()> sample_;
  Clock::duration hintAfter_{};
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

int RunInterruptible(int (*command)(const Options&), const Options& o) {
  // Blocked here, before any thread exists, so that every thread of the
  // program and of the library inherits the mask and only this one hears
  // the signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A closed output must end the program through write errors, not a signal
  // that would skip closing the channels.
  signal(SIGPIPE, SIG_IGN);
  int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  int doneFd = eventfd(0, EFD_CLOEXEC);
  if (signalFd < 0 || doneFd < 0 || pipe2(gInterruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    Err("tvcat: cannot watch for Ctrl-C (out of descriptors?)");
    return kExitFailure;
  }

  // The command's thread is never joined: after an interrupt the program
  // may leave while it is still inside the library.  Its end is told
  // through doneFd, after which it touches nothing of this frame.
  static std::atomic<int> status{kExitOk};
  std::thread([command, &o, doneFd] {
    status.store(command(o));
    uint64_t one = 1;
    ssize_t ignored = write(doneFd, &one, sizeof one);
    (void)ignored;
  }).detach();

  using Clock = std::chrono::steady_clock;
  bool closing = false;
  Clock::time_point deadline{};
  for (;;) {
    int timeoutMs = -1;
    if (closing) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeoutMs = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {doneFd, POLLIN, 0}};
    int r = poll(fds, 2, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0) {
      // After an interrupt a close may still run on its own thread.
      if (closing) LeaveNow(status.load());
      return status.load();
    }
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      ssize_t got = read(signalFd, &info, sizeof info);
      if (got != static_cast<ssize_t>(sizeof info)) continue;
      if (closing) LeaveNow(kExitQuitNow);
      closing = true;
      deadline = Clock::now() + std::chrono::milliseconds(kCloseDeadlineMs);
      ErrUrgent("tvcat: closing; Ctrl-C again to quit now");
      // Looked at before the command is woken, which ends its wait for an
      // asynchronous outcome and would clear it.
      bool connectPending = gConnectPending.load();
      int channel = connectPending ? 0 : gCloseChannel.load();
      // Published before the command can see the interrupt, so that it
      // waits for this close before it ends the driver.
      if (channel != 0) gCloserRunning.store(true);
      gInterrupted.store(true);
      char c = 1;
      ssize_t ignored = write(gInterruptPipe[1], &c, 1);
      (void)ignored;
      if (connectPending) {
        // No channel to close yet; the connect call may hold its thread
        // for many seconds, and the process's end closes its socket.
        ErrUrgent("tvcat: interrupted before the channel came up");
        LeaveNow(kExitFailure);
      }
      // Closing the channel also ends a send held back by a full channel;
      // the command's thread finishes the rest.  Any of it may be slow, so
      // it runs on a thread of its own, bounded by the deadline.
      if (channel != 0) {
        std::thread([channel] {
          NB3K_EndTCP(channel);
          gCloserRunning.store(false);
          gCloserRunning.notify_all();
        }).detach();
      }
      continue;
    }
    if (r == 0 && closing) {
      ErrUrgent("tvcat: the library did not finish closing within " + std::to_string(kCloseDeadlineMs / 1000) +
                " s; leaving now");
      // What was sent and received is worth as much after a slow close.
      std::string (*summary)() = gSummary.load();
      if (summary != nullptr && !gSummaryPrinted.exchange(true)) ErrUrgent(summary());
      LeaveNow(StatusSoFar());
    }
  }
}

int InterruptFd() { return gInterruptPipe[0]; }
bool Interrupted() { return gInterrupted.load(); }
void CloseOnInterrupt(int channel) { gCloseChannel.store(channel); }
void ConnectPending(bool pending) { gConnectPending.store(pending); }
void NoteFailure() { gFailed.store(true); }
bool Failed() { return gFailed.load(); }
void AwaitInterruptClose() { gCloserRunning.wait(true); }
void SetSummary(std::string (*summary)()) { gSummary.store(summary); }
void PrintSummary() {
  std::string (*summary)() = gSummary.load();
  if (summary != nullptr && !gSummaryPrinted.exchange(true)) Err(summary());
}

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

SlowCall::SlowCall(const std::string& what, int channel, std::function<std::string()> hint, int hintAfterMs,
                   std::function<void()> sample) {
  TheWatcher().Begin(what, channel, std::move(hint), hintAfterMs, std::move(sample));
}
SlowCall::~SlowCall() { TheWatcher().End(ok_); }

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

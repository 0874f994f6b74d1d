// A listener while the process has no descriptor left: a waiting connection
// cannot be accepted, and the listener must wait for descriptors without
// using the processor, hear its close meanwhile, and serve again once
// descriptors are free.  Each case runs in a child process of its own with
// a low descriptor limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/channel_table.h"
#include "platform/platform.h"
#include "support/child_process.h"
#include "support/connect_support.h"
#include "support/driver_fixture.h"

namespace tvx::test {
namespace {

constexpr rlim_t kDescriptorLimit = 256;
// The window over which the listener's use of the processor is measured, and
// a generous bound for it (a listener that retries at once takes the whole
// window).
constexpr int kWindowMs = 1000;
constexpr long kCpuBoundMs = 250;

long ProcessCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000L + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000L;
}

// Takes every descriptor that is left; gives them back when it goes.
class Exhaustion {
 public:
  bool Take() {
    for (rlim_t i = 0; i < kDescriptorLimit; ++i) {
      int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return errno == EMFILE;
      held_.push_back(fd);
    }
    return false;
  }
  void Free() {
    for (int fd : held_) close(fd);
    held_.clear();
  }
  ~Exhaustion() { Free(); }

 private:
  std::vector<int> held_;
};

// A non-blocking client socket, made while descriptors are left; its
// connect needs none, and the connection then waits in the backlog.
int ClientSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

bool BeginConnect(int fd, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || errno == EINPROGRESS;
}

// The measurement window: the caller does nothing meanwhile.
void IdleFor(int ms) {
  uint64_t end = plat::MonotonicMs() + static_cast<uint64_t>(ms);
  for (uint64_t now = plat::MonotonicMs(); now < end; now = plat::MonotonicMs())
    poll(nullptr, 0, static_cast<int>(end - now));
}

// The scenario, in the child.  An empty answer means it went as it must.
std::string Scenario(bool fullTable) {
  if (DriverStart(0) != 1) return "the driver did not start";
  VekWindow w = VekCreateWindow();
  uint16_t port = 0;
  std::string name = ListenerName("srv", &port);
  uint8_t listener = NB3K_RegisterAsServer(w, name.c_str(), OPT_RAW);
  if (listener == 0) return "no listener";
  std::vector<uint8_t> fillers;
  if (fullTable) {
    for (uint8_t c = ClaimSlot(); c != kNoFreeSlot; c = ClaimSlot()) fillers.push_back(c);
  }
  int first = ClientSocket(), second = ClientSocket(), third = ClientSocket();
  if (first < 0 || second < 0 || third < 0) return "no client sockets";

  rlimit low{kDescriptorLimit, kDescriptorLimit};
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  low.rlim_max = old.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) return "cannot lower the descriptor limit";
  Exhaustion out;
  if (!out.Take()) return "could not use up the descriptors";
  if (!BeginConnect(first, port)) return "the first client could not connect";

  long before = ProcessCpuMs();
  IdleFor(kWindowMs);
  long used = ProcessCpuMs() - before;
  if (used > kCpuBoundMs) return "the listener used " + std::to_string(used) + " ms of CPU in " +
                                 std::to_string(kWindowMs) + " ms while out of descriptors";

  // Descriptors back: the waiting connection is served (or, with the table
  // full, taken and closed).
  out.Free();
  Note n;
  if (fullTable) {
    pollfd p{first, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, kDeadlineMs) != 1) return "the refused connection was never closed";
    for (uint8_t c : fillers) ReleaseSlot(c);
  } else {
    if (!WaitNote(w, MSG_RAW_ACCEPTED, &n)) return "the waiting connection was not served";
    FreeNote(n);
  }
  if (!BeginConnect(second, port)) return "the second client could not connect";
  if (!WaitNote(w, MSG_RAW_ACCEPTED, &n)) return "a new connection was not served";
  FreeNote(n);

  // Out of descriptors again, with a connection waiting: the close is heard
  // at once, not after the whole close wait.
  if (!out.Take()) return "could not use up the descriptors again";
  if (!BeginConnect(third, port)) return "the third client could not connect";
  uint64_t closing = plat::MonotonicMs();
  NB3K_EndTCP(listener);
  uint64_t took = plat::MonotonicMs() - closing;
  out.Free();
  if (took > 5000) return "closing the listener took " + std::to_string(took) + " ms";
  if (plat::AbandonedThreadsRunning() != 0) return "the listener's thread was abandoned";
  setrlimit(RLIMIT_NOFILE, &old);
  while (NextNote(w, &n, 0)) FreeNote(n);
  DriverEnd();
  close(first);
  close(second);
  close(third);
  return "";
}

class DescriptorExhaustion : public ::testing::TestWithParam<bool> {};

TEST_P(DescriptorExhaustion, ListenerWaitsWithoutSpinningAndServesAgain) {
  if (!CanOpenIcmpSocket())
    GTEST_SKIP() << "the driver needs an ICMP socket: run as root, with CAP_NET_RAW, or with ping sockets allowed";
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    std::string why = Scenario(GetParam());
    ssize_t ignored = write(report[1], why.data(), why.size());
    (void)ignored;
    _exit(why.empty() ? 0 : 1);
  }
  close(report[1]);
  // The child's report, with a deadline; the pipe closes when it ends.
  std::string why;
  uint64_t deadline = plat::MonotonicMs() + 60000;
  for (;;) {
    uint64_t now = plat::MonotonicMs();
    if (now >= deadline) break;
    pollfd p{report[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline - now)) != 1) break;
    char buffer[256];
    ssize_t got = read(report[0], buffer, sizeof buffer);
    if (got <= 0) break;
    why.append(buffer, static_cast<size_t>(got));
  }
  close(report[0]);
  int pidFd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  pollfd p{pidFd, POLLIN, 0};
  bool ended = pidFd >= 0 && poll(&p, 1, 5000) == 1;
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  if (pidFd >= 0) close(pidFd);
  ASSERT_TRUE(ended) << "the child did not end in time";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << why;
  EXPECT_EQ(why, "");
}

INSTANTIATE_TEST_SUITE_P(Tables, DescriptorExhaustion, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "FullTable" : "FreeSlots");
                         });

}  // namespace
}  // namespace tvx::test

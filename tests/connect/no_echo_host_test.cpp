// A server whose host answers no ICMP echo: a synchronous connect gives up
// after the echo wait without trying TCP, an asynchronous one connects.  The
// server lives in a network namespace that the test makes (root only), with
// echo replies switched off there, reached over a veth pair.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "connect/outgoing.h"
#include "platform/platform.h"
#include "support/connect_support.h"
#include "support/driver_fixture.h"
#include "transport/wire_format.h"

namespace tvx::test {
namespace {

int Shell(const std::string& command) { return std::system((command + " >/dev/null").c_str()); }

// The namespace, its veth pair and addresses; removed again in every case.
class TestNamespace {
 public:
  TestNamespace() {
    int id = static_cast<int>(getpid());
    name_ = "tvx-noecho-" + std::to_string(id);
    hostIf_ = "tvx" + std::to_string(id) + "a";
    nsIf_ = "tvx" + std::to_string(id) + "b";
    // A /30 of its own per process, so parallel runs never meet.
    std::string net = "10.213." + std::to_string((id >> 6) & 0xFF) + ".";
    int base = (id & 0x3F) * 4;
    hostAddress_ = net + std::to_string(base + 1);
    serverAddress_ = net + std::to_string(base + 2);
  }
  ~TestNamespace() {
    if (!added_) return;
    Shell("ip netns del " + name_);
    Shell("ip link del " + hostIf_ + " 2>/dev/null");
  }
  bool Make() {
    if (Shell("ip netns add " + name_) != 0) return false;
    added_ = true;
    const std::string in = "ip netns exec " + name_ + " ";
    return Shell("ip link add " + hostIf_ + " type veth peer name " + nsIf_) == 0 &&
           Shell("ip link set " + nsIf_ + " netns " + name_) == 0 &&
           Shell("ip addr add " + hostAddress_ + "/30 dev " + hostIf_) == 0 &&
           Shell("ip link set " + hostIf_ + " up") == 0 &&
           Shell(in + "ip addr add " + serverAddress_ + "/30 dev " + nsIf_) == 0 &&
           Shell(in + "ip link set " + nsIf_ + " up") == 0 && Shell(in + "ip link set lo up") == 0 &&
           Shell(in + "sysctl -qw net.ipv4.icmp_echo_ignore_all=1") == 0;
  }
  std::string path() const { return "/var/run/netns/" + name_; }
  const std::string& serverAddress() const { return serverAddress_; }

 private:
  std::string name_, hostIf_, nsIf_, hostAddress_, serverAddress_;
  bool added_ = false;
};

// The server, in a child that enters the namespace: it counts the
// connections it accepts and answers each hello.  When the control pipe
// closes it reports the count (connections still in the backlog included)
// and ends.  Only system calls here: the child of a test process.
[[noreturn]] void Serve(const char* nsPath, uint32_t address, uint16_t port, int ready, int control, int report) {
  int ns = open(nsPath, O_RDONLY | O_CLOEXEC);
  if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(2);
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 8) != 0) _exit(3);
  char r = 'R';
  if (write(ready, &r, 1) != 1) _exit(4);
  uint8_t count = 0;
  for (;;) {
    pollfd p[2] = {{l, POLLIN, 0}, {control, POLLIN, 0}};
    if (poll(p, 2, 60000) <= 0) break;  // bounded, should the parent vanish
    if (p[1].revents != 0) break;
    if ((p[0].revents & POLLIN) == 0) continue;
    int c = accept(l, nullptr, nullptr);
    if (c < 0) continue;
    ++count;
    uint8_t hello[kControlPacketSize];
    size_t got = 0;
    while (got < sizeof hello) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 5000) <= 0) break;
      ssize_t n = read(c, hello + got, sizeof hello - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == sizeof hello) {
      uint8_t ack[kControlPacketSize] = {};
      WriteControlPacket(ack, CTRL_HELLO_ACK, "srv.ns_1");
      if (write(c, ack, sizeof ack) != static_cast<ssize_t>(sizeof ack)) break;
    }
    // Left open: the client closes.
  }
  fcntl(l, F_SETFL, O_NONBLOCK);
  while (accept(l, nullptr, nullptr) >= 0) ++count;
  if (write(report, &count, 1) != 1) _exit(5);
  _exit(0);
}

class NoEchoHost : public DriverTest {
 protected:
  bool StartDriverInSetUp() const override { return false; }
  int TimePercent() const override { return 100; }  // the 3000 ms themselves
};

TEST_F(NoEchoHost, SynchronousConnectGivesUpWithoutTcpAsynchronousConnects) {
  if (!IsRoot()) GTEST_SKIP() << "creating a network namespace needs root";
  if (Shell("command -v ip") != 0) GTEST_SKIP() << "the ip tool (iproute2) is not installed";
  TestNamespace ns;
  ASSERT_TRUE(ns.Make()) << "could not set up the network namespace";
  const uint16_t port = 7000;  // a port of the namespace: nothing else listens there

  int ready[2], control[2], report[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(control, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  std::string nsPath = ns.path();
  uint32_t address = plat::ParseIPv4(ns.serverAddress().c_str());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(control[1]);
    Serve(nsPath.c_str(), address, port, ready[1], control[0], report[1]);
  }
  close(ready[1]);
  close(control[0]);
  close(report[1]);
  Fd readyFd(ready[0]), controlFd(control[1]), reportFd(report[0]);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  char r = 0;
  ASSERT_TRUE(PlainReadExactly(readyFd, &r, 1, kDeadlineMs)) << "the server in the namespace did not start";

  StartDriver();
  VekWindow a = NewWindow();
  const char* server = ns.serverAddress().c_str();
  uint64_t t0 = plat::MonotonicMs();
  EXPECT_EQ(NB3K_IpConnectToServer(a, "server", server, port, "alpha", 0), 0);
  uint64_t elapsed = plat::MonotonicMs() - t0;
  EXPECT_GE(elapsed, static_cast<uint64_t>(kEchoReplyWaitMs) - 10);
  EXPECT_LT(elapsed, static_cast<uint64_t>(kEchoReplyWaitMs) + 1500);

  uint8_t ch = NB3K_IpConnectToServer(a, "server", server, port, "alpha", OPT_ASYNC);
  ASSERT_NE(ch, 0);
  Note n;
  ASSERT_TRUE(WaitNote(a, MSG_CONNECT_DONE, &n)) << "the asynchronous connect did not get through";
  EXPECT_EQ(n.channel(), ch);
  FreeNote(n);
  NB3K_EndTCP(ch);

  // One connection reached the server: the asynchronous one.
  controlFd.Reset();
  uint8_t count = 0;
  ASSERT_TRUE(PlainReadExactly(reportFd, &count, 1, kDeadlineMs));
  EXPECT_EQ(count, 1) << "the synchronous connect tried TCP";
}

}  // namespace
}  // namespace tvx::test

// The ICMP echo socket: an echo to 127.0.0.1 comes back with our identifier
// and sequence number whether the socket is raw (root) or a ping socket (an
// unprivileged user), oversized datagrams are refused, and IcmpStop ends
// blocked receives.  The echo checks run in a child process inside a network
// namespace of its own, so that no other program's ICMP traffic gets in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/namespace_util.h"
#include "platform/platform.h"

namespace tvx::plat {
namespace {

constexpr int32_t kDeadlineMs = 10000;
constexpr int kChildDeadlineMs = 30000;
constexpr uint16_t kNobody = 65534;

uint32_t Loopback() { return ParseIPv4("127.0.0.1"); }

uint16_t Word(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutWord(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// RFC 1071: the one's complement of the one's complement sum of the 16-bit
// words.  Summing the words as stored (little-endian here) gives the checksum
// in the same order, so it is stored back the same way.
uint16_t InternetChecksum(const unsigned char* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += Word(data + i);
  if (length % 2 != 0) sum += data[length - 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::vector<unsigned char> EchoRequest(uint16_t identifier, uint16_t sequence, size_t length) {
  std::vector<unsigned char> m(length, 0);
  m[0] = 8;  // echo request
  m[1] = 0;
  PutWord(&m[4], identifier);
  PutWord(&m[6], sequence);
  for (size_t i = 8; i < length; ++i) m[i] = static_cast<unsigned char>(i * 7);
  PutWord(&m[2], InternetChecksum(m.data(), m.size()));
  return m;
}

// Receives until the echo reply with this sequence number arrives; other
// ICMP messages (a raw socket also sees our own request) are skipped.
// Returns an error text, or "" with the reply in *reply.
std::string AwaitReply(IcmpSocket* s, uint16_t sequence, std::vector<unsigned char>* reply) {
  unsigned char buffer[1500];
  for (int i = 0; i < 100; ++i) {
    uint32_t source = 0;
    int n = IcmpReceive(s, buffer, sizeof buffer, &source);
    if (n == kIcmpStopped) return "the receive was stopped before the reply came";
    if (n < 8 || buffer[0] != 0 || Word(buffer + 6) != sequence) continue;
    if (source != Loopback()) return "the reply came from " + FormatIPv4(source);
    reply->assign(buffer, buffer + n);
    return "";
  }
  return "no echo reply among 100 datagrams";
}

// The echo checks, run inside the child.  "" when all hold.
std::string EchoChecks(bool expectRaw) {
  IcmpSocket* s = IcmpOpen();
  if (s == nullptr) return "IcmpOpen failed (error " + std::to_string(LastSocketError()) + ")";
  std::string failure;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok && failure.empty()) failure = what;
  };
  check(IcmpIsRaw(s) == expectRaw, expectRaw ? "expected a raw socket" : "expected a ping socket");
  check(IcmpSetReceiveBuffer(s, 61440) == 0, "IcmpSetReceiveBuffer failed");
  check(IcmpBindAny(s) == 0, "IcmpBindAny failed");
  const uint16_t id = IcmpIdentifier(s);
  if (expectRaw) check(id == (getpid() & 0xFFFF), "a raw socket's identifier is the process id's");

  // The identifier in the request is ours; a ping socket rewrites it with
  // the one it was given, which IcmpIdentifier reports.
  std::vector<unsigned char> request = EchoRequest(id, 0x1234, 64);
  check(IcmpSendTo(s, request.data(), 64, Loopback()) == 64, "the echo request was not sent");
  std::vector<unsigned char> reply;
  if (failure.empty()) failure = AwaitReply(s, 0x1234, &reply);
  if (failure.empty()) {
    check(reply.size() == 64, "the reply is " + std::to_string(reply.size()) + " bytes, not 64");
    check(Word(&reply[4]) == id, "the reply's identifier " + std::to_string(Word(&reply[4])) +
                                     " is not IcmpIdentifier's " + std::to_string(id));
    check(InternetChecksum(reply.data(), reply.size()) == 0, "the reply's checksum is wrong");
    check(reply.size() < 64 || std::memcmp(&reply[8], &request[8], 56) == 0,
          "the reply does not carry the request's data");
  }

  // A datagram larger than the buffer is refused, not cut short.
  if (failure.empty()) {
    std::vector<unsigned char> big = EchoRequest(id, 0x2345, 300);
    check(IcmpSendTo(s, big.data(), 300, Loopback()) == 300, "the large request was not sent");
    unsigned char small[64];
    uint32_t source = 0;
    check(IcmpReceive(s, small, sizeof small, &source) == kIcmpRecvError,
          "an oversized datagram was not refused");
    check(IcmpSendTo(s, big.data(), 300, Loopback()) == 300, "the large request was not sent");
    if (failure.empty()) failure = AwaitReply(s, 0x2345, &reply);
    check(reply.size() == 300, "the large reply is " + std::to_string(reply.size()) + " bytes");
  }
  // A raw socket is handed only echo replies that carry our identifier: not
  // our own request, nor the replies to another program's pings.
  if (failure.empty() && expectRaw) {
    std::vector<unsigned char> foreign = EchoRequest(static_cast<uint16_t>(id ^ 0x5555), 0x3456, 64);
    check(IcmpSendTo(s, foreign.data(), 64, Loopback()) == 64, "the foreign request was not sent");
    std::vector<unsigned char> ours = EchoRequest(id, 0x4567, 64);
    check(IcmpSendTo(s, ours.data(), 64, Loopback()) == 64, "the request was not sent");
    unsigned char buffer[1500];
    uint32_t source = 0;
    int n = IcmpReceive(s, buffer, sizeof buffer, &source);
    check(n >= 8 && buffer[0] == 0 && Word(buffer + 4) == id && Word(buffer + 6) == 0x4567,
          "the first message handed over was not the reply to our own request");
  }
  IcmpClose(s);
  return failure;
}

bool WriteFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}


// In the child: a network namespace of its own, with loopback up and, for a
// ping socket, ping sockets allowed for the group we end up in and no right
// to raw sockets.  Returns "skip: why" when the system does not allow it.
std::string EnterNamespace(bool unprivileged) {
  const bool root = geteuid() == 0;
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (root) {
    if (unshare(CLONE_NEWNET) != 0) return "skip: cannot create a network namespace";
  } else {
    if (!unprivileged) return "skip: a raw ICMP socket needs root";
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return "skip: cannot create a user and network namespace";
    }
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "skip: cannot map our user into the new user namespace";
    }
  }
  if (!tvx::test::BringLoopbackUp()) return "cannot bring up lo in the new namespace";
  if (!unprivileged) return "";
  const unsigned group = root ? kNobody : 0;
  if (!WriteFile("/proc/sys/net/ipv4/ping_group_range",
                 std::to_string(group) + " " + std::to_string(group))) {
    return "skip: cannot set net.ipv4.ping_group_range";
  }
  if (root) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
      return "cannot drop to an unprivileged user";
    }
  } else {
    // Inside the user namespace we are its root: give up every capability.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capset, &header, data) != 0) return "cannot drop capabilities";
  }
  return "";
}

// Runs the echo checks in a forked child within the deadline; returns what
// the child said ("" when every check held).
std::string RunEchoChild(bool unprivileged) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return "cannot create a pipe";
  pid_t pid = fork();
  if (pid < 0) return "cannot fork";
  if (pid == 0) {
    close(pipeFds[0]);
    std::string result = EnterNamespace(unprivileged);
    if (result.empty()) result = EchoChecks(!unprivileged);
    if (result.empty()) result = "ok";
    ssize_t ignored = write(pipeFds[1], result.data(), result.size());
    (void)ignored;
    _exit(0);
  }
  close(pipeFds[1]);
  int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended = true;
  if (pidFd >= 0) {
    pollfd p{pidFd, POLLIN, 0};
    ended = poll(&p, 1, kChildDeadlineMs) == 1;
    close(pidFd);
  }
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  std::string said;
  char buffer[512];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  if (!ended) return "the child did not finish in time: " + said;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child crashed";
  return said == "ok" ? "" : said;
}

TEST(IcmpSocket, RawSocketEchoesLoopback) {
  std::string result = RunEchoChild(false);
  if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << result.substr(6);
  EXPECT_EQ(result, "");
}

TEST(IcmpSocket, PingSocketForAnUnprivilegedUser) {
  std::string result = RunEchoChild(true);
  if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << result.substr(6);
  EXPECT_EQ(result, "");
}

TEST(IcmpSocket, InjectedOpenFailure) {
  InjectFault(Fault::kIcmpOpen, 1);
  EXPECT_EQ(IcmpOpen(), nullptr);
  ClearFaults();
}

// True once the thread is asleep in poll (x86-64: poll is 7, ppoll 271; on
// other machines the thread's sleeping state is taken instead).
bool BlockedInPoll(pid_t tid) {
  std::string base = "/proc/self/task/" + std::to_string(tid);
  std::ifstream sys(base + "/syscall");
  long number = -1;
  if (sys >> number) {
#if defined(__x86_64__)
    return number == 7 || number == 271;
#endif
  }
  std::ifstream stat(base + "/stat");
  std::string pidField, comm, state;
  return static_cast<bool>(stat >> pidField >> comm >> state) && state == "S";
}

TEST(IcmpSocket, StopWakesEveryBlockedReceive) {
  IcmpSocket* s = IcmpOpen();
  if (s == nullptr) GTEST_SKIP() << "no ICMP socket can be opened here (no raw socket, no ping socket)";
  constexpr int kReceivers = 2;
  std::atomic<pid_t> tids[kReceivers] = {};
  std::atomic<int> results[kReceivers] = {};
  Event* done[kReceivers] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kReceivers; ++i) {
    done[i] = EventCreate(false, "receiver done");
    ASSERT_NE(done[i], nullptr);
    threads.emplace_back([&, i] {
      tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
      unsigned char buffer[1500];
      int rc = 0;
      // A raw socket may see other programs' ICMP traffic: skip it.
      for (int n = 0; n < 10000 && rc != kIcmpStopped; ++n) {
        rc = IcmpReceive(s, buffer, sizeof buffer, nullptr);
      }
      results[i] = rc;
      EventSet(done[i]);
    });
  }
  // Stop only once both are really asleep in their receive.
  const uint64_t deadline = MonotonicMs() + kDeadlineMs;
  for (int i = 0; i < kReceivers; ++i) {
    while (MonotonicMs() < deadline && (tids[i] == 0 || !BlockedInPoll(tids[i]))) std::this_thread::yield();
  }
  EXPECT_LT(MonotonicMs(), deadline) << "the receivers never blocked";
  IcmpStop(s);
  bool allEnded = true;
  for (int i = 0; i < kReceivers; ++i) {
    bool ended = WaitOne(On(done[i]), kDeadlineMs) == 0;
    EXPECT_TRUE(ended) << "receiver " << i << " was not woken";
    allEnded = allEnded && ended;
  }
  for (std::thread& t : threads) {
    if (allEnded) {
      t.join();
    } else {
      t.detach();  // stuck for good: leave it to the end of the process
    }
  }
  if (!allEnded) return;
  for (int i = 0; i < kReceivers; ++i) EXPECT_EQ(results[i], kIcmpStopped);
  unsigned char buffer[64];
  EXPECT_EQ(IcmpReceive(s, buffer, sizeof buffer, nullptr), kIcmpStopped) << "a stop lasts";
  for (Event* e : done) EventClose(e);
  IcmpClose(s);
}

}  // namespace
}  // namespace tvx::plat

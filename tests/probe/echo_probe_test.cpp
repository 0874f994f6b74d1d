// The echo probe against the real kernel on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/namespace_util.h"
#include "core/channel_table.h"
#include "platform/platform.h"
#include "probe/echo_probe.h"
#include "support/driver_fixture.h"

namespace tvx::test {
namespace {

uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

void WriteLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// An echo reply as the reply thread sees it (ICMP part only).
std::vector<uint8_t> Reply(uint8_t type, uint16_t identifier, uint16_t sequence, size_t length = 64) {
  std::vector<uint8_t> r(length, 0);
  if (length >= 1) r[0] = type;
  if (length >= 6) WriteLe16(r.data() + 4, identifier);
  if (length >= 8) WriteLe16(r.data() + 6, sequence);
  return r;
}

class EchoProbeTest : public DriverTest {
 protected:
  // A slot that looks like a synchronous connect waiting for its echo.
  uint8_t WaitingClient() {
    uint8_t ch = ClaimSlot();
    ChannelSlot& s = Slot(ch);
    s.role = ROLE_CLIENT;
    s.linkState.store(LINK_NONE);
    sem_ = plat::SemaphoreCreate(0, 1, "test");
    s.connectSemaphore.store(sem_);
    AllowEchoAccess(ch);
    return ch;
  }
  void ReleaseClient(uint8_t ch) {
    DetachSlot(ch);
    Slot(ch).connectSemaphore.store(nullptr);
    plat::SemaphoreClose(sem_);
    ReleaseSlot(ch);
  }
  bool Released(int32_t timeoutMs) { return plat::WaitOne(plat::On(sem_), timeoutMs) == 0; }
  plat::Semaphore* sem_ = nullptr;
};

TEST_F(EchoProbeTest, RealEchoToLoopbackReleasesTheWaitingClient) {
  uint8_t ch = WaitingClient();
  SendEcho("127.0.0.1", ch);
  EXPECT_TRUE(Released(kDeadlineMs)) << "the kernel's echo reply never reached the slot";
  ReleaseClient(ch);
}

TEST_F(EchoProbeTest, RealEchoResetsIdleTicksOfAnEstablishedChannel) {
  uint8_t ch = WaitingClient();
  ChannelSlot& s = Slot(ch);
  s.linkState.store(LINK_UP);
  s.idleTicks.store(9);
  SendEcho("127.0.0.1", ch);
  EXPECT_TRUE(WaitUntil([&] { return s.idleTicks.load() == 0; }));
  EXPECT_FALSE(Released(0));
  ReleaseClient(ch);
}

TEST_F(EchoProbeTest, RepliesThatMustChangeNothing) {
  uint8_t ch = WaitingClient();
  SendEcho("127.0.0.1", ch);
  ASSERT_TRUE(Released(kDeadlineMs));
  uint16_t id = EchoIdentifier();
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
    uint32_t source;
  } cases[] = {
      {"another process's identifier", Reply(0, static_cast<uint16_t>(id + 1), ch), Loopback()},
      {"not an echo reply", Reply(8, id, ch), Loopback()},
      {"shorter than 16 bytes", Reply(0, id, ch, 15), Loopback()},
      {"shorter than 8 bytes", Reply(0, id, ch, 7), Loopback()},
      {"sequence 0 (the start-up echo)", Reply(0, id, 0), Loopback()},
      {"sequence above 254", Reply(0, id, 300), Loopback()},
      {"negative sequence", Reply(0, id, 0xFFFF), Loopback()},
      {"a slot not in use", Reply(0, id, static_cast<uint16_t>(ch + 1)), Loopback()},
      {"forged from another host", Reply(0, id, ch), inet_addr("10.9.8.7")},
  };
  for (const Case& c : cases) {
    HandleEchoReply(c.reply.data(), static_cast<int>(c.reply.size()), c.source);
    EXPECT_FALSE(Released(0)) << c.what;
  }
  // The genuine reply, once more: a release beyond the maximum of 1 does not stack.
  std::vector<uint8_t> genuine = Reply(0, id, ch);
  HandleEchoReply(genuine.data(), 64, Loopback());
  HandleEchoReply(genuine.data(), 64, Loopback());
  EXPECT_TRUE(Released(0));
  EXPECT_FALSE(Released(0));
  ReleaseClient(ch);
}

TEST_F(EchoProbeTest, EveryOtherStateOrRoleResetsIdleTicks) {
  uint8_t ch = WaitingClient();
  SendEcho("127.0.0.1", ch);
  ASSERT_TRUE(Released(kDeadlineMs));
  std::vector<uint8_t> genuine = Reply(0, EchoIdentifier(), ch);
  ChannelSlot& s = Slot(ch);
  struct Case {
    uint32_t role, link;
  } cases[] = {{ROLE_CLIENT, LINK_HELLO_SENT}, {ROLE_CLIENT, LINK_UP},  {ROLE_CLIENT, LINK_FAILED},
               {ROLE_ACCEPTED, LINK_NONE},     {ROLE_LISTENER, LINK_NONE}};
  for (const Case& c : cases) {
    s.role = c.role;
    s.linkState.store(c.link);
    s.idleTicks.store(5);
    HandleEchoReply(genuine.data(), 64, Loopback());
    EXPECT_EQ(s.idleTicks.load(), 0u) << c.role << "/" << c.link;
    EXPECT_FALSE(Released(0));
  }
  ReleaseClient(ch);
}

TEST_F(EchoProbeTest, RequestsVerifyUnderRfc1071) {
  for (uint16_t seq : {0, 1, 77, 254}) {
    uint8_t req[kEchoRequestSize];
    plat::LocalTime t = plat::GetLocalTime();
    BuildEchoRequest(req, 0xBEEF, seq, t);
    uint32_t sum = 0;
    for (int i = 0; i < kEchoRequestSize; i += 2) sum += static_cast<uint32_t>(req[i] | (req[i + 1] << 8));
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    EXPECT_EQ(sum, 0xFFFFu) << seq;
    EXPECT_EQ(req[0], 8);
    EXPECT_EQ(req[1], 0);
    EXPECT_EQ(req[4] | (req[5] << 8), 0xBEEF);
    EXPECT_EQ(req[6] | (req[7] << 8), seq);
    EXPECT_EQ(req[8] | (req[9] << 8), t.year);
    for (int i = 24; i < 64; ++i) EXPECT_EQ(req[i], 0);
  }
  // Odd lengths complete the last byte with zero.
  const uint8_t odd[3] = {0x01, 0x02, 0x03};
  EXPECT_EQ(InternetChecksum(odd, 3), static_cast<uint16_t>(~(0x0201 + 0x0003) & 0xFFFF));
}

TEST_F(EchoProbeTest, SenderGivesUpWhenTheSemaphoreIsHeld) {
  uint8_t ch = WaitingClient();
  plat::Semaphore* sendLock = EchoSendSemaphore();
  ASSERT_EQ(plat::WaitOne(plat::On(sendLock), 0), 0);  // hold it, as a stuck sender would
  uint64_t before = plat::MonotonicMs();
  SendEcho("127.0.0.1", ch);
  uint64_t waited = plat::MonotonicMs() - before;
  EXPECT_GE(waited, static_cast<uint64_t>(plat::ScaledMs(kEchoSendWaitMs)) - 5);
  plat::SemaphoreRelease(sendLock);
  // Nothing was sent: no reply comes in the time a loopback echo takes many times over.
  EXPECT_FALSE(Released(plat::ScaledMs(3000)));
  ReleaseClient(ch);
}

TEST_F(EchoProbeTest, NothingIsSentAfterTheProbeStops) {
  uint8_t ch = WaitingClient();
  EchoProbeStop();
  SendEcho("127.0.0.1", ch);
  EXPECT_FALSE(Released(plat::ScaledMs(3000)));
  ReleaseClient(ch);
}

TEST_F(EchoProbeTest, TextThatIsNoAddressSendsNothing) {
  uint8_t ch = WaitingClient();
  SendEcho("not-an-address", ch);
  EXPECT_FALSE(Released(plat::ScaledMs(3000)));
  ReleaseClient(ch);
}

// Without root, the probe falls back to ping sockets where the kernel
// allows them for the process's group.  The unprivileged process runs a copy
// of this program (and the companion library beside it) from a directory it
// can reach, so the test works from a checkout in a private directory too.
class UnprivilegedStart : public ::testing::Test {};

constexpr const char* kUnprivilegedRole = "TAMVEX_TEST_UNPRIVILEGED_ROLE";

// Codes of the unprivileged process: 0 passed, 3 DriverStart failed, 4
// opening channels failed, 5 the copy could not be run.
int StartAndConnectUnprivileged() {
  plat::SetTimeScale(kFastTimePercent);
  if (DriverStart(0) != 1) return 3;
  VekWindow w = VekCreateWindow();
  std::string name = ListenerName("srv");
  uint8_t listener = NB3K_RegisterAsServer(w, name.c_str(), 0);
  uint16_t port = static_cast<uint16_t>(std::stoi(name.substr(4)));
  // A synchronous connect needs the echo reply.
  uint8_t client = NB3K_IpConnectToServer(w, "srv", "127.0.0.1", port, "alpha", 0);
  int code = listener != 0 && client != 0 ? 0 : 4;
  DriverEnd();
  VekDestroyWindow(w);
  return code;
}

bool CopyFile(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  bool ok = out >= 0;
  char buffer[1 << 16];
  ssize_t n;
  while (ok && (n = read(in, buffer, sizeof buffer)) > 0) ok = write(out, buffer, static_cast<size_t>(n)) == n;
  if (out >= 0 && close(out) != 0) ok = false;
  close(in);
  return ok;
}

// A directory under /tmp holding this program and the companion library,
// which every user may enter unless made private; removed with the object.
class ReachableCopy {
 public:
  bool Make(std::string* why, mode_t mode = 0755) {
    char pattern[] = "/tmp/tamvex-unprivileged-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return Fail(why, "cannot make a directory under /tmp");
    dir_ = pattern;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return Fail(why, "cannot find this program's file");
    self[n] = '\0';
    program_ = dir_ + "/unprivileged_start";
    if (chmod(dir_.c_str(), mode) != 0 || !CopyFile(self, program_) ||
        !CopyFile(ProgramDirectory() + "/libtamvexd.so", dir_ + "/libtamvexd.so"))
      return Fail(why, "cannot copy the test program and libtamvexd.so to " + dir_);
    return true;
  }
  ~ReachableCopy() {
    if (dir_.empty()) return;
    unlink(program_.c_str());
    unlink((dir_ + "/libtamvexd.so").c_str());
    rmdir(dir_.c_str());
  }
  const std::string& program() const { return program_; }
  const std::string& dir() const { return dir_; }

 private:
  static bool Fail(std::string* why, const std::string& text) {
    *why = text;
    return false;
  }
  std::string dir_, program_;
};

TEST_F(UnprivilegedStart, StartsWithPingSocketsAndConnectsSynchronously) {
  // The copy, run by the unprivileged process, does the work and says how
  // it went through its exit status.
  if (getenv(kUnprivilegedRole) != nullptr) _exit(StartAndConnectUnprivileged());
  if (!IsRoot()) GTEST_SKIP() << "needs root to make a network namespace with ping sockets allowed";
  ReachableCopy copy;
  std::string why;
  if (!copy.Make(&why)) GTEST_SKIP() << why;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Codes: 2 could not arrange the namespace or the user, 6 the copy is
    // out of the user's reach.
    if (unshare(CLONE_NEWNET) != 0 || !BringLoopbackUp()) _exit(2);
    int fd = open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY);
    if (fd < 0 || write(fd, "65534 65534", 11) != 11) _exit(2);
    close(fd);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    if (access(copy.program().c_str(), X_OK) != 0 || chdir(copy.dir().c_str()) != 0) _exit(6);
    setenv(kUnprivilegedRole, "1", 1);
    std::string program = copy.program();
    std::string filter = "--gtest_filter=UnprivilegedStart.StartsWithPingSocketsAndConnectsSynchronously";
    char* argv[] = {program.data(), filter.data(), nullptr};
    execv(argv[0], argv);
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged process ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "could not make a namespace with ping sockets for an unprivileged user";
  if (WEXITSTATUS(status) == 6) GTEST_SKIP() << "uid 65534 cannot reach " << copy.dir() << " (is /tmp private?)";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "3: DriverStart failed; 4: opening channels failed; 5: the copy in " << copy.dir() << " could not be run";
}

// The same from a build inside a directory that only root may enter, as a
// checkout in a private home directory is.
TEST_F(UnprivilegedStart, PassesFromABuildInAPrivateDirectory) {
  if (getenv(kUnprivilegedRole) != nullptr) GTEST_SKIP() << "only the test above runs unprivileged";
  if (!IsRoot()) GTEST_SKIP() << "needs root to make a network namespace with ping sockets allowed";
  ReachableCopy privateBuild;
  std::string why;
  if (!privateBuild.Make(&why, 0700)) GTEST_SKIP() << why;
  ChildProcess run;
  ASSERT_TRUE(run.Start({privateBuild.program(),
                         "--gtest_filter=UnprivilegedStart.StartsWithPingSocketsAndConnectsSynchronously"},
                        {.pipeInput = false}));
  EXPECT_EQ(run.Wait(60000), 0) << run.output() << run.error();
  if (run.output().find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << run.output();
  EXPECT_NE(run.output().find("[  PASSED  ] 1 test"), std::string::npos) << run.output();
}

}  // namespace
}  // namespace tvx::test

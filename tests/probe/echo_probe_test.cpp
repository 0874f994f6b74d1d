// The echo probe against the real kernel on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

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
// allows them for the process's group.
class UnprivilegedStart : public ::testing::Test {};


TEST_F(UnprivilegedStart, StartsWithPingSocketsAndConnectsSynchronously) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to make a network namespace with ping sockets allowed";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Codes: 0 passed, 2 could not arrange the namespace, others a failure.
    if (unshare(CLONE_NEWNET) != 0 || !BringLoopbackUp()) _exit(2);
    int fd = open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY);
    if (fd < 0 || write(fd, "65534 65534", 11) != 11) _exit(2);
    close(fd);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    plat::SetTimeScale(kFastTimePercent);
    if (DriverStart(0) != 1) _exit(3);
    VekWindow w = VekCreateWindow();
    std::string name = ListenerName("srv");
    uint8_t listener = NB3K_RegisterAsServer(w, name.c_str(), 0);
    uint16_t port = static_cast<uint16_t>(std::stoi(name.substr(4)));
    // A synchronous connect needs the echo reply.
    uint8_t client = NB3K_IpConnectToServer(w, "srv", "127.0.0.1", port, "alpha", 0);
    int code = listener != 0 && client != 0 ? 0 : 4;
    DriverEnd();
    VekDestroyWindow(w);
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "could not make a namespace with ping sockets for an unprivileged user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: DriverStart failed; 4: opening channels failed";
}

}  // namespace
}  // namespace tvx::test

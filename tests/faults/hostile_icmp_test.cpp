// Hostile ICMP: the test process moves into a network namespace of its own
// (loopback only, the kernel's echo answers switched off), where a responder
// thread of the test answers the probe's echo requests as told: truly, or
// with forgeries, or not at all, and a flood of unrelated ICMP runs
// alongside.  The probe must act only on true replies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/namespace_util.h"
#include "core/channel_table.h"
#include "core/notifications.h"
#include "faults/fault_support.h"
#include "platform/platform.h"
#include "probe/echo_probe.h"
#include "support/connect_support.h"
#include "support/driver_fixture.h"

namespace tvx::test {
namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
const uint32_t kOtherSource = htonl(0x7F000009);  // 127.0.0.9

enum class Answer : int {
  kNone,
  kTrue,
  kOtherSource,      // right identifier and sequence, from another address
  kOversized,        // true in every field, but a datagram of 4000 bytes
  kWrongIdentifier,  // another process's reply
  kShort,            // the first 12 bytes of a true reply
  kOtherType,        // a timestamp reply carrying the same fields
};

const char* AnswerName(Answer a) {
  switch (a) {
    case Answer::kNone: return "none";
    case Answer::kTrue: return "true";
    case Answer::kOtherSource: return "other source";
    case Answer::kOversized: return "oversized";
    case Answer::kWrongIdentifier: return "wrong identifier";
    case Answer::kShort: return "short";
    case Answer::kOtherType: return "other type";
  }
  return "?";
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Sends ICMP messages with an IPv4 header of its own making, so that the
// source address can be anyone's.
class IcmpForger {
 public:
  IcmpForger() : fd_(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {}
  ~IcmpForger() {
    if (fd_ >= 0) close(fd_);
  }
  bool valid() const { return fd_ >= 0; }
  bool Send(uint32_t source, const std::vector<uint8_t>& icmp) {
    std::vector<uint8_t> d(sizeof(iphdr) + icmp.size());
    iphdr ip{};
    ip.version = 4;
    ip.ihl = 5;
    ip.ttl = 64;
    ip.protocol = IPPROTO_ICMP;
    ip.tot_len = htons(static_cast<uint16_t>(d.size()));
    ip.saddr = source;
    ip.daddr = kLoopback;
    std::memcpy(d.data(), &ip, sizeof ip);
    std::memcpy(d.data() + sizeof ip, icmp.data(), icmp.size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = kLoopback;
    return sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(d.size());
  }

 private:
  int fd_;
};

// An ICMP message of the type with the request's identifier, sequence and
// data, checksummed.
std::vector<uint8_t> Reply(const std::vector<uint8_t>& request, uint8_t type, size_t size) {
  std::vector<uint8_t> m(size, 0);
  std::memcpy(m.data(), request.data(), std::min(size, request.size()));
  m[0] = type;
  m[1] = 0;
  m[2] = m[3] = 0;
  uint16_t sum = InternetChecksum(m.data(), m.size());
  m[2] = static_cast<uint8_t>(sum & 0xFF);
  m[3] = static_cast<uint8_t>(sum >> 8);
  return m;
}

// Watches the echo requests that the probe sends to 127.0.0.1 and answers
// each one as it is told.
class Responder {
 public:
  Responder() {
    listen_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (listen_ >= 0 && stop_ >= 0 && forger_.valid()) thread_ = std::thread([this] { Run(); });
  }
  ~Responder() {
    uint64_t one = 1;
    if (stop_ >= 0) {
      EXPECT_EQ(write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
    if (stop_ >= 0) close(stop_);
  }
  bool ready() const { return thread_.joinable(); }
  void Set(Answer a) { answer_.store(static_cast<int>(a)); }
  // Requests answered (in whatever way) for the channel.
  int Answered(uint8_t channel) const { return answered_[channel].load(); }

 private:
  void Run() {
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(listen_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      size_t header = 4u * (buffer[0] & 0x0F);
      if (static_cast<size_t>(n) < header + 8) continue;
      std::vector<uint8_t> icmp(buffer.begin() + static_cast<long>(header), buffer.begin() + n);
      // Only the probe's requests: the responder's own answers and the
      // flood are not for it.
      if (icmp[0] != 8 || Le16(icmp.data() + 4) != EchoIdentifier()) continue;
      uint16_t sequence = Le16(icmp.data() + 6);
      Answer a = static_cast<Answer>(answer_.load());
      bool sent = true;
      switch (a) {
        case Answer::kNone:
          sent = false;
          break;
        case Answer::kTrue:
          sent = forger_.Send(kLoopback, Reply(icmp, 0, icmp.size()));
          break;
        case Answer::kOtherSource:
          sent = forger_.Send(kOtherSource, Reply(icmp, 0, icmp.size()));
          break;
        case Answer::kOversized:
          sent = forger_.Send(kLoopback, Reply(icmp, 0, 4000));
          break;
        case Answer::kWrongIdentifier: {
          std::vector<uint8_t> other = icmp;
          other[4] ^= 0x5A;
          sent = forger_.Send(kLoopback, Reply(other, 0, other.size()));
          break;
        }
        case Answer::kShort:
          sent = forger_.Send(kLoopback, Reply(icmp, 0, 12));
          break;
        case Answer::kOtherType:
          sent = forger_.Send(kLoopback, Reply(icmp, 14, icmp.size()));
          break;
      }
      if (sent && sequence < kSlotCount) answered_[sequence].fetch_add(1);
    }
  }

  int listen_ = -1;
  int stop_ = -1;
  IcmpForger forger_;
  std::atomic<int> answer_{static_cast<int>(Answer::kNone)};
  std::atomic<int> answered_[kSlotCount] = {};
  std::thread thread_;
};


bool WriteProc(const char* path, const char* value) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, value, std::strlen(value)) == static_cast<ssize_t>(std::strlen(value));
  close(fd);
  return ok;
}

// The shortest idle interval the driver takes: a raw channel's idle wait is
// three of them, so an unanswered raw link ends after 16 * 1503 ms scaled.
constexpr int32_t kIdleMs = 501;

class FaultsHostileIcmp : public DriverTest {
 protected:
  bool StartDriverInSetUp() const override { return false; }

  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "raw ICMP sockets and a network namespace of its own need root";
    // Every thread created from here on (the library's included) lives in
    // the new namespace; nothing reaches the machine's own network.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "cannot make a network namespace: " << std::strerror(errno);
    ASSERT_TRUE(BringLoopbackUp());
    ASSERT_TRUE(WriteProc("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"));
    DriverTest::SetUp();
    if (IsSkipped()) return;
    StartDriver(kIdleMs);
    responder_ = std::make_unique<Responder>();
    ASSERT_TRUE(responder_->ready());
    server_ = NewWindow();
    client_ = NewWindow();
    std::string name = ListenerName("srv", &port_);
    framedListener_ = NB3K_RegisterAsServer(server_, name.c_str(), 0);
    ASSERT_NE(framedListener_, 0);
    rawName_ = ListenerName("raw", &rawPort_);
    rawListener_ = NB3K_RegisterAsServer(server_, rawName_.c_str(), OPT_RAW);
    ASSERT_NE(rawListener_, 0);
  }

  void TearDown() override {
    responder_.reset();
    DriverTest::TearDown();
  }

  // A synchronous framed connect, which first waits for an echo reply.
  uint8_t SyncConnect(const char* name) {
    uint8_t c = NB3K_IpConnectToServer(client_, "server", "127.0.0.1", port_, name, 0);
    if (c != 0) {
      Note joined;
      EXPECT_TRUE(WaitNote(server_, MSG_CLIENT_JOINED, &joined));
      FreeNote(joined);
    }
    return c;
  }

  // A raw link, both ends idle from here on, so that only echo replies keep
  // them alive.  The client's channel and the accepted one.
  std::pair<uint8_t, uint8_t> RawLink() {
    uint8_t c = NB3K_IpConnectToServer(client_, "server", "127.0.0.1", rawPort_, "rawclient", OPT_RAW | OPT_ASYNC);
    EXPECT_NE(c, 0);
    Note n;
    EXPECT_TRUE(WaitNote(client_, MSG_CONNECT_DONE, &n));
    FreeNote(n);
    EXPECT_TRUE(WaitNote(server_, MSG_RAW_ACCEPTED, &n));
    uint8_t accepted = n.channel();
    FreeNote(n);
    // One byte each way empties both queues, after which the idle waits are
    // the long raw ones.
    for (auto [from, to] : {std::pair<uint8_t, VekWindow>{c, server_}, {accepted, client_}}) {
      EXPECT_EQ(NB3K_SendPacket(from, 1, "x"), 1);
      EXPECT_TRUE(WaitNote(to, MSG_DATA, &n));
      FreeNote(n);
    }
    return {c, accepted};
  }

  std::unique_ptr<Responder> responder_;
  VekWindow server_ = 0, client_ = 0;
  uint16_t port_ = 0, rawPort_ = 0;
  uint8_t framedListener_ = 0, rawListener_ = 0;
  std::string rawName_;
};

TEST_F(FaultsHostileIcmp, ForgedOrMalformedRepliesAnswerNoSynchronousConnect) {
  // With no answer at all the connect fails after its echo wait.
  responder_->Set(Answer::kNone);
  EXPECT_EQ(SyncConnect("nobody"), 0);
  for (Answer a : {Answer::kOtherSource, Answer::kOversized, Answer::kWrongIdentifier, Answer::kShort,
                   Answer::kOtherType}) {
    SCOPED_TRACE(AnswerName(a));
    responder_->Set(a);
    // The connect claims the lowest free slot; its echo carries that number.
    uint8_t expected = 0;
    for (int ch = kFirstChannel; ch <= kLastChannel && expected == 0; ++ch) {
      if (!Slot(static_cast<uint8_t>(ch)).inUse.load()) expected = static_cast<uint8_t>(ch);
    }
    int before = responder_->Answered(expected);
    EXPECT_EQ(SyncConnect("forged"), 0) << "a forged reply let the connect through";
    EXPECT_GT(responder_->Answered(expected), before) << "the forgery was never sent";
  }
  // The probe still works: a true reply lets the next connect through.
  responder_->Set(Answer::kTrue);
  uint8_t c = SyncConnect("truly");
  EXPECT_NE(c, 0);
  EXPECT_GE(responder_->Answered(c), 1);
}

TEST_F(FaultsHostileIcmp, ForgedRepliesDoNotKeepARawLinkAlive) {
  responder_->Set(Answer::kOtherSource);
  auto [client, accepted] = RawLink();
  Note lost;
  ASSERT_TRUE(WaitNote(client_, MSG_LINK_LOST, &lost)) << "a forged reply kept the raw link alive";
  EXPECT_EQ(lost.channel(), client);
  FreeNote(lost);
  ASSERT_TRUE(WaitNote(server_, MSG_LINK_LOST, &lost));
  EXPECT_EQ(lost.channel(), accepted);
  FreeNote(lost);
  // Every idle tick sent an echo, and every one was answered by a forgery.
  EXPECT_GE(responder_->Answered(client), 10);
}

TEST_F(FaultsHostileIcmp, TrueRepliesKeepARawLinkAlivePastItsIdleLimit) {
  responder_->Set(Answer::kTrue);
  auto [client, accepted] = RawLink();
  // More idle ticks than the limit, each answered: the link must stand.
  ASSERT_TRUE(WaitUntil([&] { return responder_->Answered(client) >= 20 && responder_->Answered(accepted) >= 20; },
                        60000));
  Note n;
  EXPECT_FALSE(NextNote(client_, &n, 0)) << "notification " << n.message;
  EXPECT_FALSE(NextNote(server_, &n, 0)) << "notification " << n.message;
  EXPECT_TRUE(Slot(client).inUse.load());
  EXPECT_EQ(Slot(client).linkState.load(), LINK_UP);
}

TEST_F(FaultsHostileIcmp, FloodOfUnrelatedIcmpLeavesTheProbeWorking) {
  responder_->Set(Answer::kTrue);
  auto [client, accepted] = RawLink();
  uint16_t id = EchoIdentifier();
  auto message = [](uint8_t type, uint16_t identifier, uint16_t sequence, size_t size) {
    std::vector<uint8_t> m(size, 0xA5);
    if (size > 0) m[0] = type;
    if (size > 1) m[1] = 0;
    if (size >= 8) {
      m[4] = static_cast<uint8_t>(identifier);
      m[5] = static_cast<uint8_t>(identifier >> 8);
      m[6] = static_cast<uint8_t>(sequence);
      m[7] = static_cast<uint8_t>(sequence >> 8);
    }
    return m;
  };
  // Everything the reply thread must pass over: other types, other
  // processes' replies, the start-up sequence 0, numbers that name no
  // channel or a free one, runts, and datagrams larger than it reads.
  const std::vector<std::vector<uint8_t>> kinds = {
      message(3, id, client, 64),           message(11, id, client, 64),
      message(5, id, client, 64),           message(13, id, client, 20),
      message(0, static_cast<uint16_t>(id ^ 1), client, 64),
      message(0, id, 0, 64),                message(0, id, 255, 64),
      message(0, id, 0xFFFF, 64),           message(0, id, 300, 64),
      message(0, id, 200, 64),              message(0, id, client, 4),
      message(0, id, client, 8),            message(0, id, client, 15),
      message(0, id, client, 3000),         message(8, static_cast<uint16_t>(id ^ 2), client, 64),
  };
  constexpr int kFlood = 30000;
  std::atomic<int> sent{0};
  std::thread flood([&] {
    IcmpForger f;
    for (int i = 0; i < kFlood; ++i) {
      if (f.Send(i % 2 ? kLoopback : kOtherSource, kinds[static_cast<size_t>(i) % kinds.size()])) sent.fetch_add(1);
    }
  });
  // Meanwhile the raw link carries data and stays alive on true replies.
  uint64_t offset = 0, received = 0;
  bool intact = true;
  for (int round = 0; round < 50; ++round) {
    uint8_t chunk[700];
    FillStream(chunk, offset, sizeof chunk);
    ASSERT_EQ(NB3K_SendPacket(client, sizeof chunk, chunk), 1);
    offset += sizeof chunk;
    Note n;
    while (received < offset && WaitNote(server_, MSG_DATA, &n)) {
      for (uint32_t i = 0; i < n.length(); ++i) intact = intact && n.bytes()[i] == StreamByte(received + i);
      received += n.length();
      FreeNote(n);
    }
  }
  flood.join();
  EXPECT_TRUE(intact);
  EXPECT_EQ(received, offset);
  EXPECT_EQ(sent.load(), kFlood);
  // The reply thread survived it all: true replies still count.
  int answered = responder_->Answered(client);
  ASSERT_TRUE(WaitUntil([&] { return responder_->Answered(client) >= answered + 3; }, 60000));
  EXPECT_TRUE(Slot(client).inUse.load());
  EXPECT_NE(SyncConnect("afterflood"), 0);
  Note n;
  EXPECT_FALSE(NextNote(client_, &n, 0) && n.message == MSG_LINK_LOST);
  EXPECT_EQ(OutstandingBytes(), 0u);
}

}  // namespace
}  // namespace tvx::test

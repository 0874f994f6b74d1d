// Outgoing connections that fail, and the waits of a synchronous connect:
// every failed attempt gives back all it made, and a waiting call is always
// answered.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connect/outgoing.h"
#include "core/channel_table.h"
#include "platform/platform.h"
#include "probe/echo_probe.h"
#include "support/connect_support.h"
#include "support/driver_fixture.h"
#include "transport/wire_format.h"

namespace tvx::test {
namespace {

class Outgoing : public DriverTest {};

TEST_F(Outgoing, SynchronousConnectToAClosedPortReturnsZero) {
  VekWindow a = NewWindow();
  uint16_t port = FreePort();  // nothing listens there
  const int fds = OpenDescriptorCount();
  for (int32_t options : {0, OPT_RAW}) {
    EXPECT_EQ(NB3K_IpConnectToServer(a, "server", "127.0.0.1", port, "alpha", options), 0) << options;
    EXPECT_EQ(NB3K_ConnectToServer(a, ("localhost." + std::to_string(port)).c_str(), "alpha", options), 0);
  }
  ASSERT_TRUE(WaitUntil([] { return SlotsInUse() == 0; }));
  EXPECT_TRUE(WaitForDescriptors(fds)) << OpenDescriptorCount() << " open, " << fds << " before";
  // Only asynchronous channels report the connect's outcome.
  Note n;
  EXPECT_FALSE(NextNote(a, &n, 0)) << "message " << n.message;
}

TEST_F(Outgoing, RefusedAsynchronousConnectPostsConnectFailed) {
  VekWindow a = NewWindow();
  uint16_t port = FreePort();  // nothing listens there
  const int fds = OpenDescriptorCount();
  for (int32_t options : {OPT_ASYNC, OPT_ASYNC | OPT_RAW}) {
    uint8_t ch = NB3K_IpConnectToServer(a, "server", "127.0.0.1", port, "alpha", options);
    ASSERT_NE(ch, 0) << options;
    Note n;
    std::vector<Note> before;
    ASSERT_TRUE(WaitNote(a, MSG_CONNECT_FAILED, &n, kDeadlineMs, &before));
    EXPECT_TRUE(before.empty()) << "message " << before[0].message << " before the failure";
    for (const Note& b : before) FreeNote(b);
    EXPECT_EQ(n.channel(), ch);
    EXPECT_EQ(n.owner(), 0);
    EXPECT_EQ(n.length(), 0);
    EXPECT_EQ(n.lParam, 0u);
    FreeNote(n);
    ASSERT_TRUE(WaitUntil([] { return SlotsInUse() == 0; }));
    // No MSG_LINK_LOST for a link that never stood.
    EXPECT_FALSE(NextNote(a, &n, 0)) << "message " << n.message;
  }
  EXPECT_TRUE(WaitForDescriptors(fds)) << OpenDescriptorCount() << " open, " << fds << " before";
}

TEST_F(Outgoing, FullTableRefusesAtOnce) {
  VekWindow a = NewWindow();
  uint16_t port = 0;
  std::string listenerName = ListenerName("srv", &port);
  VekWindow b = NewWindow();
  ASSERT_NE(NB3K_RegisterAsServer(b, listenerName.c_str(), 0), 0);
  std::vector<uint8_t> fillers;
  for (int i = 0; i < kSlotCount; ++i) {
    uint8_t ch = ClaimSlot();
    if (ch == kNoFreeSlot) break;
    fillers.push_back(ch);
  }
  ASSERT_EQ(fillers.size(), 253u);
  const int fds = OpenDescriptorCount();
  uint64_t t0 = plat::MonotonicMs();
  EXPECT_EQ(NB3K_IpConnectToServer(a, "server", "127.0.0.1", port, "alpha", 0), 0);
  EXPECT_EQ(NB3K_IpConnectToServer(a, "server", "127.0.0.1", port, "alpha", OPT_ASYNC | OPT_RAW), 0);
  EXPECT_EQ(NB3K_ConnectToServer(a, ("localhost." + std::to_string(port)).c_str(), "alpha", 0), 0);
  EXPECT_EQ(NB3K_RegisterAsServer(b, ListenerName("other").c_str(), 0), 0);
  // No echo wait: nothing was even tried.
  EXPECT_LT(plat::MonotonicMs() - t0, static_cast<uint64_t>(plat::ScaledMs(kEchoReplyWaitMs)));
  EXPECT_LE(OpenDescriptorCount(), fds);  // a record of an earlier thread may leave meanwhile
  EXPECT_EQ(SlotsInUse(), 254);

  ReleaseSlot(fillers.back());
  uint8_t ch = NB3K_IpConnectToServer(a, "server", "127.0.0.1", port, "alpha", OPT_ASYNC);
  EXPECT_EQ(ch, fillers.back());
  for (uint8_t f : fillers) {
    if (f != ch) ReleaseSlot(f);
  }
}

// A fault at each step of the opening: 0, nothing left open, the slot free,
// and the next attempt gets the same channel number and succeeds.
struct OpeningFault {
  const char* label;
  plat::Fault fault;
  int32_t options;
};

void PrintTo(const OpeningFault& f, std::ostream* os) { *os << f.label; }

class OutgoingFault : public DriverTest, public ::testing::WithParamInterface<OpeningFault> {};

TEST_P(OutgoingFault, GivesEverythingBack) {
  const OpeningFault f = GetParam();
  VekWindow b = NewWindow();
  VekWindow a = NewWindow();
  uint16_t port = 0;
  std::string listenerName = ListenerName("srv", &port);
  ASSERT_NE(NB3K_RegisterAsServer(b, listenerName.c_str(), 0), 0);
  // The failing attempt goes to a server outside the library: a listener
  // of the library would compete for the injected fault once the TCP
  // connect has begun (before the worker is started).
  uint16_t plainPort = FreePort();
  Fd plain = PlainListen(plainPort, 8);
  ASSERT_TRUE(plain.valid());
  const int fds = OpenDescriptorCount();
  const int slots = SlotsInUse();

  plat::InjectFault(f.fault, 1);
  uint8_t failed = NB3K_IpConnectToServer(a, "server", "127.0.0.1", plainPort, "alpha", f.options);
  plat::ClearFaults();
  EXPECT_EQ(failed, 0);
  Note n;
  EXPECT_LE(OpenDescriptorCount(), fds);  // a record of an earlier thread may leave meanwhile
  EXPECT_EQ(SlotsInUse(), slots);
  EXPECT_FALSE(NextNote(a, &n, 0)) << "a failed opening posted message " << n.message;

  uint8_t ch = NB3K_IpConnectToServer(a, "server", "127.0.0.1", port, "alpha", f.options);
  ASSERT_NE(ch, 0);
  EXPECT_EQ(ch, slots + 1) << "the failed attempt kept its slot";
  ASSERT_TRUE(WaitNote(b, MSG_CLIENT_JOINED, &n));
  FreeNote(n);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OutgoingFault,
    ::testing::Values(OpeningFault{"SocketSync", plat::Fault::kSocketCreate, 0},
                      OpeningFault{"NetEventSync", plat::Fault::kNetEventCreate, 0},
                      OpeningFault{"WakeEventSync", plat::Fault::kEventCreate, 0},
                      OpeningFault{"QueueHeapSync", plat::Fault::kHeapCreate, 0},
                      OpeningFault{"SemaphoreSync", plat::Fault::kSemaphoreCreate, 0},
                      OpeningFault{"ThreadSync", plat::Fault::kThreadCreate, 0},
                      OpeningFault{"SocketAsync", plat::Fault::kSocketCreate, OPT_ASYNC},
                      OpeningFault{"WakeEventAsync", plat::Fault::kEventCreate, OPT_ASYNC},
                      OpeningFault{"SemaphoreAsync", plat::Fault::kSemaphoreCreate, OPT_ASYNC},
                      OpeningFault{"ThreadAsync", plat::Fault::kThreadCreate, OPT_ASYNC}),
    [](const ::testing::TestParamInfo<OpeningFault>& i) { return std::string(i.param.label); });

// Text that is no dotted address gets no echo, so the synchronous connect
// fails after the echo wait and never tries TCP.
TEST_F(Outgoing, NoEchoReplyFailsAfterTheEchoWait) {
  VekWindow a = NewWindow();
  const int fds = OpenDescriptorCount();
  uint64_t t0 = plat::MonotonicMs();
  EXPECT_EQ(NB3K_IpConnectToServer(a, "server", "not-an-address", 7000, "alpha", 0), 0);
  uint64_t elapsed = plat::MonotonicMs() - t0;
  EXPECT_GE(elapsed + 5, static_cast<uint64_t>(plat::ScaledMs(kEchoReplyWaitMs)));
  EXPECT_LT(elapsed, static_cast<uint64_t>(plat::ScaledMs(kEchoReplyWaitMs)) + 5000u);
  EXPECT_LE(OpenDescriptorCount(), fds);  // a record of an earlier thread may leave meanwhile
  EXPECT_EQ(SlotsInUse(), 0);
}

TEST_F(Outgoing, LongChannelNameKeepsEighteenCharacters) {
  VekWindow b = NewWindow();
  VekWindow a = NewWindow();
  uint16_t port = 0;
  std::string listenerName = ListenerName("srv", &port);
  ASSERT_NE(NB3K_RegisterAsServer(b, listenerName.c_str(), 0), 0);
  const char* longName = "averyveryverylongclientname";
  uint8_t ch = NB3K_IpConnectToServer(a, "a-peer-text-longer-than-eighteen", "127.0.0.1", port, longName, OPT_ASYNC);
  ASSERT_NE(ch, 0);
  Note n;
  ASSERT_TRUE(WaitNote(a, MSG_CONNECT_DONE, &n));
  EXPECT_EQ(n.text(), "a-peer-text-longer");
  FreeNote(n);
  EXPECT_EQ(SlotName(ch), std::string(longName, 18));
  ASSERT_TRUE(WaitNote(b, MSG_CLIENT_JOINED, &n));
  EXPECT_EQ(n.text(), std::string(longName, 18));
  FreeNote(n);
}

// A peer that accepts TCP and never answers the hello: the worker's idle
// limit ends the link before the call's own link wait runs out, and the call
// is answered (0) at once, not left waiting on a closed semaphore.
class WorkerEndsFirst : public DriverTest {
 protected:
  bool StartDriverInSetUp() const override { return false; }
  int TimePercent() const override { return 20; }
};

TEST_F(WorkerEndsFirst, WaitingSynchronousConnectIsAnswered) {
  StartDriver(501);  // 16 idle ticks of 501 ms end the link within the 15000 ms wait
  VekWindow a = NewWindow();
  uint16_t port = FreePort();
  Fd silent = PlainListen(port, 8);
  ASSERT_TRUE(silent.valid());
  const int fds = OpenDescriptorCount();
  uint64_t t0 = plat::MonotonicMs();
  uint8_t ch = NB3K_IpConnectToServer(a, "server", "127.0.0.1", port, "alpha", 0);
  uint64_t elapsed = plat::MonotonicMs() - t0;
  EXPECT_EQ(ch, 0);
  EXPECT_LT(elapsed, static_cast<uint64_t>(plat::ScaledMs(kLinkWaitMs))) << "the call waited out its link wait";
  // The worker, not the call, ended the link.
  // Posted before the call was released, so it is there already.
  Note lost;
  ASSERT_TRUE(NextNote(a, &lost, 0));
  ASSERT_EQ(lost.message, static_cast<uint32_t>(MSG_LINK_LOST)) << "the link was not ended by its idle limit";
  EXPECT_EQ(lost.channel(), 1);
  EXPECT_EQ(lost.owner(), 0);
  EXPECT_EQ(lost.text(), "server");
  FreeNote(lost);
  // The peer did get the hello it never answered.
  Fd peer = PlainAccept(silent, kDeadlineMs);
  ASSERT_TRUE(peer.valid());
  uint8_t hello[kControlPacketSize];
  ASSERT_TRUE(PlainReadExactly(peer, hello, sizeof hello, kDeadlineMs));
  EXPECT_EQ(hello[2], CTRL_HELLO);
  peer.Reset();
  ASSERT_TRUE(WaitUntil([] { return SlotsInUse() == 0; }));
  EXPECT_TRUE(WaitForDescriptors(fds)) << OpenDescriptorCount() << " open, " << fds << " before";
}

// A second echo reply while the slot is still LINK_NONE releases the connect
// semaphore once more; the call must go on waiting for the real outcome.  The
// TCP connect is held back by a listener whose backlog is full, so the slot
// stays LINK_NONE while a forged reply arrives.
class DuplicateEchoReply : public DriverTest {
 protected:
  int TimePercent() const override { return 100; }  // the held SYN is resent after a real second
};

TEST_F(DuplicateEchoReply, SynchronousConnectKeepsWaiting) {
  VekWindow a = NewWindow();
  uint16_t port = FreePort();
  Fd listening = PlainListen(port, 0);
  ASSERT_TRUE(listening.valid());
  Fd filler = PlainConnect(port);  // fills the backlog of one
  ASSERT_TRUE(filler.valid());

  uint8_t result = 0xEE;
  std::thread caller([&] { result = NB3K_IpConnectToServer(a, "server", "127.0.0.1", port, "alpha", 0); });
  const uint8_t ch = 1;
  ChannelSlot& s = Slot(ch);
  // The worker runs once the echo came back and the TCP connect began.
  bool started = WaitUntil([&] { return s.inUse.load() != 0 && s.access.load() == ACCESS_OPEN; });
  EXPECT_TRUE(started);
  EXPECT_EQ(s.linkState.load(), LINK_NONE) << "the connect was not held back";

  std::vector<uint8_t> reply(64, 0);
  WriteLe16(reply.data() + 4, EchoIdentifier());
  WriteLe16(reply.data() + 6, ch);
  HandleEchoReply(reply.data(), static_cast<int>(reply.size()), plat::ParseIPv4("127.0.0.1"));

  // Let the connect through, then answer its hello.
  Fd first = PlainAccept(listening, kDeadlineMs);
  EXPECT_TRUE(first.valid());
  Fd peer = PlainAccept(listening, kDeadlineMs);
  uint8_t hello[kControlPacketSize] = {};
  bool gotHello = peer.valid() && PlainReadExactly(peer, hello, sizeof hello, kDeadlineMs);
  if (gotHello) {
    uint8_t ack[kControlPacketSize] = {};
    WriteControlPacket(ack, CTRL_HELLO_ACK, "peer.1");
    PlainWriteAll(peer, ack, sizeof ack);
  }
  caller.join();
  ASSERT_TRUE(gotHello);
  EXPECT_EQ(hello[2], CTRL_HELLO);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(hello + kControlNameOffset)), "alpha");
  ASSERT_EQ(result, ch) << "the extra release failed a connect that was about to succeed";
  EXPECT_EQ(s.linkState.load(), LINK_UP);
  // The reply's name became the peer: the lost link carries it.
  peer.Reset();
  Note lost;
  ASSERT_TRUE(WaitNote(a, MSG_LINK_LOST, &lost));
  EXPECT_EQ(lost.channel(), ch);
  EXPECT_EQ(lost.text(), "peer.1");
  FreeNote(lost);
}

}  // namespace
}  // namespace tvx::test

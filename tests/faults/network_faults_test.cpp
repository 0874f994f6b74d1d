// Real network faults between two hosts: each side of the link is a process
// of its own in its own network namespace, the two joined by a veth pair,
// and the faults are made with nftables and sysctl inside the namespaces.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "faults/netns.h"
#include "platform/platform.h"
#include "support/driver_fixture.h"

namespace tvx::test {
namespace {

constexpr int kClient = 0;
constexpr int kServer = 1;
constexpr uint16_t kFramedPort = 7000;
constexpr uint16_t kRawPort = 7001;
constexpr int32_t kWaitMs = 30000;

class FaultsNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pair_ = NetnsPair::Create(&why);
    if (!pair_) GTEST_SKIP() << why;
    for (int side = 0; side < 2; ++side) {
      agents_[side] = Agent::Spawn(pair_->Name(side), &why);
      ASSERT_TRUE(agents_[side]) << why;
    }
  }

  void TearDown() override {
    // Processes first, then the namespaces they live in.
    for (auto& a : agents_) a.reset();
    pair_.reset();
  }

  // Scaled time: 2000 ms idle interval, so an idle framed link ends after
  // 16 waits of 2000 * percent / 100 ms.
  void Start(int percent) {
    for (int side = 0; side < 2; ++side) {
      AgentRequest r;
      r.op = kAgentStart;
      r.count = percent;
      ASSERT_EQ(agents_[side]->Call(r).ok, 1) << "DriverStart failed on side " << side;
    }
    percent_ = percent;
  }
  static uint64_t ArrivedAt(const AgentReply& a) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(a.value[2])) << 32) | static_cast<uint32_t>(a.value[3]);
  }
  int32_t Scaled(int32_t ms) const { return static_cast<int32_t>(static_cast<int64_t>(ms) * percent_ / 100); }

  AgentReply Do(int side, AgentRequest r, int32_t answerWithinMs = 60000) {
    return agents_[side]->Call(r, answerWithinMs);
  }
  uint8_t Listen(const std::string& name, int32_t options) {
    AgentRequest r;
    r.op = kAgentListen;
    r.options = options;
    std::snprintf(r.name, sizeof r.name, "%s", name.c_str());
    return static_cast<uint8_t>(Do(kServer, r).ok);
  }
  uint8_t Connect(uint16_t port, const std::string& name, int32_t options, int32_t* msTaken = nullptr) {
    AgentRequest r;
    r.op = kAgentConnect;
    r.options = options;
    r.port = port;
    std::snprintf(r.address, sizeof r.address, "%s", NetnsPair::Address(kServer).c_str());
    std::snprintf(r.name, sizeof r.name, "%s", name.c_str());
    AgentReply a = Do(kClient, r);
    if (msTaken != nullptr) *msTaken = a.value[0];
    return static_cast<uint8_t>(a.ok);
  }
  // The next notification of the code (on the channel, 0: any) on a side.
  AgentReply WaitCode(int side, uint32_t code, uint8_t channel, int32_t options, int32_t timeoutMs = kWaitMs) {
    AgentRequest r;
    r.op = kAgentWaitCode;
    r.count = static_cast<int32_t>(code);
    r.channel = channel;
    r.options = options;
    r.timeoutMs = timeoutMs;
    return Do(side, r, timeoutMs + 10000);
  }
  bool WaitData(int side, uint8_t channel, int32_t options, int32_t count, int32_t timeoutMs = kWaitMs) {
    AgentRequest r;
    r.op = kAgentWaitData;
    r.channel = channel;
    r.options = options;
    r.count = count;
    r.timeoutMs = timeoutMs;
    return Do(side, r, timeoutMs + 10000).ok == 1;
  }
  int32_t Send(int side, uint8_t channel, int32_t options, int32_t count, int32_t size) {
    AgentRequest r;
    r.op = kAgentSend;
    r.channel = channel;
    r.options = options;
    r.count = count;
    r.size = size;
    return Do(side, r).value[0];
  }
  AgentReply Stats(int side, uint8_t channel, int32_t options) {
    AgentRequest r;
    r.op = kAgentStats;
    r.channel = channel;
    r.options = options;
    return Do(side, r);
  }
  bool WaitSlots(int side, int count) {
    AgentRequest r;
    r.op = kAgentWaitSlots;
    r.count = count;
    r.timeoutMs = kWaitMs;
    return Do(side, r, kWaitMs + 10000).ok == 1;
  }

  // A framed (or raw) link from the client side to the server's listener,
  // connected asynchronously; the client's and the server's channel.
  std::pair<uint8_t, uint8_t> Link(uint16_t port, const std::string& name, int32_t options) {
    uint8_t c = Connect(port, name, options | OPT_ASYNC);
    EXPECT_NE(c, 0);
    AgentReply done = WaitCode(kClient, MSG_CONNECT_DONE, c, options);
    EXPECT_EQ(done.ok, 1) << "no MSG_CONNECT_DONE for " << name;
    uint32_t joined = (options & OPT_RAW) ? MSG_RAW_ACCEPTED : MSG_CLIENT_JOINED;
    AgentReply j = WaitCode(kServer, joined, 0, options);
    EXPECT_EQ(j.ok, 1) << "the server never saw " << name;
    return {c, static_cast<uint8_t>(j.value[0])};
  }

  // After every channel of a side is gone: nothing held for the host, the
  // receive heap empty and the descriptors back where they were.
  void ExpectGivenBack(int side, int slots, int descriptors) {
    ASSERT_TRUE(WaitSlots(side, slots)) << "side " << side << " kept slots";
    // A thread's record, and its descriptor, goes a moment after the thread
    // released its slot, as the thread leaves for good.
    AgentReply s = Stats(side, 0, 0);
    WaitUntil([&] {
      s = Stats(side, 0, 0);
      return s.value[kStatDescriptors] <= descriptors;
    });
    EXPECT_EQ(s.value[kStatOutstanding], 0) << "side " << side;
    EXPECT_EQ(s.value[kStatReceiveHeap], 0) << "side " << side;
    EXPECT_EQ(s.value[kStatProblems], 0) << "side " << side << " saw malformed notifications";
    EXPECT_EQ(s.value[kStatDescriptors], descriptors) << "side " << side;
  }

  std::unique_ptr<NetnsPair> pair_;
  std::unique_ptr<Agent> agents_[2];
  int percent_ = 100;
};

TEST_F(FaultsNetwork, PartitionMidTransferEndsBothLinksAndGivesEverythingBack) {
  if (!HaveCommand("nft")) GTEST_SKIP() << "nftables (nft) is not installed";
  Start(5);
  ASSERT_NE(Listen("srv.7000", 0), 0);
  ASSERT_NE(Listen("raw.7001", OPT_RAW), 0);
  int clientFds = Stats(kClient, 0, 0).value[kStatDescriptors];
  int serverFds = Stats(kServer, 0, 0).value[kStatDescriptors];
  auto [fc, fs] = Link(kFramedPort, "alpha", 0);
  auto [rc, rs] = Link(kRawPort, "rawalpha", OPT_RAW);
  ASSERT_FALSE(HasFatalFailure());

  // Some rounds delivered in full, then one more put on its way and cut off
  // by the partition at once.  The last round is small enough for the
  // socket to take it whole, so no send of the client is left stalled.
  constexpr int kRounds = 3, kPerRound = 20, kLastRound = 8, kPacket = 1000, kChunk = 500;
  for (int round = 1; round <= kRounds; ++round) {
    ASSERT_EQ(Send(kClient, fc, 0, kPerRound, kPacket), kPerRound);
    ASSERT_EQ(Send(kClient, rc, OPT_RAW, kPerRound, kChunk), kPerRound);
    ASSERT_TRUE(WaitData(kServer, fs, 0, round * kPerRound));
    ASSERT_TRUE(WaitData(kServer, rs, OPT_RAW, round * kPerRound * kChunk));
  }
  ASSERT_EQ(Send(kClient, fc, 0, kLastRound, kPacket), kLastRound);
  ASSERT_EQ(Send(kClient, rc, OPT_RAW, kLastRound, kChunk), kLastRound);
  ASSERT_TRUE(pair_->Partition(true));
  const uint64_t cut = plat::MonotonicMs();

  // Both ends of both links notice by their idle limit: 16 idle waits, of
  // three intervals on the raw link, whose echoes go unanswered now.
  // A tick may already have been counted when the cut comes (the last pong
  // came a wait before it), so 14 whole waits are the least.
  const int32_t framedLimit = 14 * Scaled(2000);
  // The client's raw queue has run empty, so its waits last three idle
  // intervals; the server's raw end never queued anything and keeps its
  // first waits of 3000 ms.
  const int32_t rawLimit[2] = {14 * Scaled(3 * 2000), 14 * Scaled(3000)};
  for (auto [side, channel] : {std::pair<int, uint8_t>{kClient, fc}, {kServer, fs}}) {
    AgentReply lost = WaitCode(side, MSG_LINK_LOST, channel, 0);
    ASSERT_EQ(lost.ok, 1) << "the framed link did not end on side " << side;
    EXPECT_GE(ArrivedAt(lost) - cut, static_cast<uint64_t>(framedLimit)) << "ended before its idle limit on side "
                                                                         << side;
  }
  for (auto [side, channel] : {std::pair<int, uint8_t>{kClient, rc}, {kServer, rs}}) {
    AgentReply lost = WaitCode(side, MSG_LINK_LOST, channel, OPT_RAW);
    ASSERT_EQ(lost.ok, 1) << "the raw link did not end on side " << side;
    int32_t limit = side == kClient ? rawLimit[0] : rawLimit[1];
    EXPECT_GE(ArrivedAt(lost) - cut, static_cast<uint64_t>(limit)) << "ended before its idle limit on side " << side;
  }

  // What arrived is a whole, ordered prefix of what was sent; the rest is
  // covered by the link loss.
  AgentReply framed = Stats(kServer, fs, 0);
  EXPECT_EQ(framed.value[kStatBad], 0);
  EXPECT_GE(framed.value[kStatPackets], kRounds * kPerRound);
  EXPECT_LE(framed.value[kStatPackets], kRounds * kPerRound + kLastRound);
  EXPECT_EQ(framed.value[kStatLost], 1);
  AgentReply raw = Stats(kServer, rs, OPT_RAW);
  EXPECT_EQ(raw.value[kStatBad], 0);
  EXPECT_GE(raw.value[kStatRawBytesLow], kRounds * kPerRound * kChunk);
  EXPECT_LE(raw.value[kStatRawBytesLow], (kRounds * kPerRound + kLastRound) * kChunk);
  EXPECT_EQ(raw.value[kStatLost], 1);
  EXPECT_EQ(Stats(kClient, fc, 0).value[kStatLost], 1);
  EXPECT_EQ(Stats(kClient, rc, OPT_RAW).value[kStatLost], 1);

  ExpectGivenBack(kClient, 0, clientFds);
  ExpectGivenBack(kServer, 2, serverFds);
  EXPECT_GT(pair_->DroppedByPartition(), 0);
  RecordProperty("dropped_by_partition", static_cast<int>(pair_->DroppedByPartition()));

  // Healed, the same listener serves a new link.
  ASSERT_TRUE(pair_->Partition(false));
  auto [nc, ns] = Link(kFramedPort, "beta", 0);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(Send(kClient, nc, 0, 5, kPacket), 5);
  EXPECT_TRUE(WaitData(kServer, ns, 0, 5));
  EXPECT_EQ(Stats(kServer, ns, 0).value[kStatBad], 0);
}

TEST_F(FaultsNetwork, PartitionWhileTheSenderIsStalledEndsOnceTcpGivesUp) {
  if (!HaveCommand("nft")) GTEST_SKIP() << "nftables (nft) is not installed";
  // A sender whose socket refuses more data counts no idle ticks: it waits
  // for the socket, so only TCP's own retransmission limit can end its
  // link.  Linux's default limit takes about a quarter of an hour; it is
  // lowered in the client's namespace to some seconds (at least 6.2: four
  // retransmissions from a 200 ms time-out, doubling), well beyond the idle
  // limit of the scaled time.
  ASSERT_TRUE(pair_->Run(kClient, "sysctl -w net.ipv4.tcp_retries2=4"));
  Start(5);
  ASSERT_NE(Listen("srv.7000", 0), 0);
  int clientFds = Stats(kClient, 0, 0).value[kStatDescriptors];
  auto [fc, fs] = Link(kFramedPort, "alpha", 0);
  ASSERT_FALSE(HasFatalFailure());
  AgentRequest sender;
  sender.op = kAgentStartSender;
  sender.channel = fc;
  sender.size = 31999;
  sender.count = 1000000;
  ASSERT_EQ(Do(kClient, sender).ok, 1);
  ASSERT_TRUE(WaitData(kServer, fs, 0, 50));
  ASSERT_TRUE(pair_->Partition(true));
  const uint64_t cut = plat::MonotonicMs();
  // The sender goes on until a packet is refused: by then the socket holds
  // all it can and the queue is full.
  AgentRequest stop;
  stop.op = kAgentStopSender;
  stop.count = 1;
  int32_t queued = Do(kClient, stop).value[0];

  AgentReply serverLost = WaitCode(kServer, MSG_LINK_LOST, fs, 0);
  EXPECT_EQ(serverLost.ok, 1) << "the receiving end outlived its idle limit";
  AgentReply clientLost = WaitCode(kClient, MSG_LINK_LOST, fc, 0, 120000);
  EXPECT_EQ(clientLost.ok, 1) << "the stalled sender never learned of the partition";
  // Well past its idle limit: the sender was stalled, not idle.
  EXPECT_GE(ArrivedAt(clientLost) - cut, static_cast<uint64_t>(2 * 16 * Scaled(2000)));
  AgentReply s = Stats(kServer, fs, 0);
  EXPECT_EQ(s.value[kStatBad], 0);
  EXPECT_GE(s.value[kStatPackets], 50);
  EXPECT_LT(s.value[kStatPackets], queued) << "everything arrived: the sender was never stalled";
  ExpectGivenBack(kClient, 0, clientFds);
}

TEST_F(FaultsNetwork, HeavyLossStillDeliversWholeAndInOrder) {
  if (!HaveCommand("nft")) GTEST_SKIP() << "nftables (nft) is not installed";
  // Real time: TCP's retransmissions under this loss may pause a link for
  // seconds, which a scaled idle limit would take for a lost link.
  Start(100);
  pair_->CapRetransmissionBackOff();
  ASSERT_NE(Listen("srv.7000", 0), 0);
  ASSERT_NE(Listen("raw.7001", OPT_RAW), 0);
  auto [fc, fs] = Link(kFramedPort, "alpha", 0);
  auto [rc, rs] = Link(kRawPort, "rawalpha", OPT_RAW);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(pair_->DropTcpPercent(30));

  // TCP crawls under this loss: a modest volume keeps the run bounded on a
  // loaded two-core machine, and still spans many lost segments.
  constexpr int kPackets = 100, kLargest = 2500, kChunks = 40, kChunk = 1000;
  ASSERT_EQ(Send(kClient, fc, 0, kPackets, kLargest), kPackets);
  ASSERT_EQ(Send(kClient, rc, OPT_RAW, kChunks, kChunk), kChunks);
  // Back the other way as well, so both directions carry data through it.
  ASSERT_EQ(Send(kServer, fs, 0, kPackets, kLargest), kPackets);
  EXPECT_TRUE(WaitData(kServer, fs, 0, kPackets, 120000));
  EXPECT_TRUE(WaitData(kServer, rs, OPT_RAW, kChunks * kChunk, 120000));
  EXPECT_TRUE(WaitData(kClient, fc, 0, kPackets, 120000));
  for (auto [side, channel, options] :
       {std::tuple<int, uint8_t, int32_t>{kServer, fs, 0}, {kServer, rs, OPT_RAW}, {kClient, fc, 0}}) {
    AgentReply s = Stats(side, channel, options);
    EXPECT_EQ(s.value[kStatBad], 0) << "side " << side << " channel " << int(channel);
    EXPECT_EQ(s.value[kStatLost], 0) << "side " << side << " channel " << int(channel);
    EXPECT_EQ(s.value[kStatProblems], 0);
  }
  long dropped = pair_->DroppedByLoss();
  EXPECT_GE(dropped, 3) << "the loss was hardly felt";
  RecordProperty("dropped_by_loss", static_cast<int>(dropped));
  ASSERT_TRUE(pair_->DropTcpPercent(0));
}

TEST_F(FaultsNetwork, ServerIgnoringEcho) {
  if (!HaveCommand("nft")) GTEST_SKIP() << "nftables (nft) is not installed";
  Start(5);
  ASSERT_NE(Listen("srv.7000", 0), 0);
  ASSERT_NE(Listen("raw.7001", OPT_RAW), 0);
  ASSERT_TRUE(pair_->CountSyns(kFramedPort));
  ASSERT_TRUE(pair_->IgnoreEcho(true));

  // A synchronous connect waits for the echo, in vain, and never tries TCP.
  int32_t ms = 0;
  EXPECT_EQ(Connect(kFramedPort, "syncer", 0, &ms), 0);
  EXPECT_GE(ms, Scaled(3000));
  EXPECT_EQ(pair_->SynCount(), 0) << "a TCP connection was attempted without an echo reply";

  // An asynchronous one does not ask the probe and works.
  auto [fc, fs] = Link(kFramedPort, "asyncer", 0);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_GE(pair_->SynCount(), 1);
  ASSERT_EQ(Send(kClient, fc, 0, 5, 500), 5);
  EXPECT_TRUE(WaitData(kServer, fs, 0, 5));

  // A raw link has only echoes to keep it alive: the client's end runs
  // into its idle limit, and the server's end sees the close that follows.
  auto [rc, rs] = Link(kRawPort, "rawer", OPT_RAW);
  ASSERT_FALSE(HasFatalFailure());
  AgentReply lost = WaitCode(kClient, MSG_LINK_LOST, rc, OPT_RAW);
  ASSERT_EQ(lost.ok, 1) << "the raw link outlived its idle limit";
  EXPECT_GE(lost.value[1], 15 * Scaled(3000));
  EXPECT_EQ(WaitCode(kServer, MSG_LINK_LOST, rs, OPT_RAW).ok, 1);

  // The framed link lives on its own pings meanwhile.
  EXPECT_EQ(Stats(kClient, fc, 0).value[kStatLost], 0);
  EXPECT_EQ(Stats(kServer, fs, 0).value[kStatLost], 0);

  // Echo answered again: the synchronous connect works.
  ASSERT_TRUE(pair_->IgnoreEcho(false));
  EXPECT_NE(Connect(kFramedPort, "syncer", 0), 0);
}

enum class Killed { kPlainPeerMidFrame, kLibraryPeerSending };

class FaultsPeerKilled : public FaultsNetwork, public ::testing::WithParamInterface<Killed> {};

TEST_P(FaultsPeerKilled, OtherEndGetsLinkLostAndNoPartialPacket) {
  Start(10);
  ASSERT_NE(Listen("srv.7000", 0), 0);
  int serverFds = Stats(kServer, 0, 0).value[kStatDescriptors];
  int32_t atLeast = 0;
  uint8_t fs = 0;
  if (GetParam() == Killed::kPlainPeerMidFrame) {
    // One whole frame, then the front of the next: its header and a quarter
    // of its body.
    AgentRequest r;
    r.op = kAgentPlainHalfFrame;
    r.port = kFramedPort;
    std::snprintf(r.address, sizeof r.address, "%s", NetnsPair::Address(kServer).c_str());
    std::snprintf(r.name, sizeof r.name, "killer");
    ASSERT_EQ(Do(kClient, r).ok, 1);
    atLeast = 1;
    AgentReply joined = WaitCode(kServer, MSG_CLIENT_JOINED, 0, 0);
    ASSERT_EQ(joined.ok, 1);
    fs = static_cast<uint8_t>(joined.value[0]);
  } else {
    auto link = Link(kFramedPort, "victim", 0);
    ASSERT_FALSE(HasFatalFailure());
    uint8_t fc = link.first;
    fs = link.second;
    AgentRequest r;
    r.op = kAgentStartSender;
    r.channel = fc;
    r.size = 31999;
    r.count = 100000;
    ASSERT_EQ(Do(kClient, r).ok, 1);
    atLeast = 30;
  }
  ASSERT_TRUE(WaitData(kServer, fs, 0, atLeast));
  agents_[kClient]->Kill();

  ASSERT_EQ(WaitCode(kServer, MSG_LINK_LOST, fs, 0).ok, 1);
  AgentReply s = Stats(kServer, fs, 0);
  EXPECT_EQ(s.value[kStatBad], 0) << "a cut or corrupt packet was delivered";
  EXPECT_GE(s.value[kStatPackets], atLeast);
  if (GetParam() == Killed::kPlainPeerMidFrame) {
    EXPECT_EQ(s.value[kStatPackets], 1);
  }
  EXPECT_EQ(s.value[kStatEmptyData], 0);
  ExpectGivenBack(kServer, 1, serverFds);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultsPeerKilled,
                         ::testing::Values(Killed::kPlainPeerMidFrame, Killed::kLibraryPeerSending),
                         [](const ::testing::TestParamInfo<Killed>& info) {
                           return info.param == Killed::kPlainPeerMidFrame ? std::string("PlainPeerMidFrame")
                                                                           : std::string("LibraryPeerSending");
                         });

}  // namespace
}  // namespace tvx::test

// Channels held by their host: a hold costs no CPU whatever holds it (a
// full window, the receive budget, the receive heap), a closed held channel
// leaves nothing behind that swallows a later give-back, channels of mixed
// frame sizes held together all go on as room for each comes back, a long
// hold keeps the link on both sides, and holds with give-backs from several
// host threads, closes and slot reuse lose and reorder nothing.
//
// Where a test must tell a wake-up from a timed retry, time runs 1000 times
// slower than real time: a fixed pause of the library would then outlast the
// test's generous deadline by far, while a wake-up comes at once.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/channel_table.h"
#include "core/driver_state.h"
#include "core/held_channels.h"
#include "core/notifications.h"
#include "support/wire_fixture.h"
#include "transport/frame_reader.h"

namespace tvx::test {
namespace {

constexpr int kSlowTimePercent = 100000;
constexpr int kLargest = 31999;

Bytes Body(const Note& n) { return Bytes(n.bytes(), n.bytes() + n.length()); }

// Every frame, whole and in order; says where the first difference is.
::testing::AssertionResult SameFrames(const std::vector<Bytes>& got, const std::vector<Bytes>& want) {
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
    if (got[i] != want[i]) {
      return ::testing::AssertionFailure() << "frame " << i << " of " << want.size() << " differs (" << got[i].size()
                                           << " bytes, " << want[i].size() << " expected)";
    }
  }
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << got.size() << " frames of " << want.size();
  }
  return ::testing::AssertionSuccess();
}

// CPU time (user and system, in clock ticks) of every thread of this process.
std::map<int, uint64_t> ThreadCpuTicks() {
  std::map<int, uint64_t> out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    int tid = std::atoi(e->d_name);
    if (tid <= 0) continue;
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // The fields after the command name, which is in parentheses.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    out[tid] = utime + stime;
  }
  closedir(d);
  return out;
}

// The most CPU any thread but the caller spent from `before` to now, in ms.
int64_t BusiestOtherThreadMs(const std::map<int, uint64_t>& before) {
  int self = static_cast<int>(syscall(SYS_gettid));
  int64_t busiest = 0;
  long hz = sysconf(_SC_CLK_TCK);
  for (const auto& [tid, ticks] : ThreadCpuTicks()) {
    if (tid == self) continue;
    auto it = before.find(tid);
    uint64_t spent = ticks - (it != before.end() ? it->second : 0);
    busiest = std::max(busiest, static_cast<int64_t>(spent * 1000 / static_cast<uint64_t>(hz)));
  }
  return busiest;
}

// A raw stream of `rawBytes`, or `frames` frames of the largest size, as
// the peer sends them and as the host must get them.
struct HoldStream {
  Bytes wire;
  std::vector<Bytes> bodies;  // framed only
};

HoldStream MakeHoldStream(bool raw, size_t rawBytes, int frames, uint32_t seed) {
  HoldStream s;
  if (raw) {
    s.wire = Pattern(rawBytes, seed);
    return s;
  }
  std::vector<Bytes> wire;
  for (int i = 0; i < frames; ++i) {
    s.bodies.push_back(Pattern(kLargest, static_cast<uint32_t>(i)));
    wire.push_back(DataFrame(s.bodies.back()));
  }
  s.wire = Concat(wire);
  return s;
}

// What the host got of a HoldStream.
struct HoldReceived {
  bool raw;
  Bytes bytes;
  std::vector<Bytes> frames;

  void Take(const Note& n) {
    if (raw) {
      bytes.insert(bytes.end(), n.bytes(), n.bytes() + n.length());
    } else {
      frames.push_back(Body(n));
    }
  }
  bool Whole(const HoldStream& s) const { return raw ? bytes.size() >= s.wire.size() : frames.size() >= s.bodies.size(); }
  void ExpectSame(const HoldStream& s) const {
    if (raw) {
      EXPECT_TRUE(bytes == s.wire) << bytes.size() << " of " << s.wire.size() << " bytes, or out of order";
    } else {
      EXPECT_TRUE(SameFrames(frames, s.bodies));
    }
  }
};

// Waits out a stretch of time in which nothing is expected to happen and
// fails the test if any thread but the caller spent a tenth of it or more.
void ExpectNoThreadBusyOverAHold() {
  std::map<int, uint64_t> before = ThreadCpuTicks();
  constexpr int32_t kHoldMs = 1000;
  plat::Event* never = plat::EventCreate(false, "never");
  plat::WaitOne(plat::On(never), kHoldMs);
  plat::EventClose(never);
  int64_t busiest = BusiestOtherThreadMs(before);
  EXPECT_LT(busiest, kHoldMs / 10) << "a thread spent " << busiest << " ms of CPU in a " << kHoldMs << " ms hold";
}

class Holds : public WireTest {};

class SlowHolds : public Holds {
  int TimePercent() const override { return kSlowTimePercent; }
};

// A window full of messages the host does not take holds a raw and a framed
// channel (whose buffers are 324 KB): over a second of that hold no thread
// of the library spends more than a sliver of CPU, where a worker that woke
// itself with its own failed post spent all of it.  Once the host takes,
// everything arrives whole and in order.
TEST_F(Holds, FullWindowHoldCostsNoCpu) {
  for (bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "raw" : "framed");
    VekWindow w = NewWindow();
    WirePeer peer;
    uint8_t ch = 0;
    ASSERT_TRUE(AcceptedChannel(w, raw, peer, &ch));
    plat::WindowMessage filler{};
    for (int i = 0; i < plat::kWindowQueueLimit; ++i) ASSERT_TRUE(plat::WindowPost(w, filler));
    const HoldStream stream = MakeHoldStream(raw, 200000, 4, 7);
    std::atomic<bool> sentAll{false};
    std::jthread sender([&] { sentAll = peer.Send(stream.wire, kDeadlineMs); });
    ASSERT_TRUE(WaitUntil([&] { return ChannelIsHeld(ch); })) << "the full window did not hold the channel";
    ExpectNoThreadBusyOverAHold();
    EXPECT_TRUE(ChannelIsHeld(ch));
    EXPECT_EQ(Slot(ch).linkState.load(), LINK_UP);

    HoldReceived got{raw, {}, {}};
    Note n;
    while (!got.Whole(stream) && NextNote(w, &n)) {
      if (n.message == 0) continue;  // the filler
      ASSERT_EQ(n.message, static_cast<uint32_t>(MSG_DATA));
      got.Take(n);
      FreeNote(n);
    }
    sender.join();
    EXPECT_TRUE(sentAll.load());
    got.ExpectSame(stream);
    EXPECT_FALSE(ChannelIsHeld(ch));
    NB3K_EndTCP(ch);
    EXPECT_EQ(OutstandingBytes(), 0u);
  }
}

// A host that takes every message but keeps the buffers holds a raw channel
// by the receive budget and a framed one by the receive heap: that hold
// costs no CPU either, and once the buffers come back everything arrives.
TEST_F(Holds, ReceiveRoomHoldCostsNoCpu) {
  for (bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "raw, by the budget" : "framed, by the heap");
    VekWindow w = NewWindow();
    WirePeer peer;
    uint8_t ch = 0;
    ASSERT_TRUE(AcceptedChannel(w, raw, peer, &ch));
    const HoldStream stream = MakeHoldStream(raw, 3000000, 12, 11);
    std::atomic<bool> sentAll{false};
    std::jthread sender([&] { sentAll = peer.Send(stream.wire, kDeadlineMs); });
    std::vector<Note> kept;
    ASSERT_TRUE(WaitUntil([&] {
      Note n;
      while (NextNote(w, &n, 0)) kept.push_back(n);
      return ChannelIsHeld(ch);
    })) << "keeping every buffer did not hold the channel";
    ExpectNoThreadBusyOverAHold();
    EXPECT_TRUE(ChannelIsHeld(ch));
    HoldReceived got{raw, {}, {}};
    auto take = [&](const Note& n) {
      if (n.message == static_cast<uint32_t>(MSG_DATA)) got.Take(n);
      FreeNote(n);
    };
    for (const Note& n : kept) take(n);
    Note n;
    while (!got.Whole(stream) && NextNote(w, &n)) take(n);
    sender.join();
    EXPECT_TRUE(sentAll.load());
    got.ExpectSame(stream);
    EXPECT_FALSE(ChannelIsHeld(ch));
    NB3K_EndTCP(ch);
    EXPECT_EQ(OutstandingBytes(), 0u);
  }
}

// Two channels held by a full receive heap; one is closed and a new
// connection takes its slot.  One buffer given back resumes the other: the
// hold went with the closed channel, and nothing of it is left in the slot
// to take the wake-up.
TEST_F(SlowHolds, ClosedHeldChannelsSlotReusedThenOneGiveBackResumesTheOther) {
  VekWindow w = NewWindow();
  uint16_t port = 0;
  Listen(w, 0, &port);
  WirePeer peerA, peerB, peerC;
  uint8_t chA = 0, chB = 0, chC = 0;
  ASSERT_TRUE(Join(peerA, w, port, "a", &chA));
  ASSERT_TRUE(Join(peerB, w, port, "b", &chB));
  constexpr int kFrames = 10;
  std::vector<Bytes> bodiesA;
  std::vector<Bytes> wireA, wireB;
  for (int i = 0; i < kFrames; ++i) {
    bodiesA.push_back(Pattern(kLargest, static_cast<uint32_t>(i)));
    wireA.push_back(DataFrame(bodiesA.back()));
    wireB.push_back(DataFrame(Pattern(kLargest, static_cast<uint32_t>(100 + i))));
  }
  std::jthread senderA([&] { peerA.Send(Concat(wireA), kDeadlineMs); });
  std::jthread senderB([&] { peerB.Send(Concat(wireB), kDeadlineMs); });
  std::vector<Note> held;
  ASSERT_TRUE(WaitUntil([&] {
    Note n;
    while (NextNote(w, &n, 0)) held.push_back(n);
    return ChannelIsHeld(chA) && ChannelIsHeld(chB);
  }));
  NB3K_EndTCP(chB);
  EXPECT_FALSE(ChannelIsHeld(chB));
  ASSERT_TRUE(Join(peerC, w, port, "c", &chC));
  ASSERT_EQ(chC, chB) << "the new connection did not take the closed channel's slot";
  EXPECT_FALSE(ChannelIsHeld(chC)) << "the new channel found a hold in its slot";
  // What the host already has of each channel; the first buffer, of either
  // channel, is the one give-back.
  ASSERT_FALSE(held.empty());
  std::vector<Bytes> gotA;
  for (const Note& n : held) {
    if (n.channel() == chA) gotA.push_back(Body(n));
  }
  std::vector<Note> keep(held.begin() + 1, held.end());
  FreeNote(held.front());
  Note n;
  ASSERT_TRUE(WaitNote(w, MSG_DATA, &n)) << "one give-back did not resume the held channel";
  EXPECT_EQ(n.channel(), chA);
  gotA.push_back(Body(n));
  FreeNote(n);
  for (const Note& k : keep) FreeNote(k);
  while (gotA.size() < bodiesA.size() && WaitNote(w, MSG_DATA, &n)) {
    if (n.channel() == chA) gotA.push_back(Body(n));
    FreeNote(n);
  }
  EXPECT_TRUE(SameFrames(gotA, bodiesA));
  senderA.join();
  senderB.join();
  NB3K_EndTCP(chA);
  NB3K_EndTCP(chC);
  EXPECT_EQ(OutstandingBytes(), 0u);
}

// A channel of the largest frames on a lower slot and one of 100-byte frames
// are held by one full receive heap, the small one because the room left is
// short of one 5 KB buffer.  One small buffer given back resumes the small
// channel (the large one cannot use that room); once the host gives back
// everything, both channels get every frame, whole and in order.
TEST_F(SlowHolds, MixedFrameSizesHeldTogetherAllResume) {
  VekWindow w = NewWindow();
  uint16_t port = 0;
  Listen(w, 0, &port);
  WirePeer bigPeer, smallPeer;
  uint8_t big = 0, small = 0;
  ASSERT_TRUE(Join(bigPeer, w, port, "big", &big));
  ASSERT_TRUE(Join(smallPeer, w, port, "small", &small));
  ASSERT_LT(big, small);
  constexpr int kBigFrames = 12, kSmallFrames = 300;
  std::vector<Bytes> bigBodies, smallBodies, bigWire, smallWire;
  for (int i = 0; i < kBigFrames; ++i) {
    bigBodies.push_back(Pattern(kLargest, static_cast<uint32_t>(i)));
    bigWire.push_back(DataFrame(bigBodies.back()));
  }
  for (int i = 0; i < kSmallFrames; ++i) {
    smallBodies.push_back(Pattern(100, static_cast<uint32_t>(1000 + i)));
    smallWire.push_back(DataFrame(smallBodies.back()));
  }
  std::vector<Note> held;
  auto collect = [&] {
    Note n;
    while (NextNote(w, &n, 0)) held.push_back(n);
  };
  std::jthread bigSender([&] { bigPeer.Send(Concat(bigWire), kDeadlineMs); });
  ASSERT_TRUE(WaitUntil([&] {
    collect();
    return ChannelIsHeld(big);
  }));
  std::jthread smallSender([&] { smallPeer.Send(Concat(smallWire), kDeadlineMs); });
  ASSERT_TRUE(WaitUntil([&] {
    collect();
    return ChannelIsHeld(small);
  }));
  collect();
  std::vector<Bytes> gotBig, gotSmall;
  auto take = [&](const Note& n) {
    ASSERT_EQ(n.message, static_cast<uint32_t>(MSG_DATA));
    (n.channel() == big ? gotBig : gotSmall).push_back(Body(n));
    FreeNote(n);
  };
  auto firstSmall = std::find_if(held.begin(), held.end(), [&](const Note& n) { return n.channel() == small; });
  ASSERT_NE(firstSmall, held.end());
  Note given = *firstSmall;
  held.erase(firstSmall);
  take(given);
  Note n;
  ASSERT_TRUE(WaitNote(w, MSG_DATA, &n)) << "a small buffer given back did not resume the small channel";
  EXPECT_EQ(n.channel(), small);
  EXPECT_TRUE(ChannelIsHeld(big));
  held.push_back(n);
  for (const Note& h : held) take(h);  // in the order the host got them
  while ((gotBig.size() < bigBodies.size() || gotSmall.size() < smallBodies.size()) && WaitNote(w, MSG_DATA, &n)) {
    take(n);
  }
  bigSender.join();
  smallSender.join();
  EXPECT_TRUE(SameFrames(gotBig, bigBodies));
  EXPECT_TRUE(SameFrames(gotSmall, smallBodies));
  // A worker leaves the list on its next pass after its last delivery,
  // which may come just after the host took that delivery.
  EXPECT_TRUE(WaitUntil([&] { return !ChannelIsHeld(big) && !ChannelIsHeld(small); }))
      << "held after everything arrived: big " << ChannelIsHeld(big) << ", small " << ChannelIsHeld(small);
  EXPECT_EQ(OutstandingBytes(), 0u);
}

// Two raw channels held together by the receive budget, which their
// workers, reading at once, never pass between them; the host gives back
// room for one piece at a time and holds what comes: the two take turns,
// and neither keeps the room that comes back.  Once the host gives
// everything back, each channel's bytes arrive whole and in order.
TEST_F(SlowHolds, RawChannelsHeldTogetherTakeTurns) {
  VekWindow w = NewWindow();
  WirePeer peerA, peerB;
  uint8_t chA = 0, chB = 0;
  ASSERT_TRUE(AcceptedChannel(w, true, peerA, &chA));
  ASSERT_TRUE(AcceptedChannel(w, true, peerB, &chB));
  constexpr size_t kStream = 3'000'000;  // each: together past the budget
  const Bytes streamA = Pattern(kStream, 1), streamB = Pattern(kStream, 2);
  std::jthread senderA([&] { peerA.Send(streamA, kDeadlineMs); });
  std::jthread senderB([&] { peerB.Send(streamB, kDeadlineMs); });
  std::deque<Note> held;
  Bytes gotA, gotB;
  auto keep = [&](const Note& n) {
    ASSERT_EQ(n.message, static_cast<uint32_t>(MSG_DATA));
    Bytes& got = n.channel() == chA ? gotA : gotB;
    got.insert(got.end(), n.bytes(), n.bytes() + n.length());
    held.push_back(n);
  };
  ASSERT_TRUE(WaitUntil([&] {
    Note n;
    while (NextNote(w, &n, 0)) keep(n);
    return ChannelIsHeld(chA) && ChannelIsHeld(chB);
  }));
  // Two workers reading at once never take the budget's last room both.
  EXPECT_LE(OutstandingBytes(), kReceiveBudget);
  constexpr int kTurns = 200;
  int wentOn[2] = {0, 0};
  for (int turn = 0; turn < kTurns; ++turn) {
    // Room in the budget for a whole piece, the most a held raw channel
    // waits for.
    while (!held.empty() && OutstandingBytes() + kRawPieceSize > kReceiveBudget) {
      FreeNote(held.front());
      held.pop_front();
    }
    Note n;
    ASSERT_TRUE(WaitNote(w, MSG_DATA, &n)) << "turn " << turn << ": a give-back resumed no held channel ("
                                           << OutstandingBytes() << " bytes outstanding)";
    ++wentOn[n.channel() == chA ? 0 : 1];
    keep(n);
  }
  EXPECT_GE(std::min(wentOn[0], wentOn[1]), kTurns / 4)
      << "one channel kept the front of the line: " << wentOn[0] << " and " << wentOn[1] << " turns";
  for (const Note& n : held) FreeNote(n);
  held.clear();
  Note n;
  while ((gotA.size() < kStream || gotB.size() < kStream) && WaitNote(w, MSG_DATA, &n)) {
    Bytes& got = n.channel() == chA ? gotA : gotB;
    got.insert(got.end(), n.bytes(), n.bytes() + n.length());
    FreeNote(n);
  }
  senderA.join();
  senderB.join();
  EXPECT_TRUE(gotA == streamA) << gotA.size() << " bytes of " << kStream;
  EXPECT_TRUE(gotB == streamB) << gotB.size() << " bytes of " << kStream;
  NB3K_EndTCP(chA);
  NB3K_EndTCP(chB);
  EXPECT_EQ(OutstandingBytes(), 0u);
}

// Two ends of the library, the receiving host holding every buffer for far
// longer than 16 idle intervals while the sender's queue has run empty: the
// held side's pings keep the sender's link, the held side counts no idle
// tick of its own, and after the give-back every packet arrives and both
// links stay up.
class LongHold : public DriverTest {
 protected:
  int TimePercent() const override { return 5; }  // an idle interval of 2000 ms lasts 100 ms
};

TEST_F(LongHold, HoldLongerThanSixteenIdleIntervalsKeepsTheLinkOnBothSides) {
  VekWindow server = NewWindow(), client = NewWindow();
  Pair p = Connect(server, client, 0);
  ASSERT_NE(p.accepted, 0);
  const int32_t interval = plat::ScaledMs(kDefaultIdleIntervalMs);
  constexpr int kPackets = 200;  // more buffers of 14 KB than the receive heap holds
  std::vector<Bytes> bodies;
  for (int i = 0; i < kPackets; ++i) {
    bodies.push_back(Pattern(1000, static_cast<uint32_t>(i)));
    ASSERT_EQ(NB3K_SendPacket(p.client, 1000, bodies.back().data()), 1);
  }
  std::vector<Note> held;
  ASSERT_TRUE(WaitUntil([&] {
    Note n;
    while (NextNote(server, &n, 0)) held.push_back(n);
    return ChannelIsHeld(p.accepted);
  }));
  ASSERT_TRUE(WaitUntil([&] { return Slot(p.client).queuedBytes.load() == 0; })) << "the sender's queue stayed full";
  Note n;
  std::vector<Note> clientNotes;
  EXPECT_FALSE(WaitNote(client, MSG_LINK_LOST, &n, 24 * interval, &clientNotes)) << "the sender lost its link";
  EXPECT_TRUE(ChannelIsHeld(p.accepted)) << "the hold did not last";
  EXPECT_EQ(Slot(p.accepted).idleTicks.load(), 0u);
  EXPECT_EQ(Slot(p.client).linkState.load(), LINK_UP);
  EXPECT_EQ(Slot(p.accepted).linkState.load(), LINK_UP);
  std::vector<Bytes> got;
  for (const Note& h : held) {
    EXPECT_EQ(h.message, static_cast<uint32_t>(MSG_DATA));
    got.push_back(Body(h));
    FreeNote(h);
  }
  while (got.size() < bodies.size() && WaitNote(server, MSG_DATA, &n)) {
    got.push_back(Body(n));
    FreeNote(n);
  }
  EXPECT_TRUE(SameFrames(got, bodies));
  // Both links outlast another stretch of idle intervals.
  EXPECT_FALSE(WaitNote(client, MSG_LINK_LOST, &n, 20 * interval)) << "the sender lost its link after the hold";
  EXPECT_FALSE(WaitNote(server, MSG_LINK_LOST, &n, 0)) << "the held side lost its link";
  EXPECT_EQ(Slot(p.client).linkState.load(), LINK_UP);
  EXPECT_EQ(Slot(p.accepted).linkState.load(), LINK_UP);
  ASSERT_EQ(NB3K_SendPacket(p.accepted, 4, "back"), 1);
  ASSERT_TRUE(WaitNote(client, MSG_DATA, &n));
  EXPECT_EQ(Body(n), ToBytes("back"));
  FreeNote(n);
}

// Several host threads, each with its own window and listener, take and
// hold buffers in runs of random length and give them back in random order,
// while peers stream frames of mixed sizes: every channel is held again and
// again by the shared receive heap and budget (a host that finds no message
// for a moment gives back what it holds before it waits on).  Each round also closes a
// channel while the heap is contended, and the next round's channels take
// the slots it freed.  Every channel that is not closed gets every frame,
// whole and in order, with no timed retry to help.
TEST_F(SlowHolds, StressOfHoldsAndGiveBacksFromSeveralHostThreads) {
  constexpr int kHosts = 3, kRounds = 3, kFrames = 40;
  constexpr int32_t kPatienceMs = 20;
  // Runs long enough that three hosts holding them pass the receive budget:
  // a large buffer's zero tail costs the heap nothing, so the budget, not
  // the heap, is what holds the channels.
  constexpr size_t kLeastRun = 28;
  // Mostly the largest frames, whose 324 KB buffers fill the heap soonest.
  constexpr uint32_t kSizes[] = {0, 100, 1000, 16000, kLargest, kLargest, kLargest};
  constexpr size_t kSizeCount = sizeof kSizes / sizeof kSizes[0];
  std::vector<VekWindow> windows;
  std::vector<uint16_t> ports(kHosts);
  for (int h = 0; h < kHosts; ++h) {
    windows.push_back(NewWindow());
    Listen(windows[h], 0, &ports[h]);
  }
  std::atomic<int> heldSeen{0};
  std::vector<std::jthread> hosts;
  for (int h = 0; h < kHosts; ++h) {
    hosts.emplace_back([&, h] {
      std::mt19937 random(static_cast<uint32_t>(h + 1));
      VekWindow w = windows[h];
      for (int round = 0; round < kRounds; ++round) {
        WirePeer peer, victim;
        uint8_t ch = 0, doomed = 0;
        std::string stem = "h" + std::to_string(h) + "r" + std::to_string(round);
        if (!Join(peer, w, ports[h], stem, &ch) || !Join(victim, w, ports[h], stem + "v", &doomed)) return;
        std::vector<Bytes> bodies, wire, victimWire;
        for (int i = 0; i < kFrames; ++i) {
          uint32_t seed = static_cast<uint32_t>((h * 100 + round) * 1000 + i);
          bodies.push_back(Pattern(kSizes[random() % kSizeCount], seed));
          wire.push_back(DataFrame(bodies.back()));
          victimWire.push_back(DataFrame(Pattern(kLargest, seed)));
        }
        std::jthread sender([&] { peer.Send(Concat(wire), kDeadlineMs); });
        std::jthread victimSender([&] { victim.Send(Concat(victimWire), kDeadlineMs); });
        std::vector<Note> holding;
        std::vector<Bytes> got;
        int fromVictim = 0;
        bool doomedOpen = true;
        size_t holdRun = kLeastRun + random() % 9;
        Note n;
        // A host that has found nothing to take for a moment gives back
        // what it holds before it waits on: room held while waiting for data
        // could hold that data.  That moment is when its channels are held.
        auto next = [&] {
          if (NextNote(w, &n, kPatienceMs)) return true;
          if (ChannelIsHeld(ch) || (doomedOpen && ChannelIsHeld(doomed))) ++heldSeen;
          for (const Note& k : holding) FreeNote(k);
          holding.clear();
          return NextNote(w, &n);
        };
        while (got.size() < bodies.size() && next()) {
          if (n.message != static_cast<uint32_t>(MSG_DATA)) {
            FreeNote(n);
            continue;
          }
          if (n.channel() == ch) got.push_back(Body(n));
          if (n.channel() == doomed && doomedOpen && ++fromVictim == 6) {
            if (ChannelIsHeld(doomed)) ++heldSeen;
            NB3K_EndTCP(doomed);  // closed in the middle of its stream
            doomedOpen = false;
          }
          if (ChannelIsHeld(ch)) ++heldSeen;
          holding.push_back(n);
          if (holding.size() > holdRun) {
            std::shuffle(holding.begin(), holding.end(), random);
            size_t keep = random() % (holding.size() + 1) / 2;
            for (size_t i = keep; i < holding.size(); ++i) FreeNote(holding[i]);
            holding.resize(keep);
            holdRun = kLeastRun + random() % 9;
          }
        }
        for (const Note& k : holding) FreeNote(k);
        EXPECT_TRUE(SameFrames(got, bodies)) << stem;
        NB3K_EndTCP(ch);
        if (doomedOpen) NB3K_EndTCP(doomed);
        sender.join();
        victimSender.join();
        // What came after the close is given back too.
        while (NextNote(w, &n, 0)) FreeNote(n);
      }
    });
  }
  for (std::jthread& t : hosts) t.join();
  EXPECT_GT(heldSeen.load(), 0) << "no channel was ever held: the stress did not stress";
  EXPECT_EQ(OutstandingBytes(), 0u);
}

}  // namespace
}  // namespace tvx::test

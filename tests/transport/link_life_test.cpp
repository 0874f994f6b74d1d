// How a link lives and ends: the idle waits and the keep-alive, a peer that
// closes or resets, the receive budget, a host that holds its buffers or
// whose window is gone, a host that goes on sending to a dead peer, and raw
// channels.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/channel_table.h"
#include "core/held_channels.h"
#include "core/notifications.h"
#include "probe/echo_probe.h"
#include "support/wire_fixture.h"
#include "transport/channel_worker.h"
#include "transport/wire_format.h"

namespace tvx::test {
namespace {

constexpr uint32_t kIdleLimitTicks = 16;  // the link ends on this idle time-out

class LinkLife : public WireTest {};

// The slot the next channel takes when every slot up to `last` is in use and
// none behind it: a channel that no notification names before its hello can
// still be watched.
uint8_t NextSlot(uint8_t last) { return static_cast<uint8_t>(last + 1); }

// With a short idle interval the idle limit is reached many times per test.
constexpr int32_t kShortIdleMs = 1000;
class ShortIdle : public WireTest {
  int32_t IdleIntervalMs() const override { return kShortIdleMs; }
};

// An accepted framed channel on which nothing arrives ends on its sixteenth
// idle time-out with MSG_LINK_LOST; no ping is sent, the link having never
// come up.  Nothing was ever queued, so every wait is a first wait of 3000 ms.
TEST_F(ShortIdle, SilentConnectionEndsOnTheSixteenthIdleWait) {
  VekWindow w = NewWindow();
  uint16_t port = 0;
  uint8_t listener = Listen(w, 0, &port);
  uint8_t ch = NextSlot(listener);
  WirePeer peer;
  uint64_t start = plat::MonotonicMs();
  ASSERT_TRUE(peer.Connect(port, kDeadlineMs));
  // The fifteenth tick leaves the channel open.
  ASSERT_TRUE(WaitUntil([&] { return Slot(ch).idleTicks.load() == kIdleLimitTicks - 1; }));
  EXPECT_EQ(Slot(ch).inUse.load(), 1u);
  Note lost;
  ASSERT_TRUE(WaitNote(w, MSG_LINK_LOST, &lost));
  uint64_t elapsed = plat::MonotonicMs() - start;
  EXPECT_EQ(lost.channel(), ch);
  EXPECT_EQ(lost.owner(), listener);
  EXPECT_EQ(lost.text(), "");
  FreeNote(lost);
  uint64_t waits = kIdleLimitTicks * static_cast<uint64_t>(plat::ScaledMs(kFirstWaitMs));
  EXPECT_GE(elapsed, waits - kIdleLimitTicks);  // the clock counts whole milliseconds
  EXPECT_LT(elapsed, waits + 3000);
  EXPECT_EQ(peer.WaitEnd(kDeadlineMs), ReadStatus::kEnd) << "bytes came on a link that never came up";
}

// Echo requests of this process's library as they go out on loopback, seen
// through a raw ICMP socket of the test's own.
class EchoWatch {
 public:
  EchoWatch() : fd_(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP)) {
    // Every ICMP message of the host reaches this socket; under a loaded
    // parallel run a small buffer would drop the one we wait for.
    int bytes = 8 << 20;
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
  }
  ~EchoWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Waits for an echo request with the sequence number.
  bool WaitRequest(uint16_t sequence, int32_t timeoutMs) {
    uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
      uint64_t now = plat::MonotonicMs();
      if (now >= deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(deadline - now)) <= 0) continue;
      uint8_t packet[1500];
      ssize_t n = recv(fd_, packet, sizeof packet, 0);
      if (n < 20) continue;
      size_t ip = (packet[0] & 0x0F) * 4u;
      if (static_cast<size_t>(n) < ip + 8) continue;
      const uint8_t* icmp = packet + ip;
      // Other processes may send echoes too: only this one's identifier counts.
      if (icmp[0] == 8 && (icmp[4] | (icmp[5] << 8)) == EchoIdentifier() && (icmp[6] | (icmp[7] << 8)) == sequence) {
        return true;
      }
    }
  }

 private:
  int fd_;
};

// At real time: until the send pump first finds the queue empty the waits
// last 3000 ms, which a raw outgoing channel on which nothing was queued
// shows with the echo of its first idle tick, and an accepted framed channel
// on which nothing arrives with its first idle tick.
class LinkLifeRealTime : public WireTest {
  int TimePercent() const override { return 100; }
  int32_t IdleIntervalMs() const override { return 0; }
};

TEST_F(LinkLifeRealTime, FirstWaits) {
  if (!IsRoot()) GTEST_SKIP() << "watching echo requests needs a raw ICMP socket, which needs root";
  EchoWatch echoes;
  ASSERT_TRUE(echoes.ok());
  VekWindow w = NewWindow();
  uint16_t port = 0;
  uint8_t listener = Listen(w, 0, &port);
  // The raw channel first: its slot is claimed by the call, the accepted
  // one's later by the listener's thread.
  WirePeer rawPeer;
  ASSERT_TRUE(rawPeer.Listen());
  uint64_t rawStart = plat::MonotonicMs();
  uint8_t raw = NB3K_IpConnectToServer(w, "peer-text", "127.0.0.1", rawPeer.ListenPort(), "rawc", OPT_RAW | OPT_ASYNC);
  ASSERT_EQ(raw, NextSlot(listener));
  ASSERT_TRUE(rawPeer.Accept(kDeadlineMs));
  uint8_t accepted = NextSlot(raw);
  WirePeer silent;
  uint64_t start = plat::MonotonicMs();
  ASSERT_TRUE(silent.Connect(port, kDeadlineMs));

  // The raw channel's first tick comes first (it started first); the watch
  // reads from now on, so nothing it waits for can be crowded out.
  ASSERT_TRUE(echoes.WaitRequest(raw, 10000)) << "no keep-alive echo";
  uint64_t firstWait = plat::MonotonicMs() - rawStart;
  EXPECT_GE(firstWait, 2999u);
  ASSERT_TRUE(WaitUntil([&] { return Slot(accepted).idleTicks.load() >= 1; }, 10000));
  uint64_t idleWait = plat::MonotonicMs() - start;
  // Loose above: only 2000 (the idle interval) must be told from 3000, and
  // a loaded sanitizer run may be late by a second or two.
  EXPECT_GE(idleWait, 2999u);
  EXPECT_LT(idleWait, 5800u);
  EXPECT_LT(firstWait, 5800u);  // not the 6000 of three idle intervals
}

// A peer that answers every ping keeps the link up past the idle limit; once
// it stops answering, the fifteenth ping is the last before the link ends
// (the sixteenth is queued on the tick that ends the link, and dropped).
TEST_F(ShortIdle, PongsKeepTheLinkUpSilenceEndsIt) {
  VekWindow w = NewWindow();
  uint16_t port = 0;
  uint8_t listener = Listen(w, 0, &port);
  WirePeer peer;
  uint8_t ch = 0;
  ASSERT_TRUE(Join(peer, w, port, "client", &ch));
  std::string name = ("srv." + std::to_string(port) + "_1");
  Bytes nameField(18, 0);
  std::copy(name.begin(), name.end(), nameField.begin());

  constexpr int kAnswered = kIdleLimitTicks + 4;
  for (int i = 0; i < kAnswered; ++i) {
    Frame f;
    ASSERT_EQ(peer.ReadFrame(&f, kDeadlineMs), ReadStatus::kOk) << "the link ended after " << i << " pongs";
    const Bytes& b = f.bytes;
    ASSERT_EQ(b.size(), 48u);
    EXPECT_EQ((Bytes{b[0], b[1], b[2], b[4], b[5], b[6], b[7]}), (Bytes{0x24, 0x25, CTRL_PING, 48, 0, CTRL_PING, 0}))
        << Hex(b);
    EXPECT_EQ(f.nameField(), nameField);
    ASSERT_TRUE(peer.Send(ControlPacket(CTRL_PONG, "client"), kDeadlineMs));
  }
  Note n;
  if (NextNote(w, &n, 0)) {
    ADD_FAILURE() << "message " << n.message << " while the peer answered";
    FreeNote(n);
  }
  EXPECT_EQ(Slot(ch).linkState.load(), LINK_UP);

  uint64_t silentFrom = plat::MonotonicMs();
  int pings = 0;
  ReadStatus s = ReadStatus::kOk;
  for (int i = 0; i < 100 && s == ReadStatus::kOk; ++i) {
    Frame f;
    s = peer.ReadFrame(&f, kDeadlineMs);
    if (s == ReadStatus::kOk) {
      EXPECT_EQ(f.type(), CTRL_PING);
      ++pings;
    }
  }
  EXPECT_EQ(s, ReadStatus::kEnd);
  EXPECT_EQ(pings, static_cast<int>(kIdleLimitTicks) - 1);
  Note lost;
  ASSERT_TRUE(WaitNote(w, MSG_LINK_LOST, &lost));
  EXPECT_EQ(lost.channel(), ch);
  EXPECT_EQ(lost.owner(), listener);
  EXPECT_EQ(lost.text(), "client");
  FreeNote(lost);
  // The last pong came within one idle wait of the silence's start.
  EXPECT_GE(plat::MonotonicMs() - silentFrom, (kIdleLimitTicks - 1) * static_cast<uint64_t>(plat::ScaledMs(kShortIdleMs)));
}

// A graceful close is seen after the data sent before it; a reset ends the
// link as well.  Either way the host hears MSG_LINK_LOST with the peer's
// name and the slot is given back.
TEST_F(LinkLife, PeerClosesOrResets) {
  VekWindow w = NewWindow();
  uint16_t port = 0;
  uint8_t listener = Listen(w, 0, &port);
  for (bool reset : {false, true}) {
    WirePeer peer;
    uint8_t ch = 0;
    ASSERT_TRUE(Join(peer, w, port, "closer", &ch));
    Bytes last = Concat({DataFrame(ToBytes("one")), DataFrame(Pattern(5000, 1)), DataFrame(ToBytes("three"))});
    ASSERT_TRUE(peer.Send(last, kDeadlineMs));
    if (reset) {
      peer.Reset();
    } else {
      peer.Close();
    }
    std::vector<Note> before;
    Note lost;
    ASSERT_TRUE(WaitNote(w, MSG_LINK_LOST, &lost, kDeadlineMs, &before)) << reset;
    EXPECT_EQ(lost.channel(), ch);
    EXPECT_EQ(lost.owner(), listener);
    EXPECT_EQ(lost.text(), "closer");
    FreeNote(lost);
    if (!reset) {
      std::vector<Bytes> bodies;
      for (const Note& n : before) {
        if (n.message == MSG_DATA) bodies.emplace_back(n.bytes(), n.bytes() + n.length());
      }
      EXPECT_EQ(bodies, (std::vector<Bytes>{ToBytes("one"), Pattern(5000, 1), ToBytes("three")}));
    }
    for (const Note& n : before) FreeNote(n);
    EXPECT_TRUE(WaitUntil([&] { return Slot(ch).inUse.load() == 0; })) << reset;
  }
  EXPECT_EQ(OutstandingBytes(), 0u);
}

// A raw channel whose host gives back nothing: at the receive budget the
// worker holds what it read and reads nothing more; the link stays up and
// what the host holds is at most the budget.  Given back, the rest comes,
// every byte once and in order.
TEST_F(LinkLife, ReceiveBudgetHoldsReading) {
  VekWindow w = NewWindow();
  uint16_t port = 0;
  uint8_t listener = Listen(w, OPT_RAW, &port);
  WirePeer peer;
  ASSERT_TRUE(peer.Connect(port, kDeadlineMs));
  Note accepted;
  ASSERT_TRUE(WaitNote(w, MSG_RAW_ACCEPTED, &accepted));
  uint8_t ch = accepted.channel();
  FreeNote(accepted);
  Bytes flood = Pattern(2100000, 3);
  std::atomic<bool> sentAll{false};
  std::thread sender([&] { sentAll = peer.Send(flood, kDeadlineMs); });

  std::vector<Note> held;
  ASSERT_TRUE(WaitUntil([&] {
    Note n;
    while (NextNote(w, &n, 0)) held.push_back(n);
    return ChannelIsHeld(ch);
  }));
  uint32_t total = 0;
  bool inOrder = true;
  for (const Note& n : held) {
    ASSERT_EQ(n.message, static_cast<uint32_t>(MSG_DATA));
    EXPECT_EQ(n.owner(), listener);
    EXPECT_LE(n.length(), 1500);
    inOrder = inOrder && std::equal(n.bytes(), n.bytes() + n.length(), flood.begin() + total);
    total += n.length();
  }
  EXPECT_TRUE(inOrder);
  EXPECT_LE(total, kReceiveBudget);
  EXPECT_GT(total, kReceiveBudget - 1500);
  EXPECT_EQ(OutstandingBytes(), total);
  EXPECT_EQ(Slot(ch).linkState.load(), LINK_UP);
  for (const Note& n : held) FreeNote(n);
  Note n;
  while (total < flood.size() && WaitNote(w, MSG_DATA, &n)) {
    inOrder = inOrder && std::equal(n.bytes(), n.bytes() + n.length(), flood.begin() + total);
    total += n.length();
    FreeNote(n);
  }
  sender.join();
  EXPECT_TRUE(sentAll.load());
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(total, flood.size());
  EXPECT_FALSE(WaitNote(w, MSG_LINK_LOST, &n, 0));
  EXPECT_EQ(OutstandingBytes(), 0u);
}

// A host that holds its buffers while twenty of the largest packets arrive:
// the receive heap runs full long before, and the worker stops reading
// instead of dropping.  Given the buffers back, the host gets all twenty,
// whole and in order, on a link that stayed up.
TEST_F(LinkLife, HostThatHoldsItsBuffers) {
  VekWindow w = NewWindow();
  uint16_t port = 0;
  Listen(w, 0, &port);
  WirePeer peer;
  uint8_t ch = 0;
  ASSERT_TRUE(Join(peer, w, port, "client", &ch));
  constexpr int kCount = 20;
  constexpr size_t kSize = 31999;
  std::vector<Bytes> frames;
  for (int i = 0; i < kCount; ++i) frames.push_back(DataFrame(Pattern(kSize, static_cast<uint32_t>(i))));
  std::atomic<bool> sentAll{false};
  std::thread sender([&] { sentAll = peer.Send(Concat(frames), kDeadlineMs); });

  std::vector<Note> held;
  Note n;
  // Held until nothing more comes for a while: the heap is full.
  while (held.size() < kCount && NextNote(w, &n, 1000)) held.push_back(n);
  size_t heldCount = held.size();
  EXPECT_LT(heldCount, static_cast<size_t>(kCount)) << "the receive heap held every buffer";
  EXPECT_GT(heldCount, 0u);
  EXPECT_EQ(Slot(ch).linkState.load(), LINK_UP);
  std::vector<Bytes> got;
  for (const Note& h : held) {
    ASSERT_EQ(h.message, static_cast<uint32_t>(MSG_DATA));
    got.emplace_back(h.bytes(), h.bytes() + h.length());
    FreeNote(h);
  }
  while (got.size() < kCount && WaitNote(w, MSG_DATA, &n)) {
    got.emplace_back(n.bytes(), n.bytes() + n.length());
    FreeNote(n);
  }
  sender.join();
  EXPECT_TRUE(sentAll.load());
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], Pattern(kSize, static_cast<uint32_t>(i))) << i;
  // Still up both ways.
  ASSERT_TRUE(peer.Send(DataFrame(ToBytes("still")), kDeadlineMs));
  ASSERT_TRUE(WaitNote(w, MSG_DATA, &n));
  EXPECT_EQ(Bytes(n.bytes(), n.bytes() + n.length()), ToBytes("still"));
  FreeNote(n);
  ASSERT_EQ(NB3K_SendPacket(ch, 2, "up"), 1);
  Frame f;
  ASSERT_EQ(peer.ReadFrame(&f, kDeadlineMs), ReadStatus::kOk);
  EXPECT_EQ(f.body(), ToBytes("up"));
  EXPECT_EQ(OutstandingBytes(), 0u);
}

// Sending on while the peer resets (or closes with data unread, which resets
// too) never raises a signal that would end the host process; the link ends
// with MSG_LINK_LOST and sending is refused from then on.
TEST_F(LinkLife, SendingToADeadPeerRaisesNoSignal) {
  signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this test's process
  VekWindow w = NewWindow();
  uint16_t port = 0;
  Listen(w, 0, &port);
  for (int round = 0; round < 6; ++round) {
    bool reset = round % 2 == 0;
    WirePeer peer;
    uint8_t ch = 0;
    ASSERT_TRUE(Join(peer, w, port, "victim", &ch));
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      Bytes packet = Pattern(1000, 9);
      for (int i = 0; i < 100000 && !stop.load(); ++i) {
        if (NB3K_SendPacket(ch, 1000, packet.data()) == 0) break;
        ++accepted;
      }
    });
    Frame f;
    EXPECT_EQ(peer.ReadFrame(&f, kDeadlineMs), ReadStatus::kOk);
    if (reset) {
      peer.Reset();
    } else {
      peer.Close();
    }
    Note lost;
    bool ended = WaitNote(w, MSG_LINK_LOST, &lost);
    stop = !ended;
    sender.join();
    ASSERT_TRUE(ended) << round;
    FreeNote(lost);
    EXPECT_TRUE(WaitUntil([&] { return Slot(ch).inUse.load() == 0; }));
    EXPECT_EQ(NB3K_SendPacket(ch, 3, "abc"), 0);
    EXPECT_GT(accepted.load(), 0);
  }
}

// Raw channels carry the host's bytes as they are, in both directions and
// in both roles; a read hands over at most 1500 bytes, and bytes that look
// like a control packet are data like any other.
TEST_F(LinkLife, RawChannelsCarryBytesUnframed) {
  for (bool accepting : {true, false}) {
    VekWindow w = NewWindow();
    WirePeer peer;
    uint8_t ch = 0;
    if (accepting) {
      uint16_t port = 0;
      uint8_t listener = Listen(w, OPT_RAW, &port);
      ASSERT_TRUE(peer.Connect(port, kDeadlineMs));
      Note a;
      ASSERT_TRUE(WaitNote(w, MSG_RAW_ACCEPTED, &a));
      EXPECT_EQ(a.owner(), listener);
      EXPECT_EQ(a.text(), "127.0.0.1");
      ch = a.channel();
      FreeNote(a);
    } else {
      ASSERT_TRUE(peer.Listen());
      ch = NB3K_IpConnectToServer(w, "peer-text", "127.0.0.1", peer.ListenPort(), "rawc", OPT_RAW | OPT_ASYNC);
      ASSERT_NE(ch, 0);
      ASSERT_TRUE(peer.Accept(kDeadlineMs));
      Note done;
      ASSERT_TRUE(WaitNote(w, MSG_CONNECT_DONE, &done));
      EXPECT_EQ(done.channel(), ch);
      EXPECT_EQ(done.text(), "127.0.0.1");
      FreeNote(done);
    }
    Bytes in = Concat({ControlPacket(CTRL_PING, "p"), Pattern(4000, 5)});
    ASSERT_TRUE(peer.Send(in, kDeadlineMs));
    Bytes got;
    Note n;
    int notes = 0;
    while (got.size() < in.size() && WaitNote(w, MSG_DATA, &n)) {
      EXPECT_EQ(n.channel(), ch);
      EXPECT_LE(n.length(), 1500) << accepting;
      got.insert(got.end(), n.bytes(), n.bytes() + n.length());
      FreeNote(n);
      ++notes;
    }
    EXPECT_EQ(got, in) << accepting;
    EXPECT_GE(notes, 3);

    Bytes first = Pattern(3000, 6);
    ASSERT_EQ(NB3K_SendPacket(ch, 3000, first.data()), 1);
    ASSERT_EQ(NB3K_SendPacket(ch, 2, "ok"), 1);
    Bytes out;
    ASSERT_EQ(peer.ReadExactly(3002, &out, kDeadlineMs), ReadStatus::kOk);
    EXPECT_EQ(out, Concat({first, ToBytes("ok")})) << "no pong, no framing";
    peer.Close();
    Note lost;
    ASSERT_TRUE(WaitNote(w, MSG_LINK_LOST, &lost));
    EXPECT_EQ(lost.channel(), ch);
    FreeNote(lost);
  }
}

// A packet queued just as the worker finds its queue empty is not left for
// the next time-out, which on this quiet raw channel is minutes away: each
// of many packets, sent one at a time, arrives promptly.
TEST_F(LinkLife, NoPacketWaitsForATimeout) {
  VekWindow w = NewWindow();
  WirePeer peer;
  ASSERT_TRUE(peer.Listen());
  uint8_t ch = NB3K_IpConnectToServer(w, "peer-text", "127.0.0.1", peer.ListenPort(), "rawc", OPT_RAW | OPT_ASYNC);
  ASSERT_NE(ch, 0);
  ASSERT_TRUE(peer.Accept(kDeadlineMs));
  for (int i = 0; i < 500; ++i) {
    uint8_t byte = static_cast<uint8_t>(i);
    ASSERT_EQ(NB3K_SendPacket(ch, 1, &byte), 1);
    Bytes got;
    ASSERT_EQ(peer.ReadExactly(1, &got, 5000), ReadStatus::kOk) << "packet " << i << " was left waiting";
    ASSERT_EQ(got[0], byte);
  }
}

// A host window that is gone can take nothing more: the link ends (with no
// one left to tell) instead of reading on.
TEST_F(LinkLife, WindowGoneEndsTheLink) {
  for (int32_t options : {0, OPT_RAW}) {
    VekWindow w = NewWindow();
    uint16_t port = 0;
    Listen(w, options, &port);
    WirePeer peer;
    uint8_t ch = 0;
    if (options == 0) {
      ASSERT_TRUE(Join(peer, w, port, "client", &ch));
    } else {
      ASSERT_TRUE(peer.Connect(port, kDeadlineMs));
      Note a;
      ASSERT_TRUE(WaitNote(w, MSG_RAW_ACCEPTED, &a));
      ch = a.channel();
      FreeNote(a);
    }
    VekDestroyWindow(w);
    ASSERT_TRUE(peer.Send(options == 0 ? DataFrame(ToBytes("nobody")) : ToBytes("nobody"), kDeadlineMs));
    EXPECT_EQ(peer.WaitEnd(kDeadlineMs), ReadStatus::kEnd) << options;
    EXPECT_TRUE(WaitUntil([&] { return Slot(ch).inUse.load() == 0; })) << options;
  }
  EXPECT_EQ(OutstandingBytes(), 0u);
}

}  // namespace
}  // namespace tvx::test

// The data path under load: a channel held by its host resumes on the
// give-back itself, a sender held by a full queue goes on once it drains,
// the receive budget holds reading instead of ending the link, a host that
// keeps sending to a peer that reads nothing keeps its link until sending is
// refused, a close behind a half-sent packet ends in bounded time, and a
// huge idle interval.
//
// Where a test must tell a wake-up from a timed retry, time runs 1000 times
// slower than real time: a fixed pause of the library would then outlast the
// test's generous deadline by far, while a wake-up comes at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/channel_table.h"
#include "core/driver_state.h"
#include "core/held_channels.h"
#include "core/notifications.h"
#include "support/wire_fixture.h"
#include "transport/send_packet.h"
#include "transport/send_queue.h"
#include "transport/wire_format.h"

namespace tvx::test {
namespace {

constexpr int kSlowTimePercent = 100000;  // 300 ms of the library: 300 s
constexpr int kLargest = 31999;

size_t HeapInUse() {
  plat::Heap* h = Driver().receiveHeap;
  return h != nullptr ? plat::HeapBytesInUse(h) : 0;
}
uint32_t Queued(uint8_t ch) { return Slot(ch).queuedBytes.load(); }
bool HeldByHost(uint8_t ch) { return ChannelIsHeld(ch); }
// Whether a sender is held in NB3K_SendPacket on the channel (the queue is
// reached under a pin, as every thread but the worker must).
bool SenderHeld(uint8_t ch) {
  SlotPin pin(ch);
  return pin && Slot(ch).queue->SendersWaiting();
}

class SlowClock : public WireTest {
  int TimePercent() const override { return kSlowTimePercent; }
};

class DataPath : public WireTest {};

// The host holds every buffer until the worker, out of receive-heap memory,
// holds the channel; one buffer given back brings the next frame, and the
// rest follow whole and in order as the host gives back.
TEST_F(SlowClock, HeldChannelResumesOnGiveBack) {
  VekWindow w = NewWindow();
  uint16_t port = 0;
  Listen(w, 0, &port);
  WirePeer peer;
  uint8_t ch = 0;
  ASSERT_TRUE(Join(peer, w, port, "client", &ch));
  constexpr int kCount = 20;
  std::vector<Bytes> frames;
  for (int i = 0; i < kCount; ++i) frames.push_back(DataFrame(Pattern(kLargest, static_cast<uint32_t>(i))));
  std::atomic<bool> sentAll{false};
  std::thread sender([&] { sentAll = peer.Send(Concat(frames), kDeadlineMs); });

  std::vector<Note> held;
  ASSERT_TRUE(WaitUntil([&] {
    Note n;
    while (NextNote(w, &n, 0)) held.push_back(n);
    return HeldByHost(ch);
  }));
  Note n;
  while (NextNote(w, &n, 0)) held.push_back(n);
  ASSERT_GT(held.size(), 0u);
  ASSERT_LT(held.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(Slot(ch).linkState.load(), LINK_UP);

  std::vector<Bytes> got;
  got.emplace_back(held[0].bytes(), held[0].bytes() + held[0].length());
  FreeNote(held[0]);
  // The next frame comes on this give-back: a retry after a fixed pause
  // would come only after many minutes of this test's clock.
  ASSERT_TRUE(WaitNote(w, MSG_DATA, &n)) << "a give-back did not wake the held channel";
  for (size_t i = 1; i < held.size(); ++i) {
    got.emplace_back(held[i].bytes(), held[i].bytes() + held[i].length());
    FreeNote(held[i]);
  }
  got.emplace_back(n.bytes(), n.bytes() + n.length());
  FreeNote(n);
  while (got.size() < kCount && WaitNote(w, MSG_DATA, &n)) {
    got.emplace_back(n.bytes(), n.bytes() + n.length());
    FreeNote(n);
  }
  sender.join();
  EXPECT_TRUE(sentAll.load());
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], Pattern(kLargest, static_cast<uint32_t>(i))) << i;
  EXPECT_FALSE(HeldByHost(ch));
  EXPECT_EQ(OutstandingBytes(), 0u);
}

// A sender held by a full queue returns as soon as the peer reads and the
// worker has sent: with the pause stretched to half an hour of this test's
// clock, only a wake-up can end it in time.
// Many channels held by one full receive heap: each give-back wakes one of
// them in turn, and one that goes on passes the wake-up on, so every channel
// gets every frame, whole and in order, with no timed retry to help.
TEST_F(SlowClock, ManyHeldChannelsAllResumeOnGiveBacks) {
  constexpr int kChannels = 8, kFrames = 12;
  VekWindow w = NewWindow();
  uint16_t port = 0;
  Listen(w, 0, &port);
  std::vector<std::unique_ptr<WirePeer>> peers;
  std::vector<uint8_t> channels;
  std::vector<std::vector<Bytes>> sent(kChannels);
  for (int c = 0; c < kChannels; ++c) {
    peers.push_back(std::make_unique<WirePeer>());
    uint8_t ch = 0;
    ASSERT_TRUE(Join(*peers.back(), w, port, "client" + std::to_string(c), &ch));
    channels.push_back(ch);
    for (int i = 0; i < kFrames; ++i) sent[c].push_back(Pattern(kLargest, static_cast<uint32_t>(c * 1000 + i)));
  }
  std::vector<std::thread> senders;
  std::atomic<int> sentAll{0};
  for (int c = 0; c < kChannels; ++c) {
    senders.emplace_back([&, c] {
      std::vector<Bytes> wire;
      for (const Bytes& b : sent[c]) wire.push_back(DataFrame(b));
      if (peers[c]->Send(Concat(wire), kDeadlineMs)) ++sentAll;
    });
  }
  // The host holds what comes until the heap is full and channels are held.
  std::vector<Note> held;
  auto heldCount = [&] {
    int n = 0;
    for (uint8_t ch : channels) n += HeldByHost(ch) ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] {
    Note n;
    while (NextNote(w, &n, 0)) held.push_back(n);
    return heldCount() >= kChannels - 6;  // six of the largest buffers fill the heap
  }));
  std::vector<std::vector<Bytes>> got(kChannels);
  auto take = [&](const Note& n) {
    for (int c = 0; c < kChannels; ++c) {
      if (channels[c] == n.channel() && n.message == static_cast<uint32_t>(MSG_DATA)) {
        got[c].emplace_back(n.bytes(), n.bytes() + n.length());
      }
    }
    FreeNote(n);
  };
  for (const Note& n : held) take(n);
  auto complete = [&] {
    for (int c = 0; c < kChannels; ++c) {
      if (got[c].size() < sent[c].size()) return false;
    }
    return true;
  };
  Note n;
  while (!complete() && WaitNote(w, MSG_DATA, &n)) take(n);
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(sentAll.load(), kChannels);
  for (int c = 0; c < kChannels; ++c) EXPECT_EQ(got[c], sent[c]) << "channel " << int(channels[c]);
  EXPECT_EQ(heldCount(), 0);
  EXPECT_EQ(OutstandingBytes(), 0u);
  for (uint8_t ch : channels) NB3K_EndTCP(ch);
}

TEST_F(SlowClock, BlockedSendReturnsOnceTheQueueDrains) {
  VekWindow w = NewWindow();
  uint16_t port = 0;
  Listen(w, 0, &port);
  WirePeer peer(4096);
  uint8_t ch = 0;
  ASSERT_TRUE(Join(peer, w, port, "client", &ch));
  ASSERT_TRUE(LimitLibrarySendBuffer(ch, 16384));
  constexpr int kPackets = 40;  // far more than the queue's threshold
  std::atomic<int> queued{0};
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; i < kPackets; ++i) {
      Bytes packet = Pattern(kLargest, static_cast<uint32_t>(i));
      if (NB3K_SendPacket(ch, kLargest, packet.data()) != 1) break;
      ++queued;
    }
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return SenderHeld(ch); })) << "no send was held back";
  // The peer reads; the held call goes on, and so do the ones behind it.
  std::vector<Frame> frames;
  for (int i = 0; i < kPackets; ++i) {
    Frame f;
    if (peer.ReadFrame(&f, kDeadlineMs) != ReadStatus::kOk) break;
    frames.push_back(f);
  }
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  sender.join();
  EXPECT_EQ(queued.load(), kPackets) << "a held send was refused";
  ASSERT_EQ(frames.size(), static_cast<size_t>(kPackets));
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].body(), Pattern(kLargest, static_cast<uint32_t>(i))) << i;
  }
  EXPECT_TRUE(LogTexts().empty());
}

// A channel held by its host (it reads nothing) whose send the full socket
// refused: once the peer reads, the rest goes out on the socket's room
// alone.  The host gives nothing back meanwhile, so only writability can
// wake the worker; a timed retry would come after minutes of this clock.
TEST_F(SlowClock, HeldChannelsStalledSendResumesOnWritability) {
  for (bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "raw" : "framed");
    VekWindow w = NewWindow();
    WirePeer peer(4096);
    uint8_t ch = 0;
    ASSERT_TRUE(AcceptedChannel(w, raw, peer, &ch));
    ASSERT_TRUE(LimitLibrarySendBuffer(ch, 16384));
    ASSERT_TRUE(WaitUntil([&] { return Queued(ch) == 0; }));  // the hello-ack went out
    // The peer's stream fills the receive heap (framed) or the budget (raw).
    std::vector<Bytes> wire;
    for (int i = 0; i < 20; ++i) wire.push_back(DataFrame(Pattern(kLargest, static_cast<uint32_t>(i))));
    Bytes inbound = raw ? Pattern(3000000, 9) : Concat(wire);
    std::atomic<bool> sentAll{false};
    std::thread sender([&] { sentAll = peer.Send(inbound, kDeadlineMs); });
    std::vector<Note> notes;
    ASSERT_TRUE(WaitUntil([&] {
      Note n;
      while (NextNote(w, &n, 0)) notes.push_back(n);
      return HeldByHost(ch);
    }));
    // Far more than the two socket buffers hold, below the queue's threshold.
    constexpr int kPackets = 8;
    std::vector<Bytes> packets;
    for (int i = 0; i < kPackets; ++i) {
      packets.push_back(Pattern(30000, static_cast<uint32_t>(100 + i)));
      ASSERT_EQ(NB3K_SendPacket(ch, 30000, packets.back().data()), 1);
    }
    ASSERT_TRUE(WaitUntil([&] { return Queued(ch) < kPackets * 30000u; })) << "nothing was sent";
    EXPECT_GT(Queued(ch), 0u) << "the socket took everything: nothing was left to stall";
    std::vector<Bytes> expected;
    for (const Bytes& p : packets) expected.push_back(raw ? p : DataFrame(p));
    Bytes all = Concat(expected), out;
    ASSERT_EQ(peer.ReadExactly(all.size(), &out, kDeadlineMs), ReadStatus::kOk)
        << "the stalled send did not resume on writability";
    if (!raw) {
      for (size_t at = 3; at < out.size(); at += 30006) out[at] = all[at];  // the reserved byte is the sender's
    }
    EXPECT_TRUE(out == all) << "the bytes that left differ from the packets";
    Note late;
    EXPECT_FALSE(NextNote(w, &late, 0)) << "the host gave nothing back, yet more was delivered";
    // Then the host takes the rest, and the peer's stream arrives whole.
    size_t got = 0;
    auto take = [&](const Note& n) {
      if (n.message == static_cast<uint32_t>(MSG_DATA)) got += n.length();
      FreeNote(n);
    };
    for (const Note& n : notes) take(n);
    size_t want = raw ? inbound.size() : wire.size() * kLargest;
    Note n;
    while (got < want && WaitNote(w, MSG_DATA, &n)) take(n);
    sender.join();
    EXPECT_TRUE(sentAll.load());
    EXPECT_EQ(got, want);
    EXPECT_EQ(OutstandingBytes(), 0u);
    NB3K_EndTCP(ch);
  }
}

// Over the receive budget (raw) or out of receive-heap memory (framed, whose
// buffers are ten times their payload) the worker holds what it read and
// reads nothing more; the link stays up, the host never holds more than the
// budget, and once it gives back every byte arrives, once and in order.
TEST_F(DataPath, HostFarBehindStallsAndResumesWithoutLoss) {
  for (bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "raw" : "framed");
    VekWindow w = NewWindow();
    WirePeer peer;
    uint8_t ch = 0;
    ASSERT_TRUE(AcceptedChannel(w, raw, peer, &ch));
    // Raw: bytes; framed: 1000-byte packets, each a frame.
    constexpr size_t kRawBytes = 3000000;
    constexpr int kFrames = 400;
    Bytes stream;
    std::vector<Bytes> bodies;
    if (raw) {
      stream = Pattern(kRawBytes, 3);
    } else {
      std::vector<Bytes> wire;
      for (int i = 0; i < kFrames; ++i) {
        bodies.push_back(Pattern(1000, static_cast<uint32_t>(i)));
        wire.push_back(DataFrame(bodies.back()));
      }
      stream = Concat(wire);
    }
    std::atomic<bool> sentAll{false};
    std::thread sender([&] { sentAll = peer.Send(stream, kDeadlineMs); });

    std::vector<Note> held;
    ASSERT_TRUE(WaitUntil([&] {
      Note n;
      while (NextNote(w, &n, 0)) held.push_back(n);
      return HeldByHost(ch);
    }));
    EXPECT_LE(OutstandingBytes(), kReceiveBudget);
    EXPECT_LE(HeapInUse(), kReceiveHeapMaximum);
    EXPECT_EQ(Slot(ch).linkState.load(), LINK_UP);
    if (raw) {
      EXPECT_GT(OutstandingBytes(), kReceiveBudget - 1500) << "held before the budget";
    }

    Bytes gotRaw;
    std::vector<Bytes> gotFrames;
    auto take = [&](const Note& n) {
      EXPECT_EQ(n.message, static_cast<uint32_t>(MSG_DATA));
      if (raw) {
        EXPECT_LE(n.length(), 1500);
        gotRaw.insert(gotRaw.end(), n.bytes(), n.bytes() + n.length());
      } else {
        gotFrames.emplace_back(n.bytes(), n.bytes() + n.length());
      }
      FreeNote(n);
    };
    for (const Note& n : held) take(n);
    Note n;
    while ((raw ? gotRaw.size() < kRawBytes : gotFrames.size() < bodies.size()) && WaitNote(w, MSG_DATA, &n)) {
      take(n);
    }
    sender.join();
    EXPECT_TRUE(sentAll.load());
    if (raw) {
      EXPECT_TRUE(gotRaw == stream) << gotRaw.size() << " of " << stream.size() << " bytes, or out of order";
    } else {
      EXPECT_EQ(gotFrames, bodies);
    }
    EXPECT_EQ(Slot(ch).linkState.load(), LINK_UP);
    EXPECT_FALSE(WaitNote(w, MSG_LINK_LOST, &n, 0));
    EXPECT_EQ(OutstandingBytes(), 0u);
    NB3K_EndTCP(ch);
  }
}

// At real time, with the default idle interval: a host that sends 10-byte
// packets as fast as it can to a peer that never reads is not idle while it
// is held in NB3K_SendPacket; its link stays up until sending is refused
// after five pauses, with the "too many" line.
class RealTimeDefaultIdle : public WireTest {
 protected:
  int TimePercent() const override { return 100; }
  int32_t IdleIntervalMs() const override { return 2000; }
};

TEST_F(RealTimeDefaultIdle, TinyPacketsToAPeerThatNeverReads) {
  VekWindow w = NewWindow();
  uint16_t port = 0;
  Listen(w, 0, &port);
  WirePeer peer;
  uint8_t ch = 0;
  ASSERT_TRUE(Join(peer, w, port, "client", &ch));
  std::string name = "srv." + std::to_string(port) + "_1";
  uint64_t sent = 0;
  uint64_t refusedAfterMs = 0;
  uint64_t longestAccepted = 0;
  // Bounded: far more packets than the peer's and the library's socket
  // buffers hold.
  for (int i = 0; i < 20000000; ++i) {
    uint64_t start = plat::MonotonicMs();
    int r = NB3K_SendPacket(ch, 10, "0123456789");
    uint64_t took = plat::MonotonicMs() - start;
    if (r == 0) {
      refusedAfterMs = took;
      break;
    }
    longestAccepted = std::max(longestAccepted, took);
    ++sent;
  }
  ASSERT_GT(refusedAfterMs, 0u) << "never refused";
  EXPECT_GE(refusedAfterMs, static_cast<uint64_t>(5 * 2000 - 5));
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{name + " thread send too many packet"}));
  Note n;
  EXPECT_FALSE(WaitNote(w, MSG_LINK_LOST, &n, 0)) << "the link was taken for idle";
  EXPECT_EQ(Slot(ch).linkState.load(), LINK_UP);
  EXPECT_EQ(Slot(ch).idleTicks.load(), 0u);
  RecordProperty("packets_before_refusal", static_cast<int>(sent));
  RecordProperty("longest_accepted_call_ms", static_cast<int>(longestAccepted));
  // Everything accepted arrives once the peer reads.
  Bytes all;
  ASSERT_EQ(peer.ReadExactly(sent * 16, &all, kDeadlineMs), ReadStatus::kOk);
  Bytes frame = DataFrame(ToBytes("0123456789"));
  for (uint64_t i = 0; i < sent; ++i) {
    Bytes got(all.begin() + static_cast<long>(i * 16), all.begin() + static_cast<long>(i * 16 + 16));
    got[3] = frame[3];  // the reserved byte is not set by senders
    ASSERT_EQ(got, frame) << i;
  }
}

// A close while a packet is half sent to a peer that never reads: the
// packet gets a moment to go out whole, then the connection is reset.  The
// close returns well within a deadline far shorter than the close wait, the
// peer sees the end, and nothing is left running.
class RealTime : public WireTest {
 protected:
  int TimePercent() const override { return 100; }
};

TEST_F(RealTime, CloseBehindAHalfSentPacketToAPeerThatNeverReads) {
  for (bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "raw" : "framed");
    VekWindow w = NewWindow();
    WirePeer peer(4096);
    uint8_t ch = 0;
    ASSERT_TRUE(AcceptedChannel(w, raw, peer, &ch));
    ASSERT_TRUE(LimitLibrarySendBuffer(ch, 16384));
    ASSERT_TRUE(WaitUntil([&] { return Queued(ch) == 0; }));  // the hello-ack went out
    uint32_t nodeBytes = raw ? 30000u : 30006u;
    Bytes packet = Pattern(30000, 1);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(NB3K_SendPacket(ch, 30000, packet.data()), 1);
    // A packet cut by the full socket, and no room in it for the rest: the
    // peer never reads, so it cannot go out whole.
    ASSERT_TRUE(WaitUntil([&] { return Queued(ch) % nodeBytes != 0 && LibraryWritable(ch) == 0; })) << Queued(ch);
    std::atomic<bool> returned{false};
    uint64_t closeMs = 0;
    std::thread closer([&] {
      uint64_t start = plat::MonotonicMs();
      NB3K_EndTCP(ch);
      closeMs = plat::MonotonicMs() - start;
      returned = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return returned.load(); }, kDeadlineMs)) << "the close did not return";
    closer.join();
    RecordProperty(raw ? "raw_close_ms" : "framed_close_ms", static_cast<int>(closeMs));
    EXPECT_EQ(Slot(ch).inUse.load(), 0u);
    EXPECT_EQ(plat::AbandonedThreadsRunning(), 0);
    Bytes rest;
    ReadStatus end = peer.WaitEnd(kDeadlineMs, &rest);
    EXPECT_TRUE(end == ReadStatus::kEnd || end == ReadStatus::kReset) << static_cast<int>(end);
    Note n;
    EXPECT_FALSE(WaitNote(w, MSG_LINK_LOST, &n, 0)) << "a requested close was reported as a lost link";
  }
}

// An idle interval so large that three of them pass what one wait can take:
// the waits are clamped, not wrapped, and both kinds of channel carry data
// and close as usual.
class HugeIdle : public WireTest {
 protected:
  int32_t IdleIntervalMs() const override { return 800000000; }
};

TEST_F(HugeIdle, ChannelsWork) {
  for (bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "raw" : "framed");
    VekWindow w = NewWindow();
    WirePeer peer;
    uint8_t ch = 0;
    ASSERT_TRUE(AcceptedChannel(w, raw, peer, &ch));
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(NB3K_SendPacket(ch, 5, "hello"), 1);
      Bytes out;
      ASSERT_EQ(peer.ReadExactly(raw ? 5 : 11, &out, kDeadlineMs), ReadStatus::kOk);
      ASSERT_TRUE(peer.Send(raw ? ToBytes("back") : DataFrame(ToBytes("back")), kDeadlineMs));
      Note n;
      ASSERT_TRUE(WaitNote(w, MSG_DATA, &n));
      EXPECT_EQ(Bytes(n.bytes(), n.bytes() + n.length()), ToBytes("back"));
      FreeNote(n);
    }
    EXPECT_EQ(Slot(ch).idleTicks.load(), 0u);
    NB3K_EndTCP(ch);
    EXPECT_EQ(Slot(ch).inUse.load(), 0u);
    ReadStatus end = peer.WaitEnd(kDeadlineMs);
    EXPECT_TRUE(end == ReadStatus::kEnd || end == ReadStatus::kReset);
  }
}

}  // namespace
}  // namespace tvx::test

// A peer that reads nothing: sending is held back and in the end refused,
// and a close request overtakes what is queued but never cuts a frame.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/channel_table.h"
#include "support/wire_fixture.h"
#include "transport/send_queue.h"
#include "transport/wire_format.h"

namespace tvx::test {
namespace {

constexpr int kPacket = 31999;
constexpr uint32_t kFrameBytes = kPacket + 6;
// Small enough that the kernel absorbs little of what a peer does not read.
constexpr int kPeerReceiveBuffer = 4096;
constexpr int kLibrarySendBuffer = 16384;

class BackPressure : public WireTest {};

uint32_t Queued(uint8_t ch) { return Slot(ch).queuedBytes.load(); }

// Reads frames until the stream ends; every one must be a whole data frame.
std::vector<Frame> ReadAllFrames(WirePeer& peer, ReadStatus* end) {
  std::vector<Frame> frames;
  for (int i = 0; i < 1000; ++i) {
    Frame f;
    *end = peer.ReadFrame(&f, kDeadlineMs);
    if (*end != ReadStatus::kOk) {
      EXPECT_TRUE(f.bytes.empty()) << "a cut frame of " << f.bytes.size() << " bytes: " << Hex(f.bytes);
      break;
    }
    frames.push_back(f);
  }
  return frames;
}

TEST_F(BackPressure, PeerThatReadsNothing) {
  VekWindow w = NewWindow();
  uint16_t port = 0;
  Listen(w, 0, &port);
  WirePeer peer(kPeerReceiveBuffer);
  uint8_t ch = 0;
  ASSERT_TRUE(Join(peer, w, port, "client", &ch));
  ASSERT_TRUE(LimitLibrarySendBuffer(ch, kLibrarySendBuffer));
  std::string name = "srv." + std::to_string(port) + "_1";

  std::atomic<int> queued{0};
  std::atomic<bool> done{false};
  uint64_t refusedAfterMs = 0;
  std::thread sender([&] {
    for (int i = 0; i < 40; ++i) {
      Bytes packet = Pattern(kPacket, static_cast<uint32_t>(i));
      uint64_t start = plat::MonotonicMs();
      if (NB3K_SendPacket(ch, kPacket, packet.data()) == 0) {
        refusedAfterMs = plat::MonotonicMs() - start;
        break;
      }
      ++queued;
    }
    done = true;
  });
  // Once the queue holds 400000 bytes the sender is held; the host can
  // still ask how much room there is, and is told at once.
  ASSERT_TRUE(WaitUntil([&] { return Queued(ch) >= 400000 || done.load(); }));
  uint32_t atTheTime = Queued(ch);
  uint64_t asked = plat::MonotonicMs();
  uint32_t room = IdleBuffer(ch);
  uint64_t answeredInMs = plat::MonotonicMs() - asked;
  EXPECT_FALSE(done.load()) << "refused before the queue filled: " << atTheTime;
  EXPECT_GE(atTheTime, 400000u);
  EXPECT_GT(room, 0u);
  EXPECT_LE(room, 200000u);
  EXPECT_LT(answeredInMs, 100u);
  sender.join();

  // Five attempts with a pause of 2000 ms (scaled) after each.
  EXPECT_GE(refusedAfterMs, static_cast<uint64_t>(5 * plat::ScaledMs(2000) - 5));
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{name + " thread send too many packet"}));
  EXPECT_EQ(Slot(ch).idleTicks.load(), 0u) << "a stalled send counted idle ticks";
  EXPECT_EQ(Slot(ch).linkState.load(), LINK_UP);

  // Everything accepted arrives once the peer reads, whole and in order.
  for (int i = 0; i < queued.load(); ++i) {
    Frame f;
    ASSERT_EQ(peer.ReadFrame(&f, kDeadlineMs), ReadStatus::kOk) << i;
    ASSERT_EQ(f.lengthField(), kFrameBytes) << i;
    ASSERT_EQ(f.body(), Pattern(kPacket, static_cast<uint32_t>(i))) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return Queued(ch) == 0; }));
  EXPECT_EQ(IdleBuffer(ch), 600000u);
  ASSERT_EQ(NB3K_SendPacket(ch, 4, "more"), 1);
  Frame f;
  ASSERT_EQ(peer.ReadFrame(&f, kDeadlineMs), ReadStatus::kOk);
  EXPECT_EQ(f.body(), ToBytes("more"));
}

// With the socket's own buffers as they come, what a peer does not read
// piles up in the channel's queue, where back-pressure sees it, not in the
// kernel: the host is held after little more than the queue's threshold.
TEST_F(BackPressure, WhatThePeerDoesNotReadWaitsInTheQueue) {
  VekWindow w = NewWindow();
  uint16_t port = 0;
  Listen(w, 0, &port);
  WirePeer peer(kPeerReceiveBuffer);
  uint8_t ch = 0;
  ASSERT_TRUE(Join(peer, w, port, "client", &ch));

  std::atomic<uint64_t> accepted{0};
  std::thread sender([&] {
    Bytes packet = Pattern(kPacket, 7);
    for (int i = 0; i < 400; ++i) {  // far more than the queue and the kernel's 4 MiB could take
      if (NB3K_SendPacket(ch, kPacket, packet.data()) == 0) break;
      accepted += kFrameBytes;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return Queued(ch) >= 400000; })) << "accepted " << accepted.load();
  // Signed: the sender counts a packet only once its call returned.
  int64_t inKernel = static_cast<int64_t>(accepted.load()) - Queued(ch);
  NB3K_EndTCP(ch);  // frees the held sender
  sender.join();
  EXPECT_LT(inKernel, 512 * 1024) << "bytes that left the queue while the peer read nothing";
}

// Several host threads sending the largest packets on one channel to a peer
// that reads promptly: the queue fills and drains all the time, and senders
// wait for room in turn, but none is ever refused, and each thread's packets
// arrive whole and in its order.  At real time, so that a refusal could only
// come from a wait cut short, not from a stretched pause running out.
class SeveralSenders : public WireTest {
 protected:
  int TimePercent() const override { return 100; }
};

TEST_F(SeveralSenders, ToAPromptPeerNoneIsRefused) {
  for (int threads : {2, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    VekWindow w = NewWindow();
    uint16_t port = 0;
    Listen(w, 0, &port);
    WirePeer peer;
    uint8_t ch = 0;
    ASSERT_TRUE(Join(peer, w, port, "client", &ch));
    constexpr uint64_t kRunMs = 2000;
    constexpr uint32_t kMostPerThread = 200000;
    std::atomic<int> refused{0};
    std::vector<std::atomic<uint32_t>> sent(threads);
    std::vector<std::thread> senders;
    const uint64_t end = plat::MonotonicMs() + kRunMs;
    for (int t = 0; t < threads; ++t) {
      senders.emplace_back([&, t] {
        Bytes packet = Pattern(kPacket, static_cast<uint32_t>(t));
        for (uint32_t i = 0; i < kMostPerThread && plat::MonotonicMs() < end; ++i) {
          packet[0] = static_cast<uint8_t>(t);
          std::memcpy(packet.data() + 1, &i, sizeof i);
          if (NB3K_SendPacket(ch, kPacket, packet.data()) != 1) {
            ++refused;
            break;
          }
          sent[t].store(i + 1);
        }
      });
    }
    // The peer reads as fast as frames come, until every sender is done and
    // it has read everything they queued.
    std::vector<uint32_t> next(threads, 0);
    bool inOrder = true;
    uint64_t read = 0;
    std::atomic<bool> sendersDone{false};
    std::thread joiner([&] {
      for (std::thread& s : senders) s.join();
      sendersDone = true;
    });
    for (;;) {
      uint64_t total = 0;
      for (int t = 0; t < threads; ++t) total += sent[t].load();
      if (sendersDone.load() && read == total) break;
      Frame f;
      if (peer.ReadFrame(&f, kDeadlineMs) != ReadStatus::kOk) break;
      Bytes body = f.body();
      // A failure here leaves the loop, so that the threads are joined.
      if (body.size() != static_cast<size_t>(kPacket) || body[0] >= threads) {
        ADD_FAILURE() << "a frame of " << body.size() << " bytes from thread " << int{body.empty() ? 0 : body[0]};
        inOrder = false;
        break;
      }
      int t = body[0];
      uint32_t i = 0;
      std::memcpy(&i, body.data() + 1, sizeof i);
      inOrder = inOrder && i == next[t];
      next[t] = i + 1;
      ++read;
    }
    joiner.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_TRUE(inOrder);
    uint64_t total = 0;
    for (int t = 0; t < threads; ++t) total += sent[t].load();
    EXPECT_EQ(read, total);
    EXPECT_GT(total, static_cast<uint64_t>(threads) * 20) << "the queue never filled";
    EXPECT_TRUE(LogTexts().empty());
    RecordProperty("packets_" + std::to_string(threads) + "_threads", static_cast<int>(total));
    NB3K_EndTCP(ch);
  }
}

// A queue that really stays full (the peer reads nothing) still refuses
// each of several waiting senders, each after the whole pause of five
// attempts, with the "too many" line for each.
TEST_F(BackPressure, SeveralSendersToAFullQueueAreRefusedAfterTheWholePause) {
  VekWindow w = NewWindow();
  uint16_t port = 0;
  Listen(w, 0, &port);
  WirePeer peer(kPeerReceiveBuffer);
  uint8_t ch = 0;
  ASSERT_TRUE(Join(peer, w, port, "client", &ch));
  ASSERT_TRUE(LimitLibrarySendBuffer(ch, kLibrarySendBuffer));
  std::string name = "srv." + std::to_string(port) + "_1";
  constexpr int kThreads = 4;
  std::vector<uint64_t> refusedAfterMs(kThreads, 0);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      Bytes packet = Pattern(kPacket, static_cast<uint32_t>(t));
      for (int i = 0; i < 40; ++i) {  // far more than the queue takes
        uint64_t start = plat::MonotonicMs();
        if (NB3K_SendPacket(ch, kPacket, packet.data()) == 0) {
          refusedAfterMs[t] = plat::MonotonicMs() - start;
          return;
        }
      }
    });
  }
  for (std::thread& s : senders) s.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_GE(refusedAfterMs[t], static_cast<uint64_t>(5 * plat::ScaledMs(2000) - 5)) << "thread " << t;
  }
  EXPECT_EQ(LogTexts(), std::vector<std::string>(kThreads, name + " thread send too many packet"));
  EXPECT_EQ(Slot(ch).linkState.load(), LINK_UP);
}

// A close request goes in front of every queued packet, but the packet that
// is partly on the wire is finished first: the peer sees whole frames only,
// fewer than were queued, then the end.  Small packets share queue nodes:
// of a node half sent, too, only the packet begun goes on.  At real time:
// the half-sent packet's grace, scaled, could run out on a loaded machine
// while the peer works through what the kernel holds, and the reset that
// follows would take that with it.
class CloseOvertakes : public BackPressure, public ::testing::WithParamInterface<int> {
 protected:
  int TimePercent() const override { return 100; }
};

TEST_P(CloseOvertakes, QueuedPacketsButNotTheHalfSentOne) {
  const int size = GetParam();
  const uint32_t frameBytes = static_cast<uint32_t>(size) + 6;
  VekWindow w = NewWindow();
  uint16_t port = 0;
  Listen(w, 0, &port);
  WirePeer peer(kPeerReceiveBuffer);
  uint8_t ch = 0;
  ASSERT_TRUE(Join(peer, w, port, "client", &ch));
  ASSERT_TRUE(LimitLibrarySendBuffer(ch, kLibrarySendBuffer));
  // The worker takes the hello-ack off the count after it went out.
  ASSERT_TRUE(WaitUntil([&] { return Queued(ch) == 0; }));
  // Packets go until the queue holds several of them, below the point where
  // sending would be held back.
  int sent = 0;
  for (; sent < 4000 && Queued(ch) < 200000; ++sent) {
    Bytes packet = Pattern(static_cast<uint32_t>(size), static_cast<uint32_t>(sent));
    ASSERT_EQ(NB3K_SendPacket(ch, size, packet.data()), 1);
  }
  ASSERT_GE(Queued(ch), 200000u);
  // Wait for a frame to be cut by the full socket.
  ASSERT_TRUE(WaitUntil([&] { return Queued(ch) % frameBytes != 0 && Queued(ch) > frameBytes; })) << Queued(ch);
  uint32_t before = Queued(ch);
  {
    // What NB3K_EndTCP does first; the call itself then waits for the end.
    SlotPin pin(ch);
    ASSERT_TRUE(pin);
    Slot(ch).queue->RequestClose();
    plat::EventSet(Slot(ch).wakeEvent);
  }
  uint32_t after = Queued(ch);
  std::thread closer([&] { NB3K_EndTCP(ch); });
  ReadStatus end;
  std::vector<Frame> frames = ReadAllFrames(peer, &end);
  closer.join();
  EXPECT_EQ(end, ReadStatus::kEnd);
  ASSERT_LT(frames.size(), static_cast<size_t>(sent)) << "the close request did not overtake";
  // The frames on the wire are those begun before the close request.
  EXPECT_GE(frames.size(), static_cast<size_t>(sent) - (before + frameBytes - 1) / frameBytes);
  EXPECT_LE(frames.size(), static_cast<size_t>(sent) - after / frameBytes);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].body(), Pattern(static_cast<uint32_t>(size), static_cast<uint32_t>(i))) << i;
  }
  Note n;
  EXPECT_FALSE(WaitNote(w, MSG_LINK_LOST, &n, 200)) << "a requested close was reported as a lost link";
}

INSTANTIATE_TEST_SUITE_P(Sizes, CloseOvertakes, ::testing::Values(kPacket, 100),
                         [](const ::testing::TestParamInfo<int>& i) { return "bytes" + std::to_string(i.param); });

}  // namespace
}  // namespace tvx::test

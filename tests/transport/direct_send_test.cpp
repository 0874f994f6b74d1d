// Packets that go straight to the socket from the host's thread, and those
// that wait in the queue for the worker, leave as one stream: the same
// frames, in the order of the calls, whoever sent them; a packet the socket
// takes only in part is finished by the worker, which waits for the room.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/channel_table.h"
#include "support/wire_fixture.h"
#include "transport/direct_send.h"
#include "transport/send_queue.h"

namespace tvx::test {
namespace {

class DirectSend : public WireTest {
 protected:
  // An accepted channel, raw or framed, with its worker serving it.
  bool Open(VekWindow w, bool raw, WirePeer& peer, uint8_t* ch) {
    uint16_t port = 0;
    if (!raw) {
      Listen(w, 0, &port);
      if (!Join(peer, w, port, "client", ch)) return false;
    } else {
      Listen(w, OPT_RAW, &port, "raw");
      Note accepted;
      if (!peer.Connect(port, kDeadlineMs) || !WaitNote(w, MSG_RAW_ACCEPTED, &accepted)) return false;
      *ch = accepted.channel();
      FreeNote(accepted);
    }
    return WaitUntil([&] { return Slot(*ch).access.load() == ACCESS_OPEN && Slot(*ch).queuedBytes.load() == 0; });
  }
  static Bytes OnWire(bool raw, const Bytes& packet) { return raw ? packet : DataFrame(packet); }
  // What the peer read, with each frame's reserved byte (the sender's) taken
  // from what was expected.
  static void MatchReserved(bool raw, const Bytes& expected, Bytes* got, const std::vector<size_t>& frameStarts) {
    if (raw) return;
    for (size_t at : frameStarts) {
      if (at + 3 < got->size() && at + 3 < expected.size()) (*got)[at + 3] = expected[at + 3];
    }
  }
};

// One thread's packets go straight to the socket (each handed to the
// straight path until its gate lets it through), another thread's burst
// goes through NB3K_SendPacket, mostly through the queue: the peer gets
// every frame whole, each thread's in its order.
TEST_F(DirectSend, StraightAndQueuedSendsMakeOneStream) {
  for (bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "raw" : "framed");
    VekWindow w = NewWindow();
    WirePeer peer;
    uint8_t ch = 0;
    ASSERT_TRUE(Open(w, raw, peer, &ch));
    constexpr uint32_t kSize = 700;
    constexpr int kStraight = 40, kQueued = 400;
    auto seedOf = [](int t, int i) { return static_cast<uint32_t>(1000 * (t + 1) + i); };
    std::atomic<int> refused{0};
    std::thread burst([&] {
      for (int i = 0; i < kQueued; ++i) {
        Bytes packet = Pattern(kSize, seedOf(1, i));
        if (NB3K_SendPacket(ch, kSize, packet.data()) != 1) refused.fetch_add(1);
      }
    });
    // The peer reads all along: the kernel holds only a little unsent, and
    // a full socket would keep every send in the queue.
    size_t frame = raw ? kSize : kSize + 6;
    Bytes all;
    ReadStatus read = ReadStatus::kOk;
    std::thread reader([&] { read = peer.ReadExactly(frame * static_cast<size_t>(kStraight + kQueued), &all, kDeadlineMs); });
    int straight = 0;
    {
      SlotPin pin(ch);
      ASSERT_TRUE(pin);
      for (int i = 0; i < kStraight; ++i) {
        Bytes want = OnWire(raw, Pattern(kSize, seedOf(0, i)));
        QueueNode* node = Slot(ch).queue->AllocNode(static_cast<uint32_t>(want.size()));
        ASSERT_NE(node, nullptr);
        std::memcpy(node->payload, want.data(), want.size());
        node->length = static_cast<uint32_t>(want.size());
        node->kind = NODE_DATA;
        if (!WaitUntil([&] { return SendStraight(ch, node); })) {
          Slot(ch).queue->FreeNode(node);
          break;
        }
        ++straight;
      }
    }
    reader.join();
    burst.join();
    ASSERT_EQ(straight, kStraight) << "a packet never went straight to the socket";
    ASSERT_EQ(read, ReadStatus::kOk);
    EXPECT_EQ(refused.load(), 0);
    // Raw packets are one byte stream, but nothing cuts a packet in two on
    // the wire: every 700 bytes are one packet there too.
    int next[2] = {0, 0};
    const int count[2] = {kStraight, kQueued};
    for (size_t at = 0; at + frame <= all.size(); at += frame) {
      Bytes packet(all.begin() + static_cast<long>(at + (raw ? 0 : 6)), all.begin() + static_cast<long>(at + frame));
      bool matched = false;
      for (int t = 0; t < 2 && !matched; ++t) {
        if (next[t] < count[t] && packet == Pattern(kSize, seedOf(t, next[t]))) {
          ++next[t];
          matched = true;
        }
      }
      ASSERT_TRUE(matched) << "packet at " << at << " is not the next of either thread";
    }
    EXPECT_EQ(next[0], kStraight);
    EXPECT_EQ(next[1], kQueued);
    NB3K_EndTCP(ch);
  }
}

// The socket takes only part of a packet sent straight from the host: the
// worker sends the rest once the peer reads, and the queue counted only that
// rest.
TEST_F(DirectSend, PacketTheSocketTakesInPartIsFinishedByTheWorker) {
  for (bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "raw" : "framed");
    VekWindow w = NewWindow();
    WirePeer peer(4096);
    uint8_t ch = 0;
    ASSERT_TRUE(Open(w, raw, peer, &ch));
    ASSERT_TRUE(LimitLibrarySendBuffer(ch, 4096));
    Bytes packet = Pattern(31999, 77);
    Bytes want = OnWire(raw, packet);
    {
      // The node NB3K_SendPacket would make, handed to the straight path
      // until its gate lets it through (the worker may just have sent).
      SlotPin pin(ch);
      ASSERT_TRUE(pin);
      QueueNode* node = Slot(ch).queue->AllocNode(static_cast<uint32_t>(want.size()));
      ASSERT_NE(node, nullptr);
      std::memcpy(node->payload, want.data(), want.size());
      node->length = static_cast<uint32_t>(want.size());
      node->kind = NODE_DATA;
      bool straight = WaitUntil([&] { return SendStraight(ch, node); });
      if (!straight) Slot(ch).queue->FreeNode(node);
      ASSERT_TRUE(straight) << "the packet never went straight to the socket";
      uint32_t queued = Slot(ch).queuedBytes.load();
      EXPECT_GT(queued, 0u) << "a socket this small took the whole packet";
      EXPECT_LT(queued, want.size()) << "the part the socket took is still counted";
    }
    Bytes got;
    ASSERT_EQ(peer.ReadExactly(want.size(), &got, kDeadlineMs), ReadStatus::kOk);
    MatchReserved(raw, want, &got, {0});
    EXPECT_TRUE(got == want);
    EXPECT_TRUE(WaitUntil([&] { return Slot(ch).queuedBytes.load() == 0; }));
    NB3K_EndTCP(ch);
  }
}

}  // namespace
}  // namespace tvx::test

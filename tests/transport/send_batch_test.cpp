// Several queued nodes leave with one send call: the queue's batch
// operations, the large blocks a heap keeps for reuse, and on the wire the
// exact frames of many packets from several host threads that a slow peer
// takes in small pieces, so that batches are cut and given back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/channel_table.h"
#include "platform/platform.h"
#include "support/wire_fixture.h"
#include "transport/send_queue.h"

namespace tvx::test {
namespace {

struct QueueDeleter {
  void operator()(SendQueue* q) const { SendQueue::Delete(q); }
};
using QueuePtr = std::unique_ptr<SendQueue, QueueDeleter>;

QueueNode* Node(SendQueue& q, uint32_t length, uint32_t kind = NODE_DATA) {
  QueueNode* n = q.AllocNode(length);
  EXPECT_NE(n, nullptr);
  n->kind = kind;
  n->length = length;
  return n;
}

std::vector<QueueNode*> Drain(SendQueue& q) {
  std::vector<QueueNode*> out;
  for (int i = 0; i < 100; ++i) {
    QueueNode* n = q.PopNextOut();
    if (n == nullptr) break;
    out.push_back(n);
  }
  return out;
}

TEST(SendBatch, TakeBatchKeepsOrderAndLimitsAndNeverTakesTheClose) {
  struct Case {
    const char* what;
    std::vector<uint32_t> lengths;
    int maxNodes;
    uint32_t maxBytes;
    int expected;
  } cases[] = {
      {"all fit", {10, 20, 30}, 8, 1000, 3},
      {"node limit", {10, 20, 30}, 2, 1000, 2},
      {"byte limit stops before the node that passes it", {400, 400, 400}, 8, 1000, 2},
      {"a first node larger than the limit goes alone", {5000, 10}, 8, 1000, 1},
      {"exactly the limit", {500, 500, 1}, 8, 1000, 2},
      {"zero-length nodes count as nodes", {0, 0, 0}, 8, 1000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QueuePtr q(SendQueue::Create(kConnectionQueueMaximum));
    std::vector<QueueNode*> queued;
    for (uint32_t len : c.lengths) {
      queued.push_back(Node(*q, len));
      q->PushNewest(queued.back());
    }
    QueueNode* out[8] = {};
    ASSERT_EQ(q->TakeBatch(out, c.maxNodes, c.maxBytes), c.expected);
    for (int i = 0; i < c.expected; ++i) EXPECT_EQ(out[i], queued[static_cast<size_t>(i)]) << i;
    std::vector<QueueNode*> rest = Drain(*q);
    EXPECT_EQ(rest, std::vector<QueueNode*>(queued.begin() + c.expected, queued.end()));
  }

  // A close request in front is taken alone; one behind the first node is
  // left where it is.
  QueuePtr q(SendQueue::Create(kConnectionQueueMaximum));
  QueueNode* a = Node(*q, 10);
  QueueNode* b = Node(*q, 10);
  q->PushNewest(a);
  q->PushNewest(b);
  q->RequestClose();
  QueueNode* out[8] = {};
  ASSERT_EQ(q->TakeBatch(out, 8, 1000), 1);
  EXPECT_EQ(out[0]->kind, NODE_CLOSE);
  q->PushNextOut(a);  // as if the close had come between a and b
  q->PushNextOut(out[0]);
  q->FreeNode(b);
  QueueNode* c = Node(*q, 10);
  q->PushNewest(c);
  // Now: close, a, c.  Taking from the front gives the close alone.
  ASSERT_EQ(q->TakeBatch(out, 8, 1000), 1);
  EXPECT_EQ(out[0]->kind, NODE_CLOSE);
  ASSERT_EQ(q->TakeBatch(out, 8, 1000), 2);
  EXPECT_EQ(out[0], a);
  EXPECT_EQ(out[1], c);
  EXPECT_EQ(q->TakeBatch(out, 8, 1000), 0);
}

TEST(SendBatch, UntakenNodesGoBackInOrderBehindACloseQueuedMeanwhile) {
  for (bool closeMeanwhile : {false, true}) {
    SCOPED_TRACE(closeMeanwhile ? "a close came meanwhile" : "no close");
    QueuePtr q(SendQueue::Create(kConnectionQueueMaximum));
    std::vector<QueueNode*> n;
    for (int i = 0; i < 5; ++i) {
      n.push_back(Node(*q, 10));
      q->PushNewest(n.back());
    }
    QueueNode* out[8] = {};
    ASSERT_EQ(q->TakeBatch(out, 3, 1000), 3);  // n0 n1 n2 taken; n3 n4 queued
    if (closeMeanwhile) q->RequestClose();
    // n0 went out, n1 is the worker's partly sent node, n2 was not touched.
    q->GiveBackUntaken(out + 2, 1);
    std::vector<QueueNode*> order = Drain(*q);
    std::vector<QueueNode*> expected = {n[2], n[3], n[4]};
    if (closeMeanwhile) {
      ASSERT_FALSE(order.empty());
      EXPECT_EQ(order.front()->kind, NODE_CLOSE) << "the close still overtakes what was not sent";
      order.erase(order.begin());
    }
    EXPECT_EQ(order, expected);
    // Giving back into an empty queue makes the nodes head and tail.
    q->GiveBackUntaken(out, 2);
    EXPECT_EQ(Drain(*q), (std::vector<QueueNode*>{n[0], n[1]}));
    EXPECT_TRUE(q->IsEmpty());
  }
}

TEST(SendBatch, RetireSentUncountsFreesAndTellsWhetherTheQueueRanEmpty) {
  QueuePtr q(SendQueue::Create(20000));
  std::atomic<uint32_t> queued{0};
  std::vector<QueueNode*> nodes;
  for (int i = 0; i < 3; ++i) {
    nodes.push_back(Node(*q, 1000));
    q->PushNewestCounted(nodes.back(), queued);
  }
  EXPECT_EQ(queued.load(), 3000u);
  QueueNode* out[8] = {};
  ASSERT_EQ(q->TakeBatch(out, 2, 65536), 2);
  EXPECT_FALSE(q->RetireSent(out, 2, queued, 2000)) << "one node still waits";
  EXPECT_EQ(queued.load(), 1000u);
  ASSERT_EQ(q->TakeBatch(out, 2, 65536), 1);
  // Half of it sent: counted off, not freed.
  EXPECT_TRUE(q->RetireSent(out, 0, queued, 500));
  EXPECT_EQ(queued.load(), 500u);
  EXPECT_TRUE(q->RetireSent(out, 1, queued, 500));
  EXPECT_EQ(queued.load(), 0u);
  // The freed room is usable again: the heap holds as many nodes as before.
  int fitted = 0;
  for (; fitted < 100; ++fitted) {
    QueueNode* n = q->AllocNode(1000);
    if (n == nullptr) break;
  }
  EXPECT_GE(fitted, 3);
}

// Small packets behind queued data share its newest node, but never one the
// worker took, a control packet's, or one whose first bytes the host's
// thread already sent; and a heap without room for a shared node still
// takes a packet that fits a node of its own size.
TEST(SendBatch, SmallPacketsShareTheNewestNodeOnlyWhereNothingElseDependsOnIt) {
  auto push = [](SendQueue& q, std::atomic<uint32_t>& queued, const char* text) {
    const uint32_t n = static_cast<uint32_t>(std::strlen(text));
    return q.PushNewestCopy(n + 22, nullptr, 0, text, n, queued);
  };
  auto take = [](SendQueue& q) {
    std::vector<std::string> nodes;
    QueueNode* out[8] = {};
    for (int count; (count = q.TakeBatch(out, 8, 65536)) > 0;) {
      for (int i = 0; i < count; ++i) {
        nodes.push_back(out[i]->kind == NODE_CLOSE
                            ? "<close>"
                            : std::string(reinterpret_cast<const char*>(out[i]->payload), out[i]->length));
      }
    }
    return nodes;
  };
  using Nodes = std::vector<std::string>;
  {
    QueuePtr q(SendQueue::Create(kConnectionQueueMaximum));
    std::atomic<uint32_t> queued{0};
    ASSERT_TRUE(push(*q, queued, "ab"));
    ASSERT_TRUE(push(*q, queued, "cd"));
    ASSERT_TRUE(push(*q, queued, "e"));
    EXPECT_EQ(queued.load(), 5u);
    EXPECT_EQ(take(*q), (Nodes{"abcde"}));
    // Taken nodes are the worker's: what comes next starts a node.
    ASSERT_TRUE(push(*q, queued, "f"));
    EXPECT_EQ(take(*q), (Nodes{"f"}));
  }
  {
    QueuePtr q(SendQueue::Create(kConnectionQueueMaximum));
    std::atomic<uint32_t> queued{0};
    QueueNode* control = q->AllocNode(4);
    std::memcpy(control->payload, "PING", 4);
    control->kind = NODE_CONTROL;
    control->length = 4;
    q->PushNewest(control);
    ASSERT_TRUE(push(*q, queued, "ab"));
    QueueNode* begun = q->AllocNode(8);
    std::memcpy(begun->payload, "xyz", 3);
    begun->kind = NODE_DATA;
    begun->length = 3;
    begun->sentBefore = 1;
    q->PushNewestCounted(begun, queued);
    ASSERT_TRUE(push(*q, queued, "cd"));
    ASSERT_TRUE(push(*q, queued, "ef"));
    // A close goes in front; packets behind it still share their node.
    q->RequestClose();
    ASSERT_TRUE(push(*q, queued, "gh"));
    EXPECT_EQ(take(*q), (Nodes{"<close>", "PING", "ab", "xyz", "cdefgh"}));
  }
  {
    // Too small a heap for a shared node: the packet gets its own size.
    QueuePtr q(SendQueue::Create(2000));
    std::atomic<uint32_t> queued{0};
    ASSERT_TRUE(push(*q, queued, "ab")) << "a packet that fits a node of its size is not refused";
    EXPECT_EQ(queued.load(), 2u);
    EXPECT_EQ(take(*q), (Nodes{"ab"}));
  }
}

// A close that finds a shared node half sent lets only the packet begun go
// on: the node is cut at that packet's end and the rest uncounted, as the
// packets queued behind it are overtaken.  A node of one packet is never cut.
TEST(SendBatch, ACloseCutsASharedNodeBehindThePacketBegun) {
  struct Case {
    uint32_t sent;  // bytes of the node already on the wire
    uint32_t end;   // where the node must end then
  } cases[] = {{1, 2}, {2, 2}, {3, 5}, {4, 5}, {5, 5}, {6, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    QueuePtr q(SendQueue::Create(kConnectionQueueMaximum));
    std::atomic<uint32_t> queued{0};
    for (const char* text : {"aa", "bbb", "cc"}) {
      const uint32_t n = static_cast<uint32_t>(std::strlen(text));
      ASSERT_TRUE(q->PushNewestCopy(n + 22, nullptr, 0, text, n, queued));
    }
    QueueNode* out[8] = {};
    ASSERT_EQ(q->TakeBatch(out, 8, 65536), 1);
    ASSERT_EQ(out[0]->length, 7u);
    q->RetireSent(out, 0, queued, c.sent);  // as the worker counts a short send
    q->CutBehindPacketBegun(out[0], c.sent, queued);
    EXPECT_EQ(out[0]->length, c.end);
    EXPECT_EQ(queued.load(), c.end - c.sent);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out[0]->payload), out[0]->length),
              std::string("aabbbcc").substr(0, c.end));
  }
  // Many packets: where they end never overwrites what they hold.
  QueuePtr q(SendQueue::Create(kConnectionQueueMaximum));
  std::atomic<uint32_t> queued{0};
  constexpr uint32_t kPackets = 1000;
  for (uint32_t i = 0; i < kPackets; ++i) {
    uint8_t packet[16];
    std::memset(packet, static_cast<int>(i & 0xFF), sizeof packet);
    ASSERT_TRUE(q->PushNewestCopy(sizeof packet + 22, nullptr, 0, packet, sizeof packet, queued));
  }
  QueueNode* out[8] = {};
  const int count = q->TakeBatch(out, 8, 1 << 20);
  ASSERT_GE(count, 4) << "about 220 packets fit a shared node";
  uint32_t seen = 0;
  for (int n = 0; n < count; ++n) {
    ASSERT_EQ(out[n]->length % 16, 0u);
    for (uint32_t at = 0; at < out[n]->length; ++at, ++seen) {
      ASSERT_EQ(out[n]->payload[at], static_cast<uint8_t>((seen / 16) & 0xFF)) << "packet " << seen / 16;
    }
    for (uint32_t at = 0; at < out[n]->length; at += 16) EXPECT_EQ(PacketEndAfter(out[n], at), at + 16);
  }
  EXPECT_EQ(seen, kPackets * 16);
  // A node of one packet, begun by the host's thread: not cut.
  QueueNode* own = q->AllocNode(30);
  own->kind = NODE_DATA;
  own->length = 30;
  q->CutBehindPacketBegun(own, 10, queued);
  EXPECT_EQ(own->length, 30u);
  q->FreeNode(own);
}

// The worker takes the whole list at once and walks it outside the lock,
// giving back what passes its limits: senders that queue meanwhile, and a
// close request that comes meanwhile, must find every node where it would
// have been had the nodes been taken one by one.
TEST(SendBatch, BatchesTakenWhileSendersQueueKeepEveryNodeInOrder) {
  constexpr uint32_t kNodes = 20000;
  for (bool closeMidway : {false, true}) {
    SCOPED_TRACE(closeMidway ? "a close request midway" : "no close");
    QueuePtr q(SendQueue::Create(kConnectionQueueMaximum));
    std::atomic<uint32_t> queued{0};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      for (uint32_t i = 0; i < kNodes && !stop.load(); ++i) {
        // Bounded by the heap: a full queue waits for the taker's frees.
        while (!q->PushNewestCopy(sizeof i, nullptr, 0, &i, sizeof i, queued)) {
          if (stop.load()) return;
          std::this_thread::yield();
        }
        if (closeMidway && i == kNodes / 2) q->RequestClose();
      }
    });
    std::vector<uint32_t> sent;
    int closes = 0;
    size_t sentAtClose = 0;
    const uint64_t deadline = plat::MonotonicMs() + 30000;
    for (uint32_t round = 0; sent.size() < kNodes && plat::MonotonicMs() < deadline; ++round) {
      QueueNode* out[8] = {};
      // Limits that cut the list at different places, and a part given
      // back untouched as after a short send.
      const int maxNodes = 1 + static_cast<int>(round % 8);
      const int count = q->TakeBatch(out, maxNodes, 12 + round % 20);
      if (count == 0) {
        std::this_thread::yield();
        continue;
      }
      if (out[0]->kind == NODE_CLOSE) {
        ASSERT_EQ(count, 1);
        ++closes;
        sentAtClose = sent.size();
        continue;  // the close stays the queue's
      }
      const int kept = round % 3 == 0 ? (count + 1) / 2 : count;
      uint32_t bytes = 0;
      for (int i = 0; i < kept; ++i) {
        ASSERT_EQ(out[i]->length % sizeof(uint32_t), 0u);
        for (uint32_t at = 0; at < out[i]->length; at += sizeof(uint32_t)) {
          uint32_t v = 0;
          std::memcpy(&v, out[i]->payload + at, sizeof v);
          sent.push_back(v);
        }
        bytes += out[i]->length;
      }
      q->RetireSent(out, kept, queued, bytes);
      q->GiveBackUntaken(out + kept, count - kept);
    }
    stop.store(true);
    sender.join();
    ASSERT_EQ(sent.size(), kNodes) << "the taker ran out of time";
    for (uint32_t i = 0; i < kNodes; ++i) ASSERT_EQ(sent[i], i) << "out of order or lost";
    EXPECT_EQ(queued.load(), 0u);
    EXPECT_EQ(closes, closeMidway ? 1 : 0);
    // The close overtook what was queued when it came: nothing queued
    // after it went out before it.
    if (closeMidway) {
      EXPECT_LE(sentAtClose, size_t{kNodes / 2 + 1});
    }
  }
}

class KeptBlocks : public ::testing::TestWithParam<uint32_t> {};

TEST_P(KeptBlocks, ALargeBlockGivenBackComesBackClearAndUncounted) {
  plat::Heap* h = plat::HeapCreate(GetParam(), 0, 4 << 20);
  ASSERT_NE(h, nullptr);
  constexpr size_t kLarge = 300000;
  for (int round = 0; round < 3; ++round) {
    // Blocks of decreasing sizes, each scribbled over by its user, as a host
    // may write anywhere in a buffer it holds.
    std::vector<void*> blocks;
    for (size_t size : {kLarge, kLarge / 2 + 1, kLarge - 1000}) {
      auto* b = static_cast<unsigned char*>(plat::HeapAlloc(h, size, true));
      ASSERT_NE(b, nullptr);
      for (size_t i = 0; i < size; ++i) ASSERT_EQ(b[i], 0) << "round " << round << " size " << size << " at " << i;
      std::memset(b, 0xA5, size);
      blocks.push_back(b);
    }
    EXPECT_EQ(plat::HeapBytesInUse(h),
              (kLarge + kLarge / 2 + 1 + kLarge - 1000) + 3 * plat::kHeapBlockOverhead);
    for (void* b : blocks) plat::HeapFree(h, b);
    EXPECT_EQ(plat::HeapBytesInUse(h), 0u) << "kept blocks are not in use";
  }
  // The maximum still bounds what is in use, kept blocks or not.
  void* a = plat::HeapAlloc(h, 3 << 20, false);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(plat::HeapAlloc(h, 2 << 20, true), nullptr);
  EXPECT_EQ(plat::HeapBytesInUse(h), (3u << 20) + plat::kHeapBlockOverhead) << "a refused block costs nothing";
  plat::HeapFree(h, a);
  plat::HeapDestroy(h);  // releases what it kept (the leak checker would say otherwise)
}

INSTANTIATE_TEST_SUITE_P(Serialized, KeptBlocks, ::testing::Values(0u, plat::kHeapNoSerialize));

// Packets of many sizes from several host threads go to a peer with a small
// receive buffer, through a small send buffer of the library's socket, so
// that batched sends are cut inside frames and the rest of a batch is given
// back.  Every frame must arrive whole, in each thread's order, byte for
// byte.
class SendBatchWire : public WireTest {};

TEST_F(SendBatchWire, FramesOfManySendersArriveWholeAndInOrder) {
  VekWindow w = NewWindow();
  uint16_t port = 0;
  Listen(w, 0, &port);
  WirePeer peer(8192);
  uint8_t ch = 0;
  ASSERT_TRUE(Join(peer, w, port, "batch", &ch));
  ASSERT_TRUE(LimitLibrarySendBuffer(ch, 16384));
  constexpr int kSenders = 3;
  constexpr int kEach = 150;
  auto sizeOf = [](int sender, int i) { return static_cast<size_t>(1 + (i * 977 + sender * 131) % 3000); };
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        Bytes body = Pattern(sizeOf(s, i), static_cast<uint32_t>(s * 100000 + i));
        body[0] = static_cast<uint8_t>(s);
        if (NB3K_SendPacket(ch, static_cast<int32_t>(body.size()), body.data()) != 1) refused++;
      }
    });
  }
  std::map<int, int> next;  // sender -> index of its next frame
  int frames = 0;
  for (; frames < kSenders * kEach; ++frames) {
    // The small buffers on both sides cut most batched sends short.
    Frame f;
    ReadStatus st = peer.ReadFrame(&f, kDeadlineMs);
    ASSERT_EQ(st, ReadStatus::kOk) << ToString(st) << " after " << frames << " frames";
    ASSERT_EQ(f.type(), 0) << "frame " << frames << ": " << Hex(f.bytes);
    Bytes body = f.body();
    ASSERT_FALSE(body.empty());
    int s = body[0];
    ASSERT_LT(s, kSenders);
    int i = next[s]++;
    Bytes expected = Pattern(sizeOf(s, i), static_cast<uint32_t>(s * 100000 + i));
    expected[0] = static_cast<uint8_t>(s);
    ASSERT_EQ(body, expected) << "sender " << s << " packet " << i;
    ASSERT_EQ(f.lengthField(), body.size() + 6);
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(frames, kSenders * kEach);
  EXPECT_TRUE(WaitUntil([&] { return Slot(ch).queuedBytes.load() == 0; })) << "every byte sent is counted off";
}

}  // namespace
}  // namespace tvx::test

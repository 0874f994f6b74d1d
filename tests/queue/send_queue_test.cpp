// The send queue: order, push-back, free, the reserved close request and
// the bounded heap.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/platform.h"
#include "transport/send_queue.h"

namespace tvx {
namespace {

struct QueueDeleter {
  void operator()(SendQueue* q) const { SendQueue::Delete(q); }
};
using QueuePtr = std::unique_ptr<SendQueue, QueueDeleter>;

QueueNode* Node(SendQueue& q, uint32_t tag) {
  QueueNode* n = q.AllocNode(4);
  EXPECT_NE(n, nullptr);
  n->kind = NODE_DATA;
  n->length = tag;
  return n;
}

std::vector<uint32_t> Drain(SendQueue& q) {
  std::vector<uint32_t> out;
  for (int guard = 0; guard < 1000; ++guard) {
    QueueNode* n = q.PopNextOut();
    if (n == nullptr) break;
    out.push_back(n->kind == NODE_CLOSE ? 9999 : n->length);
    q.FreeNode(n);
  }
  return out;
}

TEST(SendQueue, OrderAndPushBack) {
  QueuePtr q(SendQueue::Create(kConnectionQueueMaximum));
  ASSERT_TRUE(q->HasHeap());
  EXPECT_EQ(q->PopNextOut(), nullptr);
  EXPECT_TRUE(q->IsEmpty());
  // onto an empty queue, PushNextOut makes the node head and tail
  q->PushNextOut(Node(*q, 7));
  EXPECT_EQ(Drain(*q), (std::vector<uint32_t>{7}));
  q->PushNewest(Node(*q, 1));
  q->PushNewest(Node(*q, 2));
  q->PushNewest(Node(*q, 3));
  q->PushNextOut(Node(*q, 100));
  EXPECT_EQ(Drain(*q), (std::vector<uint32_t>{100, 1, 2, 3}));
  EXPECT_EQ(q->PopNextOut(), nullptr);
}

TEST(SendQueue, FreeNodeUnlinksWherever) {
  QueuePtr q(SendQueue::Create(kConnectionQueueMaximum));
  QueueNode* a = Node(*q, 1);
  QueueNode* b = Node(*q, 2);
  QueueNode* c = Node(*q, 3);
  q->PushNewest(a);
  q->PushNewest(b);
  q->PushNewest(c);
  q->FreeNode(b);  // the middle one
  EXPECT_EQ(Drain(*q), (std::vector<uint32_t>{1, 3}));
  QueueNode* only = Node(*q, 5);
  q->PushNewest(only);
  q->FreeNode(only);
  EXPECT_TRUE(q->IsEmpty());
  // a node taken by PopNextOut is freed without touching the list
  q->PushNewest(Node(*q, 6));
  q->PushNewest(Node(*q, 8));
  QueueNode* taken = q->PopNextOut();
  q->FreeNode(taken);
  EXPECT_EQ(Drain(*q), (std::vector<uint32_t>{8}));
}

TEST(SendQueue, CloseRequestOvertakesQueuedNodesOnce) {
  QueuePtr q(SendQueue::Create(kConnectionQueueMaximum));
  q->PushNewest(Node(*q, 1));
  q->PushNewest(Node(*q, 2));
  q->RequestClose();
  q->RequestClose();  // a second close queues nothing more
  EXPECT_EQ(Drain(*q), (std::vector<uint32_t>{9999, 1, 2}));
}

// The rest of a packet that the host's thread began on the wire is not
// overtaken: a close behind it finds it half sent.
TEST(SendQueue, CloseRequestGoesBehindAPacketBegunOnTheWire) {
  QueuePtr q(SendQueue::Create(kConnectionQueueMaximum));
  std::atomic<uint32_t> queued{0};
  q->PushNewest(Node(*q, 2));
  QueueNode* begun = Node(*q, 3);
  begun->sentBefore = 1;
  q->PushNextOutCounted(begun, queued);
  EXPECT_EQ(queued.load(), 2u);  // only what is still to go
  q->RequestClose();
  EXPECT_EQ(Drain(*q), (std::vector<uint32_t>{3, 9999, 2}));
}

TEST(SendQueue, HeapBoundRefusesThenRecovers) {
  QueuePtr q(SendQueue::Create(20000));
  std::vector<QueueNode*> nodes;
  for (int i = 0; i < 100; ++i) {
    QueueNode* n = q->AllocNode(1000);
    if (n == nullptr) break;
    nodes.push_back(n);
  }
  ASSERT_GT(nodes.size(), 10u);
  ASSERT_LT(nodes.size(), 20u);
  EXPECT_EQ(q->AllocNode(1000), nullptr);
  // The close request was reserved at creation: closing still works.
  q->RequestClose();
  QueueNode* close = q->PopNextOut();
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->kind, static_cast<uint32_t>(NODE_CLOSE));
  q->FreeNode(nodes.back());
  nodes.pop_back();
  EXPECT_NE(q->AllocNode(1000), nullptr);
}

TEST(SendQueue, ZeroSizeNodeHasNoPayloadAndDeleteReleasesEverything) {
  QueuePtr q(SendQueue::Create(kConnectionQueueMaximum));
  QueueNode* empty = q->AllocNode(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->payload, nullptr);
  QueueNode* withRoom = q->AllocNode(10);
  EXPECT_EQ(withRoom->payload, reinterpret_cast<uint8_t*>(withRoom + 1));
  q->PushNewest(withRoom);
  q->PushNewest(Node(*q, 1));
  (void)q->PopNextOut();  // one taken, one listed, one never listed: all go with the queue
}

TEST(SendQueue, WithoutAHeapHandsOutNothing) {
  plat::InjectFault(plat::Fault::kHeapCreate, 1);
  QueuePtr q(SendQueue::Create(kConnectionQueueMaximum));
  plat::ClearFaults();
  ASSERT_NE(q, nullptr);
  EXPECT_FALSE(q->HasHeap());
  EXPECT_EQ(q->AllocNode(1), nullptr);
  q->RequestClose();
  EXPECT_EQ(q->PopNextOut(), nullptr);
}

TEST(SendQueue, CountedPushKeepsTheByteCount) {
  QueuePtr q(SendQueue::Create(kConnectionQueueMaximum));
  std::atomic<uint32_t> queued{0};
  QueueNode* n = q->AllocNode(100);
  n->kind = NODE_DATA;
  n->length = 106;
  q->PushNewestCounted(n, queued);
  EXPECT_EQ(queued.load(), 106u);
  q->Uncount(queued, 100);
  EXPECT_EQ(queued.load(), 6u);
}

}  // namespace
}  // namespace tvx

namespace tvx {
namespace {

// Senders held by a full queue wait in line: the worker's wake-up goes to
// the first in line only, and one that leaves the front (queued, refused or
// gone) wakes the one behind it; the end of the channel wakes everyone.
TEST(SendQueue, WaitersAreServedInTheOrderTheyCame) {
  SendQueue* q = SendQueue::Create(kConnectionQueueMaximum);
  ASSERT_NE(q, nullptr);
  SendQueue::Waiter a{plat::EventCreate(false, "a"), nullptr};
  SendQueue::Waiter b{plat::EventCreate(false, "b"), nullptr};
  SendQueue::Waiter c{plat::EventCreate(false, "c"), nullptr};
  auto woken = [](SendQueue::Waiter& w) {
    bool set = plat::EventIsSet(w.event);
    plat::EventReset(w.event);
    return set;
  };
  ASSERT_TRUE(q->AddWaiter(&a));
  ASSERT_TRUE(q->AddWaiter(&b));
  ASSERT_TRUE(q->AddWaiter(&c));
  EXPECT_TRUE(q->IsFirstWaiter(&a));
  EXPECT_FALSE(q->IsFirstWaiter(&b));
  q->WakeSenders();
  EXPECT_TRUE(woken(a));
  EXPECT_FALSE(woken(b));
  EXPECT_FALSE(woken(c));
  q->RemoveWaiter(&b);  // one behind the front leaves: nobody moves up
  EXPECT_FALSE(woken(a) || woken(c));
  q->RemoveWaiter(&a);  // the front leaves: the next is first and told so
  EXPECT_TRUE(woken(c));
  EXPECT_TRUE(q->IsFirstWaiter(&c));
  ASSERT_TRUE(q->AddWaiter(&a));  // back in line, behind c
  q->WakeSenders();
  EXPECT_TRUE(woken(c));
  EXPECT_FALSE(woken(a));
  q->EndWaits();
  EXPECT_TRUE(woken(a));
  EXPECT_TRUE(woken(c));
  EXPECT_FALSE(q->AddWaiter(&b)) << "a waiter listed on a channel that ends";
  q->RemoveWaiter(&c);
  q->RemoveWaiter(&a);
  EXPECT_FALSE(q->SendersWaiting());
  for (SendQueue::Waiter* w : {&a, &b, &c}) plat::EventClose(w->event);
  SendQueue::Delete(q);
}

}  // namespace
}  // namespace tvx

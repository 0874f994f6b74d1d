#include "transport/send_queue.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tvx {

SendQueue* SendQueue::Create(int32_t maximumSize) {
  SendQueue* q = new (std::nothrow) SendQueue();
  if (q == nullptr) return nullptr;
  int32_t initial = std::min(maximumSize, kQueueInitialMaximum);
  if (maximumSize > 0) {
    q->heap_ = plat::HeapCreate(plat::kHeapNoSerialize, static_cast<size_t>(std::max(initial, 0)),
                                static_cast<size_t>(maximumSize));
  }
  // The close request is reserved now, so that closing never depends on
  // finding memory in a full queue.
  if (q->heap_ != nullptr) q->closeRequest_ = q->AllocNode(0);
  if (q->closeRequest_ != nullptr) {
    q->closeRequest_->kind = NODE_CLOSE;
    q->closeRequest_->length = 0;
  } else if (q->heap_ != nullptr) {
    plat::HeapDestroy(q->heap_);
    q->heap_ = nullptr;
  }
  return q;
}

void SendQueue::Delete(SendQueue* q) {
  if (q == nullptr) return;
  if (q->heap_ != nullptr) plat::HeapDestroy(q->heap_);
  delete q;
}

namespace {

// A node from the queue's heap, the caller holding the lock.
QueueNode* NodeFrom(plat::Heap* heap, uint32_t payloadSize) {
  if (heap == nullptr) return nullptr;
  void* block = plat::HeapAlloc(heap, sizeof(QueueNode) + static_cast<size_t>(payloadSize), false);
  if (block == nullptr) return nullptr;
  QueueNode* node = static_cast<QueueNode*>(block);
  node->payload = payloadSize != 0 ? reinterpret_cast<uint8_t*>(node + 1) : nullptr;
  node->room = payloadSize;
  node->packets = 0;
  node->listed = 0;
  node->sentBefore = 0;
  return node;
}

// Where a shared node's i-th packet ends: the ends lie just below the top
// of its room, the first packet's highest, so the room they take grows with
// the packets.
uint16_t& PacketEnd(const QueueNode* node, uint32_t i) {
  return reinterpret_cast<uint16_t*>(node->payload + node->room)[-1 - static_cast<int32_t>(i)];
}

void NotePacketEnd(QueueNode* node) {
  PacketEnd(node, node->packets) = static_cast<uint16_t>(node->length);
  ++node->packets;
}

}  // namespace

uint32_t PacketEndAfter(const QueueNode* node, uint32_t offset) {
  for (uint32_t i = 0; i < node->packets; ++i) {
    if (PacketEnd(node, i) > offset) return PacketEnd(node, i);
  }
  return node->length;
}

void FillDataNode(QueueNode* node, const uint8_t* header, uint32_t headerSize, const void* data, uint32_t dataSize) {
  if (headerSize != 0) std::memcpy(node->payload, header, headerSize);
  if (dataSize != 0) std::memcpy(node->payload + headerSize, data, dataSize);
  node->kind = NODE_DATA;
  node->length = headerSize + dataSize;
}

QueueNode* SendQueue::AllocNode(uint32_t payloadSize) {
  plat::Lock hold(lock);
  return NodeFrom(heap_, payloadSize);
}

bool SendQueue::PushNewestCopy(uint32_t payloadSize, const uint8_t* header, uint32_t headerSize, const void* data,
                               uint32_t dataSize, std::atomic<uint32_t>& queuedBytes) {
  const uint32_t bytes = headerSize + dataSize;
  plat::Lock hold(lock);
  QueueNode* node = tail_;
  // A shared node has room for the packet and for where it ends.
  if (node != nullptr && node->packets != 0 && node->kind == NODE_DATA && node->sentBefore == 0 &&
      node->room - node->length - sizeof(uint16_t) * node->packets >= bytes + sizeof(uint16_t)) {
    uint8_t* at = node->payload + node->length;
    if (headerSize != 0) std::memcpy(at, header, headerSize);
    if (dataSize != 0) std::memcpy(at + headerSize, data, dataSize);
    node->length += bytes;
    NotePacketEnd(node);
  } else {
    // Room for the packets behind it, where the heap has it; what fitted a
    // node of the packet's own size is never refused.  Larger packets get
    // a node of their own size: in a shared node they could leave most of
    // it unused, and a full queue would then hold fewer bytes.
    node = payloadSize <= kSharedNodeRoom / 4 ? NodeFrom(heap_, kSharedNodeRoom) : nullptr;
    const bool shared = node != nullptr;
    if (node == nullptr) node = NodeFrom(heap_, payloadSize);
    if (node == nullptr) return false;
    FillDataNode(node, header, headerSize, data, dataSize);
    if (shared) NotePacketEnd(node);
    LinkNewest(node);
  }
  queuedBytes.store(queuedBytes.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
  return true;
}

void SendQueue::LinkNewest(QueueNode* node) {
  node->next = nullptr;
  node->prev = tail_;
  if (tail_ == nullptr) {
    head_ = node;
  } else {
    tail_->next = node;
  }
  tail_ = node;
  node->listed = 1;
}

void SendQueue::LinkNextOut(QueueNode* node) {
  node->prev = nullptr;
  node->next = head_;
  if (head_ == nullptr) {
    tail_ = node;
  } else {
    head_->prev = node;
  }
  head_ = node;
  node->listed = 1;
}

void SendQueue::PushNewest(QueueNode* node) {
  plat::Lock hold(lock);
  LinkNewest(node);
}

void SendQueue::PushNextOut(QueueNode* node) {
  plat::Lock hold(lock);
  LinkNextOut(node);
}

QueueNode* SendQueue::UnlinkHead() {
  QueueNode* node = head_;
  if (node == nullptr) return nullptr;
  head_ = node->next;
  if (head_ != nullptr) {
    head_->prev = nullptr;
  } else {
    tail_ = nullptr;
  }
  node->listed = 0;
  return node;
}

QueueNode* SendQueue::PopNextOut() {
  plat::Lock hold(lock);
  return UnlinkHead();
}

int SendQueue::TakeBatch(QueueNode** out, int maxNodes, uint32_t maxBytes) {
  QueueNode* first;
  QueueNode* last;
  {
    plat::Lock hold(lock);
    first = head_;
    if (first == nullptr) return 0;
    // A close request goes alone, and one listed behind the head stands
    // behind the rest of a packet the host's thread began, which goes alone
    // too.
    if (first->kind == NODE_CLOSE || (closeQueued_ && closeRequest_->listed)) {
      out[0] = UnlinkHead();
      return 1;
    }
    // The whole list is taken in one step and walked outside the lock: each
    // node was just written on the host's CPU, so the walk costs a cache
    // miss per node, which the host's sends must not wait behind.
    last = tail_;
    head_ = nullptr;
    tail_ = nullptr;
  }
  int count = 0;
  uint32_t bytes = 0;
  QueueNode* node = first;
  for (;;) {
    node->listed = 0;
    bytes += node->length;
    out[count++] = node;
    QueueNode* next = node == last ? nullptr : node->next;
    if (next == nullptr) return count;
    if (count == maxNodes || bytes >= maxBytes || next->length > maxBytes - bytes) {
      next->prev = nullptr;
      GiveBackChain(next, last);
      return count;
    }
    node = next;
  }
}

void SendQueue::GiveBackChain(QueueNode* first, QueueNode* last) {
  plat::Lock hold(lock);
  // In front of whatever was queued since it was taken, but behind a close
  // request queued since, where it would be had it not been taken.
  QueueNode* after = (closeQueued_ && closeRequest_->listed) ? closeRequest_ : nullptr;
  QueueNode* before = after != nullptr ? after->next : head_;
  first->prev = after;
  if (after != nullptr) {
    after->next = first;
  } else {
    head_ = first;
  }
  last->next = before;
  if (before != nullptr) {
    before->prev = last;
  } else {
    tail_ = last;
  }
}

void SendQueue::GiveBackUntaken(QueueNode* const* nodes, int count) {
  if (count <= 0) return;
  // Taken nodes are the caller's alone: they are chained before the lock.
  for (int i = 0; i < count; ++i) {
    nodes[i]->prev = i > 0 ? nodes[i - 1] : nullptr;
    nodes[i]->next = i + 1 < count ? nodes[i + 1] : nullptr;
    nodes[i]->listed = 1;
  }
  GiveBackChain(nodes[0], nodes[count - 1]);
}

void SendQueue::Release(QueueNode* node) {
  if (node != closeRequest_) plat::HeapFree(heap_, node);  // the close request lives with the queue
}

bool SendQueue::RetireSent(QueueNode* const* sent, int count, std::atomic<uint32_t>& queuedBytes, uint32_t bytes) {
  plat::Lock hold(lock);
  queuedBytes.store(queuedBytes.load(std::memory_order_relaxed) - bytes, std::memory_order_relaxed);
  for (int i = 0; i < count; ++i) Release(sent[i]);
  return head_ == nullptr;
}

void SendQueue::FreeNode(QueueNode* node) {
  plat::Lock hold(lock);
  if (node->listed) {
    if (node->prev == nullptr) {
      head_ = node->next;
    } else {
      node->prev->next = node->next;
    }
    if (node->next == nullptr) {
      tail_ = node->prev;
    } else {
      node->next->prev = node->prev;
    }
    node->listed = 0;
  }
  if (node == closeRequest_) return;  // reserved for the queue's life
  plat::HeapFree(heap_, node);
}

bool SendQueue::IsEmpty() {
  plat::Lock hold(lock);
  return head_ == nullptr;
}

void SendQueue::RequestClose() {
  plat::Lock hold(lock);
  if (closeRequest_ == nullptr || closeQueued_) return;
  closeQueued_ = true;
  // The rest of a packet already begun on the wire stays first: the close
  // then finds it half sent, as a node the worker began itself.
  if (head_ != nullptr && head_->sentBefore != 0) {
    closeRequest_->prev = head_;
    closeRequest_->next = head_->next;
    if (head_->next != nullptr) {
      head_->next->prev = closeRequest_;
    } else {
      tail_ = closeRequest_;
    }
    head_->next = closeRequest_;
    closeRequest_->listed = 1;
    return;
  }
  LinkNextOut(closeRequest_);
}

void SendQueue::PushNewestCounted(QueueNode* node, std::atomic<uint32_t>& queuedBytes) {
  plat::Lock hold(lock);
  queuedBytes.store(queuedBytes.load(std::memory_order_relaxed) + node->length - node->sentBefore,
                    std::memory_order_relaxed);
  LinkNewest(node);
}

void SendQueue::PushNextOutCounted(QueueNode* node, std::atomic<uint32_t>& queuedBytes) {
  plat::Lock hold(lock);
  queuedBytes.store(queuedBytes.load(std::memory_order_relaxed) + node->length - node->sentBefore,
                    std::memory_order_relaxed);
  LinkNextOut(node);
}

void SendQueue::CutBehindPacketBegun(QueueNode* node, uint32_t offset, std::atomic<uint32_t>& queuedBytes) {
  if (offset == 0) return;  // nothing begun
  // The packet of the last byte sent: one that ended just there is whole.
  const uint32_t end = PacketEndAfter(node, offset - 1);
  if (end >= node->length) return;
  const uint32_t cut = node->length - end;
  node->length = end;
  Uncount(queuedBytes, cut);
}

void SendQueue::Uncount(std::atomic<uint32_t>& queuedBytes, uint32_t bytes) {
  plat::Lock hold(lock);
  queuedBytes.store(queuedBytes.load(std::memory_order_relaxed) - bytes, std::memory_order_relaxed);
}

bool SendQueue::ClosePending() {
  plat::Lock hold(lock);
  return closeQueued_;
}

bool SendQueue::AddWaiter(Waiter* w) {
  plat::Lock hold(lock);
  if (waitsEnded_) return false;
  w->next = nullptr;
  if (lastWaiter_ != nullptr) {
    lastWaiter_->next = w;
  } else {
    waiters_.store(w, std::memory_order_release);
  }
  lastWaiter_ = w;
  waiting_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void SendQueue::RemoveWaiter(Waiter* w) {
  plat::Lock hold(lock);
  Waiter* before = nullptr;
  for (Waiter* at = waiters_.load(std::memory_order_relaxed); at != nullptr; before = at, at = at->next) {
    if (at != w) continue;
    if (before != nullptr) {
      before->next = w->next;
    } else {
      waiters_.store(w->next, std::memory_order_release);
    }
    if (lastWaiter_ == w) lastWaiter_ = before;
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    // The one behind the front moves up: it tries now, for room there may be.
    if (before == nullptr && w->next != nullptr) plat::EventSet(w->next->event);
    return;
  }
}

bool SendQueue::IsFirstWaiter(Waiter* w) { return waiters_.load(std::memory_order_acquire) == w; }

void SendQueue::WakeSenders() {
  plat::Lock hold(lock);
  if (Waiter* first = waiters_.load(std::memory_order_relaxed)) plat::EventSet(first->event);
}

void SendQueue::EndWaits() {
  plat::Lock hold(lock);
  waitsEnded_ = true;
  for (Waiter* w = waiters_.load(std::memory_order_relaxed); w != nullptr; w = w->next) plat::EventSet(w->event);
}

bool SendQueue::WaitsEnded() {
  plat::Lock hold(lock);
  return waitsEnded_;
}

}  // namespace tvx

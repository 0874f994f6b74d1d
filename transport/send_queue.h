// The per-channel FIFO of packets waiting to be sent.  Every node lives in
// the queue's own bounded heap, so what a channel may hold for sending is
// bounded and deleting the queue releases every node at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace tvx {

enum : uint32_t { NODE_DATA = 0, NODE_CONTROL = 1, NODE_CLOSE = 21 };

constexpr int32_t kConnectionQueueMaximum = 604096;
constexpr int32_t kListenerQueueMaximum = 20000;
constexpr int32_t kQueueInitialMaximum = 16384;

struct QueueNode {
  QueueNode* prev;
  QueueNode* next;
  uint8_t* payload;  // directly behind the header, in the same block
  uint32_t kind;
  uint32_t length;   // bytes to send; may be less than the room allocated
  uint32_t listed;   // 1 while on the list, so FreeNode need not walk it
  // Bytes of it already on the wire when it was queued (the host's thread
  // began it): the worker takes it as a half-sent node.
  uint32_t sentBefore;
  uint32_t room;  // payload bytes allocated
  // A shared node's packets: where each ends, as 16-bit offsets stored
  // downwards from the end of its room (0: one packet, the whole node).
  uint32_t packets;
};

// A small packet queued behind data still waiting goes into the newest data
// node when it has room: a stream of small packets then costs no block per
// packet, and the worker walks and frees a node per several packets.  Such
// nodes are made with room for this many payload bytes, where they also
// keep where each packet ends.
constexpr uint32_t kSharedNodeRoom = 4096 - 72;

// Where the packet that holds byte `offset` of the node ends.
uint32_t PacketEndAfter(const QueueNode* node, uint32_t offset);

// Makes `node` (room for headerSize + dataSize bytes) the data node of
// `header` and then `data`.
void FillDataNode(QueueNode* node, const uint8_t* header, uint32_t headerSize, const void* data, uint32_t dataSize);

class SendQueue {
 public:
  // Always gives a queue unless the queue object itself cannot be had; a
  // queue whose heap could not be created hands out no nodes.
  static SendQueue* Create(int32_t maximumSize);
  static void Delete(SendQueue* q);

  QueueNode* AllocNode(uint32_t payloadSize);
  void PushNewest(QueueNode* node);
  void PushNextOut(QueueNode* node);
  QueueNode* PopNextOut();
  void FreeNode(QueueNode* node);

  // Puts the close request, reserved when the queue was made, in front of
  // every queued node; only the first call queues it.  Never fails.
  void RequestClose();
  bool HasHeap() const { return heap_ != nullptr; }
  bool IsEmpty();

  // Appends a node and adds its length to the channel's byte count in one
  // holding of the lock (the count before the append, as senders must).
  void PushNewestCounted(QueueNode* node, std::atomic<uint32_t>& queuedBytes);
  // Appends `header` and `data`, counted, in one holding of the lock: for
  // small packets, whose copy costs less than a second round of a lock the
  // worker wants too.  They go behind the bytes of the newest node when it
  // is a data node with room that nothing of was sent yet, else into a new
  // node with room for at least payloadSize bytes.  False when the heap has
  // no room.
  bool PushNewestCopy(uint32_t payloadSize, const uint8_t* header, uint32_t headerSize, const void* data,
                      uint32_t dataSize, std::atomic<uint32_t>& queuedBytes);
  // The same in front of every node, the close request included: the rest
  // of a packet already begun on the wire goes before anything queued since.
  void PushNextOutCounted(QueueNode* node, std::atomic<uint32_t>& queuedBytes);
  // Takes back bytes sent from the channel's count.
  void Uncount(std::atomic<uint32_t>& queuedBytes, uint32_t bytes);
  // A close request found `node` (taken, its first `offset` bytes sent):
  // only the rest of the packet begun is still to go.  Cuts the packets
  // behind it off the node and the channel's count.
  void CutBehindPacketBegun(QueueNode* node, uint32_t offset, std::atomic<uint32_t>& queuedBytes);

  // The worker's forms for sending several nodes with one call.  TakeBatch
  // takes the next node and, unless that is the close request, the nodes
  // behind it up to the limits (the first always), never the close request;
  // it answers how many it took (0: the queue is empty).
  int TakeBatch(QueueNode** out, int maxNodes, uint32_t maxBytes);
  // Gives back, in their order, taken nodes of which nothing was sent: as
  // the next out, but behind a close request queued since they were taken,
  // where they would be had they not been taken.
  void GiveBackUntaken(QueueNode* const* nodes, int count);
  // Takes bytes sent off the channel's count and frees the nodes that were
  // sent to their end, in one holding of the lock; true when the queue is
  // empty then.
  bool RetireSent(QueueNode* const* sent, int count, std::atomic<uint32_t>& queuedBytes, uint32_t bytes);

  // True once a close request was queued (it may have been taken since).
  bool ClosePending();

  // Senders held back by a full queue wait in line, each on an event of its
  // own, and are served in the order they came: only the first in line
  // tries, the worker wakes it when it has sent something, and a waiter
  // that leaves the front wakes the one behind it.  A waiter is listed from
  // just before the attempt that may fail until its call returns.
  struct Waiter {
    plat::Event* event;
    Waiter* next;
  };
  // False when the queue's channel is ending: nothing will wake the waiter.
  bool AddWaiter(Waiter* w);
  void RemoveWaiter(Waiter* w);
  bool IsFirstWaiter(Waiter* w);
  // One relaxed load: whether any sender waits.
  bool SendersWaiting() const { return waiting_.load(std::memory_order_relaxed) != 0; }
  // Wakes the first in line.
  void WakeSenders();
  // The channel ends: every waiter is woken and no new one is listed.
  void EndWaits();
  bool WaitsEnded();

  plat::CriticalSection lock;  // guards the list, the heap, queuedBytes

 private:
  SendQueue() = default;
  ~SendQueue() = default;
  void LinkNewest(QueueNode* node);
  void LinkNextOut(QueueNode* node);
  QueueNode* UnlinkHead();
  // Links a chain taken whole, still linked from first to last, back as
  // GiveBackUntaken would, in one step.
  void GiveBackChain(QueueNode* first, QueueNode* last);
  void Release(QueueNode* node);

  QueueNode* head_ = nullptr;
  QueueNode* tail_ = nullptr;
  plat::Heap* heap_ = nullptr;
  QueueNode* closeRequest_ = nullptr;
  bool closeQueued_ = false;
  // The first in line: changed under the lock, read without it by a waiter
  // that asks whether it is first.
  std::atomic<Waiter*> waiters_{nullptr};
  Waiter* lastWaiter_ = nullptr;
  std::atomic<int> waiting_{0};
  bool waitsEnded_ = false;
};

}  // namespace tvx

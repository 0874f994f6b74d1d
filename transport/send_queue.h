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
};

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
  // Takes back bytes sent from the channel's count.
  void Uncount(std::atomic<uint32_t>& queuedBytes, uint32_t bytes);
  void Count(std::atomic<uint32_t>& queuedBytes, uint32_t bytes);

  plat::CriticalSection lock;  // guards the list, the heap, queuedBytes

 private:
  SendQueue() = default;
  ~SendQueue() = default;
  void LinkNewest(QueueNode* node);
  void LinkNextOut(QueueNode* node);

  QueueNode* head_ = nullptr;
  QueueNode* tail_ = nullptr;
  plat::Heap* heap_ = nullptr;
  QueueNode* closeRequest_ = nullptr;
  bool closeQueued_ = false;
};

}  // namespace tvx

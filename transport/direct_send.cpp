#include "transport/direct_send.h"

#include <atomic>

#include "core/channel_table.h"
#include "platform/platform.h"
#include "transport/send_queue.h"

namespace tvx {
namespace {

struct alignas(64) DirectState {
  // Orders the host's sends with the worker's: whoever holds it is the only
  // one writing to the socket, and the worker holds it while it has nodes
  // out of the queue.  The host only ever tries it.
  plat::CriticalSection sendLock;
  std::atomic<bool> open{false};
  std::atomic<bool> busy{false};
  std::atomic<uint64_t> lastSendNs{0};
  std::atomic<uint64_t> directSends{0};
};

// Never destroyed: a host thread may still send while the process exits.
DirectState& State(uint8_t channel) {
  static DirectState* states = new DirectState[kSlotCount];
  return states[channel];
}

}  // namespace

void DirectSendOpen(uint8_t channel) {
  DirectState& d = State(channel);
  plat::Lock hold(d.sendLock);
  d.busy.store(false, std::memory_order_relaxed);
  d.lastSendNs.store(0, std::memory_order_relaxed);
  d.open.store(true, std::memory_order_relaxed);
}

void DirectSendClose(uint8_t channel) {
  DirectState& d = State(channel);
  plat::Lock hold(d.sendLock);
  d.open.store(false, std::memory_order_relaxed);
}

WorkerSending::WorkerSending(uint8_t channel) : channel_(channel) { State(channel).sendLock.Enter(); }

WorkerSending::~WorkerSending() { State(channel_).sendLock.Leave(); }

void WorkerSending::Sent() { State(channel_).lastSendNs.store(plat::MonotonicNs(), std::memory_order_relaxed); }

void WorkerSending::Busy(bool busy) { State(channel_).busy.store(busy, std::memory_order_relaxed); }

void WorkerSending::CloseTaken() { State(channel_).open.store(false, std::memory_order_relaxed); }

bool DirectSentSince(uint8_t channel, uint64_t* seen) {
  uint64_t now = State(channel).directSends.load(std::memory_order_relaxed);
  if (now == *seen) return false;
  *seen = now;
  return true;
}

bool DirectSendMayTry(uint8_t channel) {
  DirectState& d = State(channel);
  if (!d.open.load(std::memory_order_relaxed) || d.busy.load(std::memory_order_relaxed)) return false;
  return plat::MonotonicNs() - d.lastSendNs.load(std::memory_order_relaxed) >= kDirectSendGapNs;
}

bool SendStraight(uint8_t channel, QueueNode* node) {
  DirectState& d = State(channel);
  // Cheap looks first; they are made again under the lock.
  if (!DirectSendMayTry(channel)) return false;
  if (!d.sendLock.TryEnter()) return false;  // the worker is sending: join its batch
  struct Unlock {
    plat::CriticalSection& cs;
    ~Unlock() { cs.Leave(); }
  } unlock{d.sendLock};
  ChannelSlot& s = Slot(channel);
  // Nothing queued (a close request included) and nothing of the worker's
  // in flight: these bytes are the next on the wire.
  if (!d.open.load(std::memory_order_relaxed) || d.busy.load(std::memory_order_relaxed) || !s.queue->IsEmpty())
    return false;
  plat::SendPiece piece{node->payload, static_cast<int>(node->length)};
  int n = plat::SocketSendAside(s.sock, &piece, 1);
  if (n < 0) return false;  // refused, or an error the worker's send will meet
  d.lastSendNs.store(plat::MonotonicNs(), std::memory_order_relaxed);
  d.directSends.fetch_add(1, std::memory_order_relaxed);
  if (static_cast<uint32_t>(n) == node->length) {
    s.queue->FreeNode(node);
    return true;
  }
  // The socket took part: the rest goes first to the worker, which meets
  // the full socket itself and waits for its room; to the worker it is a
  // half-sent node, with what that means for a close behind it.  It goes in
  // front of what other threads queued while this one held the lock.
  node->sentBefore = static_cast<uint32_t>(n);
  s.queue->PushNextOutCounted(node, s.queuedBytes);
  plat::EventSet(s.wakeEvent);
  return true;
}

}  // namespace tvx

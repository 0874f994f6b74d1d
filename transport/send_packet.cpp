#include "transport/send_packet.h"

#include <cstdio>
#include <cstring>

#include "api/tamvex.h"
#include "core/channel_table.h"
#include "core/diagnostic_log.h"
#include "transport/direct_send.h"
#include "transport/send_queue.h"
#include "transport/wire_format.h"

namespace tvx {
namespace {

enum Attempt { kQueued, kNoRoom, kGone };

// Packets up to this size, when they would be queued anyway, are made in
// the queue's lock.
constexpr uint32_t kCopiedUnderLock = 2048;

// One attempt on a pinned channel.
Attempt TryQueuePinned(uint8_t channel, uint32_t length, const void* data) {
  ChannelSlot& s = Slot(channel);
  const uint32_t queued = s.queuedBytes.load(std::memory_order_relaxed);
  if (queued >= kQueueThreshold) return kNoRoom;
  const uint32_t headerSize = (s.options & OPT_RAW) ? 0 : kHeaderSize;
  uint8_t header[kHeaderSize];
  if (headerSize != 0) WriteFrameHeader(header, FRAME_DATA, static_cast<uint16_t>(length + kHeaderSize));
  // Something still queued says a stream is under way without a look at
  // the clock: the packet could not go straight.
  if (length <= kCopiedUnderLock && (queued != 0 || !DirectSendMayTry(channel))) {
    // A packet of a stream: one round of the lock that the worker takes
    // nodes with, not one to make the node and one to queue it.
    if (!s.queue->PushNewestCopy(length + kNodeSlack, header, headerSize, data, length, s.queuedBytes)) {
      return kNoRoom;
    }
    // The worker resets its wake event only before it looks at the queue
    // under its lock again, so an event still set will bring it to this
    // packet: it need not be written, which costs the line the worker spins
    // on, once per packet of a stream.
    plat::EventSetUnlessSet(s.wakeEvent);
    return kQueued;
  }
  QueueNode* node = s.queue->AllocNode(length + kNodeSlack);
  if (node == nullptr) return kNoRoom;
  FillDataNode(node, header, headerSize, data, length);
  if (SendStraight(channel, node)) return kQueued;
  s.queue->PushNewestCounted(node, s.queuedBytes);
  plat::EventSetUnlessSet(s.wakeEvent);
  return kQueued;
}

// Senders that wait for room are served first: a new one joins the line.
Attempt TryQueueInTurn(uint8_t channel, uint32_t length, const void* data) {
  if (Slot(channel).queue->SendersWaiting()) return kNoRoom;
  return TryQueuePinned(channel, length, data);
}

Attempt TryQueue(uint8_t channel, uint32_t generation, uint32_t length, const void* data) {
  SlotPin pin(channel, generation);
  if (!pin) return kGone;
  return TryQueueInTurn(channel, length, data);
}

// The first attempt found no room, or senders already wait.  The caller
// waits in line, for up to the whole pause of five attempts (about 10 s):
// only the first in line tries, and the worker wakes it as soon as it has
// sent something with the queue below the threshold; one that finds the
// queue refilled by a sender before it goes on waiting within its deadline.
// So a packet is refused only when its queue stayed too full for it the
// whole time, and no sender is passed for ever by others.  The caller is
// listed for the whole of it, so the channel is not counted idle meanwhile.
// The pin is held throughout: the worker wakes every waiter before it ends,
// so its teardown is not held up.
Attempt QueueWhenRoom(uint8_t channel, uint32_t generation, uint32_t length, const void* data,
                      plat::Thread* thread) {
  const uint64_t deadline =
      plat::MonotonicMs() + static_cast<uint64_t>(plat::ScaledMs(int64_t{kSendAttempts} * kSendPauseMs));
  SendQueue::Waiter waiter{plat::EventCreate(false, "send room"), nullptr};
  if (waiter.event == nullptr) {
    // Without an event of its own the caller tries now and then until the
    // deadline, as a plain wait would.
    for (;;) {
      uint64_t now = plat::MonotonicMs();
      if (now >= deadline) return kNoRoom;
      uint64_t left = deadline - now;
      uint64_t pause = static_cast<uint64_t>(plat::ScaledMs(kSendPauseMs));
      plat::WaitOne(plat::On(thread), static_cast<int32_t>(left < pause ? left : pause));
      Attempt a = TryQueue(channel, generation, length, data);
      if (a != kNoRoom) return a;
    }
  }
  SlotPin pin(channel, generation);
  if (!pin) {
    plat::EventClose(waiter.event);
    return kGone;
  }
  SendQueue* queue = Slot(channel).queue;
  struct Cleanup {
    SendQueue* q;
    SendQueue::Waiter* w;
    bool listed;
    ~Cleanup() {
      if (listed) q->RemoveWaiter(w);
      plat::EventClose(w->event);
    }
  } cleanup{queue, &waiter, queue->AddWaiter(&waiter)};
  if (!cleanup.listed) return kGone;
  for (;;) {
    // Listed first, then tried: a wake-up after this try is not missed.
    if (queue->IsFirstWaiter(&waiter) && TryQueuePinned(channel, length, data) == kQueued) return kQueued;
    if (queue->WaitsEnded()) return kGone;
    uint64_t now = plat::MonotonicMs();
    if (now >= deadline) return kNoRoom;
    plat::WaitObject objects[2] = {plat::On(waiter.event), plat::On(thread)};
    int r = plat::WaitAny(objects, 2, static_cast<int32_t>(deadline - now));
    if (r == 0) {
      plat::EventReset(waiter.event);  // taken, then looked at again
    } else if (r != plat::kWaitTimeout) {
      return kGone;  // the thread ended
    }
  }
}

}  // namespace

int32_t SendPacket(int32_t channel, int32_t length, const void* data) {
  if (Table() == nullptr || !IsChannelNumber(channel)) return 0;
  uint8_t ch = static_cast<uint8_t>(channel);
  uint32_t size = static_cast<uint32_t>(length);
  const bool valid = size < kPacketLengthLimit && (data != nullptr || size == 0);
  char name[kNameSize] = {};
  uint32_t generation = 0;
  plat::Thread* thread = nullptr;
  {
    SlotPin pin(ch);
    if (!pin) return 0;
    ChannelSlot& s = Slot(ch);
    // A listening channel sends nothing; queueing would only end it.
    if (s.role == ROLE_LISTENER) return 0;
    // A packet that finds room goes in this one pin; only one that must
    // wait, or is refused, needs what follows.
    if (valid && TryQueueInTurn(ch, size, data) == kQueued) return 1;
    std::memcpy(name, s.name, sizeof name);
    name[kNameSize - 1] = '\0';
    generation = s.generation.load();
    thread = s.workerThread;
    plat::ThreadRetain(thread);
  }
  struct ThreadRef {
    plat::Thread* t;
    ~ThreadRef() { plat::ThreadClose(t); }
  } ref{thread};

  if (size >= kPacketLengthLimit) {
    char line[96];
    std::snprintf(line, sizeof line, "%s thread send too long packet, length = %d\n", name, length);
    WriteLog(line);
    return 0;
  }
  if (!valid) return 0;
  // No room at the first try, or senders already waiting: the line decides.
  Attempt attempt = QueueWhenRoom(ch, generation, size, data, thread);
  if (attempt != kNoRoom) return attempt == kQueued ? 1 : 0;
  char line[96];
  std::snprintf(line, sizeof line, "%s thread send too many packet\n", name);
  WriteLog(line);
  return 0;
}

}  // namespace tvx

/*
 * Ends channels from both sides. A closer pins the slot, flags the close, wakes the channel's
 * thread and waits for it; that thread finally retires the slot, which waits out the pins before
 * anything is deleted.
 */
#include "core/channel_close.h"

#include "core/channel_table.h"
#include "core/driver_state.h"
#include "transport/send_queue.h"

namespace tvx {

void EndChannel(uint8_t channel, uint32_t generation) {
  if (Table() == nullptr || !IsChannelNumber(channel)) return;
  plat::Thread* thread = nullptr;
  ChannelSlot& s = Slot(channel);
  // Read before the pin is tried: a release in between changes the count, so the wait below
  // returns at once.
  uint32_t released = s.releases.load();
  {
    SlotPin pin(channel, generation);
    if (!pin) {
      // A thread already tearing down by itself is waited for as well, so a
      // close always returns with the channel gone.
      if (s.access.load() == ACCESS_DETACHED && s.inUse.load() != 0 &&
          (generation == 0 || s.generation.load() == generation)) {
        s.releases.wait(released);
      }
      return;
    }
    if (s.role != ROLE_LISTENER) s.queue->RequestClose();
    s.closeRequested.store(1);
    plat::EventSet(s.wakeEvent);
    // A channel's thread never waits for itself: it ends through its loop.
    if (plat::ThreadIsCurrent(s.workerThread)) return;
    // The extra reference outlives the pin, which must be dropped before waiting: DetachSlot
    // blocks while a pin is held.
    thread = s.workerThread;
    plat::ThreadRetain(thread);
  }
  if (plat::WaitOne(plat::On(thread), plat::ScaledMs(kCloseWaitMs)) != 0) plat::ThreadAbandon(thread);
  plat::ThreadClose(thread);
}

uint32_t IdleBufferOf(int64_t channel) {
  if (Table() == nullptr || channel < 0 || channel >= kSlotCount) return kIdleBufferLimit;
  uint32_t queued = Slot(static_cast<uint8_t>(channel)).queuedBytes.load(std::memory_order_relaxed);
  // With 450000 bytes queued this gives 150000; from 600000 up it gives 0, never wrapping.
  return queued < kIdleBufferLimit ? kIdleBufferLimit - queued : 0;
}

void RetireChannel(uint8_t channel) {
  ChannelSlot& s = Slot(channel);
  // Must come first, since pinned threads may still use the queue and wake event.
  DetachSlot(channel);
  if (s.netEvent != nullptr) plat::NetEventClose(s.netEvent);
  if (s.sock != nullptr) plat::SocketClose(s.sock);
  if (s.wakeEvent != nullptr) plat::EventClose(s.wakeEvent);
  s.netEvent = nullptr;
  s.sock = nullptr;
  s.wakeEvent = nullptr;
  s.connectSemaphore.store(nullptr);
  if (s.connectSemaphoreRef != nullptr) plat::SemaphoreClose(s.connectSemaphoreRef);
  s.connectSemaphoreRef = nullptr;
  SendQueue::Delete(s.queue);
  s.queue = nullptr;
  plat::Thread* self = s.workerThread;
  s.workerThread = nullptr;
  if (self != nullptr) plat::ThreadClose(self);
  // Must come last: from here ClaimSlot can hand the slot to a new channel.
  ReleaseSlot(channel);
}

}  // namespace tvx

// The process-wide table of channels and the rules for reaching a slot from
// threads other than the channel's own.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace tvx {

class SendQueue;

constexpr int kSlotCount = 256;
constexpr uint8_t kNoFreeSlot = 255;
constexpr int kFirstChannel = 1;
constexpr int kLastChannel = 254;
constexpr int kNameSize = 20;       // name and peer fields, NUL included
constexpr int kNameSignificant = 18;

enum : uint32_t { ROLE_LISTENER = 0, ROLE_CLIENT = 1, ROLE_ACCEPTED = 2 };
enum : uint32_t { LINK_NONE = 0, LINK_HELLO_SENT = 1, LINK_UP = 2, LINK_FAILED = 0xFFFF };

// How other threads may reach the slot's queue, wake event and thread.
enum : uint32_t {
  ACCESS_CLOSED = 0,      // free, or claimed and still being filled
  ACCESS_OPEN = 1,        // the channel's thread runs; pins may be taken
  ACCESS_DETACHED = 2,    // the thread is tearing down; no new pins
  ACCESS_CONNECTING = 3,  // filled, thread not yet started: echo replies only
};

struct ChannelSlot {
  std::atomic<uint32_t> inUse;
  uint32_t role;
  uint32_t options;
  std::atomic<uint32_t> queuedBytes;  // changed under the queue's lock
  std::atomic<uint32_t> idleTicks;
  plat::Thread* workerThread;
  plat::NetEvent* netEvent;
  plat::Socket* sock;
  uint32_t owner;
  std::atomic<uint32_t> linkState;
  plat::Event* wakeEvent;
  std::atomic<plat::Semaphore*> connectSemaphore;
  // The slot's own reference to its connect semaphore, dropped only as the
  // channel retires: whoever takes connectSemaphore out of the slot leaves
  // the object alive for a thread that loaded it a moment before.
  plat::Semaphore* connectSemaphoreRef;
  char name[kNameSize];
  char peer[kNameSize];
  SendQueue* queue;
  plat::WindowHandle hostWindow;

  // A generation per claim and a count of pins: a thread other than the
  // channel's own reaches queue, wakeEvent and workerThread only while it
  // holds a pin, and the channel's thread deletes them only after it has
  // detached the slot and every pin is gone.  So a close or a send never
  // touches a deleted queue, nor a channel that claimed the slot later.
  std::atomic<uint32_t> access;
  std::atomic<uint32_t> pins;
  std::atomic<uint32_t> generation;
  std::atomic<uint32_t> releases;  // counts ReleaseSlot, for closers that wait on it
  // Nonzero while the opener still announces the channel: its thread, already
  // started and reachable, waits before it serves, so that nothing of the
  // channel reaches the host before its announcement.
  std::atomic<uint32_t> startHeld;
  // Set by a close before it wakes the thread: a stage that is not reading
  // its queue (the connect stage) still learns of the close at once.
  std::atomic<uint32_t> closeRequested;
};

struct ChannelTable {
  ChannelSlot slots[kSlotCount];
  plat::CriticalSection tableLock;
};

// The table of the running driver, or nullptr before DriverStart.
ChannelTable* Table();
inline ChannelSlot& Slot(uint8_t channel) { return Table()->slots[channel]; }
inline bool IsChannelNumber(int64_t channel) { return channel >= kFirstChannel && channel <= kLastChannel; }

// Claims the lowest free channel 1..254, or answers kNoFreeSlot.
uint8_t ClaimSlot();
void ReleaseSlot(uint8_t channel);

// The opener lets echo replies reach a filled slot before its thread runs;
// the channel's thread opens the slot to everyone as its first step, so a
// pinned slot always has its thread handle.
void AllowEchoAccess(uint8_t channel);
// Waits while the opener holds the start back (HoldSlotStart), then opens.
void OpenSlotAccess(uint8_t channel);
// An opener that announces a channel to the host holds its thread back from
// before it starts until the announcement is made, and opens the slot itself
// (OpenStartedSlot) first: a close or a send right after the announcement
// finds the channel, and the channel's own notifications come after it.
void HoldSlotStart(uint8_t channel);
void ReleaseSlotStart(uint8_t channel);
// The opener opens the slot too once the thread was started, so that a close
// or DriverEnd right after the opening finds the channel before its thread
// ran; a slot that its thread opened, or already gave back, stays as it is.
void OpenStartedSlot(uint8_t channel, uint32_t generation);
// Pins an open channel; generation 0 accepts whatever channel is there.
bool PinSlot(uint8_t channel, uint32_t generation = 0, bool forEcho = false);
void UnpinSlot(uint8_t channel);
// Called by the channel's thread before it deletes what others may reach;
// returns once no pin is held.
void DetachSlot(uint8_t channel);

class SlotPin {  // scope guard for PinSlot
 public:
  SlotPin(uint8_t channel, uint32_t generation = 0, bool forEcho = false)
      : channel_(channel), held_(Table() != nullptr && PinSlot(channel, generation, forEcho)) {}
  ~SlotPin() {
    if (held_) UnpinSlot(channel_);
  }
  SlotPin(const SlotPin&) = delete;
  SlotPin& operator=(const SlotPin&) = delete;
  explicit operator bool() const { return held_; }

 private:
  uint8_t channel_;
  bool held_;
};

// Copies at most 18 characters of text into a 20-byte field, NUL padding the
// first 18 bytes; the last two bytes are left as they are.
void CopyName18(char* field, const char* text);

}  // namespace tvx

// What an opening (outgoing connect, registration, accept) has created for a
// channel so far, and the one way to give it back when a step fails.
#pragma once

#include <cstdint>

#include "core/channel_table.h"
#include "transport/send_queue.h"

namespace tvx {

// What the kernel may hold unsent on a connection.  Past it, what the host
// sends waits in the channel's queue, where back-pressure and IdleBuffer see
// it, rather than in a socket buffer grown to megabytes behind the peer's
// window: a sender held by a full queue goes on once the peer has read a
// little, not once half of that buffer drained.
constexpr int kKernelUnsentBytes = 128 * 1024;

inline void SetConnectionOptions(plat::Socket* sock) {
  // A message library must not hold a small packet back for a delayed ack.
  plat::SocketSetNoDelay(sock);
  plat::SocketLimitUnsent(sock, kKernelUnsentBytes);
}

struct ChannelOpening {
  uint8_t channel = 0;
  plat::Socket* sock = nullptr;
  plat::NetEvent* netEvent = nullptr;
  plat::Event* wakeEvent = nullptr;
  SendQueue* queue = nullptr;
  plat::Semaphore* semaphore = nullptr;
  bool reachable = false;  // other threads may hold pins on the slot

  // Gives back everything, newest first, and the slot last; returns 0, the
  // result of a failed opening.
  uint8_t GiveBack() {
    ChannelSlot& s = Slot(channel);
    if (reachable) DetachSlot(channel);
    s.connectSemaphore.store(nullptr);
    s.connectSemaphoreRef = nullptr;
    if (semaphore != nullptr) plat::SemaphoreClose(semaphore);
    SendQueue::Delete(queue);
    if (wakeEvent != nullptr) plat::EventClose(wakeEvent);
    if (netEvent != nullptr) plat::NetEventClose(netEvent);
    if (sock != nullptr) plat::SocketClose(sock);
    s.queue = nullptr;
    s.sock = nullptr;
    s.netEvent = nullptr;
    s.wakeEvent = nullptr;
    ReleaseSlot(channel);
    return 0;
  }
};

}  // namespace tvx

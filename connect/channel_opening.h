// What an opening (outgoing connect, registration, accept) has created for a
// channel so far, and the one way to give it back when a step fails.
#pragma once

#include <cstdint>

#include "core/channel_table.h"
#include "transport/send_queue.h"

namespace tvx {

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

#include "transport/control_packets.h"

#include "api/tamvex.h"
#include "core/channel_table.h"
#include "core/notifications.h"
#include "transport/send_queue.h"
#include "transport/wire_format.h"

namespace tvx {
namespace {

void CopyPeerName(ChannelSlot& s, const uint8_t* packet) {
  char name[kControlNameSize + 1] = {};
  std::memcpy(name, packet + kControlNameOffset, kControlNameSize);
  CopyName18(s.peer, name);
}

}  // namespace

int SendControlPacket(uint8_t channel, uint8_t type) {
  ChannelSlot& s = Slot(channel);
  QueueNode* node = s.queue->AllocNode(kControlPacketSize);
  if (node == nullptr) return 0;
  WriteControlPacket(node->payload, type, s.name);
  node->kind = NODE_CONTROL;
  node->length = kControlPacketSize;
  // Counted with the append; only this thread sends from the queue.
  s.queue->PushNewestCounted(node, s.queuedBytes);
  plat::EventSet(s.wakeEvent);
  return 1;
}

void HandleControlPacket(uint8_t channel, const uint8_t* packet) {
  ChannelSlot& s = Slot(channel);
  switch (packet[2]) {
    case CTRL_PING:
      if (s.linkState.load() == LINK_UP) SendControlPacket(channel, CTRL_PONG);
      break;
    case CTRL_HELLO:
      CopyPeerName(s, packet);
      SendControlPacket(channel, CTRL_HELLO_ACK);
      if (PostCopy(s.hostWindow, MSG_CLIENT_JOINED, channel, static_cast<uint8_t>(s.owner), kNameSize, s.peer) == 0) {
        // The host cannot hear of this channel: close it through its own
        // queue, without waiting, since this is the worker itself.
        s.queue->RequestClose();
        plat::EventSet(s.wakeEvent);
      } else {
        s.linkState.store(LINK_UP);
      }
      break;
    case CTRL_HELLO_ACK:
      s.linkState.store(LINK_UP);
      if (s.options & OPT_ASYNC) {
        PostCopy(s.hostWindow, MSG_CONNECT_DONE, channel, 0, kNameSize, s.peer);
      } else if (plat::Semaphore* sem = s.connectSemaphore.load()) {
        plat::SemaphoreRelease(sem);
      }
      CopyPeerName(s, packet);
      break;
    default:
      break;  // pongs and unknown types: their arrival alone keeps the link alive
  }
}

}  // namespace tvx

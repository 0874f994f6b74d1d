#include "transport/send_packet.h"

#include <cstdio>
#include <cstring>

#include "api/tamvex.h"
#include "core/channel_table.h"
#include "core/diagnostic_log.h"
#include "transport/send_queue.h"
#include "transport/wire_format.h"

namespace tvx {
namespace {

enum Attempt { kQueued, kNoRoom, kGone };

Attempt TryQueue(uint8_t channel, uint32_t generation, uint32_t length, const void* data) {
  SlotPin pin(channel, generation);
  if (!pin) return kGone;
  ChannelSlot& s = Slot(channel);
  if (s.queuedBytes.load(std::memory_order_relaxed) >= kQueueThreshold) return kNoRoom;
  QueueNode* node = s.queue->AllocNode(length + kNodeSlack);
  if (node == nullptr) return kNoRoom;
  if (s.options & OPT_RAW) {
    if (length != 0) std::memcpy(node->payload, data, length);
    node->length = length;
  } else {
    WriteFrameHeader(node->payload, FRAME_DATA, static_cast<uint16_t>(length + kHeaderSize));
    if (length != 0) std::memcpy(node->payload + kHeaderSize, data, length);
    node->length = length + kHeaderSize;
  }
  node->kind = NODE_DATA;
  s.queue->PushNewestCounted(node, s.queuedBytes);
  plat::EventSet(s.wakeEvent);
  return kQueued;
}

}  // namespace

int32_t SendPacket(int32_t channel, int32_t length, const void* data) {
  if (Table() == nullptr || !IsChannelNumber(channel)) return 0;
  uint8_t ch = static_cast<uint8_t>(channel);
  char name[kNameSize] = {};
  uint32_t generation = 0;
  plat::Thread* thread = nullptr;
  {
    SlotPin pin(ch);
    if (!pin) return 0;
    ChannelSlot& s = Slot(ch);
    // A listening channel sends nothing; queueing would only end it.
    if (s.role == ROLE_LISTENER) return 0;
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

  uint32_t size = static_cast<uint32_t>(length);
  if (size >= kPacketLengthLimit) {
    char line[96];
    std::snprintf(line, sizeof line, "%s thread send too long packet, length = %d\n", name, length);
    WriteLog(line);
    return 0;
  }
  if (data == nullptr && size != 0) return 0;
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    switch (TryQueue(ch, generation, size, data)) {
      case kQueued:
        return 1;
      case kGone:
        return 0;
      case kNoRoom:
        break;
    }
    // The pause ends early when the channel's thread ends: the next attempt
    // then finds the channel closed.
    plat::WaitOne(plat::On(thread), plat::ScaledMs(kSendPauseMs));
  }
  char line[96];
  std::snprintf(line, sizeof line, "%s thread send too many packet\n", name);
  WriteLog(line);
  return 0;
}

}  // namespace tvx

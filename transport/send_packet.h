// Queueing one host packet on an open channel, with back-pressure.
#pragma once

#include <cstdint>

namespace tvx {

constexpr uint32_t kPacketLengthLimit = 32000;  // packets must be shorter
constexpr uint32_t kQueueThreshold = 400000;
constexpr int kSendAttempts = 5;
constexpr int32_t kSendPauseMs = 2000;
constexpr uint32_t kNodeSlack = 22;

int32_t SendPacket(int32_t channel, int32_t length, const void* data);

}  // namespace tvx

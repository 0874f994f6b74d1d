// Control packets of framed channels: the hello handshake and keep-alive.
// Both functions run on the channel's own worker thread.
#pragma once

#include <cstdint>

namespace tvx {

int SendControlPacket(uint8_t channel, uint8_t type);
void HandleControlPacket(uint8_t channel, const uint8_t* packet);

}  // namespace tvx

// Listening channels and the accepting of connections.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace tvx {

uint8_t RegisterAsServer(plat::WindowHandle window, const char* channelName, int32_t options);
uint32_t ListenerThread(void* channelArg);

}  // namespace tvx

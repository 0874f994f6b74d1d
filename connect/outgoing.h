// Opening outgoing channels, by server text or by address.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace tvx {

constexpr int32_t kEchoReplyWaitMs = 3000;
constexpr int32_t kLinkWaitMs = 15000;
constexpr size_t kObjectNamePrefix = 12;
constexpr size_t kRawAddressInPeer = 16;

// Tries up to 32 resolved addresses in turn and returns the first channel that opens, or 0.
uint8_t ConnectToServer(plat::WindowHandle window, const char* serverText, const char* channelName,
                        int32_t options);
// With OPT_ASYNC it returns once the worker has started, before the link is known to be up.
uint8_t IpConnectToServer(plat::WindowHandle window, const char* peerText, const char* address, int32_t port,
                          const char* channelName, int32_t options);

}  // namespace tvx

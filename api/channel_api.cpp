// Exported entry points that open channels and send on them.  No exception
// crosses them; a missing text is treated as a failure, not a crash.
#include "api/tamvex.h"
#include "connect/listener.h"
#include "connect/outgoing.h"
#include "core/driver_state.h"
#include "transport/send_packet.h"

extern "C" {

// These functions give the C host a way into the C++ functions of tvx, passing the window,
// options, port and packet on as they came. The openers test their text pointers before the call,
// so tvx receives none that is null. Every path that fails here ends in 0, which is no channel
// number for an opener and a refused packet for the send, so a caller needs one test only.
TAMVEX_API uint8_t NB3K_ConnectToServer(VekWindow hostWindow, const char* serverText, const char* channelName,
                                        int32_t options) {
  if (serverText == nullptr || channelName == nullptr) return 0;
  try {
    return tvx::ConnectToServer(hostWindow, serverText, channelName, options);
  } catch (...) {
    return 0;
  }
}

TAMVEX_API uint8_t NB3K_IpConnectToServer(VekWindow hostWindow, const char* peerText, const char* address,
                                          int32_t port, const char* channelName, int32_t options) {
  if (peerText == nullptr || address == nullptr || channelName == nullptr) return 0;
  try {
    return tvx::IpConnectToServer(hostWindow, peerText, address, port, channelName, options);
  } catch (...) {
    return 0;
  }
}

TAMVEX_API uint8_t NB3K_RegisterAsServer(VekWindow hostWindow, const char* channelName, int32_t options) {
  if (channelName == nullptr) return 0;
  try {
    return tvx::RegisterAsServer(hostWindow, channelName, options);
  } catch (...) {
    return 0;
  }
}

TAMVEX_API int32_t NB3K_SendPacket(int32_t channel, int32_t length, const void* data) {
  try {
    return tvx::SendPacket(channel, length, data);
  } catch (...) {
    // A caller cannot tell an exception from a refused packet, since both give 0.
    return 0;
  }
}

}  // extern "C"

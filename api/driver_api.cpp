// Exported entry points of the driver core.  No exception crosses them.
#include "api/tamvex.h"
#include "core/channel_close.h"
#include "core/driver_state.h"
#include "core/notifications.h"

extern "C" {

// Hands the host's calls to the driver core in tvx; where a call has a result, an exception
// becomes 0, the value for failure.
TAMVEX_API int32_t DriverStart(int32_t idleIntervalMs) {
  try {
    return tvx::DriverStartImpl(idleIntervalMs);
  } catch (...) {
    return 0;
  }
}

TAMVEX_API void DriverEnd(void) {
  try {
    tvx::DriverEndImpl();
  } catch (...) {
  }
}

TAMVEX_API uint32_t IdleBuffer(int32_t channel) { return tvx::IdleBufferOf(channel); }

TAMVEX_API void NB3K_EndTCP(int32_t channel) {
  // Tested before the cast, which keeps the low eight bits only: 257 would otherwise close channel
  // 1.
  if (channel < 0 || channel > 255) return;
  try {
    tvx::EndChannel(static_cast<uint8_t>(channel));
  } catch (...) {
  }
}

TAMVEX_API void VekFree(uint32_t wParam, void* buffer) { tvx::FreeHostBuffer(wParam, buffer); }

}  // extern "C"

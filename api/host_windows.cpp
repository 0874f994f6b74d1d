// Host windows as the host sees them: the queue that the library posts its
// notifications to.

#include "api/tamvex.h"
#include "platform/platform.h"

namespace plat = tvx::plat;

extern "C" {

TAMVEX_API VekWindow VekCreateWindow(void) {
  try {
    return plat::WindowCreate();
  } catch (...) {
    return 0;
  }
}

TAMVEX_API void VekDestroyWindow(VekWindow window) {
  try {
    plat::WindowDestroy(window);
  } catch (...) {
  }
}

TAMVEX_API int32_t VekGetMessage(VekWindow window, VekMessage* out, int32_t timeoutMs) {
  try {
    if (!out) return -1;  // a taken message would be lost, and its buffer with it
    plat::WindowMessage m{};
    int rc = plat::WindowGet(window, &m, timeoutMs);
    if (rc == 1) {
      out->message = m.message;
      out->wParam = m.wParam;
      out->lParam = m.lParam;
    }
    return rc;
  } catch (...) {
    return -1;
  }
}

TAMVEX_API int32_t VekWindowFd(VekWindow window) {
  try {
    return plat::WindowFd(window);
  } catch (...) {
    return -1;
  }
}

}  // extern "C"

/*
 * Makes a later close of a TCP socket discard unsent data and reset the connection.
 */
#include <sys/socket.h>

#include "platform/socket_internal.h"

namespace tvx::plat {

int SocketAbortOnClose(Socket* s) {
  if (s == nullptr) return -1;
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  return setsockopt(detail::SocketFd(s), SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : -1;
}

}  // namespace tvx::plat

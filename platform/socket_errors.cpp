// errno to Winsock codes, and the per-thread last socket error.
#include <cerrno>

#include "platform/platform.h"

namespace tvx::plat {

namespace {

struct ErrnoMapping {
  int err;
  int wsa;
};

// Codes without an exact counterpart among the ones the library knows map to
// the nearest one it acts on.
constexpr ErrnoMapping kErrnoTable[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
#if EWOULDBLOCK != EAGAIN
    {EWOULDBLOCK, WSAEWOULDBLOCK},
#endif
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EMSGSIZE, WSAEMSGSIZE},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAECONNRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    // The layer offers no shutdown of its own, so a broken pipe always means
    // that the peer is gone: the channel code treats it like a reset.
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTDOWN, WSAEHOSTUNREACH},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

thread_local int tLastSocketError = 0;

}  // namespace

int WsaFromErrno(int err) {
  if (err == 0) return 0;
  for (const ErrnoMapping& m : kErrnoTable) {
    if (m.err == err) return m.wsa;
  }
  return WSAEINVAL;
}

int LastSocketError() { return tLastSocketError; }

namespace detail {

void SetLastSocketError(int wsaCode) { tLastSocketError = wsaCode; }

}  // namespace detail

}  // namespace tvx::plat

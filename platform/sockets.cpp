// TCP sockets over BSD sockets, with Winsock's error reporting and the state
// that event selection needs (what the socket is doing, what it is selected
// on).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "platform/socket_internal.h"


namespace tvx::plat {

namespace {

enum class Phase : uint8_t {
  kIdle,        // created, not connected
  kConnecting,  // a non-blocking connect is in progress
  kConnected,
  kListening,
  kFailed,  // the connect failed: nothing more can happen on it
};

std::atomic<int> gStartups{0};

// Winsock's answer when no version it offers suits the caller.
constexpr int kVersionNotSupported = 10092;

int Fail() {
  detail::SetLastSocketError(WsaFromErrno(errno));
  return -1;
}

int FailWith(int wsaCode) {
  detail::SetLastSocketError(wsaCode);
  return -1;
}

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(port);
  return sa;
}

}  // namespace

enum class Inq : uint8_t { kUntried, kOn, kOff };

struct Socket {
  int fd;
  NetEvent* selected;  // the NetEvent it is selected on, or nullptr
  Phase phase;
  // Receives also tell how many bytes are left to read (TCP_INQ), so that a
  // wait need not ask the system whether data is there when it knows.
  Inq inq;
  int leftToRead;  // after the last receive; only its reader reads more
  int connectError;  // errno of a connect that failed at once, for FD_CONNECT
};

namespace detail {

int SocketFd(const Socket* s) { return s->fd; }
NetEvent* SocketSelection(const Socket* s) { return s->selected; }
void SocketSetSelection(Socket* s, NetEvent* n) { s->selected = n; }
bool SocketIsConnecting(const Socket* s) { return s->phase == Phase::kConnecting; }
bool SocketIsConnected(const Socket* s) { return s->phase == Phase::kConnected; }
bool SocketIsListening(const Socket* s) { return s->phase == Phase::kListening; }
int SocketLeftToRead(const Socket* s) { return s->leftToRead; }
int SocketConnectError(const Socket* s) { return s->connectError; }
void SocketConnectDone(Socket* s, bool succeeded) {
  s->phase = succeeded ? Phase::kConnected : Phase::kFailed;
}

}  // namespace detail

int SocketsStartup(uint8_t major, uint8_t minor, SocketsInfo* out) {
  if (out == nullptr) return WSAEFAULT;
  if (FaultHit(Fault::kSocketsVersion1)) {
    // An old service still starts; it only offers less than was asked for.
    out->majorVersion = 1;
    out->minorVersion = 1;
  } else if (major < 1) {
    return kVersionNotSupported;
  } else if (major > 2 || (major == 2 && minor > 0)) {
    out->majorVersion = 2;
    out->minorVersion = 0;
  } else {
    out->majorVersion = major;
    out->minorVersion = minor;
  }
  gStartups.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void SocketsCleanup() {
  int n = gStartups.load(std::memory_order_relaxed);
  while (n > 0 && !gStartups.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
}

Socket* TcpSocket() {
  if (FaultHit(Fault::kSocketCreate)) {
    detail::SetLastSocketError(WSAENOBUFS);
    return nullptr;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    Fail();
    return nullptr;
  }
  Socket* s = new (std::nothrow) Socket{fd, nullptr, Phase::kIdle, Inq::kUntried, 0, 0};
  if (s == nullptr) {
    close(fd);
    detail::SetLastSocketError(WSAENOBUFS);
  }
  return s;
}

void SocketClose(Socket* s) {
  if (s == nullptr) return;
  if (s->selected != nullptr) detail::NetEventDetach(s->selected);
  close(s->fd);
  delete s;
}

int SocketSetNonBlocking(Socket* s) {
  if (s == nullptr) return FailWith(WSAENOTSOCK);
  int flags = fcntl(s->fd, F_GETFL);
  if (flags < 0 || fcntl(s->fd, F_SETFL, flags | O_NONBLOCK) < 0) return Fail();
  return 0;
}

int SocketSetNoDelay(Socket* s) {
  if (s == nullptr) return FailWith(WSAENOTSOCK);
  int on = 1;
  if (setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0) return Fail();
  return 0;
}

int SocketLimitUnsent(Socket* s, int bytes) {
  if (s == nullptr) return FailWith(WSAENOTSOCK);
  if (setsockopt(s->fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) < 0) return Fail();
  return 0;
}

int SocketSetReuseAddr(Socket* s) {
  if (s == nullptr) return FailWith(WSAENOTSOCK);
  int on = 1;
  if (setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) return Fail();
  return 0;
}

int SocketBind(Socket* s, uint32_t address, uint16_t port) {
  if (s == nullptr) return FailWith(WSAENOTSOCK);
  sockaddr_in sa = MakeAddress(address, port);
  if (bind(s->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return Fail();
  return 0;
}

int SocketListen(Socket* s, int backlog) {
  if (s == nullptr) return FailWith(WSAENOTSOCK);
  if (listen(s->fd, backlog < 0 ? SOMAXCONN : backlog) < 0) return Fail();
  s->phase = Phase::kListening;
  return 0;
}

int SocketConnect(Socket* s, uint32_t address, uint16_t port) {
  if (s == nullptr) return FailWith(WSAENOTSOCK);
  int flags = fcntl(s->fd, F_GETFL);
  if (flags < 0) return Fail();
  bool nonBlocking = (flags & O_NONBLOCK) != 0;
  sockaddr_in sa = MakeAddress(address, port);
  int rc = connect(s->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (!nonBlocking) {
    if (rc < 0) return Fail();
    s->phase = Phase::kConnected;
    return 0;
  }
  int err = rc < 0 ? errno : 0;
  // A second call on a connect in progress or done changes nothing.
  if (err == EALREADY || err == EISCONN) return Fail();
  // Like Winsock, a non-blocking connect always completes through FD_CONNECT,
  // even when the system finished it at once; one that failed at once (no
  // route, say) is reported so at the next wait, with its error.
  s->phase = Phase::kConnecting;
  s->connectError = err == EINPROGRESS ? 0 : err;
  if (s->selected != nullptr) detail::NetEventArm(s->selected, FD_CONNECT);
  if (s->connectError != 0) return Fail();
  return FailWith(WSAEWOULDBLOCK);
}

Socket* SocketAccept(Socket* s, uint32_t* peerAddress, uint16_t* peerPort) {
  if (s == nullptr) {
    FailWith(WSAENOTSOCK);
    return nullptr;
  }
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int fd = accept4(s->fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  int err = errno;
  // Any accept call re-enables FD_ACCEPT, as it does in Winsock.
  if (s->selected != nullptr) detail::NetEventArm(s->selected, FD_ACCEPT);
  if (fd < 0) {
    detail::SetLastSocketError(WsaFromErrno(err));
    return nullptr;
  }
  Socket* accepted = new (std::nothrow) Socket{fd, nullptr, Phase::kConnected, Inq::kUntried, 0, 0};
  if (accepted == nullptr) {
    close(fd);
    detail::SetLastSocketError(WSAENOBUFS);
    return nullptr;
  }
  if (peerAddress != nullptr) *peerAddress = sa.sin_addr.s_addr;
  if (peerPort != nullptr) *peerPort = ntohs(sa.sin_port);
  return accepted;
}

int SocketLocalPort(Socket* s) {
  if (s == nullptr) return FailWith(WSAENOTSOCK);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(s->fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return Fail();
  return ntohs(sa.sin_port);
}

int SocketRecv(Socket* s, void* buffer, int length) {
  if (s == nullptr) return FailWith(WSAENOTSOCK);
  if (length < 0) return FailWith(WSAEINVAL);
  if (s->inq == Inq::kUntried) {
    int on = 1;
    s->inq = setsockopt(s->fd, IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0 ? Inq::kOn : Inq::kOff;
  }
  ssize_t n;
  s->leftToRead = 0;
  if (s->inq == Inq::kOn) {
    iovec v{buffer, static_cast<size_t>(length)};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    n = recvmsg(s->fd, &m, 0);
    if (n > 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ) {
          std::memcpy(&s->leftToRead, CMSG_DATA(c), sizeof(int));
        }
      }
    }
  } else {
    n = recv(s->fd, buffer, static_cast<size_t>(length), 0);
  }
  int err = errno;
  if (s->selected != nullptr) detail::NetEventArm(s->selected, FD_READ);
  if (n < 0) {
    detail::SetLastSocketError(WsaFromErrno(err));
    return -1;
  }
  return static_cast<int>(n);
}

int SocketRecvAside(Socket* s, void* buffer, int length, bool* ended) {
  *ended = false;
  if (s == nullptr || length <= 0) return -1;
  ssize_t n = recv(s->fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
  if (n > 0) return static_cast<int>(n);
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) *ended = true;
  return -1;
}

int SocketWatchFd(const Socket* s) { return s != nullptr ? s->fd : -1; }

void SocketReadDeferred(Socket* s) {
  if (s != nullptr && s->selected != nullptr) detail::NetEventArm(s->selected, FD_READ);
}

int SocketSend(Socket* s, const void* data, int length) {
  if (s == nullptr) return FailWith(WSAENOTSOCK);
  if (length < 0) return FailWith(WSAEINVAL);
  ssize_t n = send(s->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (n < 0) {
    int err = errno;
    if ((err == EAGAIN || err == EWOULDBLOCK) && s->selected != nullptr) {
      detail::NetEventArm(s->selected, FD_WRITE);
    }
    detail::SetLastSocketError(WsaFromErrno(err));
    return -1;
  }
  // A short send means the buffer filled up: FD_WRITE tells when there is
  // room again.
  if (n < length && s->selected != nullptr) detail::NetEventArm(s->selected, FD_WRITE);
  return static_cast<int>(n);
}

namespace {

// The pieces in one sendmsg: what it returned, or -2 when the arguments
// were wrong (the error is set then); *total is what was asked.
ssize_t SendMessage(Socket* s, const SendPiece* pieces, int count, int flags, size_t* total) {
  if (s == nullptr) return FailWith(WSAENOTSOCK) - 1;
  if (pieces == nullptr || count < 1 || count > kMaxSendPieces) return FailWith(WSAEINVAL) - 1;
  iovec iov[kMaxSendPieces];
  *total = 0;
  for (int i = 0; i < count; ++i) {
    if (pieces[i].length < 0) return FailWith(WSAEINVAL) - 1;
    iov[i].iov_base = const_cast<void*>(pieces[i].data);
    iov[i].iov_len = static_cast<size_t>(pieces[i].length);
    *total += iov[i].iov_len;
  }
  if (*total > static_cast<size_t>(INT32_MAX)) return FailWith(WSAEINVAL) - 1;
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = static_cast<size_t>(count);
  return sendmsg(s->fd, &m, MSG_NOSIGNAL | flags);
}

}  // namespace

int SocketSendPieces(Socket* s, const SendPiece* pieces, int count) {
  size_t total = 0;
  ssize_t n = SendMessage(s, pieces, count, 0, &total);
  if (n == -2) return -1;
  if (n < 0) {
    int err = errno;
    if ((err == EAGAIN || err == EWOULDBLOCK) && s->selected != nullptr) {
      detail::NetEventArm(s->selected, FD_WRITE);
    }
    detail::SetLastSocketError(WsaFromErrno(err));
    return -1;
  }
  if (static_cast<size_t>(n) < total && s->selected != nullptr) detail::NetEventArm(s->selected, FD_WRITE);
  return static_cast<int>(n);
}

int SocketSendAside(Socket* s, const SendPiece* pieces, int count) {
  size_t total = 0;
  ssize_t n = SendMessage(s, pieces, count, MSG_DONTWAIT, &total);
  if (n == -2) return -1;
  if (n < 0) return Fail();
  return static_cast<int>(n);
}

}  // namespace tvx::plat

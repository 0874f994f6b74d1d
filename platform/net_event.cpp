// Winsock-style event selection on top of poll(2).  Each selected event is
// armed until it is reported and disarmed until the call that consumes it
// (recv, accept, a refused send) arms it again, so a condition that stays true
// is reported once and a wait never spins on it.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <new>

#include "platform/platform.h"
#include "platform/socket_internal.h"
#include "platform/waitable.h"


namespace tvx::plat {

struct NetEvent {
  Socket* socket;  // the socket selected on it, or nullptr
  uint32_t mask;   // the selected events
  uint32_t armed;  // the selected events that may be reported now
  short noted;     // what the last wait saw, until enumerated
  bool hasNoted;
  bool readEnded;  // end of stream or an error was reported: nothing more to read
};

namespace {

constexpr uint32_t kAllEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

int FailWith(int wsaCode) {
  detail::SetLastSocketError(wsaCode);
  return -1;
}

int SocketErrorOf(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
  return err;
}

// What to ask poll for.  Only conditions that end in a report are asked for:
// while FD_READ waits for a receive, unread data (or the end of the stream
// behind it) is not asked about again, and once the end was reported, never.
detail::PollSpec SpecOf(const NetEvent* n) {
  const Socket* s = n->socket;
  if (s == nullptr) return {-1, 0};
  int fd = detail::SocketFd(s);
  if (detail::SocketIsConnecting(s)) return {fd, POLLOUT};
  if (detail::SocketIsListening(s)) {
    return (n->armed & FD_ACCEPT) ? detail::PollSpec{fd, POLLIN} : detail::PollSpec{-1, 0};
  }
  if (!detail::SocketIsConnected(s)) return {-1, 0};  // idle or failed: nothing can happen
  short events = 0;
  if (!n->readEnded) {
    if (n->armed & FD_READ) {
      events |= POLLIN | POLLRDHUP;
    } else if ((n->armed & FD_CLOSE) && !(n->mask & FD_READ)) {
      // Nobody reads this socket: the peer's close is all there is to see.
      events |= POLLRDHUP;
    }
  }
  if (n->armed & FD_WRITE) events |= POLLOUT;
  return events != 0 ? detail::PollSpec{fd, events} : detail::PollSpec{-1, 0};
}

void Report(NetworkEvents* out, uint32_t bit, int bitIndex, int wsaCode) {
  out->events |= bit;
  out->errorCode[bitIndex] = wsaCode;
}

// The read side of a connected socket: data, end of stream or an error.  The
// peek decides which, so that FD_CLOSE of a graceful close comes only once
// the data before it has been read.
void ReadSide(NetEvent* n, int fd, short revents, NetworkEvents* out) {
  // Readable without any sign of an end or an error: that is data, and the
  // peek (a system call on every read event) would only say so again.
  if ((revents & POLLIN) && !(revents & (POLLRDHUP | POLLHUP | POLLERR))) {
    Report(out, FD_READ, FD_READ_BIT, 0);
    return;
  }
  unsigned char byte;
  ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got > 0) {
    Report(out, FD_READ, FD_READ_BIT, 0);
    return;
  }
  int code;
  if (got == 0) {
    code = 0;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    if (!(revents & (POLLERR | POLLHUP))) return;  // nothing after all
    code = WsaFromErrno(SocketErrorOf(fd));
  } else {
    code = WsaFromErrno(errno);
  }
  n->readEnded = true;
  if (n->mask & FD_CLOSE) {
    Report(out, FD_CLOSE, FD_CLOSE_BIT, code);
  } else {
    // Without FD_CLOSE the reader learns of the end from its next receive.
    Report(out, FD_READ, FD_READ_BIT, code);
  }
}

}  // namespace

namespace detail {

PollSpec NetEventPollSpec(NetEvent* n) { return n != nullptr ? SpecOf(n) : PollSpec{-1, 0}; }

bool NetEventNotePoll(NetEvent* n, short revents) {
  if (n == nullptr) return false;
  PollSpec spec = SpecOf(n);
  n->noted = revents;
  n->hasNoted = true;
  // Every such condition makes the next enumeration report something or
  // disarm it, so a wait that sees it may return.
  return spec.fd >= 0 && (revents & (spec.events | POLLERR | POLLHUP | POLLNVAL)) != 0;
}

bool NetEventKnownReady(NetEvent* n) {
  const Socket* s = n->socket;
  if (s != nullptr && detail::SocketIsConnecting(s) && detail::SocketConnectError(s) != 0 &&
      (n->armed & FD_CONNECT)) {
    // A connect that failed at once: nothing on the socket would say so.
    n->noted = POLLERR;
    n->hasNoted = true;
    return true;
  }
  if (s == nullptr || !detail::SocketIsConnected(s) || n->readEnded || !(n->armed & FD_READ) ||
      (n->armed & FD_WRITE) || detail::SocketLeftToRead(s) < 2)  // 1 may be the end of the stream
    return false;
  n->noted = POLLIN;
  n->hasNoted = true;
  return true;
}

PollSpec NetEventWritableSpec(NetEvent* n) {
  if (n == nullptr || n->socket == nullptr || !detail::SocketIsConnected(n->socket) || !(n->armed & FD_WRITE))
    return {-1, 0};
  return {detail::SocketFd(n->socket), POLLOUT};
}

void NetEventTakeWritable(NetEvent* n) { n->armed &= ~static_cast<uint32_t>(FD_WRITE); }

void NetEventArm(NetEvent* n, uint32_t bits) {
  if (n->socket != nullptr) n->armed |= bits & n->mask;
}

void NetEventDetach(NetEvent* n) {
  n->socket = nullptr;
  n->armed = 0;
  n->hasNoted = false;
}

}  // namespace detail

NetEvent* NetEventCreate() {
  if (FaultHit(Fault::kNetEventCreate)) {
    detail::SetLastSocketError(WSAENOBUFS);
    return nullptr;
  }
  NetEvent* n = new (std::nothrow) NetEvent{nullptr, 0, 0, 0, false, false};
  if (n == nullptr) detail::SetLastSocketError(WSAENOBUFS);
  return n;
}

void NetEventClose(NetEvent* n) {
  if (n == nullptr) return;
  if (n->socket != nullptr) detail::SocketSetSelection(n->socket, nullptr);
  delete n;
}

void NetEventReset(NetEvent* n) {
  if (n != nullptr) n->hasNoted = false;
}

int EventSelect(Socket* s, NetEvent* n, uint32_t mask) {
  if (s == nullptr) return FailWith(WSAENOTSOCK);
  if (n == nullptr) return FailWith(WSAEINVAL);
  if ((mask & ~kAllEvents) != 0) return FailWith(WSAEINVAL);
  // Selecting makes the socket non-blocking for good, as in Winsock.
  if (SocketSetNonBlocking(s) < 0) return -1;
  NetEvent* previous = detail::SocketSelection(s);
  if (previous != nullptr && previous != n) detail::NetEventDetach(previous);
  if (n->socket != nullptr && n->socket != s) detail::SocketSetSelection(n->socket, nullptr);
  if (mask == 0) {  // cancels the selection
    detail::NetEventDetach(n);
    detail::SocketSetSelection(s, nullptr);
    return 0;
  }
  n->socket = s;
  n->mask = mask;
  uint32_t armed = FD_READ | FD_ACCEPT | FD_CLOSE;
  if (detail::SocketIsConnecting(s)) armed |= FD_CONNECT;
  // Winsock posts FD_WRITE for a socket that is writable when selected.
  if (detail::SocketIsConnected(s)) armed |= FD_WRITE;
  n->armed = armed & mask;
  n->hasNoted = false;
  n->readEnded = false;
  detail::SocketSetSelection(s, n);
  return 0;
}

int EnumNetworkEvents(Socket* s, NetEvent* n, NetworkEvents* out) {
  if (s == nullptr) return FailWith(WSAENOTSOCK);
  if (n == nullptr || n->socket != s) return FailWith(WSAEINVAL);
  if (out == nullptr) return FailWith(WSAEFAULT);
  *out = NetworkEvents{};
  detail::PollSpec spec = SpecOf(n);
  short revents = 0;
  if (n->hasNoted) {
    revents = n->noted;
    n->hasNoted = false;
  } else if (spec.fd >= 0) {
    pollfd p{spec.fd, spec.events, 0};
    if (poll(&p, 1, 0) > 0) revents = p.revents;
  }
  if (detail::SocketIsConnecting(s) && detail::SocketConnectError(s) != 0) revents |= POLLERR;
  if (spec.fd < 0 || revents == 0) return 0;
  if (revents & POLLNVAL) return FailWith(WSAENOTSOCK);
  int fd = spec.fd;

  if (detail::SocketIsConnecting(s)) {
    if (!(revents & (POLLOUT | POLLERR | POLLHUP))) return 0;
    int err = detail::SocketConnectError(s);
    if (err == 0) err = SocketErrorOf(fd);
    detail::SocketConnectDone(s, err == 0);
    if (n->mask & FD_CONNECT) {
      Report(out, FD_CONNECT, FD_CONNECT_BIT, WsaFromErrno(err));
    } else if (err != 0 && (n->mask & FD_CLOSE)) {
      Report(out, FD_CLOSE, FD_CLOSE_BIT, WsaFromErrno(err));
    }
    if (err != 0) {
      n->armed = 0;
      return 0;
    }
    // A completed connect is writable, and Winsock says so at once.
    if (n->mask & FD_WRITE) Report(out, FD_WRITE, FD_WRITE_BIT, 0);
    n->armed &= ~(out->events | FD_CONNECT);
    // Data may have come with the connect: fall through to the read side.
  }

  if (detail::SocketIsListening(s)) {
    if ((n->armed & FD_ACCEPT) && (revents & (POLLIN | POLLERR | POLLHUP))) {
      Report(out, FD_ACCEPT, FD_ACCEPT_BIT, 0);
    }
  } else if (detail::SocketIsConnected(s)) {
    if (!n->readEnded) {
      if (n->armed & FD_READ) {
        if (revents & (POLLIN | POLLRDHUP | POLLERR | POLLHUP)) ReadSide(n, fd, revents, out);
      } else if ((n->armed & FD_CLOSE) && !(n->mask & FD_READ)) {
        if (revents & (POLLRDHUP | POLLERR | POLLHUP)) {
          n->readEnded = true;
          Report(out, FD_CLOSE, FD_CLOSE_BIT, WsaFromErrno(SocketErrorOf(fd)));
        }
      }
    }
    // After a reset poll may say POLLERR without POLLOUT: the send that
    // follows the report learns the error.
    if ((n->armed & FD_WRITE) && (revents & (POLLOUT | POLLERR | POLLHUP))) {
      Report(out, FD_WRITE, FD_WRITE_BIT, 0);
    }
  }
  n->armed &= ~out->events;
  return 0;
}

}  // namespace tvx::plat

// The ICMP echo socket: raw when the process may open one, else the kernel's
// ICMP datagram ("ping") socket.  Callers see the same thing on both: ICMP
// messages without the IPv4 header.
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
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

struct IcmpSocket {
  int fd;
  int stopFd;  // eventfd, readable once stopped; wakes every receiver at once
  bool raw;
  bool bound;
  std::atomic<bool> stopped;
};

namespace {

int Fail() {
  detail::SetLastSocketError(WsaFromErrno(errno));
  return -1;
}

int BindAny(IcmpSocket* s) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return Fail();
  s->bound = true;
  return 0;
}

// A raw ICMP socket is handed every ICMP message the host receives, from
// every process: each ping another program sends on this machine would wake
// the reply thread twice.  The kernel keeps only echo replies that carry our
// identifier (the little-endian word at offset 4 of the ICMP message, which
// a big-endian load reads byte-swapped).  Best effort: without the filter
// the receiver's own checks still sort the messages.
void KeepOnlyOurEchoReplies(int fd) {
  uint16_t id = static_cast<uint16_t>(getpid() & 0xFFFF);
  uint32_t wireId = static_cast<uint32_t>(((id & 0xFF) << 8) | (id >> 8));
  sock_filter code[] = {
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),             // X = IPv4 header length
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),              // ICMP type
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),       // echo reply?
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),              // identifier
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, wireId, 0, 1),  // ours?
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  (void)setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

}  // namespace

IcmpSocket* IcmpOpen() {
  if (FaultHit(Fault::kIcmpOpen)) {
    detail::SetLastSocketError(WSAEACCES);
    return nullptr;
  }
  bool raw = true;
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0 && (errno == EPERM || errno == EACCES)) {
    // Allowed for the groups in net.ipv4.ping_group_range.
    raw = false;
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  }
  if (fd < 0) {
    Fail();
    return nullptr;
  }
  int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    Fail();
    close(fd);
    return nullptr;
  }
  IcmpSocket* s = new (std::nothrow) IcmpSocket{fd, stopFd, raw, false, {false}};
  if (s == nullptr) {
    close(stopFd);
    close(fd);
    detail::SetLastSocketError(WSAENOBUFS);
    return nullptr;
  }
  // A ping socket gets its identifier when bound; bind it now so that
  // IcmpIdentifier is right from the start and replies can arrive before the
  // first send.
  if (!raw && BindAny(s) < 0) {
    IcmpClose(s);
    return nullptr;
  }
  if (raw) KeepOnlyOurEchoReplies(fd);
  return s;
}

bool IcmpIsRaw(IcmpSocket* s) { return s != nullptr && s->raw; }

int IcmpSetReceiveBuffer(IcmpSocket* s, int bytes) {
  if (s == nullptr) return -1;
  if (setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) < 0) return Fail();
  return 0;
}

int IcmpBindAny(IcmpSocket* s) {
  if (s == nullptr) return -1;
  return s->bound ? 0 : BindAny(s);
}

// The identifier as the caller reads it: the little-endian 16-bit word at
// offset 4 of an echo reply.  On a raw socket the caller puts it there
// itself; on a ping socket the kernel writes the socket's port there in
// network byte order, so it is that port's two bytes read little-endian.
uint16_t IcmpIdentifier(IcmpSocket* s) {
  if (s == nullptr) return 0;
  if (s->raw) return static_cast<uint16_t>(getpid() & 0xFFFF);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(s->fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return 0;
  unsigned char wire[2];
  std::memcpy(wire, &sa.sin_port, sizeof wire);
  return static_cast<uint16_t>(wire[0] | (wire[1] << 8));
}

int IcmpSendTo(IcmpSocket* s, const void* message, int length, uint32_t address) {
  if (s == nullptr || message == nullptr || length < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  ssize_t n = sendto(s->fd, message, static_cast<size_t>(length), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (n < 0) return Fail();
  return static_cast<int>(n);
}

int IcmpReceive(IcmpSocket* s, void* buffer, int capacity, uint32_t* source) {
  if (s == nullptr || buffer == nullptr || capacity <= 0) return kIcmpRecvError;
  if (s->stopped.load(std::memory_order_acquire)) return kIcmpStopped;
  pollfd fds[2] = {{s->fd, POLLIN, 0}, {s->stopFd, POLLIN, 0}};
  int rc;
  do {
    rc = poll(fds, 2, -1);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    Fail();
    return kIcmpRecvError;
  }
  if (fds[1].revents != 0 || s->stopped.load(std::memory_order_acquire)) return kIcmpStopped;
  sockaddr_in from{};
  iovec iov{buffer, static_cast<size_t>(capacity)};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // A raw socket tells the real length with MSG_TRUNC; a ping socket only
  // flags the cut in msg_flags.
  ssize_t n = recvmsg(s->fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) {
    Fail();  // also another receiver having taken the datagram first
    return kIcmpRecvError;
  }
  if (n > capacity || (msg.msg_flags & MSG_TRUNC) != 0) {
    detail::SetLastSocketError(WSAEMSGSIZE);
    return kIcmpRecvError;
  }
  int length = static_cast<int>(n);
  if (s->raw) {
    // A raw socket delivers the IPv4 header too.
    auto* bytes = static_cast<unsigned char*>(buffer);
    int header = length > 0 ? 4 * (bytes[0] & 0x0F) : 0;
    if (header < 20 || header > length) return kIcmpRecvError;
    std::memmove(bytes, bytes + header, static_cast<size_t>(length - header));
    length -= header;
  }
  if (source != nullptr) *source = from.sin_addr.s_addr;
  return length;
}

void IcmpStop(IcmpSocket* s) {
  if (s == nullptr) return;
  s->stopped.store(true, std::memory_order_release);
  uint64_t one = 1;
  // The count stays above zero (nobody reads it), so every receiver, present
  // and future, sees the descriptor readable.
  ssize_t ignored = write(s->stopFd, &one, sizeof one);
  (void)ignored;
}

void IcmpClose(IcmpSocket* s) {
  if (s == nullptr) return;
  close(s->stopFd);
  close(s->fd);
  delete s;
}

}  // namespace tvx::plat

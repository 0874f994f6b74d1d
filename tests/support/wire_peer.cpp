/*
 * Builds frames and control packets byte by byte and exchanges them over a plain loopback socket,
 * so that a test decides both the bytes and how they are split. Listen and then Accept, or Connect
 * alone, puts one non-blocking connection into fd_, which the sending and reading calls share.
 * Sends and receives try the system call first and poll only when it cannot proceed, against a
 * deadline fixed on entry. The functions at the end look at the other side: they pin a channel's
 * slot and query the library's own socket.
 */
#include "support/wire_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/channel_table.h"
#include "platform/platform.h"
#include "support/driver_fixture.h"

namespace tvx::plat::detail {
int SocketFd(const Socket* s);  // the platform's own descriptor of a socket
}  // namespace tvx::plat::detail

namespace tvx::test {
namespace {

// Layout of a control packet: marker at 0..1, type at 2, reserved byte at 3, length at 4..5, type
// word at 6..7, name at 8..25, filler up to 47. Both 16-bit fields have the low byte first.
constexpr size_t kHeader = 6;
constexpr size_t kControl = 48;
constexpr size_t kNameOffset = 8;
constexpr size_t kNameBytes = 18;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// A negative timeout counts as zero; cast to unsigned as it is, it would become an enormous wait.
uint64_t DeadlineIn(int32_t ms) { return plat::MonotonicMs() + static_cast<uint64_t>(ms < 0 ? 0 : ms); }

// Without O_NONBLOCK a send or recv could block past the deadline that WaitFor keeps.
void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SetReceiveBuffer(int fd, int bytes) {
  if (bytes > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Unsigned arithmetic wraps, so a seed gives the same bytes on every run, and a shorter pattern is
// a prefix of a longer one. Bits 16..23 are taken because the lowest bits of such a generator
// repeat after very few steps.
Bytes Pattern(size_t size, uint32_t seed) {
  Bytes b(size);
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// Bytes 2 and 3 stay zero, and type 0 is what ReadFrame takes for a data frame. Only the low 16
// bits of the length are stored: 306 (0x0132) becomes 0x32, 0x01.
Bytes DataFrameWithLength(uint32_t lengthField, const Bytes& body) {
  // Sized once and filled in place: GCC's -O3 bounds check misfires on an
  // insert behind an initializer list.
  Bytes f(kHeader + body.size());
  f[0] = 0x24;
  f[1] = 0x25;
  f[4] = static_cast<uint8_t>(lengthField);
  f[5] = static_cast<uint8_t>(lengthField >> 8);
  std::copy(body.begin(), body.end(), f.begin() + kHeader);
  return f;
}

// Bodies of up to 65529 bytes fit the length field; one byte more makes 65536, which is stored as
// 0.
Bytes DataFrame(const Bytes& body) { return DataFrameWithLength(static_cast<uint32_t>(body.size() + kHeader), body); }

Bytes ControlPacket(uint8_t type, const std::string& name, const ControlShape& shape) {
  // The fill goes in first and everything up to the end of the name is overwritten, so tailFill
  // survives only behind the name.
  Bytes p(kControl, shape.tailFill);
  p[0] = 0x24;
  p[1] = 0x25;
  p[2] = type;
  p[3] = shape.reserved;
  p[4] = static_cast<uint8_t>(shape.lengthField);
  p[5] = static_cast<uint8_t>(shape.lengthField >> 8);
  uint16_t word = shape.typeWord < 0 ? type : static_cast<uint16_t>(shape.typeWord);
  p[6] = static_cast<uint8_t>(word);
  p[7] = static_cast<uint8_t>(word >> 8);
  // A longer name is cut and then has no NUL at all; a shorter one is padded with zeros whatever
  // tailFill is.
  for (size_t i = 0; i < kNameBytes; ++i) p[kNameOffset + i] = i < name.size() ? static_cast<uint8_t>(name[i]) : 0;
  return p;
}

std::string Hex(const Bytes& b, size_t max) {
  std::string s;
  char two[4];
  for (size_t i = 0; i < b.size() && i < max; ++i) {
    std::snprintf(two, sizeof two, "%02x", b[i]);
    if (i != 0) s += ' ';
    s += two;
  }
  if (b.size() > max) s += " ...";
  return s;
}

uint16_t Frame::lengthField() const {
  return bytes.size() >= kHeader ? static_cast<uint16_t>(bytes[4] | (bytes[5] << 8)) : 0;
}

Bytes Frame::body() const { return bytes.size() > kHeader ? Bytes(bytes.begin() + kHeader, bytes.end()) : Bytes(); }

// Empty when the frame ends before byte 26. The type is not checked, so a long data frame yields
// body bytes here.
Bytes Frame::nameField() const {
  if (bytes.size() < kNameOffset + kNameBytes) return Bytes();
  return Bytes(bytes.begin() + kNameOffset, bytes.begin() + kNameOffset + kNameBytes);
}

std::string Frame::name() const {
  Bytes f = nameField();
  std::string s;
  for (uint8_t c : f) {
    if (c == 0) break;
    s += static_cast<char>(c);
  }
  return s;
}

const char* ToString(ReadStatus s) {
  switch (s) {
    case ReadStatus::kOk:
      return "ok";
    case ReadStatus::kTimeout:
      return "timeout";
    case ReadStatus::kEnd:
      return "end of stream";
    case ReadStatus::kReset:
      return "connection reset";
  }
  return "?";
}

WirePeer::WirePeer(int receiveBuffer) : receiveBuffer_(receiveBuffer) {}

WirePeer::~WirePeer() {
  if (fd_ >= 0) close(fd_);
  if (listenFd_ >= 0) close(listenFd_);
}

// True means only that poll reported something, which may be an error or hang-up, so callers learn
// the outcome from their next socket call. A deadline already passed still gets one poll without
// waiting, and an interrupted poll resumes with the time left.
bool WirePeer::WaitFor(short events, uint64_t deadline) {
  for (;;) {
    uint64_t now = plat::MonotonicMs();
    int wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
    pollfd p{fd_, events, 0};
    int r = poll(&p, 1, wait);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool WirePeer::Listen() {
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listenFd_ < 0) return false;
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  SetReceiveBuffer(listenFd_, receiveBuffer_);  // accepted sockets inherit it
  sockaddr_in sa = Loopback(0);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
  if (listen(listenFd_, 8) != 0) return false;
  socklen_t len = sizeof sa;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  listenPort_ = ntohs(sa.sin_port);
  return true;
}

// The listening socket is blocking, so the poll is what bounds the wait. The timeout goes to poll
// directly: a negative one waits without limit here, unlike in the calls that use DeadlineIn.
bool WirePeer::Accept(int32_t timeoutMs) {
  pollfd p{listenFd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  fd_ = accept(listenFd_, nullptr, nullptr);
  if (fd_ < 0) return false;
  SetNonBlocking(fd_);
  SetNoDelay(fd_);
  return true;
}

bool WirePeer::Connect(uint16_t port, int32_t timeoutMs) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  SetReceiveBuffer(fd_, receiveBuffer_);
  SetNoDelay(fd_);
  SetNonBlocking(fd_);
  sockaddr_in sa = Loopback(port);
  // EINPROGRESS is the normal answer of a non-blocking connect that is still under way.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) return false;
  if (!WaitFor(POLLOUT, DeadlineIn(timeoutMs))) return false;
  // Writability says only that the attempt is over; SO_ERROR tells whether it succeeded.
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

// One deadline covers all the partial sends. After false, a part of the bytes may already have
// gone out.
bool WirePeer::Send(const Bytes& bytes, int32_t timeoutMs) {
  uint64_t deadline = DeadlineIn(timeoutMs);
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL: the library may end the link while this side sends.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (!WaitFor(POLLOUT, deadline)) return false;
  }
  return true;
}

bool WirePeer::WaitAcknowledged(int32_t timeoutMs) {
  // Nothing announces an acknowledgement; the re-checks are paced by a wait
  // on the socket itself (it wakes when the other end sends) of at most 2 ms.
  uint64_t deadline = DeadlineIn(timeoutMs);
  for (;;) {
    int unacknowledged = 0;
    // SIOCOUTQ counts the bytes still in the send queue, both unsent and sent but not
    // acknowledged.
    if (ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0) return false;
    if (unacknowledged == 0) return true;
    if (plat::MonotonicMs() >= deadline) return false;
    pollfd p{fd_, POLLRDHUP, 0};
    poll(&p, 1, 2);
  }
}

// The timeout applies to each send and each acknowledgement separately: three pieces at 1000 ms
// may take up to 5000 ms, plus the time spent in `between`.
bool WirePeer::SendPieces(const std::vector<Bytes>& pieces, int32_t timeoutMs,
                          const std::function<void()>& between) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!Send(pieces[i], timeoutMs)) return false;
    if (i + 1 == pieces.size()) break;
    if (!WaitAcknowledged(timeoutMs)) return false;
    if (between) between();
  }
  return true;
}

// `max` must be positive, since a recv of zero bytes returns 0 and would pass for the end of the
// stream. On any status but kOk, `out` is empty.
ReadStatus WirePeer::ReadSome(size_t max, Bytes* out, int32_t timeoutMs) {
  out->clear();
  uint64_t deadline = DeadlineIn(timeoutMs);
  out->resize(max);
  for (;;) {
    ssize_t n = recv(fd_, out->data(), max, 0);
    if (n > 0) {
      out->resize(static_cast<size_t>(n));
      return ReadStatus::kOk;
    }
    out->clear();
    if (n == 0) return ReadStatus::kEnd;
    if (errno == ECONNRESET || errno == EPIPE) return ReadStatus::kReset;
    // Any other socket error is reported as a reset too.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return ReadStatus::kReset;
    if (!WaitFor(POLLIN, deadline)) return ReadStatus::kTimeout;
    out->resize(max);
  }
}

// Asks only for the bytes still missing, so nothing of a following frame is consumed. On failure
// `out` keeps what had arrived.
ReadStatus WirePeer::ReadExactly(size_t n, Bytes* out, int32_t timeoutMs) {
  out->clear();
  uint64_t deadline = DeadlineIn(timeoutMs);
  while (out->size() < n) {
    uint64_t now = plat::MonotonicMs();
    Bytes part;
    ReadStatus s = ReadSome(n - out->size(), &part, now >= deadline ? 0 : static_cast<int32_t>(deadline - now));
    if (s != ReadStatus::kOk) return s;
    out->insert(out->end(), part.begin(), part.end());
  }
  return ReadStatus::kOk;
}

ReadStatus WirePeer::ReadFrame(Frame* out, int32_t timeoutMs) {
  uint64_t deadline = DeadlineIn(timeoutMs);
  auto left = [&] {
    uint64_t now = plat::MonotonicMs();
    return now >= deadline ? 0 : static_cast<int32_t>(deadline - now);
  };
  Bytes header;
  ReadStatus s = ReadExactly(kHeader, &header, left());
  if (s != ReadStatus::kOk) return s;
  out->bytes = header;
  // The length includes the header: a field of 306 leaves 300 bytes to read.
  size_t total = header[2] == 0 ? out->lengthField() : kControl;
  if (total < kHeader) total = kHeader;  // a corrupt length: the header alone
  Bytes rest;
  s = ReadExactly(total - kHeader, &rest, left());
  // Appended even when the read failed, so a test can inspect a truncated frame.
  out->bytes.insert(out->bytes.end(), rest.begin(), rest.end());
  return s;
}

// Bytes that end the wait because `rest` is null have been taken from the socket and are lost to
// later reads.
ReadStatus WirePeer::WaitEnd(int32_t timeoutMs, Bytes* rest) {
  uint64_t deadline = DeadlineIn(timeoutMs);
  for (;;) {
    uint64_t now = plat::MonotonicMs();
    Bytes part;
    ReadStatus s = ReadSome(65536, &part, now >= deadline ? 0 : static_cast<int32_t>(deadline - now));
    if (s != ReadStatus::kOk) return s;
    if (rest == nullptr) return ReadStatus::kOk;  // data instead of the end
    rest->insert(rest->end(), part.begin(), part.end());
  }
}

void WirePeer::Close() {
  if (fd_ >= 0) close(fd_);
  // Forgetting the descriptor keeps the destructor from closing a number that may since belong to
  // another file. The listening socket stays open.
  fd_ = -1;
}

void WirePeer::Reset() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of zero makes close discard unsent data and send RST.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd_);
  fd_ = -1;
}

// The pin is taken before the slot is touched and held until return, as in the functions below.
int LibraryUnread(uint8_t channel) {
  SlotPin pin(channel);
  if (!pin || Slot(channel).sock == nullptr) return -1;
  int unread = 0;
  if (ioctl(plat::detail::SocketFd(Slot(channel).sock), FIONREAD, &unread) != 0) return -1;
  return unread;
}

int LibraryNoDelay(uint8_t channel) {
  SlotPin pin(channel);
  if (!pin || Slot(channel).sock == nullptr) return -1;
  int on = 0;
  socklen_t len = sizeof on;
  if (getsockopt(plat::detail::SocketFd(Slot(channel).sock), IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) return -1;
  return on != 0 ? 1 : 0;
}

bool LimitLibrarySendBuffer(uint8_t channel, int bytes) {
  SlotPin pin(channel);
  if (!pin || Slot(channel).sock == nullptr) return false;
  // Linux doubles the requested size for its own bookkeeping, so the effective buffer is larger
  // than `bytes`.
  return setsockopt(plat::detail::SocketFd(Slot(channel).sock), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

int LibraryWritable(uint8_t channel) {
  SlotPin pin(channel);
  if (!pin || Slot(channel).sock == nullptr) return -1;
  pollfd p{plat::detail::SocketFd(Slot(channel).sock), POLLOUT, 0};
  // A zero timeout makes this a snapshot; an error or hang-up without POLLOUT counts as not
  // writable.
  return poll(&p, 1, 0) > 0 && (p.revents & POLLOUT) != 0 ? 1 : 0;
}

// A channel that is not open gives -1, which does not count as read. An empty queue does, even
// before a piece has arrived, so wait for the acknowledgement first.
bool WaitLibraryRead(uint8_t channel, int32_t timeoutMs) {
  return WaitUntil([channel] { return LibraryUnread(channel) == 0; }, timeoutMs);
}

}  // namespace tvx::test

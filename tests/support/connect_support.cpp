/*
 * These helpers look at the channel table directly and play plain TCP ends with blocking sockets.
 * Fd owns each descriptor, so a helper that fails half-way resets it and the caller only has to
 * ask valid(). The timed socket calls go through Readable with an absolute deadline, which keeps a
 * trickle of data from prolonging the wait. The last functions check what closed connections and
 * ended threads leave behind, from the process's descriptors and the kernel's TCP table.
 */
#include "support/connect_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/channel_table.h"
#include "platform/platform.h"
#include "support/driver_fixture.h"

namespace tvx::test {
namespace {

sockaddr_in Loopback(uint16_t port, bool any = false) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Waits until the descriptor is readable (or hung up) within the deadline.
bool Readable(int fd, uint64_t deadline) {
  // The deadline is a point on the plat::MonotonicMs clock, so an interrupted poll resumes with
  // only the time that remains.
  for (;;) {
    uint64_t now = plat::MonotonicMs();
    if (now >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(deadline - now));
    // The kind of event is not examined: a hang-up or error counts too, and the read that follows
    // reports it.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// A name that fills the whole field has no NUL, hence the bounded length.
std::string Field(const char* f) { return std::string(f, strnlen(f, kNameSize)); }

}  // namespace

int SlotsInUse() {
  int n = 0;
  // Slots are loaded one after another, so the sum is no snapshot while other threads open or
  // release channels.
  for (int ch = 0; ch < kSlotCount; ++ch) n += Slot(static_cast<uint8_t>(ch)).inUse.load() != 0;
  return n;
}

std::string SlotName(uint8_t channel) { return Field(Slot(channel).name); }
std::string SlotPeer(uint8_t channel) { return Field(Slot(channel).peer); }

void Fd::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Fd PlainListen(uint16_t port, int backlog, bool anyAddress) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  sockaddr_in a = Loopback(port, anyAddress);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd.get(), backlog) != 0) fd.Reset();
  return fd;
}

Fd PlainConnect(uint16_t port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  sockaddr_in a = Loopback(port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.Reset();
  return fd;
}

Fd PlainAccept(const Fd& listening, int32_t timeoutMs) {
  // The wait comes first because accept4 on a blocking socket has no time limit of its own.
  if (!Readable(listening.get(), plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs))) return Fd();
  return Fd(accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

bool PlainReadExactly(const Fd& fd, void* into, size_t length, int32_t timeoutMs) {
  uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
  uint8_t* p = static_cast<uint8_t*>(into);
  size_t got = 0;
  while (got < length) {
    // Each read is preceded by a wait, as a blocking read could outlast the deadline. If 4 of 10
    // bytes came, the next read asks for 6 at p + 4.
    if (!Readable(fd.get(), deadline)) return false;
    ssize_t n = read(fd.get(), p + got, length - got);  // sockets and pipes alike
    // An end before the full length is a failure, though the bytes that did come are already in
    // the buffer.
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

bool PlainWriteAll(const Fd& fd, const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < length) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone could end the test program with
    // SIGPIPE instead of returning an error.
    ssize_t n = send(fd.get(), p + done, length - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool PlainClosedByPeer(const Fd& fd, int32_t timeoutMs) {
  uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
  for (;;) {
    if (!Readable(fd.get(), deadline)) return false;
    char buffer[256];
    ssize_t n = recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return true;  // reset
    // Data is read past: only the end counts.
  }
}

uint16_t PlainLocalPort(const Fd& fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

int PlainBindError(uint16_t port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Loopback(port, true);
  // The errno is taken before the destructor of fd closes the socket, which could change it. A
  // port still held gives EADDRINUSE.
  return bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
}

bool WaitForDescriptors(int count, int32_t timeoutMs) {
  // The pacing event is one descriptor of its own, left out of the count.
  plat::Event* pace = plat::EventCreate(false, "descriptor-pace");
  if (pace == nullptr) return false;
  uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
  bool reached = false;
  for (;;) {
    // The count must come from OpenDescriptorCount too, since its total holds more than the open
    // descriptors. For a count of 12 the wait ends at 13 or fewer, the pacing event being the
    // extra one.
    if (OpenDescriptorCount() - 1 <= count) {  // fewer: a record of an earlier thread left meanwhile
      reached = true;
      break;
    }
    if (plat::MonotonicMs() >= deadline) break;
    plat::WaitOne(plat::On(pace), 5);
  }
  plat::EventClose(pace);
  return reached;
}

bool TimeWaitOnPort(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  // The table writes ports as four upper-case hex digits: 8080 is looked for as "1F90", as in
  // "0100007F:1F90".
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    size_t colon = local.find(':');
    // State 06 is TIME_WAIT. Only the port is compared, so any local IPv4 address matches.
    if (colon != std::string::npos && local.substr(colon + 1) == wanted && state == "06") return true;
  }
  return false;
}

}  // namespace tvx::test

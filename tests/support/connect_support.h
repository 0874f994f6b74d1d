// Helpers of the connection tests: the table as a whole, and plain TCP ends
// outside the library for peers that must misbehave (a silent server, a
// client that is cut off).  Every wait has a deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tvx::test {

// Slots currently in use, listening channels included.
int SlotsInUse();
// The slot's name or peer field as text (up to its first NUL, 20 bytes).
std::string SlotName(uint8_t channel);
std::string SlotPeer(uint8_t channel);

// A descriptor closed when the holder goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void Reset();

 private:
  int fd_ = -1;
};

// A listening socket on 127.0.0.1 (or any address when `anyAddress`).
Fd PlainListen(uint16_t port, int backlog, bool anyAddress = false);
// A blocking connect to 127.0.0.1.
Fd PlainConnect(uint16_t port);
// Accepts one connection within the time-out; an invalid Fd when none came.
Fd PlainAccept(const Fd& listening, int32_t timeoutMs);
// Reads exactly `length` bytes (of a socket or a pipe) within the time-out.
bool PlainReadExactly(const Fd& fd, void* into, size_t length, int32_t timeoutMs);
bool PlainWriteAll(const Fd& fd, const void* data, size_t length);
// True when the peer closed or reset the connection within the time-out.
bool PlainClosedByPeer(const Fd& fd, int32_t timeoutMs);
// The local port of a socket.
uint16_t PlainLocalPort(const Fd& fd);
// Binding 0.0.0.0:port without SO_REUSEADDR: 0 or the errno it failed with.
int PlainBindError(uint16_t port);

// Waits until the process has `count` descriptors open: a thread that ended
// gives back its own handle a moment after its last visible step.
bool WaitForDescriptors(int count, int32_t timeoutMs = 20000);

// Whether /proc/net/tcp shows a connection in TIME_WAIT on the local port.
bool TimeWaitOnPort(uint16_t port);

}  // namespace tvx::test

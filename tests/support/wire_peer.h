// A far end of the tests' own for framed and raw channels: a plain POSIX TCP
// socket on loopback that sends and reads exact bytes, so that the library's
// side of a connection is tested against the wire format byte for byte and
// not against itself.  Every wait is one poll with a deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tvx::test {

using Bytes = std::vector<uint8_t>;

// --- Building what goes on the wire -----------------------------------------

Bytes ToBytes(const std::string& text);
Bytes Concat(const std::vector<Bytes>& parts);
// A body of `size` bytes whose content depends on `seed`, so that packets
// cannot be mistaken for one another.
Bytes Pattern(size_t size, uint32_t seed);
// A data frame as a sender builds it: header with length 6 + body, then body.
Bytes DataFrame(const Bytes& body);
// A data frame header with any length field (also impossible ones), followed
// by whatever body bytes are given.
Bytes DataFrameWithLength(uint32_t lengthField, const Bytes& body);
// A 48-byte control packet: header, typeWord and the name as at most 18
// characters, NUL padded.  The reserved byte, typeWord and bytes 26..47 can be
// filled with other values: receivers must ignore them.
struct ControlShape {
  uint16_t lengthField = 48;
  uint8_t reserved = 0;
  int typeWord = -1;  // -1: the type, as senders write it
  uint8_t tailFill = 0;
};
Bytes ControlPacket(uint8_t type, const std::string& name, const ControlShape& shape = {});

std::string Hex(const Bytes& b, size_t max = 64);

// A frame as read from the wire: the whole frame, header included.
struct Frame {
  Bytes bytes;
  uint8_t type() const { return bytes.size() > 2 ? bytes[2] : 0xFF; }
  uint16_t lengthField() const;
  Bytes body() const;        // a data frame's bytes behind the header
  Bytes nameField() const;   // a control packet's 18 name bytes
  std::string name() const;  // the name field up to its first NUL
};

// --- The peer --------------------------------------------------------------

enum class ReadStatus { kOk, kTimeout, kEnd, kReset };
const char* ToString(ReadStatus s);

class WirePeer {
 public:
  // A receive buffer below the system's default (set before the connection
  // exists, so that the advertised window is small too) keeps what the
  // kernel absorbs of a peer that reads nothing small.
  explicit WirePeer(int receiveBuffer = 0);
  ~WirePeer();
  WirePeer(const WirePeer&) = delete;
  WirePeer& operator=(const WirePeer&) = delete;

  // Listening on 127.0.0.1 at a port the system picks; the library connects.
  bool Listen();
  uint16_t ListenPort() const { return listenPort_; }
  bool Accept(int32_t timeoutMs);
  // Connecting to a listener of the library on 127.0.0.1.
  bool Connect(uint16_t port, int32_t timeoutMs);

  // Sends every byte before the deadline (TCP_NODELAY: each call leaves at
  // once).  False when the connection failed or the deadline passed.
  bool Send(const Bytes& bytes, int32_t timeoutMs);
  // Sends the pieces one after another; after each but the last it waits
  // until the other end's kernel has the piece and then calls `between`
  // (for instance to wait until the library has read it).
  bool SendPieces(const std::vector<Bytes>& pieces, int32_t timeoutMs,
                  const std::function<void()>& between = nullptr);
  // Waits until everything sent was acknowledged by the other end.
  bool WaitAcknowledged(int32_t timeoutMs);

  ReadStatus ReadExactly(size_t n, Bytes* out, int32_t timeoutMs);
  // One frame: a data frame is read by its length field, anything else as a
  // 48-byte control packet.  Nothing in front of the marker is accepted.
  ReadStatus ReadFrame(Frame* out, int32_t timeoutMs);
  // Whatever one receive returns, at most `max` bytes.
  ReadStatus ReadSome(size_t max, Bytes* out, int32_t timeoutMs);
  // Waits for the end of the stream (kEnd or kReset).  Without `rest`, bytes
  // that come first end the wait with kOk; with it they are collected and
  // the wait goes on.
  ReadStatus WaitEnd(int32_t timeoutMs, Bytes* rest = nullptr);

  // Graceful close (FIN after everything sent), and abortive close (RST).
  void Close();
  void Reset();
  int fd() const { return fd_; }

 private:
  bool WaitFor(short events, uint64_t deadline);
  int receiveBuffer_;
  int listenFd_ = -1;
  uint16_t listenPort_ = 0;
  int fd_ = -1;
};

// Bytes that the library has not yet read from the channel's socket, or -1
// when the channel is not open.
int LibraryUnread(uint8_t channel);
// Whether the channel's socket sends small packets at once (TCP_NODELAY);
// -1 when the channel is not open.
int LibraryNoDelay(uint8_t channel);
// Fixes the send buffer of the channel's socket (the kernel otherwise grows
// it to megabytes), so that a peer that reads nothing stalls the worker soon.
bool LimitLibrarySendBuffer(uint8_t channel, int bytes);
// Whether the channel's socket would report room to send now (1, 0; -1 when
// the channel is not open): while it would not, a stalled worker sends
// nothing more.
int LibraryWritable(uint8_t channel);
// Waits until the channel's worker has read everything that reached its
// socket (a read event it has served, not only a segment that arrived).
bool WaitLibraryRead(uint8_t channel, int32_t timeoutMs);

}  // namespace tvx::test

// The bytes of a framed channel: a 6-byte header in front of every frame;
// data frames carry one host packet, control packets are exactly 48 bytes.
// Multi-byte fields are little-endian.
#pragma once

#include <cstdint>
#include <cstring>

namespace tvx {

constexpr int kHeaderSize = 6;
constexpr int kControlPacketSize = 48;
constexpr int kControlNameSize = 18;
constexpr int kControlNameOffset = 8;
constexpr uint8_t kMarker0 = 0x24;  // '$'
constexpr uint8_t kMarker1 = 0x25;  // '%'
constexpr uint32_t kMaxFrameLength = 65535;

enum : uint8_t { FRAME_DATA = 0, CTRL_PING = 2, CTRL_HELLO = 3, CTRL_HELLO_ACK = 4, CTRL_PONG = 5 };

struct FrameHeader {
  uint8_t marker[2];
  uint8_t type;
  uint8_t reserved;  // not set by senders, ignored by receivers
  uint16_t length;   // of the whole frame, header included
};

inline bool HasMarker(const uint8_t* p) { return p[0] == kMarker0 && p[1] == kMarker1; }
inline uint16_t ReadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void WriteLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Writes marker, type and length; the reserved byte is left as it is.
inline void WriteFrameHeader(uint8_t* out, uint8_t type, uint16_t length) {
  out[0] = kMarker0;
  out[1] = kMarker1;
  out[2] = type;
  WriteLe16(out + 4, length);
}

// Writes a control packet: header, type word, and the name as at most 18
// characters padded with NUL.  Byte 3 and bytes 26..47 are left as they are.
inline void WriteControlPacket(uint8_t* out, uint8_t type, const char* name) {
  WriteFrameHeader(out, type, kControlPacketSize);
  WriteLe16(out + 6, type);
  size_t n = 0;
  while (n < static_cast<size_t>(kControlNameSize) && name[n] != '\0') ++n;
  std::memcpy(out + kControlNameOffset, name, n);
  std::memset(out + kControlNameOffset + n, 0, kControlNameSize - n);
}

}  // namespace tvx

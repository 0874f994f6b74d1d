// Server texts, listener names and channel names from arbitrary bytes,
// checked against a plain reading of the rules: the port part follows the
// last '.' at the second character or later, only 30 characters are read,
// numbers read as the C library reads them (kept to 32 bits), and a name
// field takes at most 18 characters and never touches its last two bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connect/server_text.h"
#include "core/channel_table.h"
#include "transport/wire_format.h"

namespace {

[[noreturn]] void Broken(const char* why, const std::string& text) {
  std::fprintf(stderr, "server text: %s (input of %zu bytes)\n", why, text.size());
  std::abort();
}

int32_t PlainDecimal(const char* p) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = (value * 10 + static_cast<uint64_t>(*p - '0')) & 0xFFFFFFFFu;
  if (negative) value = (0x100000000ull - value) & 0xFFFFFFFFu;
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// The position of the last '.' at index 1 or later, or npos.
size_t LastDot(const std::string& s) {
  size_t dot = s.rfind('.');
  return dot == 0 ? std::string::npos : dot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // as a C string: up to the first NUL

  if (tvx::ReadDecimal(text.c_str()) != PlainDecimal(text.c_str())) Broken("ReadDecimal", text);

  tvx::ServerText split = tvx::SplitServerText(text.c_str());
  std::string work = text.substr(0, tvx::kServerTextRead);
  size_t dot = LastDot(work);
  if (dot == std::string::npos) {
    if (split.hasPortPart || split.host != work) Broken("a text without a port part", text);
  } else {
    if (!split.hasPortPart || split.host != work.substr(0, dot)) Broken("the host part", text);
    if (split.port != PlainDecimal(work.c_str() + dot + 1)) Broken("the port part", text);
    if (tvx::ServerTextPort(split) != split.port) Broken("the port of a text with a port part", text);
  }

  size_t nameDot = LastDot(text);
  int32_t expected = nameDot == std::string::npos ? tvx::DEFAULT_PORT : PlainDecimal(text.c_str() + nameDot + 1);
  if (expected == 0) expected = tvx::DEFAULT_PORT;
  if (tvx::PortFromName(text.c_str()) != expected) Broken("the listening port of a name", text);

  char field[tvx::kNameSize];
  std::memset(field, 0xAB, sizeof field);
  tvx::CopyName18(field, text.c_str());
  size_t kept = text.size() < 18 ? text.size() : 18;
  if (std::memcmp(field, text.data(), kept) != 0) Broken("the name's characters", text);
  for (size_t i = kept; i < 18; ++i) {
    if (field[i] != 0) Broken("the name's padding", text);
  }
  if (static_cast<uint8_t>(field[18]) != 0xAB || static_cast<uint8_t>(field[19]) != 0xAB) {
    Broken("the name's last two bytes were written", text);
  }

  uint8_t packet[tvx::kControlPacketSize];
  std::memset(packet, 0xCD, sizeof packet);
  tvx::WriteControlPacket(packet, tvx::CTRL_HELLO, text.c_str());
  if (!tvx::HasMarker(packet) || packet[2] != tvx::CTRL_HELLO || tvx::ReadLe16(packet + 4) != 48 ||
      tvx::ReadLe16(packet + 6) != tvx::CTRL_HELLO) {
    Broken("the control packet's header", text);
  }
  if (std::memcmp(packet + tvx::kControlNameOffset, text.data(), kept) != 0) Broken("the packet's name", text);
  for (size_t i = kept; i < 18; ++i) {
    if (packet[tvx::kControlNameOffset + i] != 0) Broken("the packet name's padding", text);
  }
  if (packet[3] != 0xCD || packet[26] != 0xCD || packet[47] != 0xCD) Broken("bytes no one sets were set", text);
  return 0;
}

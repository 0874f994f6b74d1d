/*
 * Splits a text at its last '.' into a host and a port, and picks a port when the text gives none.
 * Server texts fall back to the services database and then DEFAULT_PORT, while channel names go
 * straight to DEFAULT_PORT. Both paths share LastDot and ReadDecimal.
 */
#include "connect/server_text.h"

#include <cstring>

#include "platform/platform.h"

namespace tvx {
namespace {

// Index of the last '.' at position 1 or later; -1 when there is none.
long LastDot(const char* text, size_t length) {
  // The test runs before the decrement, so i goes from length - 1 down to 1, and lengths 0 and 1
  // skip the loop.
  for (size_t i = length; i-- > 1;) {
    if (text[i] == '.') return static_cast<long>(i);
  }
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

int32_t ReadDecimal(const char* text) {
  const char* p = text;
  while (IsBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  // Negating while unsigned avoids signed overflow: "-5" gives 4294967291, which the cast turns
  // into -5.
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

ServerText SplitServerText(const char* serverText) {
  std::string work(serverText, strnlen(serverText, kServerTextRead));
  ServerText out{};
  long dot = LastDot(work.c_str(), work.size());
  if (dot < 0) {
    out.host = work;
    out.hasPortPart = false;
    out.port = 0;
  } else {
    out.host = work.substr(0, static_cast<size_t>(dot));
    out.hasPortPart = true;
    out.port = ReadDecimal(work.c_str() + dot + 1);
  }
  return out;
}

int32_t ServerTextPort(const ServerText& text) {
  if (text.hasPortPart) return text.port;
  int service = plat::ServicePort(text.host.c_str());
  return service >= 0 ? service : DEFAULT_PORT;
}

int32_t PortFromName(const char* channelName) {
  long dot = LastDot(channelName, std::strlen(channelName));
  if (dot < 0) return DEFAULT_PORT;
  int32_t port = ReadDecimal(channelName + dot + 1);
  // A name ending in '.' also reads as 0 and gets the default.
  return port == 0 ? DEFAULT_PORT : port;
}

}  // namespace tvx

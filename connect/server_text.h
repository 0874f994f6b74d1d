// Reading server texts and listener names: the port is the text after the
// last '.', searched from the end back to the second character.
#pragma once

#include <cstdint>
#include <string>

namespace tvx {

constexpr int32_t DEFAULT_PORT = 6666;
constexpr size_t kServerTextRead = 30;

// A decimal number as the C library's atoi reads it (leading blanks, one
// sign, digits up to the first other character; none gives 0), kept to the
// low 32 bits without overflowing.
int32_t ReadDecimal(const char* text);

struct ServerText {
  std::string host;
  bool hasPortPart;  // false: the port comes from the services database
  int32_t port;      // valid when hasPortPart
};
ServerText SplitServerText(const char* serverText);
// The port a server text names: its port part, or the service named like
// the host, or DEFAULT_PORT.
int32_t ServerTextPort(const ServerText& text);

// The listening port a channel name gives (DEFAULT_PORT for none or 0).
int32_t PortFromName(const char* channelName);

}  // namespace tvx

// Name, service and address text, with the thread-safe forms of the resolver
// calls.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "platform/platform.h"

namespace tvx::plat {

// Stores up to capacity distinct addresses in network byte order, in the order the resolver lists
// them, and returns how many; 0 also covers a failed lookup.
int ResolveIPv4(const char* host, uint32_t* addresses, int capacity) {
  if (host == nullptr || addresses == nullptr || capacity <= 0) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Fixing one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0) return 0;
  int count = 0;
  for (addrinfo* ai = list; ai != nullptr && count < capacity; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    uint32_t a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
    bool seen = false;
    for (int i = 0; i < count && !seen; ++i) seen = addresses[i] == a;
    if (!seen) addresses[count++] = a;
  }
  freeaddrinfo(list);
  return count;
}

// Gives the port in host byte order, or -1 when none is found; the null protocol passed below
// matches any protocol.
int ServicePort(const char* name) {
  if (name == nullptr || *name == '\0') return -1;
  // The buffer holds the entry's strings; a long alias list may need more.
  for (size_t size = 1024; size <= 65536; size *= 4) {
    std::vector<char> buffer;
    try {
      buffer.resize(size);
    } catch (...) {
      return -1;
    }
    servent entry{};
    servent* found = nullptr;
    int rc = getservbyname_r(name, nullptr, &entry, buffer.data(), buffer.size(), &found);
    // Buffer too small: retry with 4096, 16384, then 65536 bytes before giving up with -1.
    if (rc == ERANGE) continue;
    if (rc != 0 || found == nullptr) return -1;
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return -1;
}

// The result is in network byte order; inet_addr also takes short forms, so "127.1" gives
// 127.0.0.1.
uint32_t ParseIPv4(const char* text) {
  if (text == nullptr) return INADDR_NONE;
  return inet_addr(text);
}

// Expects network byte order, the form ResolveIPv4 stores and ParseIPv4 returns.
std::string FormatIPv4(uint32_t address) {
  in_addr a{};
  a.s_addr = address;
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return std::string();
  try {
    return std::string(text);
  } catch (...) {
    return std::string();
  }
}

}  // namespace tvx::plat

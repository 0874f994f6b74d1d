// Name and service resolution and IPv4 address text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"

namespace tvx::plat {
namespace {

// Checks host lookup into a caller's array, conversion between dotted text and 32-bit addresses,
// and service port lookup. The tests share no state. Parsing is mostly checked by formatting the
// result again, so a separate test pins the byte layout, which a round trip cannot show. The
// expected port comes from the machine's own /etc/services.
TEST(Resolver, LocalhostResolvesToLoopback) {
  uint32_t addresses[8] = {};
  int n = ResolveIPv4("localhost", addresses, 8);
  ASSERT_GE(n, 1);
  bool loopback = false;
  for (int i = 0; i < n; ++i) {
    loopback = loopback || addresses[i] == ParseIPv4("127.0.0.1");
    for (int j = 0; j < i; ++j) EXPECT_NE(addresses[i], addresses[j]) << "duplicates are dropped";
  }
  EXPECT_TRUE(loopback) << "localhost gave " << FormatIPv4(addresses[0]) << " first";

  uint32_t one[2] = {0, 0xDEADBEEF};
  EXPECT_EQ(ResolveIPv4("localhost", one, 1), 1);
  EXPECT_EQ(one[0], addresses[0]) << "the first address comes first";
  EXPECT_EQ(one[1], 0xDEADBEEFu) << "nothing is written past the capacity";
}

TEST(Resolver, NumericHostsNeedNoLookup) {
  uint32_t address = 0;
  ASSERT_EQ(ResolveIPv4("127.0.0.2", &address, 1), 1);
  EXPECT_EQ(FormatIPv4(address), "127.0.0.2");
  // No room and no host both give a count of 0, not a negative error.
  EXPECT_EQ(ResolveIPv4("127.0.0.2", &address, 0), 0);
  EXPECT_EQ(ResolveIPv4(nullptr, &address, 1), 0);
}

TEST(Resolver, ParseFollowsInetAddr) {
  struct Case {
    const char* text;
    const char* dotted;  // nullptr: not an address
  };
  // In 10.1.258 the last part is 258 = 1 * 256 + 2, so the low 16 bits read 1.2.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"192.168.10.200", "192.168.10.200"},
      {"10.0.0", "10.0.0.0"},        // the last part fills the low 16 bits
      {"10.1.258", "10.1.1.2"},
      {"1.2", "1.0.0.2"},            // the last part fills the low 24 bits
      {"1", "0.0.0.1"},              // one number is the whole address
      {"0x7f.1", "127.0.0.1"},       // hexadecimal parts
      {"010.0.0.1", "8.0.0.1"},      // octal parts
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", nullptr},  // the same as a failure
      {"256.1.1.1", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.x", nullptr},
      {"localhost", nullptr},
      {"", nullptr},
      {"-1", nullptr},
  };
  for (const Case& c : cases) {
    uint32_t a = ParseIPv4(c.text);
    if (c.dotted == nullptr) {
      EXPECT_EQ(a, 0xFFFFFFFFu) << '"' << c.text << '"';
    } else {
      EXPECT_EQ(FormatIPv4(a), c.dotted) << '"' << c.text << '"';
    }
  }
  EXPECT_EQ(ParseIPv4(nullptr), 0xFFFFFFFFu);
}

TEST(Resolver, AddressesAreInNetworkByteOrder) {
  uint32_t a = ParseIPv4("1.2.3.4");
  // Looking at the bytes in memory gives the same answer on any CPU; the integer itself would be
  // 0x04030201 on a little-endian one.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&a);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[3], 4);
  EXPECT_EQ(FormatIPv4(0xFFFFFFFFu), "255.255.255.255");
}

// The port of a service that /etc/services lists for TCP, or -1.
int ListedPort(const std::string& name) {
  std::ifstream services("/etc/services");
  std::string line;
  while (std::getline(services, line)) {
    std::istringstream fields(line);
    std::string service, portProto;
    // Blank and one-word lines fail the extraction and are passed over. Only the first field is
    // compared, so aliases do not match.
    if (!(fields >> service >> portProto) || service != name) continue;
    size_t slash = portProto.find('/');
    // For "80/tcp" the slash is at 2, leaving "tcp" after it and 80 before it. A udp entry of the
    // same name lets the search go on.
    if (slash != std::string::npos && portProto.substr(slash + 1) == "tcp") {
      return std::stoi(portProto.substr(0, slash));
    }
  }
  return -1;
}

TEST(Resolver, ServicePortFromTheServicesDatabase) {
  EXPECT_EQ(ServicePort("no-such-service-tvx"), -1);
  EXPECT_EQ(ServicePort(""), -1);
  int listed = -1;
  const char* name = nullptr;
  for (const char* candidate : {"http", "ssh", "ftp", "smtp"}) {
    listed = ListedPort(candidate);
    if (listed > 0) {
      name = candidate;
      break;
    }
  }
  // The skip returns from the test, so the comparison below never sees a null name.
  if (name == nullptr) GTEST_SKIP() << "/etc/services lists none of the usual services";
  EXPECT_EQ(ServicePort(name), listed) << name;
}

}  // namespace
}  // namespace tvx::plat

// Reading server texts and listener names.  Parsing only: none of these
// addresses is ever contacted.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "connect/server_text.h"
#include "platform/platform.h"

namespace tvx {
namespace {

TEST(ReadDecimal, ReadsAsAtoiWithinThirtyTwoBits) {
  struct Row {
    const char* text;
    int32_t value;
  };
  const Row rows[] = {
      {"7000", 7000},    {"  42", 42},         {"\t+7", 7},         {"-1", -1},
      {"12abc", 12},     {"abc", 0},           {"", 0},             {"--1", 0},
      {"+-1", 0},        {"- 1", 0},           {"70000", 70000},    {" -70000x", -70000},
      {"007", 7},        {"4294967297", 1},    {"2147483648", INT32_MIN},
  };
  for (const Row& r : rows) EXPECT_EQ(ReadDecimal(r.text), r.value) << '"' << r.text << '"';
}

TEST(SplitServerText, PortIsBehindTheLastDotAfterTheFirstCharacter) {
  struct Row {
    const char* text;
    const char* host;
    bool hasPortPart;
    int32_t port;
  };
  const Row rows[] = {
      {"srv.example.7000", "srv.example", true, 7000},
      {"10.0.0.5.7000", "10.0.0.5", true, 7000},
      {"10.0.0.5", "10.0.0", true, 5},  // a bare address loses its last byte to the port
      {"srv.example", "srv", true, 0},
      {"srv.", "srv", true, 0},
      {"srv.7000x", "srv", true, 7000},
      {"srv. 12", "srv", true, 12},
      {"a.1", "a", true, 1},
      {".7000", ".7000", false, 0},  // a '.' in the first position is never found
      {".", ".", false, 0},
      {"", "", false, 0},
      {"srv", "srv", false, 0},
      {"srv.70000", "srv", true, 70000},
      {"srv.-1", "srv", true, -1},
      // Only the first 30 characters count: the port part is cut there ...
      {"abcdefghijklmnopqrstuvwxyz.1234567", "abcdefghijklmnopqrstuvwxyz", true, 123},
      // ... and a '.' behind them is not seen.
      {"abcdefghijklmnopqrstuvwxyz0123.7000", "abcdefghijklmnopqrstuvwxyz0123", false, 0},
      {"abcdefghijklmnopqrstuvwxyz012.7000", "abcdefghijklmnopqrstuvwxyz012", true, 0},
  };
  for (const Row& r : rows) {
    ServerText t = SplitServerText(r.text);
    EXPECT_EQ(t.host, r.host) << r.text;
    EXPECT_EQ(t.hasPortPart, r.hasPortPart) << r.text;
    if (r.hasPortPart) {
      EXPECT_EQ(t.port, r.port) << r.text;
    }
  }
}

TEST(ServerTextPort, PortPartThenServiceThenDefault) {
  EXPECT_EQ(ServerTextPort(SplitServerText("srv.example.7000")), 7000);
  EXPECT_EQ(ServerTextPort(SplitServerText("srv.example")), 0);
  EXPECT_EQ(ServerTextPort(SplitServerText("srv.")), 0);
  // The low 16 bits are what the connect uses.
  EXPECT_EQ(ServerTextPort(SplitServerText("srv.70000")) & 0xFFFF, 4464);
  EXPECT_EQ(ServerTextPort(SplitServerText("srv.-1")) & 0xFFFF, 65535);
  EXPECT_EQ(ServerTextPort(SplitServerText("nosuchservice-tvx")), DEFAULT_PORT);
  EXPECT_EQ(ServerTextPort(SplitServerText(".7000")), DEFAULT_PORT);
  // A text over 30 characters without a '.' in them looks the service up
  // under the cut text, which no service has.
  EXPECT_EQ(ServerTextPort(SplitServerText("abcdefghijklmnopqrstuvwxyz0123.7000")), DEFAULT_PORT);
}

TEST(ServerTextPort, TextWithoutDotUsesTheServiceOfThatName) {
  int ssh = plat::ServicePort("ssh");
  if (ssh < 0) GTEST_SKIP() << "the services database has no entry for ssh";
  EXPECT_EQ(ServerTextPort(SplitServerText("ssh")), ssh);
  // With a port part the service is not consulted.
  EXPECT_EQ(ServerTextPort(SplitServerText("ssh.7000")), 7000);
}

TEST(PortFromName, ListenerNames) {
  struct Row {
    const char* name;
    int32_t port;  // the low 16 bits are bound
  };
  const Row rows[] = {
      {"srv.7000", 7000}, {"a.b.7001", 7001},     {"srv", DEFAULT_PORT},    {"srv.", DEFAULT_PORT},
      {"srv.abc", DEFAULT_PORT}, {"srv.0", DEFAULT_PORT}, {".7000", DEFAULT_PORT}, {"srv.70000", 4464},
      {"srv.-1", 65535},  {"", DEFAULT_PORT},      {"srv.7000x", 7000},
      {"srv.65536", 0},  // not 0 as read, so no default: its low 16 bits are 0
      // The whole name counts, not the 18 characters kept in the slot.
      {"averyveryverylongservername.7002", 7002},
  };
  for (const Row& r : rows) EXPECT_EQ(PortFromName(r.name) & 0xFFFF, r.port) << r.name;
  // Only a number of 0 falls back to the default, not one whose low bits are 0.
  EXPECT_EQ(PortFromName("srv.65536"), 65536);
}

}  // namespace
}  // namespace tvx

// Two hosts in one process talking through the library over loopback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/driver_fixture.h"

namespace tvx::test {
namespace {

class EndToEnd : public DriverTest {};

TEST_F(EndToEnd, FramedRequestFromEndToEnd) {
  VekWindow b = NewWindow();
  VekWindow a = NewWindow();
  uint16_t port = 0;
  std::string listenerName = ListenerName("srv", &port);
  uint8_t listener = NB3K_RegisterAsServer(b, listenerName.c_str(), 0);
  ASSERT_NE(listener, 0);
  std::string serverText = "localhost." + std::to_string(port);
  uint8_t client = NB3K_ConnectToServer(a, serverText.c_str(), "alpha", 0);
  ASSERT_NE(client, 0);

  Note joined;
  ASSERT_TRUE(WaitNote(b, MSG_CLIENT_JOINED, &joined));
  EXPECT_EQ(joined.owner(), listener);
  EXPECT_EQ(joined.length(), 20);
  EXPECT_EQ(joined.text(), "alpha");
  uint8_t accepted = joined.channel();
  FreeNote(joined);

  std::vector<uint8_t> packet(100);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(NB3K_SendPacket(client, 100, packet.data()), 1);
  Note data;
  ASSERT_TRUE(WaitNote(b, MSG_DATA, &data));
  EXPECT_EQ(data.channel(), accepted);
  EXPECT_EQ(data.owner(), listener);
  ASSERT_EQ(data.length(), 100);
  EXPECT_EQ(0, std::memcmp(data.bytes(), packet.data(), 100));
  for (int i = 100; i < 100 * 10 + 4096; ++i) ASSERT_EQ(data.bytes()[i], 0) << i;
  FreeNote(data);

  // And back.
  ASSERT_EQ(NB3K_SendPacket(accepted, 3, "xyz"), 1);
  ASSERT_TRUE(WaitNote(a, MSG_DATA, &data));
  EXPECT_EQ(data.channel(), client);
  EXPECT_EQ(data.owner(), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.bytes()), 3), "xyz");
  FreeNote(data);

  NB3K_EndTCP(client);
  Note lost;
  ASSERT_TRUE(WaitNote(b, MSG_LINK_LOST, &lost));
  EXPECT_EQ(lost.channel(), accepted);
  EXPECT_EQ(lost.text(), "alpha");
  FreeNote(lost);
  EXPECT_EQ(IdleBuffer(client), 600000u);
}

TEST_F(EndToEnd, RawBothWays) {
  VekWindow b = NewWindow();
  VekWindow a = NewWindow();
  Pair p = Connect(b, a, OPT_RAW);
  ASSERT_NE(p.accepted, 0);
  ASSERT_EQ(NB3K_SendPacket(p.client, 5, "hello"), 1);
  std::string got;
  Note n;
  while (got.size() < 5 && WaitNote(b, MSG_DATA, &n)) {
    got.append(reinterpret_cast<const char*>(n.bytes()), n.length());
    FreeNote(n);
  }
  EXPECT_EQ(got, "hello");
  ASSERT_EQ(NB3K_SendPacket(p.accepted, 2, "ok"), 1);
  got.clear();
  while (got.size() < 2 && WaitNote(a, MSG_DATA, &n)) {
    got.append(reinterpret_cast<const char*>(n.bytes()), n.length());
    FreeNote(n);
  }
  EXPECT_EQ(got, "ok");
  NB3K_EndTCP(p.listener);
  ASSERT_TRUE(WaitNote(a, MSG_LINK_LOST, &n));
  FreeNote(n);
}

}  // namespace
}  // namespace tvx::test

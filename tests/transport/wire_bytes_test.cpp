// What the library puts on the wire, read byte for byte by a peer of the
// tests' own: data frames, each control packet, and the packets it refuses.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "core/channel_table.h"
#include "support/wire_fixture.h"
#include "transport/wire_format.h"

namespace tvx::test {
namespace {

class WireBytes : public WireTest {};

// The 18-byte name field a sender fills: at most 18 characters, NUL padded.
Bytes NameField(const std::string& name) {
  Bytes f(18, 0);
  for (size_t i = 0; i < name.size() && i < 18; ++i) f[i] = static_cast<uint8_t>(name[i]);
  return f;
}

// Marker, type, length 48, type word and name field of a control packet;
// byte 3 and bytes 26..47 are the sender's own and not looked at.
void ExpectControl(const Frame& f, uint8_t type, const std::string& name, const std::string& what) {
  ASSERT_EQ(f.bytes.size(), 48u) << what;
  const Bytes& b = f.bytes;
  EXPECT_EQ((Bytes{b[0], b[1], b[2], b[4], b[5], b[6], b[7]}), (Bytes{0x24, 0x25, type, 48, 0, type, 0}))
      << what << ": " << Hex(b);
  EXPECT_EQ(f.nameField(), NameField(name)) << what << ": " << Hex(b);
}

TEST_F(WireBytes, DataFrameIsHeaderThenPacket) {
  VekWindow w = NewWindow();
  uint16_t port = 0;
  Listen(w, 0, &port);
  WirePeer peer;
  uint8_t ch = 0;
  ASSERT_TRUE(Join(peer, w, port, "client", &ch));
  for (uint32_t size : {0u, 1u, 5u, 42u, 43u, 1000u, 31999u}) {
    Bytes packet = Pattern(size, size);
    ASSERT_EQ(NB3K_SendPacket(ch, static_cast<int32_t>(size), packet.data()), 1) << size;
    Bytes got;
    // Read by the expected size, not by the length field under test.
    ASSERT_EQ(peer.ReadExactly(size + 6, &got, kDeadlineMs), ReadStatus::kOk) << size;
    uint32_t length = size + 6;
    EXPECT_EQ((Bytes{got[0], got[1], got[2], got[4], got[5]}),
              (Bytes{0x24, 0x25, 0x00, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)}))
        << size << ": " << Hex(got);
    EXPECT_EQ(Bytes(got.begin() + 6, got.end()), packet) << size;
  }
}

TEST_F(WireBytes, HelloCarriesTheClientName) {
  struct {
    std::string name;
    std::string sent;
  } cases[] = {
      {"a", "a"},
      {"alpha", "alpha"},
      {"ABCDEFGHIJKLMNOPQR", "ABCDEFGHIJKLMNOPQR"},  // 18 characters: no NUL
      {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqr"},
  };
  VekWindow w = NewWindow();
  for (const auto& c : cases) {
    WirePeer peer;
    ASSERT_TRUE(peer.Listen());
    uint8_t ch = 0;
    Frame hello;
    ASSERT_TRUE(ConnectToPeer(peer, w, c.name, "server", &ch, &hello));
    ExpectControl(hello, CTRL_HELLO, c.sent, c.name);
    NB3K_EndTCP(ch);
  }
}

// The accepted channel is named after its listener and the count of its
// accepts; its hello-ack, and its pong, carry that name.
TEST_F(WireBytes, HelloAckAndPongCarryTheAcceptedName) {
  for (std::string stem : {"srv", "abcdefghijklmnop"}) {
    VekWindow w = NewWindow();
    uint16_t port = 0;
    uint8_t listener = Listen(w, 0, &port, stem);
    std::string accepted = stem + "." + std::to_string(port) + "_1";
    WirePeer peer;
    uint8_t ch = 0;
    Frame ack;
    ASSERT_TRUE(Join(peer, w, port, "client", &ch, &ack));
    ExpectControl(ack, CTRL_HELLO_ACK, accepted.substr(0, 18), stem);
    ASSERT_TRUE(peer.Send(ControlPacket(CTRL_PING, "client"), kDeadlineMs));
    Frame pong;
    ASSERT_EQ(peer.ReadFrame(&pong, kDeadlineMs), ReadStatus::kOk);
    ExpectControl(pong, CTRL_PONG, accepted.substr(0, 18), stem);
    NB3K_EndTCP(listener);
  }
}

// A packet must be shorter than 32000 bytes; a refused one leaves nothing on
// the wire and one line in the log, with the channel's name and the length
// as a signed number.
TEST_F(WireBytes, LengthLimitAndItsLogLine) {
  VekWindow w = NewWindow();
  WirePeer peer;
  ASSERT_TRUE(peer.Listen());
  uint8_t ch = 0;
  ASSERT_TRUE(ConnectToPeer(peer, w, "alpha", "server", &ch));
  Bytes big = Pattern(32000, 7);
  struct {
    int32_t length;
    int32_t result;
  } cases[] = {{32000, 0}, {-1, 0}, {INT_MIN, 0}, {65536, 0}, {31999, 1}, {0, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(NB3K_SendPacket(ch, c.length, big.data()), c.result) << c.length;
  }
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{
                            "alpha thread send too long packet, length = 32000",
                            "alpha thread send too long packet, length = -1",
                            "alpha thread send too long packet, length = -2147483648",
                            "alpha thread send too long packet, length = 65536",
                        }));
  // Only the two queued packets travel, the largest first.
  Frame f;
  ASSERT_EQ(peer.ReadFrame(&f, kDeadlineMs), ReadStatus::kOk);
  EXPECT_EQ(f.lengthField(), 32005);
  EXPECT_EQ(f.body(), Bytes(big.begin(), big.begin() + 31999));
  ASSERT_EQ(peer.ReadFrame(&f, kDeadlineMs), ReadStatus::kOk);
  EXPECT_EQ(f.bytes.size(), 6u);
  EXPECT_EQ(f.lengthField(), 6);
  EXPECT_EQ(f.type(), 0);
}

TEST_F(WireBytes, NoChannelNoSendNoLogLine) {
  VekWindow w = NewWindow();
  WirePeer peer;
  ASSERT_TRUE(peer.Listen());
  uint8_t ch = 0;
  ASSERT_TRUE(ConnectToPeer(peer, w, "alpha", "server", &ch));
  for (int32_t number : {0, 255, 256, -1, ch + 1}) {
    EXPECT_EQ(NB3K_SendPacket(number, 3, "abc"), 0) << number;
    EXPECT_EQ(NB3K_SendPacket(number, 40000, "abc"), 0) << number;
  }
  EXPECT_TRUE(LogTexts().empty());
}

// Given a listening channel, the call refuses; the listener and the
// channels it accepted go on.
TEST_F(WireBytes, ListeningChannelSendsNothing) {
  VekWindow w = NewWindow();
  uint16_t port = 0;
  uint8_t listener = Listen(w, 0, &port);
  WirePeer first;
  uint8_t ch = 0;
  ASSERT_TRUE(Join(first, w, port, "first", &ch));
  EXPECT_EQ(NB3K_SendPacket(listener, 5, "hello"), 0);
  EXPECT_EQ(Slot(listener).inUse.load(), 1u);
  WirePeer second;
  uint8_t ch2 = 0;
  ASSERT_TRUE(Join(second, w, port, "second", &ch2)) << "the listener no longer accepts";
  ASSERT_EQ(NB3K_SendPacket(ch, 2, "ok"), 1);
  Frame f;
  ASSERT_EQ(first.ReadFrame(&f, kDeadlineMs), ReadStatus::kOk) << "the accepted channel ended";
  EXPECT_EQ(f.body(), ToBytes("ok"));
}

// A small packet leaves at once, not after the peer's delayed
// acknowledgement: both kinds of channel socket set TCP_NODELAY.
TEST_F(WireBytes, ChannelSocketsSendWithoutDelay) {
  VekWindow w = NewWindow();
  uint16_t port = 0;
  Listen(w, 0, &port);
  WirePeer client;
  uint8_t accepted = 0;
  ASSERT_TRUE(Join(client, w, port, "client", &accepted));
  WirePeer server;
  ASSERT_TRUE(server.Listen());
  uint8_t outgoing = 0;
  ASSERT_TRUE(ConnectToPeer(server, w, "alpha", "server", &outgoing));
  EXPECT_EQ(LibraryNoDelay(accepted), 1);
  EXPECT_EQ(LibraryNoDelay(outgoing), 1);
}

}  // namespace
}  // namespace tvx::test

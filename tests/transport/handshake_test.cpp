// The hello handshake in both roles and the answer to pings, against a peer
// that speaks the wire format byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/channel_table.h"
#include "support/wire_fixture.h"
#include "transport/wire_format.h"

namespace tvx::test {
namespace {

class Handshake : public WireTest {};

void ExpectLinkLost(VekWindow w, uint8_t channel, uint8_t owner, const std::string& peerName) {
  Note lost;
  ASSERT_TRUE(WaitNote(w, MSG_LINK_LOST, &lost)) << "no MSG_LINK_LOST";
  EXPECT_EQ(lost.channel(), channel);
  EXPECT_EQ(lost.owner(), owner);
  EXPECT_EQ(lost.length(), 20);
  EXPECT_EQ(lost.text(), peerName);
  FreeNote(lost);
}

// The accepting end: a ping before the hello is not answered; a hello (with
// any values where receivers must not look) brings the link up and tells the
// host the client's name; a second hello repeats all of it.
TEST_F(Handshake, AcceptingEnd) {
  VekWindow w = NewWindow();
  uint16_t port = 0;
  uint8_t listener = Listen(w, 0, &port);
  WirePeer peer;
  ASSERT_TRUE(peer.Connect(port, kDeadlineMs));
  ControlShape odd{48, 0xAA, 0x1234, 0xEE};
  ASSERT_TRUE(peer.Send(Concat({ControlPacket(CTRL_PING, "early"), ControlPacket(CTRL_HELLO, "client-one", odd)}),
                        kDeadlineMs));
  Frame f;
  ASSERT_EQ(peer.ReadFrame(&f, kDeadlineMs), ReadStatus::kOk);
  EXPECT_EQ(f.type(), CTRL_HELLO_ACK) << "the early ping was answered: " << Hex(f.bytes);
  Note joined;
  ASSERT_TRUE(WaitNote(w, MSG_CLIENT_JOINED, &joined));
  uint8_t ch = joined.channel();
  EXPECT_NE(ch, listener);
  EXPECT_EQ(joined.owner(), listener);
  EXPECT_EQ(joined.length(), 20);
  EXPECT_EQ(joined.text(), "client-one");
  FreeNote(joined);
  EXPECT_EQ(Slot(ch).linkState.load(), LINK_UP);

  // 18 characters fill the name field without a NUL.
  ASSERT_TRUE(peer.Send(ControlPacket(CTRL_HELLO, "client-two-18chars"), kDeadlineMs));
  ASSERT_EQ(peer.ReadFrame(&f, kDeadlineMs), ReadStatus::kOk);
  EXPECT_EQ(f.type(), CTRL_HELLO_ACK);
  ASSERT_TRUE(WaitNote(w, MSG_CLIENT_JOINED, &joined));
  EXPECT_EQ(joined.channel(), ch);
  EXPECT_EQ(joined.text(), "client-two-18chars");
  FreeNote(joined);

  peer.Close();
  ExpectLinkLost(w, ch, listener, "client-two-18chars");
}

// The connecting end with OPT_ASYNC: MSG_CONNECT_DONE carries the text the
// connect stored; from the hello-ack on, the channel's peer is the server's
// name, as a later MSG_LINK_LOST shows.
TEST_F(Handshake, ConnectingEndAsynchronous) {
  for (std::string ackName : {"server-name", "SERVER-NAME-18CHRS"}) {
    VekWindow w = NewWindow();
    WirePeer peer;
    ASSERT_TRUE(peer.Listen());
    uint8_t ch = 0;
    std::string doneText;
    ASSERT_TRUE(ConnectToPeer(peer, w, "alpha", ackName, &ch, nullptr, &doneText));
    EXPECT_EQ(doneText, "peer-text");
    EXPECT_EQ(Slot(ch).linkState.load(), LINK_UP);
    peer.Reset();
    ExpectLinkLost(w, ch, 0, ackName);
  }
}

// Without OPT_ASYNC the connect call returns the channel once the hello-ack
// came, and posts nothing for it.
TEST_F(Handshake, ConnectingEndSynchronous) {
  if (!IsRoot()) GTEST_SKIP() << "a synchronous connect sends an ICMP echo first, which needs root";
  VekWindow w = NewWindow();
  WirePeer peer;
  ASSERT_TRUE(peer.Listen());
  uint8_t ch = 0;
  std::thread connect([&] { ch = NB3K_IpConnectToServer(w, "peer-text", "127.0.0.1", peer.ListenPort(), "syncer", 0); });
  bool accepted = peer.Accept(kDeadlineMs);
  Frame hello;
  ReadStatus s = accepted ? peer.ReadFrame(&hello, kDeadlineMs) : ReadStatus::kTimeout;
  if (s == ReadStatus::kOk) peer.Send(ControlPacket(CTRL_HELLO_ACK, "sync-server"), kDeadlineMs);
  connect.join();
  ASSERT_TRUE(accepted);
  ASSERT_EQ(s, ReadStatus::kOk);
  EXPECT_EQ(hello.type(), CTRL_HELLO);
  EXPECT_EQ(hello.name(), "syncer");
  ASSERT_NE(ch, 0) << "the connect call failed";
  EXPECT_EQ(Slot(ch).linkState.load(), LINK_UP);
  peer.Close();
  std::vector<Note> before;
  Note lost;
  ASSERT_TRUE(WaitNote(w, MSG_LINK_LOST, &lost, kDeadlineMs, &before));
  EXPECT_EQ(lost.text(), "sync-server");
  FreeNote(lost);
  EXPECT_TRUE(before.empty()) << "a synchronous connect posted message " << before[0].message;
  for (const Note& n : before) FreeNote(n);
}

// A hello-ack already waiting when the connect completes is not left in the
// socket.
TEST_F(Handshake, AckThatComesWithTheConnect) {
  VekWindow w = NewWindow();
  for (int round = 0; round < 5; ++round) {
    WirePeer peer;
    ASSERT_TRUE(peer.Listen());
    uint8_t ch = NB3K_IpConnectToServer(w, "peer-text", "127.0.0.1", peer.ListenPort(), "eager", OPT_ASYNC);
    ASSERT_NE(ch, 0);
    ASSERT_TRUE(peer.Accept(kDeadlineMs));
    ASSERT_TRUE(peer.Send(ControlPacket(CTRL_HELLO_ACK, "quick"), kDeadlineMs));
    Note done;
    ASSERT_TRUE(WaitNote(w, MSG_CONNECT_DONE, &done, 5000)) << "round " << round;
    EXPECT_EQ(done.channel(), ch);
    FreeNote(done);
    Frame hello;
    ASSERT_EQ(peer.ReadFrame(&hello, kDeadlineMs), ReadStatus::kOk);
    EXPECT_EQ(hello.type(), CTRL_HELLO);
    NB3K_EndTCP(ch);
  }
}

// On an established link every ping gets exactly one pong; a ping of the
// wrong length is still a ping and still 48 bytes long.
TEST_F(Handshake, PingsOnAnEstablishedLink) {
  VekWindow w = NewWindow();
  uint16_t port = 0;
  Listen(w, 0, &port);
  WirePeer peer;
  uint8_t ch = 0;
  ASSERT_TRUE(Join(peer, w, port, "client", &ch));

  Bytes shortPing = ControlPacket(CTRL_PING, "client", {6});
  // Its tail holds what looks like a data frame: it must not be delivered.
  Bytes hidden = DataFrame(ToBytes("hidden"));
  std::copy(hidden.begin(), hidden.end(), shortPing.begin() + 26);
  ASSERT_TRUE(peer.Send(Concat({ControlPacket(CTRL_PING, "client"), shortPing}), kDeadlineMs));
  Frame f;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(peer.ReadFrame(&f, kDeadlineMs), ReadStatus::kOk) << i;
    EXPECT_EQ(f.type(), CTRL_PONG) << i << ": " << Hex(f.bytes);
  }
  ASSERT_EQ(NB3K_SendPacket(ch, 5, "after"), 1);
  ASSERT_EQ(peer.ReadFrame(&f, kDeadlineMs), ReadStatus::kOk);
  EXPECT_EQ(f.type(), FRAME_DATA) << "more pongs than pings: " << Hex(f.bytes);
  EXPECT_EQ(f.body(), ToBytes("after"));

  Note n;
  EXPECT_FALSE(WaitNote(w, MSG_DATA, &n, 300)) << "a control packet's tail was delivered";
}

// The connecting end answers no ping before its hello-ack came.
TEST_F(Handshake, ConnectingEndAnswersPingsOnlyOnceUp) {
  VekWindow w = NewWindow();
  WirePeer peer;
  ASSERT_TRUE(peer.Listen());
  uint8_t ch = NB3K_IpConnectToServer(w, "peer-text", "127.0.0.1", peer.ListenPort(), "alpha", OPT_ASYNC);
  ASSERT_NE(ch, 0);
  ASSERT_TRUE(peer.Accept(kDeadlineMs));
  Frame f;
  ASSERT_EQ(peer.ReadFrame(&f, kDeadlineMs), ReadStatus::kOk);
  ASSERT_EQ(f.type(), CTRL_HELLO);
  ASSERT_TRUE(peer.Send(Concat({ControlPacket(CTRL_PING, "srv"), ControlPacket(CTRL_HELLO_ACK, "srv"),
                                ControlPacket(CTRL_PING, "srv")}),
                        kDeadlineMs));
  Note done;
  ASSERT_TRUE(WaitNote(w, MSG_CONNECT_DONE, &done));
  FreeNote(done);
  ASSERT_EQ(peer.ReadFrame(&f, kDeadlineMs), ReadStatus::kOk);
  EXPECT_EQ(f.type(), CTRL_PONG);
  ASSERT_EQ(NB3K_SendPacket(ch, 4, "next"), 1);
  ASSERT_EQ(peer.ReadFrame(&f, kDeadlineMs), ReadStatus::kOk);
  EXPECT_EQ(f.type(), FRAME_DATA) << "the ping before the hello-ack was answered: " << Hex(f.bytes);
}

}  // namespace
}  // namespace tvx::test

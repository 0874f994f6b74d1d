// Two hosts in one process talking through the library over loopback: the
// request from end to end, every way of opening a channel, several clients,
// closing from either end, and shutting the driver down with all of it open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connect/server_text.h"
#include "core/channel_table.h"
#include "core/driver_state.h"
#include "platform/platform.h"
#include "support/connect_support.h"
#include "support/driver_fixture.h"
#include "transport/wire_format.h"

namespace tvx::test {
namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Collects MSG_DATA of one channel until `want` bytes came (raw channels may
// split what was sent); checks that every piece names the channel and owner.
std::string Receive(VekWindow w, uint8_t channel, uint8_t owner, size_t want) {
  std::string got;
  Note n;
  while (got.size() < want && WaitNote(w, MSG_DATA, &n)) {
    EXPECT_EQ(n.channel(), channel);
    EXPECT_EQ(n.owner(), owner);
    got.append(reinterpret_cast<const char*>(n.bytes()), n.length());
    FreeNote(n);
  }
  return got;
}

// Takes whatever the window holds now and tells whether a MSG_LINK_LOST was
// among it.  Used after the side that closed has ended, so anything it was
// going to post is already there.
bool HoldsLinkLost(VekWindow w) {
  bool lost = false;
  Note n;
  while (NextNote(w, &n, 0)) {
    lost = lost || n.message == MSG_LINK_LOST;
    FreeNote(n);
  }
  return lost;
}

class EndToEnd : public DriverTest {};

// The request from end to end, step by step, as the host of each end sees it.
TEST_F(EndToEnd, FramedRequestFromEndToEnd) {
  VekWindow b = NewWindow();
  VekWindow a = NewWindow();
  uint16_t port = 0;
  std::string listenerName = ListenerName("srv", &port);
  uint8_t listener = NB3K_RegisterAsServer(b, listenerName.c_str(), 0);
  ASSERT_NE(listener, 0);
  EXPECT_EQ(Slot(listener).role, ROLE_LISTENER);

  std::string serverText = "localhost." + std::to_string(port);
  uint8_t client = NB3K_ConnectToServer(a, serverText.c_str(), "alpha", 0);
  ASSERT_NE(client, 0);
  // A synchronous framed connect returns only after the handshake.
  EXPECT_EQ(Slot(client).linkState.load(), LINK_UP);
  EXPECT_EQ(Slot(client).connectSemaphore.load(), nullptr);
  EXPECT_EQ(Slot(client).role, ROLE_CLIENT);
  EXPECT_EQ(SlotName(client), "alpha");

  Note joined;
  ASSERT_TRUE(WaitNote(b, MSG_CLIENT_JOINED, &joined));
  EXPECT_EQ(joined.owner(), listener);
  EXPECT_EQ(joined.length(), 20);
  EXPECT_EQ(joined.text(), "alpha");
  uint8_t accepted = joined.channel();
  FreeNote(joined);
  EXPECT_EQ(Slot(accepted).role, ROLE_ACCEPTED);
  EXPECT_EQ(Slot(accepted).owner, listener);
  EXPECT_EQ(SlotName(accepted), listenerName + "_1");
  EXPECT_EQ(SlotPeer(accepted), "alpha");

  std::vector<uint8_t> packet = Pattern(100, 3);
  ASSERT_EQ(NB3K_SendPacket(client, 100, packet.data()), 1);
  // The 106-byte frame leaves the queue.
  EXPECT_TRUE(WaitUntil([&] { return Slot(client).queuedBytes.load() == 0; }));
  Note data;
  ASSERT_TRUE(WaitNote(b, MSG_DATA, &data));
  EXPECT_EQ(data.channel(), accepted);
  EXPECT_EQ(data.owner(), listener);
  ASSERT_EQ(data.length(), 100);
  EXPECT_EQ(0, std::memcmp(data.bytes(), packet.data(), 100));
  FreeNote(data);

  // And back.  The client's worker stored the accepted channel's name from
  // the reply before it delivered this.
  ASSERT_EQ(NB3K_SendPacket(accepted, 3, "xyz"), 1);
  EXPECT_EQ(Receive(a, client, 0, 3), "xyz");
  EXPECT_EQ(SlotPeer(client), listenerName + "_1");

  NB3K_EndTCP(client);
  EXPECT_EQ(Slot(client).inUse.load(), 0u) << "the client's slot outlived its worker";
  Note lost;
  ASSERT_TRUE(WaitNote(b, MSG_LINK_LOST, &lost));
  EXPECT_EQ(lost.channel(), accepted);
  EXPECT_EQ(lost.owner(), listener);
  EXPECT_EQ(lost.text(), "alpha");
  FreeNote(lost);
  EXPECT_FALSE(HoldsLinkLost(a)) << "the end that closed was told of its own close";
  EXPECT_TRUE(WaitUntil([&] { return SlotsInUse() == 1; }));
  EXPECT_EQ(IdleBuffer(client), 600000u);
}

// Every way of opening: synchronous or asynchronous, framed or raw, and the
// channel closed from either end.
struct Mode {
  const char* label;
  int32_t options;
  bool clientCloses;
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.label; }

class OpenAndClose : public DriverTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(OpenAndClose, ConnectsExchangesAndCloses) {
  const Mode m = GetParam();
  const bool raw = (m.options & OPT_RAW) != 0;
  const bool async = (m.options & OPT_ASYNC) != 0;
  VekWindow b = NewWindow();
  VekWindow a = NewWindow();
  uint16_t port = 0;
  std::string listenerName = ListenerName("srv", &port);
  uint8_t listener = NB3K_RegisterAsServer(b, listenerName.c_str(), m.options & OPT_RAW);
  ASSERT_NE(listener, 0);

  uint8_t client = NB3K_IpConnectToServer(a, "server", "127.0.0.1", port, "alpha", m.options);
  ASSERT_NE(client, 0);
  if (async) {
    Note done;
    ASSERT_TRUE(WaitNote(a, MSG_CONNECT_DONE, &done));
    EXPECT_EQ(done.channel(), client);
    EXPECT_EQ(done.owner(), 0);
    EXPECT_EQ(done.length(), 20);
    // The peer as the connect stored it: the address of a raw channel, the
    // peer text of a framed one (the server's name comes after the post).
    EXPECT_EQ(done.text(), raw ? "127.0.0.1" : "server");
    FreeNote(done);
  }
  // Synchronous calls return only with the link up; asynchronous ones have
  // it up by the time the notification comes.
  EXPECT_EQ(Slot(client).linkState.load(), LINK_UP);
  if (!async) {
    EXPECT_EQ(Slot(client).connectSemaphore.load(), nullptr);
  }
  if (raw) {
    EXPECT_EQ(SlotPeer(client), "127.0.0.1") << "peerText must give way to the address";
  }

  Note hello;
  ASSERT_TRUE(WaitNote(b, raw ? MSG_RAW_ACCEPTED : MSG_CLIENT_JOINED, &hello));
  uint8_t accepted = hello.channel();
  EXPECT_EQ(hello.owner(), listener);
  EXPECT_EQ(hello.length(), 20);
  EXPECT_EQ(hello.text(), raw ? "127.0.0.1" : "alpha");
  FreeNote(hello);
  EXPECT_EQ(Slot(accepted).role, ROLE_ACCEPTED);
  EXPECT_EQ(Slot(accepted).owner, listener);
  EXPECT_EQ(Slot(accepted).options, static_cast<uint32_t>(m.options & OPT_RAW));
  EXPECT_EQ(SlotName(accepted), listenerName + "_1");
  EXPECT_TRUE(WaitUntil([&] { return Slot(accepted).linkState.load() == LINK_UP; }));
  const std::string serverSeen = raw ? "127.0.0.1" : listenerName + "_1";

  std::vector<uint8_t> up = Pattern(100, 1);
  ASSERT_EQ(NB3K_SendPacket(client, 100, up.data()), 1);
  EXPECT_EQ(Receive(b, accepted, listener, 100), std::string(up.begin(), up.end()));
  ASSERT_EQ(NB3K_SendPacket(accepted, 2, "ok"), 1);
  EXPECT_EQ(Receive(a, client, 0, 2), "ok");
  // Stored from the handshake reply before the worker delivered "ok".
  EXPECT_EQ(SlotPeer(client), serverSeen);

  VekWindow closer = m.clientCloses ? a : b;
  VekWindow other = m.clientCloses ? b : a;
  NB3K_EndTCP(m.clientCloses ? client : accepted);
  Note lost;
  ASSERT_TRUE(WaitNote(other, MSG_LINK_LOST, &lost));
  EXPECT_EQ(lost.channel(), m.clientCloses ? accepted : client);
  EXPECT_EQ(lost.owner(), m.clientCloses ? listener : 0);
  EXPECT_EQ(lost.length(), 20);
  EXPECT_EQ(lost.text(), m.clientCloses ? (raw ? "127.0.0.1" : "alpha") : serverSeen);
  FreeNote(lost);
  EXPECT_FALSE(HoldsLinkLost(closer));
  // Both ends give their slots back; the listener stays.
  EXPECT_TRUE(WaitUntil([&] { return SlotsInUse() == 1; }));
  EXPECT_EQ(Slot(listener).inUse.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, OpenAndClose,
    ::testing::Values(Mode{"SyncFramedClientCloses", 0, true}, Mode{"SyncFramedServerCloses", 0, false},
                      Mode{"SyncRawClientCloses", OPT_RAW, true}, Mode{"SyncRawServerCloses", OPT_RAW, false},
                      Mode{"AsyncFramedClientCloses", OPT_ASYNC, true},
                      Mode{"AsyncFramedServerCloses", OPT_ASYNC, false},
                      Mode{"AsyncRawClientCloses", OPT_RAW | OPT_ASYNC, true},
                      Mode{"AsyncRawServerCloses", OPT_RAW | OPT_ASYNC, false}),
    [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.label); });

TEST_F(EndToEnd, ConnectByNameStoresTheWholeServerTextAsPeer) {
  VekWindow b = NewWindow();
  VekWindow a = NewWindow();
  uint16_t port = 0;
  std::string listenerName = ListenerName("srv", &port);
  ASSERT_NE(NB3K_RegisterAsServer(b, listenerName.c_str(), 0), 0);
  // Exactly 30 characters: the whole port part is read.  The peer keeps the
  // first 18 characters of the text.
  std::string text = "localhost." + std::string(30 - 10 - std::to_string(port).size(), '0') + std::to_string(port);
  ASSERT_EQ(text.size(), 30u);
  uint8_t client = NB3K_ConnectToServer(a, text.c_str(), "alpha", OPT_ASYNC);
  ASSERT_NE(client, 0);
  Note done;
  ASSERT_TRUE(WaitNote(a, MSG_CONNECT_DONE, &done));
  EXPECT_EQ(done.text(), text.substr(0, 18));
  FreeNote(done);

  // A raw connect by name holds the resolved address instead.
  uint8_t raw = NB3K_ConnectToServer(a, ("localhost." + std::to_string(port)).c_str(), "beta", OPT_RAW);
  ASSERT_NE(raw, 0);
  EXPECT_EQ(SlotPeer(raw), "127.0.0.1");
}

TEST_F(EndToEnd, OnlyTheLowSixteenBitsOfAPortCount) {
  VekWindow b = NewWindow();
  VekWindow a = NewWindow();
  uint16_t port = FreePort();
  std::string wide = std::to_string(port + 65536);
  ASSERT_NE(NB3K_RegisterAsServer(b, ("srv." + wide).c_str(), 0), 0);
  // The listener really is on the low 16 bits: a plain bind there fails.
  EXPECT_NE(PlainBindError(port), 0);
  EXPECT_NE(NB3K_IpConnectToServer(a, "server", "127.0.0.1", port + 65536, "alpha", 0), 0);
  EXPECT_NE(NB3K_ConnectToServer(a, ("localhost." + wide).c_str(), "beta", 0), 0);
  Note n;
  EXPECT_TRUE(WaitNote(b, MSG_CLIENT_JOINED, &n));
  FreeNote(n);
  EXPECT_TRUE(WaitNote(b, MSG_CLIENT_JOINED, &n));
  FreeNote(n);
}

TEST_F(EndToEnd, ListenerServesSeveralClientsAndClosesThemAll) {
  VekWindow b = NewWindow();
  uint16_t port = 0;
  std::string listenerName = ListenerName("srv", &port);
  uint8_t listener = NB3K_RegisterAsServer(b, listenerName.c_str(), 0);
  ASSERT_NE(listener, 0);
  constexpr int kClients = 3;
  VekWindow windows[kClients];
  uint8_t clients[kClients];
  uint8_t accepted[kClients];
  for (int i = 0; i < kClients; ++i) {
    windows[i] = NewWindow();
    std::string name = "client" + std::to_string(i + 1);
    clients[i] = NB3K_IpConnectToServer(windows[i], "server", "127.0.0.1", port, name.c_str(), 0);
    ASSERT_NE(clients[i], 0);
    Note joined;
    ASSERT_TRUE(WaitNote(b, MSG_CLIENT_JOINED, &joined));
    EXPECT_EQ(joined.text(), name);
    EXPECT_EQ(joined.owner(), listener);
    accepted[i] = joined.channel();
    FreeNote(joined);
    // Numbered in the order in which the listener accepted them.
    std::string expected = listenerName + "_" + std::to_string(i + 1);
    EXPECT_EQ(SlotName(accepted[i]), expected);
  }
  // Each client's packets arrive on its own accepted channel.
  for (int i = 0; i < kClients; ++i) {
    std::string text = "from" + std::to_string(i);
    ASSERT_EQ(NB3K_SendPacket(clients[i], static_cast<int32_t>(text.size()), text.data()), 1);
    EXPECT_EQ(Receive(b, accepted[i], listener, text.size()), text);
    ASSERT_EQ(NB3K_SendPacket(accepted[i], 2, "re"), 1);
    EXPECT_EQ(Receive(windows[i], clients[i], 0, 2), "re");
    EXPECT_EQ(SlotPeer(clients[i]), listenerName + "_" + std::to_string(i + 1));
  }
  // Closing the listener closes every one of them; each client hears the
  // name of the channel it was talking to.
  NB3K_EndTCP(listener);
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(Slot(accepted[i]).inUse.load(), 0u) << "the listener returned before closing " << i;
    Note lost;
    ASSERT_TRUE(WaitNote(windows[i], MSG_LINK_LOST, &lost));
    EXPECT_EQ(lost.channel(), clients[i]);
    EXPECT_EQ(lost.owner(), 0);
    EXPECT_EQ(lost.text(), listenerName + "_" + std::to_string(i + 1));
    FreeNote(lost);
  }
  EXPECT_TRUE(WaitUntil([&] { return SlotsInUse() == 0; }));
}

TEST_F(EndToEnd, ClosingOneListenerLeavesTheOthersChannelsAlone) {
  VekWindow s1 = NewWindow();
  VekWindow s2 = NewWindow();
  VekWindow c1 = NewWindow();
  VekWindow c2 = NewWindow();
  Pair first = Connect(s1, c1, 0, "one");
  Pair second = Connect(s2, c2, OPT_RAW, "two");
  ASSERT_NE(first.accepted, 0);
  ASSERT_NE(second.accepted, 0);
  // A second client of the first listener, too.
  uint16_t port1 = static_cast<uint16_t>(PortFromName(first.listenerName.c_str()));
  uint8_t extra = NB3K_IpConnectToServer(c1, "server", "127.0.0.1", port1, "one-b", 0);
  ASSERT_NE(extra, 0);
  Note n;
  ASSERT_TRUE(WaitNote(s1, MSG_CLIENT_JOINED, &n));
  uint8_t extraAccepted = n.channel();
  FreeNote(n);

  NB3K_EndTCP(first.listener);
  EXPECT_EQ(Slot(first.accepted).inUse.load(), 0u);
  EXPECT_EQ(Slot(extraAccepted).inUse.load(), 0u);
  ASSERT_TRUE(WaitNote(c1, MSG_LINK_LOST, &n));
  FreeNote(n);
  ASSERT_TRUE(WaitNote(c1, MSG_LINK_LOST, &n));
  FreeNote(n);

  // The other listener's channel still carries data both ways.
  EXPECT_EQ(Slot(second.accepted).inUse.load(), 1u);
  EXPECT_EQ(Slot(second.accepted).owner, second.listener);
  ASSERT_EQ(NB3K_SendPacket(second.client, 4, "ping"), 1);
  EXPECT_EQ(Receive(s2, second.accepted, second.listener, 4), "ping");
  ASSERT_EQ(NB3K_SendPacket(second.accepted, 4, "pong"), 1);
  EXPECT_EQ(Receive(c2, second.client, 0, 4), "pong");
  EXPECT_FALSE(HoldsLinkLost(c2));
  EXPECT_FALSE(HoldsLinkLost(s2));
}

// Channels whose names agree in their first 12 characters open at the same
// moment, each resolving its server text, without taking each other's
// semaphore or wake event.
TEST_F(EndToEnd, ChannelsWithAlikeNamesOpenTogether) {
  VekWindow b = NewWindow();
  VekWindow a = NewWindow();
  uint16_t port = 0;
  std::string listenerName = ListenerName("srv", &port);
  ASSERT_NE(NB3K_RegisterAsServer(b, listenerName.c_str(), 0), 0);
  const std::string text = "localhost." + std::to_string(port);
  uint8_t results[2] = {0, 0};
  std::thread t1([&] { results[0] = NB3K_ConnectToServer(a, text.c_str(), "stationalpha1", 0); });
  std::thread t2([&] { results[1] = NB3K_ConnectToServer(a, text.c_str(), "stationalpha2", 0); });
  t1.join();
  t2.join();
  ASSERT_NE(results[0], 0);
  ASSERT_NE(results[1], 0);
  EXPECT_NE(results[0], results[1]);
  std::vector<std::string> joined;
  for (int i = 0; i < 2; ++i) {
    Note n;
    ASSERT_TRUE(WaitNote(b, MSG_CLIENT_JOINED, &n));
    joined.push_back(n.text());
    FreeNote(n);
  }
  std::sort(joined.begin(), joined.end());
  EXPECT_EQ(joined, (std::vector<std::string>{"stationalpha1", "stationalpha2"}));
  // Each closes on its own.
  NB3K_EndTCP(results[0]);
  EXPECT_EQ(Slot(results[1]).linkState.load(), LINK_UP);
  ASSERT_EQ(NB3K_SendPacket(results[1], 1, "x"), 1);
  Note n;
  ASSERT_TRUE(WaitNote(b, MSG_DATA, &n));
  FreeNote(n);
}

// A close straight after an opening returned finds the channel, even when
// its thread has not run yet, and returns with everything given back.
TEST_F(EndToEnd, CloseRightAfterOpeningFindsTheChannel) {
  VekWindow w = NewWindow();
  uint16_t plainPort = FreePort();
  Fd plain = PlainListen(plainPort, 64);
  ASSERT_TRUE(plain.valid());
  for (int i = 0; i < 20; ++i) {
    uint16_t port = 0;
    std::string name = ListenerName("srv", &port);
    uint8_t listener = NB3K_RegisterAsServer(w, name.c_str(), i % 2);
    ASSERT_NE(listener, 0);
    NB3K_EndTCP(listener);
    EXPECT_EQ(SlotsInUse(), 0) << "round " << i << ": the listener was not closed";
    uint8_t client = NB3K_IpConnectToServer(w, "server", "127.0.0.1", plainPort, "alpha", OPT_ASYNC | (i % 2));
    ASSERT_NE(client, 0);
    NB3K_EndTCP(client);
    EXPECT_EQ(SlotsInUse(), 0) << "round " << i << ": the client was not closed";
  }
}

class DriverEndWithChannels : public DriverTest {
 protected:
  bool StartDriverInSetUp() const override { return false; }
};

TEST_F(DriverEndWithChannels, ClosesListenersClientsAndRawChannels) {
  VekWindow b = NewWindow();
  VekWindow a = NewWindow();
  uint16_t silentPort = FreePort();
  Fd silent = PlainListen(silentPort, 8);
  ASSERT_TRUE(silent.valid());
  const int fdsBefore = OpenDescriptorCount();
  StartDriver();

  Pair framed = Connect(b, a, 0, "one");
  Pair raw = Connect(b, a, OPT_RAW, "two");
  ASSERT_NE(framed.accepted, 0);
  ASSERT_NE(raw.accepted, 0);
  uint8_t async =
      NB3K_IpConnectToServer(a, "server", "127.0.0.1", PortFromName(framed.listenerName.c_str()), "three", OPT_ASYNC);
  ASSERT_NE(async, 0);
  // A client stuck in its handshake: the peer accepts and never answers.
  uint8_t stuck = NB3K_IpConnectToServer(a, "server", "127.0.0.1", silentPort, "four", OPT_ASYNC);
  ASSERT_NE(stuck, 0);
  Fd stuckPeer = PlainAccept(silent, kDeadlineMs);
  ASSERT_TRUE(stuckPeer.valid());
  ASSERT_TRUE(WaitUntil([&] { return Slot(stuck).linkState.load() == LINK_HELLO_SENT; }));
  EXPECT_GE(SlotsInUse(), 8);

  uint64_t t0 = plat::MonotonicMs();
  DriverEnd();
  started_ = false;
  EXPECT_LT(plat::MonotonicMs() - t0, 10000u) << "a close waited for its time-out";
  EXPECT_EQ(plat::AbandonedThreadsRunning(), 0);
  EXPECT_EQ(Table(), nullptr);
  EXPECT_TRUE(PlainClosedByPeer(stuckPeer, kDeadlineMs));
  stuckPeer.Reset();
  // The buffers still in the windows went with the receive heap: they are
  // dropped, not handed back.
  Note n;
  for (VekWindow w : windows_) {
    while (NextNote(w, &n, 0)) {
    }
  }
  EXPECT_TRUE(WaitForDescriptors(fdsBefore)) << OpenDescriptorCount() << " open, " << fdsBefore << " before";

  // And the library starts again from nothing.
  StartDriver();
  Pair again = Connect(b, a, 0, "five");
  EXPECT_NE(again.accepted, 0);
}

}  // namespace
}  // namespace tvx::test

// Every notification that names a new channel names one that the host can
// use at once: a close right after it takes effect, a send right after it is
// accepted.
#include <gtest/gtest.h>

#include <string>

#include "core/channel_table.h"
#include "platform/platform.h"
#include "support/connect_support.h"
#include "support/driver_fixture.h"

namespace tvx::test {
namespace {

struct Announcement {
  const char* label;
  int32_t listenerOptions;
  int32_t clientOptions;
  bool plainClient;  // a socket outside the library connects
  uint32_t code;     // the notification that names the new channel
  bool onClient;     // posted to the client's window (else the server's)
};

void PrintTo(const Announcement& a, std::ostream* os) { *os << a.label; }

class AnnounceTest : public DriverTest, public ::testing::WithParamInterface<Announcement> {};

constexpr int kRounds = 100;

TEST_P(AnnounceTest, ChannelIsClosableAndSendableAtOnce) {
  const Announcement a = GetParam();
  VekWindow server = NewWindow();
  VekWindow client = NewWindow();
  uint16_t port = 0;
  std::string name = ListenerName("srv", &port);
  uint8_t listener = NB3K_RegisterAsServer(server, name.c_str(), a.listenerOptions);
  ASSERT_NE(listener, 0);
  int sendsRefused = 0;
  int closesIgnored = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Fd plain;
    if (a.plainClient) {
      plain = PlainConnect(port);
      ASSERT_TRUE(plain.valid());
    } else {
      ASSERT_NE(NB3K_IpConnectToServer(client, "server", "127.0.0.1", port, "alpha", a.clientOptions), 0);
    }
    Note n;
    ASSERT_TRUE(WaitNote(a.onClient ? client : server, a.code, &n));
    const uint8_t ch = n.channel();
    FreeNote(n);
    const uint32_t generation = Slot(ch).generation.load();
    if (NB3K_SendPacket(ch, 4, "ping") != 1) ++sendsRefused;
    NB3K_EndTCP(ch);
    // The close returns once the channel's thread has ended, its slot free
    // (or already claimed by the other end's channel, accepted only now).
    if (Slot(ch).inUse.load() != 0 && Slot(ch).generation.load() == generation) ++closesIgnored;
    // Both ends gone, and the next round starts from the listener alone.
    ASSERT_TRUE(WaitUntil([] { return SlotsInUse() == 1; }));
    if (a.plainClient) {
      EXPECT_TRUE(PlainClosedByPeer(plain, kDeadlineMs));
    }
    for (VekWindow w : {server, client})
      while (NextNote(w, &n, 0)) FreeNote(n);
  }
  EXPECT_EQ(sendsRefused, 0);
  EXPECT_EQ(closesIgnored, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Notifications, AnnounceTest,
    ::testing::Values(Announcement{"RawAccepted", OPT_RAW, 0, true, MSG_RAW_ACCEPTED, false},
                      Announcement{"ClientJoined", 0, 0, false, MSG_CLIENT_JOINED, false},
                      Announcement{"RawConnectDone", OPT_RAW, OPT_RAW | OPT_ASYNC, false, MSG_CONNECT_DONE, true},
                      Announcement{"FramedConnectDone", 0, OPT_ASYNC, false, MSG_CONNECT_DONE, true}),
    [](const ::testing::TestParamInfo<Announcement>& i) { return std::string(i.param.label); });

}  // namespace
}  // namespace tvx::test

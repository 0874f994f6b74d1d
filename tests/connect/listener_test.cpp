// Listening channels: registering on a port from the name, refusing a port
// that is taken, restarting on one in TIME_WAIT, a full table, and accepting
// that fails at each step without leaving anything open.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connect/outgoing.h"
#include "core/channel_table.h"
#include "platform/platform.h"
#include "support/connect_support.h"
#include "support/driver_fixture.h"

namespace tvx::test {
namespace {

class Listener : public DriverTest {
 protected:
  // A framed client that joins the listener; returns the accepted channel.
  uint8_t Join(VekWindow server, VekWindow client, uint16_t port, const char* name, uint8_t* clientOut = nullptr) {
    uint8_t c = NB3K_IpConnectToServer(client, "server", "127.0.0.1", port, name, 0);
    EXPECT_NE(c, 0) << name;
    if (clientOut != nullptr) *clientOut = c;
    Note n;
    if (c == 0 || !WaitNote(server, MSG_CLIENT_JOINED, &n)) return 0;
    uint8_t accepted = n.channel();
    FreeNote(n);
    return accepted;
  }
};

TEST_F(Listener, PortInUseIsRefusedAndLeavesNothingBehind) {
  VekWindow b = NewWindow();
  VekWindow a = NewWindow();
  uint16_t port = 0;
  std::string name = ListenerName("srv", &port);
  uint8_t first = NB3K_RegisterAsServer(b, name.c_str(), 0);
  ASSERT_NE(first, 0);
  const int fds = OpenDescriptorCount();
  const int slots = SlotsInUse();
  EXPECT_EQ(NB3K_RegisterAsServer(b, ("again." + std::to_string(port)).c_str(), 0), 0);
  EXPECT_EQ(NB3K_RegisterAsServer(b, name.c_str(), OPT_RAW), 0);
  // A port held by a socket outside the library is refused as well.
  uint16_t other = FreePort();
  Fd held = PlainListen(other, 4, true);
  ASSERT_TRUE(held.valid());
  EXPECT_EQ(NB3K_RegisterAsServer(b, ("srv." + std::to_string(other)).c_str(), 0), 0);
  held.Reset();
  EXPECT_LE(OpenDescriptorCount(), fds);  // a record of an earlier thread may leave meanwhile
  EXPECT_EQ(SlotsInUse(), slots);
  // The first listener is not disturbed.
  uint8_t accepted = Join(b, a, port, "alpha");
  ASSERT_NE(accepted, 0);
  EXPECT_EQ(Slot(accepted).owner, first);
}

// A restarted server gets its port back while the connections it closed
// linger in TIME_WAIT.
TEST_F(Listener, RestartsOnAPortInTimeWait) {
  VekWindow b = NewWindow();
  VekWindow a = NewWindow();
  uint16_t port = 0;
  std::string name = ListenerName("srv", &port);
  uint8_t listener = NB3K_RegisterAsServer(b, name.c_str(), 0);
  ASSERT_NE(listener, 0);
  uint8_t client = 0;
  ASSERT_NE(Join(b, a, port, "alpha", &client), 0);
  // The server end closes first, so its side of the connection waits.
  NB3K_EndTCP(listener);
  Note n;
  ASSERT_TRUE(WaitNote(a, MSG_LINK_LOST, &n));
  FreeNote(n);
  ASSERT_TRUE(WaitUntil([&] { return TimeWaitOnPort(port); })) << "no connection in TIME_WAIT on the port";
  EXPECT_EQ(PlainBindError(port), EADDRINUSE) << "the port would be free even without SO_REUSEADDR";

  uint8_t again = NB3K_RegisterAsServer(b, name.c_str(), 0);
  ASSERT_NE(again, 0);
  uint8_t accepted = Join(b, a, port, "beta");
  ASSERT_NE(accepted, 0);
  // Numbering starts again with every registration.
  EXPECT_EQ(SlotName(accepted), name + "_1");
}

TEST_F(Listener, NameLongerThanEighteenCharacters) {
  VekWindow b = NewWindow();
  VekWindow a = NewWindow();
  uint16_t port = FreePort();
  const std::string name = "averyveryverylongserver." + std::to_string(port);
  uint8_t listener = NB3K_RegisterAsServer(b, name.c_str(), 0);
  ASSERT_NE(listener, 0);
  EXPECT_EQ(SlotName(listener), name.substr(0, 18));
  EXPECT_EQ(Slot(listener).name[18], '\0');
  // The port comes from the whole name.
  uint8_t client = 0;
  uint8_t first = Join(b, a, port, "alpha", &client);
  uint8_t second = Join(b, a, port, "beta");
  ASSERT_NE(first, 0);
  ASSERT_NE(second, 0);
  // The accepted names lose their number to the 18 characters and are alike.
  EXPECT_EQ(SlotName(first), name.substr(0, 18));
  EXPECT_EQ(SlotName(second), name.substr(0, 18));
  // Alike names, yet each channel is its own; the client learned the cut
  // name.
  NB3K_EndTCP(first);
  EXPECT_EQ(Slot(second).inUse.load(), 1u);
  Note lost;
  ASSERT_TRUE(WaitNote(a, MSG_LINK_LOST, &lost));
  EXPECT_EQ(lost.channel(), client);
  EXPECT_EQ(lost.text(), name.substr(0, 18));
  FreeNote(lost);
  ASSERT_EQ(NB3K_SendPacket(second, 2, "ok"), 1);
}

// No stale data from an earlier channel in the same slot: a framed accepted
// channel shows no peer before the client's hello, and a client's
// notifications carry owner 0 even in a slot that an accepted channel had.
TEST_F(Listener, SlotsCarryNothingOfTheirPreviousChannel) {
  VekWindow b = NewWindow();
  VekWindow a = NewWindow();
  uint16_t port = 0;
  std::string name = ListenerName("srv", &port);
  uint8_t listener = NB3K_RegisterAsServer(b, name.c_str(), 0);
  ASSERT_NE(listener, 0);
  uint8_t client = 0;
  uint8_t accepted = Join(b, a, port, "alpha", &client);
  ASSERT_NE(accepted, 0);
  NB3K_EndTCP(client);
  ASSERT_TRUE(WaitUntil([&] { return Slot(accepted).inUse.load() == 0; }));

  // The lowest free slot is the client's old one, whose peer held the
  // server's name: a silent connection lands there and must show nothing.
  Fd silent = PlainConnect(port);
  ASSERT_TRUE(silent.valid());
  ASSERT_TRUE(WaitUntil([&] {
    return Slot(client).inUse.load() != 0 && Slot(client).access.load() == ACCESS_OPEN;
  })) << "the silent connection was not accepted";
  uint8_t silentChannel = client;
  EXPECT_EQ(Slot(silentChannel).role, ROLE_ACCEPTED);
  EXPECT_EQ(Slot(silentChannel).linkState.load(), LINK_NONE);
  const char zero[kNameSize] = {};
  EXPECT_EQ(std::memcmp(Slot(silentChannel).peer, zero, kNameSize), 0) << SlotPeer(silentChannel);

  // The client takes the slot an accepted channel had (owner = listener).
  uint8_t reused = NB3K_IpConnectToServer(a, "server", "127.0.0.1", port, "beta", 0);
  ASSERT_EQ(reused, accepted);
  EXPECT_EQ(Slot(reused).owner, 0u);
  Note n;
  ASSERT_TRUE(WaitNote(b, MSG_CLIENT_JOINED, &n));
  uint8_t reusedPeer = n.channel();
  FreeNote(n);
  ASSERT_EQ(NB3K_SendPacket(reusedPeer, 1, "x"), 1);
  ASSERT_TRUE(WaitNote(a, MSG_DATA, &n));
  EXPECT_EQ(n.channel(), reused);
  EXPECT_EQ(n.owner(), 0);
  FreeNote(n);
}

// With every slot in use, connections are refused at once; a listener takes
// a connection that arrives then and closes it, and serves later ones once
// slots are free.
TEST_F(Listener, FullTableClosesConnectionsAndServesLaterOnes) {
  VekWindow b = NewWindow();
  VekWindow a = NewWindow();
  uint16_t port = 0;
  std::string name = ListenerName("srv", &port);
  uint8_t listener = NB3K_RegisterAsServer(b, name.c_str(), 0);
  ASSERT_NE(listener, 0);
  std::vector<uint8_t> fillers;
  for (int i = 0; i < kSlotCount; ++i) {
    uint8_t ch = ClaimSlot();
    if (ch == kNoFreeSlot) break;
    fillers.push_back(ch);
  }
  ASSERT_EQ(SlotsInUse(), 254);
  uint64_t t0 = plat::MonotonicMs();
  EXPECT_EQ(NB3K_IpConnectToServer(a, "server", "127.0.0.1", port, "alpha", 0), 0);
  EXPECT_LT(plat::MonotonicMs() - t0, static_cast<uint64_t>(plat::ScaledMs(kEchoReplyWaitMs)));

  // Two connections while full: each is closed, so the listener keeps
  // hearing of new ones.
  for (int i = 0; i < 2; ++i) {
    Fd c = PlainConnect(port);
    ASSERT_TRUE(c.valid());
    EXPECT_TRUE(PlainClosedByPeer(c, kDeadlineMs)) << "connection " << i << " was left waiting";
  }
  EXPECT_EQ(SlotsInUse(), 254);

  // Room for one client but not for its accepted channel: the client's
  // connect fails as its link drops.
  ReleaseSlot(fillers.back());
  fillers.pop_back();
  EXPECT_EQ(NB3K_IpConnectToServer(a, "server", "127.0.0.1", port, "alpha", 0), 0);
  ASSERT_TRUE(WaitUntil([] { return SlotsInUse() == 253; }));

  for (uint8_t f : fillers) ReleaseSlot(f);
  uint8_t client = 0;
  uint8_t accepted = Join(b, a, port, "beta", &client);
  ASSERT_NE(accepted, 0);
  // Connections closed for want of a slot used up no number.
  EXPECT_EQ(SlotName(accepted), name + "_1");
}

// A fault while registering: 0, nothing left open, and the name registers
// afterwards.
class RegisterFault : public DriverTest, public ::testing::WithParamInterface<plat::Fault> {};

TEST_P(RegisterFault, GivesEverythingBack) {
  VekWindow b = NewWindow();
  std::string name = ListenerName("srv");
  const int fds = OpenDescriptorCount();
  plat::InjectFault(GetParam(), 1);
  uint8_t failed = NB3K_RegisterAsServer(b, name.c_str(), 0);
  plat::ClearFaults();
  EXPECT_EQ(failed, 0);
  EXPECT_LE(OpenDescriptorCount(), fds);  // a record of an earlier thread may leave meanwhile
  EXPECT_EQ(SlotsInUse(), 0);
  EXPECT_EQ(NB3K_RegisterAsServer(b, name.c_str(), 0), 1) << "the failed registration held its slot or port";
}

INSTANTIATE_TEST_SUITE_P(Steps, RegisterFault,
                         ::testing::Values(plat::Fault::kEventCreate, plat::Fault::kNetEventCreate,
                                           plat::Fault::kSocketCreate, plat::Fault::kHeapCreate,
                                           plat::Fault::kThreadCreate));

// Connections keep waiting in the backlog when the listener is closed: the
// close is heard after the accept under way, not once the backlog is empty
// (a backlog that never empties would hold the close for its whole wait).
TEST_F(Listener, CloseIsHeardWhileConnectionsKeepWaiting) {
  VekWindow b = NewWindow();
  uint16_t port = 0;
  std::string name = ListenerName("srv", &port);
  uint8_t listener = NB3K_RegisterAsServer(b, name.c_str(), OPT_RAW);
  ASSERT_NE(listener, 0);
  constexpr int kWaiting = 20;
  std::vector<Fd> clients;
  std::thread closer;
  {
    // Holding the table's lock holds the listener in its first accept, at
    // the claim of a slot, while the other connections queue up behind it.
    plat::Lock hold(Table()->tableLock);
    for (int i = 0; i < kWaiting; ++i) {
      clients.push_back(PlainConnect(port));
      ASSERT_TRUE(clients.back().valid());
    }
    closer = std::thread([listener] { NB3K_EndTCP(listener); });
    ASSERT_TRUE(WaitUntil([listener] { return plat::EventIsSet(Slot(listener).wakeEvent); }));
  }
  closer.join();
  EXPECT_EQ(Slot(listener).inUse.load(), 0u);
  int accepted = 0;
  Note n;
  while (NextNote(b, &n, 0)) {
    if (n.message == MSG_RAW_ACCEPTED) ++accepted;
    FreeNote(n);
  }
  EXPECT_LE(accepted, 1) << "the listener emptied its backlog before it heard the close";
  for (const Fd& c : clients) EXPECT_TRUE(PlainClosedByPeer(c, kDeadlineMs));
}

// A fault while accepting one connection: the connection is closed, the
// host hears nothing of it, nothing is left open, and the listener serves
// the next client under the first number.
struct AcceptFault {
  const char* label;
  plat::Fault fault;
  int32_t options;
};

void PrintTo(const AcceptFault& f, std::ostream* os) { *os << f.label; }

class AcceptFaultTest : public Listener, public ::testing::WithParamInterface<AcceptFault> {};

TEST_P(AcceptFaultTest, ClosesTheConnectionAndGoesOn) {
  const AcceptFault f = GetParam();
  VekWindow b = NewWindow();
  VekWindow a = NewWindow();
  uint16_t port = 0;
  std::string name = ListenerName("srv", &port);
  uint8_t listener = NB3K_RegisterAsServer(b, name.c_str(), f.options);
  ASSERT_NE(listener, 0);
  const int fds = OpenDescriptorCount();

  plat::InjectFault(f.fault, 1);
  Fd c = PlainConnect(port);
  ASSERT_TRUE(c.valid());
  bool closed = PlainClosedByPeer(c, kDeadlineMs);
  plat::ClearFaults();
  EXPECT_TRUE(closed);
  c.Reset();
  // The slot goes back after the socket was closed.
  ASSERT_TRUE(WaitUntil([] { return SlotsInUse() == 1; }));
  // A raw channel's worker runs before its announcement: when the post fails
  // it ends, and its thread's record goes a moment after the slot.
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() <= fds; })) << OpenDescriptorCount() << " vs " << fds;
  std::vector<Note> told;
  Note n;
  while (NextNote(b, &n, 0)) told.push_back(n);
  // A raw channel is announced only once its worker runs (held back until
  // the announcement is made), so a worker that cannot start goes unheard.
  EXPECT_TRUE(told.empty()) << "message " << told[0].message;
  for (const Note& t : told) FreeNote(t);

  uint8_t client = NB3K_IpConnectToServer(a, "server", "127.0.0.1", port, "alpha", f.options);
  ASSERT_NE(client, 0);
  ASSERT_TRUE(WaitNote(b, (f.options & OPT_RAW) ? MSG_RAW_ACCEPTED : MSG_CLIENT_JOINED, &n));
  EXPECT_EQ(SlotName(n.channel()), name + "_1");
  FreeNote(n);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AcceptFaultTest,
    ::testing::Values(AcceptFault{"NetEvent", plat::Fault::kNetEventCreate, 0},
                      AcceptFault{"WakeEvent", plat::Fault::kEventCreate, 0},
                      AcceptFault{"QueueHeap", plat::Fault::kHeapCreate, 0},
                      AcceptFault{"Thread", plat::Fault::kThreadCreate, 0},
                      AcceptFault{"RawAnnouncement", plat::Fault::kWindowPost, OPT_RAW},
                      AcceptFault{"RawThread", plat::Fault::kThreadCreate, OPT_RAW}),
    [](const ::testing::TestParamInfo<AcceptFault>& i) { return std::string(i.param.label); });

}  // namespace
}  // namespace tvx::test

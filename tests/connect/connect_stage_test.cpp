// The connect stage of an outgoing channel: a connect that the system fails
// at once is reported at once, and a close while the connect is pending ends
// the channel at once.  Each test makes a network namespace of its own in
// which nothing leaves: only loopback, and one end of a veth pair whose
// other end is down, which drops what is sent on it.
#include <gtest/gtest.h>

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/channel_table.h"
#include "platform/platform.h"
#include "support/connect_support.h"
#include "support/driver_fixture.h"
#include "support/namespace_util.h"

namespace tvx::test {
namespace {

// Nothing routes to it: the connect fails with "network unreachable".
constexpr const char* kUnroutable = "10.213.77.9";
// Routed onto that veth end with a fixed neighbour: the SYN is dropped
// there and the connect stays pending.
constexpr const char* kSilent = "10.213.78.2";
// Well below the connect stage's wait (12000 ms), well above what a prompt
// answer takes on a loaded machine.
constexpr uint64_t kPromptMs = 3000;

class ConnectStage : public DriverTest {
 protected:
  bool StartDriverInSetUp() const override { return false; }
  int TimePercent() const override { return 100; }  // the stage's real wait

  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "a network namespace of the test's own needs root";
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "cannot make a network namespace: " << std::strerror(errno);
    ASSERT_TRUE(BringLoopbackUp());
    DriverTest::SetUp();
    if (IsSkipped()) return;
    StartDriver();
  }
};

TEST_F(ConnectStage, ImmediateFailureIsReportedAtOnce) {
  VekWindow w = NewWindow();
  for (int32_t options : {OPT_ASYNC, OPT_ASYNC | OPT_RAW}) {
    SCOPED_TRACE(options);
    const uint64_t before = plat::MonotonicMs();
    uint8_t c = NB3K_IpConnectToServer(w, "server", kUnroutable, 7000, "alpha", options);
    ASSERT_NE(c, 0);
    Note n;
    ASSERT_TRUE(WaitNote(w, MSG_CONNECT_FAILED, &n));
    const uint64_t took = plat::MonotonicMs() - before;
    EXPECT_EQ(n.channel(), c);
    FreeNote(n);
    EXPECT_LT(took, kPromptMs) << "the failure waited for the connect stage's time-out";
    EXPECT_TRUE(WaitUntil([] { return SlotsInUse() == 0; }));
  }
}

TEST_F(ConnectStage, CloseWhileConnectingEndsAtOnce) {
  // One end of a veth pair whose other end stays down: what is sent on it
  // is dropped.
  ASSERT_EQ(std::system("ip link add tvxdrop0 type veth peer name tvxdrop1 && "
                        "ip addr add 10.213.78.1/24 dev tvxdrop0 && "
                        "ip link set tvxdrop0 up && "
                        "ip neigh replace 10.213.78.2 lladdr 02:00:00:00:00:02 dev tvxdrop0 nud permanent"),
            0);
  VekWindow w = NewWindow();
  for (int32_t options : {OPT_ASYNC, OPT_ASYNC | OPT_RAW}) {
    SCOPED_TRACE(options);
    uint8_t c = NB3K_IpConnectToServer(w, "server", kSilent, 7000, "alpha", options);
    ASSERT_NE(c, 0);
    // A packet queued while connecting does not end the stage.
    EXPECT_EQ(NB3K_SendPacket(c, 4, "ping"), 1);
    EXPECT_EQ(Slot(c).inUse.load(), 1u);
    const uint64_t before = plat::MonotonicMs();
    NB3K_EndTCP(c);
    const uint64_t took = plat::MonotonicMs() - before;
    EXPECT_LT(took, kPromptMs) << "the close waited for the connect stage";
    EXPECT_EQ(Slot(c).inUse.load(), 0u);
    // The host closed it itself: nothing is posted.
    Note n;
    EXPECT_FALSE(NextNote(w, &n, 0)) << "message " << n.message;
  }
  EXPECT_EQ(plat::AbandonedThreadsRunning(), 0);
}

}  // namespace
}  // namespace tvx::test

/*
 * The fixture runs a real driver around each test: SetUp scales time and may start it, and
 * TearDown drains the windows, ends the driver and only then destroys the windows. What the driver
 * tells a window is taken as a Note, whose buffer belongs to the taker until FreeNote hands it
 * back. WaitNote waits for one message code, while WaitUntil polls a condition that no message
 * announces.
 */
#include "support/driver_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/channel_table.h"
#include "core/driver_state.h"
#include "platform/platform.h"
#include "support/child_process.h"

namespace tvx::test {

std::string Note::text() const {
  // The length in the upper half of wParam bounds the search for a NUL. A wParam of 0x00050203
  // means 5 bytes, owner 2, channel 3.
  if (lParam == 0) return std::string();
  const char* p = reinterpret_cast<const char*>(lParam);
  return std::string(p, strnlen(p, length()));
}

bool NextNote(VekWindow w, Note* out, int32_t timeoutMs) {
  VekMessage m{};
  // On failure *out keeps what it held.
  if (VekGetMessage(w, &m, timeoutMs) != 1) return false;
  out->message = m.message;
  out->wParam = m.wParam;
  out->lParam = m.lParam;
  return true;
}

bool WaitNote(VekWindow w, uint32_t code, Note* out, int32_t timeoutMs, std::vector<Note>* skipped) {
  uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
  for (;;) {
    // The remaining time is worked out anew for each message, so a stream of other notes cannot
    // prolong the wait.
    uint64_t now = plat::MonotonicMs();
    if (now >= deadline) return false;
    Note n;
    if (!NextNote(w, &n, static_cast<int32_t>(deadline - now))) return false;
    if (n.message == code) {
      *out = n;
      return true;
    }
    // Collected notes keep their buffers, and the caller must free them, as it must the one
    // returned in *out.
    if (skipped != nullptr) {
      skipped->push_back(n);
    } else {
      FreeNote(n);
    }
  }
}

void FreeNote(const Note& n) { VekFree(n.wParam, reinterpret_cast<void*>(n.lParam)); }

namespace {

// States without a notification of their own change on another thread; a
// wait on an event nobody sets paces the re-checks without spinning.  Made
// once for the process as it starts, so descriptor counts stay honest.
plat::Event* const gPace = plat::EventCreate(false, "test-pace");  // at start-up, before any count
plat::Event* PaceEvent() { return gPace; }

}  // namespace

bool WaitUntil(const std::function<bool()>& done, int32_t timeoutMs) {
  plat::Event* pace = PaceEvent();
  uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
  bool ok = false;
  for (;;) {
    // Tested before the deadline, so the predicate runs at least once, even with a time-out of 0.
    // It runs on the calling thread.
    if (done()) {
      ok = true;
      break;
    }
    uint64_t now = plat::MonotonicMs();
    if (now >= deadline) break;
    plat::WaitOne(plat::On(pace), 5);
  }
  return ok;
}

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it took. The socket never
  // connects, so closing it leaves no TIME_WAIT on the port.
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string ListenerName(const std::string& stem, uint16_t* portOut) {
  uint16_t port = FreePort();
  if (portOut != nullptr) *portOut = port;
  // The stem "srv" with port 40123 gives "srv.40123".
  return stem + "." + std::to_string(port);
}

bool IsRoot() { return geteuid() == 0; }

int OpenDescriptorCount() {
  // The entries "." and ".." and the descriptor of opendir itself are counted as well: with only
  // 0, 1 and 2 open the result is 6. Use it to compare counts, not as an exact number.
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++count;
    closedir(d);
  }
  return count;
}

void DriverTest::SetUp() {
  PaceEvent();
  plat::SetTimeScale(TimePercent());
  // Every test of this fixture starts the driver sooner or later; without
  // the right to an ICMP socket they all skip, and say so.
  if (!CanOpenIcmpSocket())
    GTEST_SKIP() << "the driver needs an ICMP socket: run as root, with CAP_NET_RAW, or with ping sockets allowed "
                    "(net.ipv4.ping_group_range)";
  if (StartDriverInSetUp()) StartDriver();
}

void DriverTest::StartDriver(int32_t idleMs) {
  // A machine without the right to an ICMP socket skips, and says so.
  if (!CanOpenIcmpSocket())
    GTEST_SKIP() << "the driver needs an ICMP socket: run as root, with CAP_NET_RAW, or with ping sockets allowed "
                    "(net.ipv4.ping_group_range)";
  ASSERT_EQ(DriverStart(idleMs), 1) << "the driver needs an ICMP socket: run as root or allow ping sockets";
  // Reached only when the assertion held, so EndDriver never ends a driver that failed to start.
  started_ = true;
}

void DriverTest::EndDriver() {
  // A test may end the driver itself; the call from TearDown then does nothing.
  if (!started_) return;
  DriverEnd();
  started_ = false;
}

void DriverTest::TearDown() {
  for (VekWindow w : windows_) {
    // A time-out of 0 takes just what is queued already, and the buffers go back while the driver
    // is still up.
    Note n;
    while (NextNote(w, &n, 0)) FreeNote(n);
  }
  if (started_) {
    ChannelTable* t = Table();
    EndDriver();
    (void)t;
  }
  for (VekWindow w : windows_) VekDestroyWindow(w);
  windows_.clear();
  // Injected faults and the time scale would otherwise carry over into the next test of the
  // process.
  plat::ClearFaults();
  plat::SetTimeScale(100);
}

VekWindow DriverTest::NewWindow() {
  VekWindow w = VekCreateWindow();
  EXPECT_NE(w, 0u);
  windows_.push_back(w);
  return w;
}

DriverTest::Pair DriverTest::Connect(VekWindow server, VekWindow client, int32_t options,
                                     const std::string& clientName) {
  Pair p;
  uint16_t port = 0;
  p.listenerName = ListenerName("srv", &port);
  // Only OPT_RAW is passed on, to both ends alike; other bits in the options have no effect here.
  p.listener = NB3K_RegisterAsServer(server, p.listenerName.c_str(), options & OPT_RAW);
  EXPECT_NE(p.listener, 0);
  p.client = NB3K_IpConnectToServer(client, "server", "127.0.0.1", port, clientName.c_str(), options & OPT_RAW);
  EXPECT_NE(p.client, 0);
  Note n;
  // The accepted channel is known only from the server's message, and which message that is
  // depends on the mode.
  uint32_t code = (options & OPT_RAW) ? MSG_RAW_ACCEPTED : MSG_CLIENT_JOINED;
  EXPECT_TRUE(WaitNote(server, code, &n)) << "the server never heard of the client";
  p.accepted = n.channel();
  FreeNote(n);
  return p;
}

}  // namespace tvx::test

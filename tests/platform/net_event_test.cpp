// TCP sockets and Winsock-style event selection over loopback: each network
// event is reported once and again only after the call that consumes it, and
// a wait with nothing to report sleeps instead of spinning.  The far end of
// each connection is a plain BSD socket, so that only our side is under test.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/socket_internal.h"
#include "support/namespace_util.h"

namespace tvx::plat {
namespace {

constexpr int32_t kDeadlineMs = 10000;  // generous bound for what must happen
constexpr int32_t kQuietMs = 300;       // how long "nothing happens" is watched
constexpr uint32_t kAllSelected = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;

uint32_t Loopback() { return ParseIPv4("127.0.0.1"); }

// A plain descriptor, closed at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return 0;
  return ntohs(sa.sin_port);
}

// A socket bound to an ephemeral loopback port, listening or not.
int BoundPeer(bool listening) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = LoopbackAddress(0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
      (listening && listen(fd, 16) < 0)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int PeerConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = LoopbackAddress(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Accepts once a connection waits, within the deadline.
int PeerAccept(int listenFd) {
  pollfd p{listenFd, POLLIN, 0};
  if (poll(&p, 1, kDeadlineMs) != 1) return -1;
  return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool PeerWrite(int fd, const std::string& data) {
  return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

int64_t ThreadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::atomic<int> gSigpipes{0};
void CountSigpipe(int) { gSigpipes.fetch_add(1); }

class NetEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SocketsInfo info{};
    ASSERT_EQ(SocketsStartup(2, 2, &info), 0);
    wake_ = EventCreate(false, "wake");
    net_ = NetEventCreate();
    ASSERT_NE(wake_, nullptr);
    ASSERT_NE(net_, nullptr);
  }

  void TearDown() override {
    SocketClose(sock_);
    SocketClose(listener_);
    NetEventClose(net_);
    EventClose(wake_);
    SocketsCleanup();
    ClearFaults();
  }

  // The channel worker's wait: the network event first, the wake event second.
  int Wait(int32_t timeoutMs) {
    WaitObject objects[2] = {On(net_), On(wake_)};
    return WaitAny(objects, 2, timeoutMs);
  }

  // Waits for the network event to fire and enumerates what it reports.
  NetworkEvents Next() {
    NetworkEvents ev{};
    EXPECT_EQ(Wait(kDeadlineMs), 0) << "the network event did not fire";
    EXPECT_EQ(EnumNetworkEvents(sock_, net_, &ev), 0);
    return ev;
  }

  // Nothing must be reported for a while, and the wait must sleep through it
  // rather than spin: it may use only a fraction of the time on the CPU.
  void ExpectQuiet() {
    int64_t cpuBefore = ThreadCpuMicros();
    EXPECT_EQ(Wait(kQuietMs), kWaitTimeout) << "something fired that should not";
    int64_t cpuUsed = ThreadCpuMicros() - cpuBefore;
    EXPECT_LT(cpuUsed, kQuietMs * 1000 / 3) << "the wait spun on the CPU";
    NetworkEvents ev{};
    EXPECT_EQ(EnumNetworkEvents(sock_, net_, &ev), 0);
    EXPECT_EQ(ev.events, 0u);
  }

  // Our socket connected to a plain listener, selected for everything, with
  // the connect's report (FD_CONNECT and FD_WRITE) taken.
  void OpenConnected() {
    peerListener_.Reset(BoundPeer(true));
    ASSERT_GE(peerListener_.get(), 0);
    sock_ = TcpSocket();
    ASSERT_NE(sock_, nullptr);
    ASSERT_EQ(EventSelect(sock_, net_, kAllSelected), 0);
    ASSERT_EQ(SocketConnect(sock_, Loopback(), PortOf(peerListener_.get())), -1);
    ASSERT_EQ(LastSocketError(), WSAEWOULDBLOCK);
    NetworkEvents ev = Next();
    ASSERT_EQ(ev.events, FD_CONNECT | FD_WRITE);
    ASSERT_EQ(ev.errorCode[FD_CONNECT_BIT], 0);
    peer_.Reset(PeerAccept(peerListener_.get()));
    ASSERT_GE(peer_.get(), 0);
  }

  // Our socket accepted from our own listener, selected as the server side
  // selects it (no FD_CONNECT), with its first FD_WRITE taken.
  void OpenAccepted() {
    listener_ = TcpSocket();
    ASSERT_NE(listener_, nullptr);
    ASSERT_EQ(SocketBind(listener_, Loopback(), 0), 0);
    ASSERT_EQ(SocketListen(listener_, -1), 0);
    int port = SocketLocalPort(listener_);
    ASSERT_GT(port, 0);
    peer_.Reset(PeerConnect(static_cast<uint16_t>(port)));
    ASSERT_GE(peer_.get(), 0);
    uint32_t address = 0;
    uint16_t peerPort = 0;
    sock_ = SocketAccept(listener_, &address, &peerPort);
    ASSERT_NE(sock_, nullptr);
    EXPECT_EQ(address, Loopback());
    EXPECT_EQ(peerPort, PortOf(peer_.get()));
    ASSERT_EQ(EventSelect(sock_, net_, FD_READ | FD_WRITE | FD_CLOSE), 0);
    NetworkEvents ev = Next();
    ASSERT_EQ(ev.events, FD_WRITE) << "an accepted socket is writable once selected";
  }

  void Open(bool accepted) {
    if (accepted) {
      OpenAccepted();
    } else {
      OpenConnected();
    }
  }

  Event* wake_ = nullptr;
  NetEvent* net_ = nullptr;
  Socket* sock_ = nullptr;
  Socket* listener_ = nullptr;
  Fd peerListener_;
  Fd peer_;
};

// ---------------------------------------------------------------------------
// Start-up, errors and creation

TEST(SocketLayer, StartupNegotiatesTheVersion) {
  struct Case {
    uint8_t major, minor;
    int result;
    uint8_t gotMajor, gotMinor;
  };
  const Case cases[] = {
      {2, 2, 0, 2, 0}, {2, 0, 0, 2, 0}, {3, 0, 0, 2, 0}, {1, 1, 0, 1, 1},
      {1, 0, 0, 1, 0}, {0, 9, -1, 0, 0},  // -1: any failure
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    SocketsInfo info{0xEE, 0xEE};
    int rc = SocketsStartup(c.major, c.minor, &info);
    if (c.result == 0) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(info.majorVersion, c.gotMajor);
      EXPECT_EQ(info.minorVersion, c.gotMinor);
      SocketsCleanup();
    } else {
      EXPECT_NE(rc, 0);
    }
  }
  InjectFault(Fault::kSocketsVersion1, 1);
  SocketsInfo info{};
  EXPECT_EQ(SocketsStartup(2, 2, &info), 0) << "an old service still starts";
  EXPECT_EQ(info.majorVersion, 1);
  EXPECT_EQ(info.minorVersion, 1);
  SocketsCleanup();
  ClearFaults();
}

TEST(SocketLayer, ErrnoMapsToWinsockCodes) {
  struct Case {
    int err, wsa;
  };
  const Case cases[] = {
      {0, 0},
      {EAGAIN, WSAEWOULDBLOCK},
      {EWOULDBLOCK, WSAEWOULDBLOCK},
      {EINPROGRESS, WSAEINPROGRESS},
      {ENETDOWN, WSAENETDOWN},
      {ENETUNREACH, WSAENETUNREACH},
      {ECONNRESET, WSAECONNRESET},
      {EPIPE, WSAECONNRESET},
      {ECONNREFUSED, WSAECONNREFUSED},
      {ETIMEDOUT, WSAETIMEDOUT},
      {EHOSTUNREACH, WSAEHOSTUNREACH},
      {EADDRINUSE, WSAEADDRINUSE},
      {ECONNABORTED, WSAECONNABORTED},
      {ENOTCONN, WSAENOTCONN},
      {EMFILE, WSAEMFILE},
      {EBADF, WSAEBADF},
      {EDOM, WSAEINVAL},  // nothing to do with sockets: the default
  };
  for (const Case& c : cases) EXPECT_EQ(WsaFromErrno(c.err), c.wsa) << "errno " << c.err;
}

TEST(SocketLayer, LastErrorBelongsToTheFailingThread) {
  ASSERT_EQ(SocketBind(nullptr, Loopback(), 0), -1);
  ASSERT_EQ(LastSocketError(), WSAENOTSOCK);
  Fd taken(BoundPeer(true));
  ASSERT_GE(taken.get(), 0);
  int otherThreads = 0;
  std::thread other([&] {
    Socket* s = TcpSocket();
    if (s == nullptr) return;
    if (SocketBind(s, Loopback(), PortOf(taken.get())) == -1) otherThreads = LastSocketError();
    SocketClose(s);
  });
  other.join();
  EXPECT_EQ(otherThreads, WSAEADDRINUSE);
  EXPECT_EQ(LastSocketError(), WSAENOTSOCK);
}

TEST(SocketLayer, InjectedCreationFailures) {
  InjectFault(Fault::kSocketCreate, 1);
  EXPECT_EQ(TcpSocket(), nullptr);
  Socket* s = TcpSocket();
  EXPECT_NE(s, nullptr) << "only one failure was injected";
  SocketClose(s);
  InjectFault(Fault::kNetEventCreate, 1);
  EXPECT_EQ(NetEventCreate(), nullptr);
  NetEvent* n = NetEventCreate();
  EXPECT_NE(n, nullptr);
  NetEventClose(n);
  ClearFaults();
}

TEST_F(NetEventTest, BadArgumentsFailWithoutEffect) {
  NetworkEvents ev{};
  EXPECT_EQ(EnumNetworkEvents(nullptr, net_, &ev), -1);
  EXPECT_EQ(LastSocketError(), WSAENOTSOCK);
  sock_ = TcpSocket();
  ASSERT_NE(sock_, nullptr);
  EXPECT_EQ(EnumNetworkEvents(sock_, net_, &ev), -1) << "the socket is not selected on it";
  EXPECT_EQ(EventSelect(sock_, nullptr, FD_READ), -1);
  EXPECT_EQ(EventSelect(sock_, net_, 0x4000), -1) << "no such network event";
}

// ---------------------------------------------------------------------------
// FD_CONNECT

TEST_F(NetEventTest, ConnectReportsOnceWithWriteAndNothingBefore) {
  peerListener_.Reset(BoundPeer(true));
  ASSERT_GE(peerListener_.get(), 0);
  sock_ = TcpSocket();
  ASSERT_NE(sock_, nullptr);
  ASSERT_EQ(EventSelect(sock_, net_, kAllSelected), 0);
  ExpectQuiet();  // an unconnected socket has nothing to report
  ASSERT_EQ(SocketConnect(sock_, Loopback(), PortOf(peerListener_.get())), -1);
  EXPECT_EQ(LastSocketError(), WSAEWOULDBLOCK);
  NetworkEvents ev = Next();
  EXPECT_EQ(ev.events, FD_CONNECT | FD_WRITE);
  EXPECT_EQ(ev.errorCode[FD_CONNECT_BIT], 0);
  ExpectQuiet();
  // The connection works: data from the far end is reported.
  peer_.Reset(PeerAccept(peerListener_.get()));
  ASSERT_GE(peer_.get(), 0);
  ASSERT_TRUE(PeerWrite(peer_.get(), "hi"));
  EXPECT_EQ(Next().events, FD_READ);
}

TEST_F(NetEventTest, ConnectToClosedPortReportsRefusal) {
  Fd closed(BoundPeer(false));  // bound, never listening: refuses connections
  ASSERT_GE(closed.get(), 0);
  sock_ = TcpSocket();
  ASSERT_NE(sock_, nullptr);
  ASSERT_EQ(EventSelect(sock_, net_, kAllSelected), 0);
  ASSERT_EQ(SocketConnect(sock_, Loopback(), PortOf(closed.get())), -1);
  EXPECT_EQ(LastSocketError(), WSAEWOULDBLOCK);
  NetworkEvents ev = Next();
  EXPECT_EQ(ev.events, FD_CONNECT);
  EXPECT_EQ(ev.errorCode[FD_CONNECT_BIT], WSAECONNREFUSED);
  ExpectQuiet();  // the dead socket's hang-up must not keep firing
}

// A connect that the system fails at once (no route) is reported at the next
// wait, as FD_CONNECT with its error, and then nothing more.
TEST_F(NetEventTest, ConnectFailingAtOnceIsReportedAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace of the test's own needs root";
  // Only loopback is up in it: no route leads anywhere else, nothing leaves.
  ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "cannot make a network namespace";
  ASSERT_TRUE(tvx::test::BringLoopbackUp());
  for (bool selectFirst : {true, false}) {
    SCOPED_TRACE(selectFirst ? "selected before the connect" : "selected after it");
    SocketClose(sock_);
    sock_ = TcpSocket();
    ASSERT_NE(sock_, nullptr);
    if (selectFirst) {
      ASSERT_EQ(EventSelect(sock_, net_, kAllSelected), 0);
    } else {
      ASSERT_EQ(SocketSetNonBlocking(sock_), 0);
    }
    EXPECT_EQ(SocketConnect(sock_, ParseIPv4("10.213.77.9"), 7000), -1);
    EXPECT_EQ(LastSocketError(), WSAENETUNREACH);
    if (!selectFirst) {
      ASSERT_EQ(EventSelect(sock_, net_, kAllSelected), 0);
    }
    NetworkEvents ev = Next();
    EXPECT_EQ(ev.events, FD_CONNECT);
    EXPECT_EQ(ev.errorCode[FD_CONNECT_BIT], WSAENETUNREACH);
    ExpectQuiet();
  }
}

TEST_F(NetEventTest, SelectionAfterTheConnectStarted) {
  // Selected while a non-blocking connect is in progress: FD_CONNECT comes.
  // Selected after a blocking connect: only FD_WRITE, the socket is writable.
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking connect" : "non-blocking connect");
    Fd listener(BoundPeer(true));
    ASSERT_GE(listener.get(), 0);
    sock_ = TcpSocket();
    ASSERT_NE(sock_, nullptr);
    if (blocking) {
      ASSERT_EQ(SocketConnect(sock_, Loopback(), PortOf(listener.get())), 0);
    } else {
      ASSERT_EQ(SocketSetNonBlocking(sock_), 0);
      ASSERT_EQ(SocketConnect(sock_, Loopback(), PortOf(listener.get())), -1);
      ASSERT_EQ(LastSocketError(), WSAEWOULDBLOCK);
    }
    ASSERT_EQ(EventSelect(sock_, net_, kAllSelected), 0);
    NetworkEvents ev = Next();
    EXPECT_EQ(ev.events, blocking ? FD_WRITE : FD_CONNECT | FD_WRITE);
    EXPECT_EQ(ev.errorCode[FD_CONNECT_BIT], 0);
    ExpectQuiet();
    SocketClose(sock_);
    sock_ = nullptr;
  }
}

// ---------------------------------------------------------------------------
// FD_ACCEPT

TEST_F(NetEventTest, AcceptReportedOnceUntilAcceptIsCalled) {
  sock_ = TcpSocket();
  ASSERT_NE(sock_, nullptr);
  ASSERT_EQ(SocketSetReuseAddr(sock_), 0);
  ASSERT_EQ(SocketBind(sock_, Loopback(), 0), 0);
  ASSERT_EQ(SocketListen(sock_, -1), 0);
  ASSERT_EQ(EventSelect(sock_, net_, FD_ACCEPT), 0);
  int port = SocketLocalPort(sock_);
  ASSERT_GT(port, 0);
  ExpectQuiet();  // nobody connects yet

  Fd first(PeerConnect(static_cast<uint16_t>(port)));
  Fd second(PeerConnect(static_cast<uint16_t>(port)));
  ASSERT_GE(first.get(), 0);
  ASSERT_GE(second.get(), 0);
  EXPECT_EQ(Next().events, FD_ACCEPT);
  ExpectQuiet();  // two connections wait, but accept was not called

  uint16_t firstPort = 0, secondPort = 0;
  Socket* accepted = SocketAccept(sock_, nullptr, &firstPort);
  ASSERT_NE(accepted, nullptr);
  SocketClose(accepted);
  EXPECT_EQ(Next().events, FD_ACCEPT) << "the second connection still waits";
  accepted = SocketAccept(sock_, nullptr, &secondPort);
  ASSERT_NE(accepted, nullptr);
  SocketClose(accepted);
  EXPECT_EQ(firstPort, PortOf(first.get()));
  EXPECT_EQ(secondPort, PortOf(second.get()));
  ExpectQuiet();

  Fd third(PeerConnect(static_cast<uint16_t>(port)));
  ASSERT_GE(third.get(), 0);
  EXPECT_EQ(Next().events, FD_ACCEPT);
  accepted = SocketAccept(sock_, nullptr, nullptr);
  ASSERT_NE(accepted, nullptr);
  SocketClose(accepted);
  // The selection made the listener non-blocking: an accept with nothing
  // waiting is refused at once.
  EXPECT_EQ(SocketAccept(sock_, nullptr, nullptr), nullptr);
  EXPECT_EQ(LastSocketError(), WSAEWOULDBLOCK);
  ExpectQuiet();
}

// ---------------------------------------------------------------------------
// FD_READ, FD_WRITE and FD_CLOSE, on both kinds of connected socket

class ConnectedTest : public NetEventTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Sends while the far end does not read, until the socket refuses; adds
  // what went to *sent.
  void FillUntilRefused(int64_t* sent) {
    const std::vector<char> chunk(64 * 1024, 'x');
    bool refused = false;
    for (int i = 0; i < 4096 && !refused; ++i) {
      int n = SocketSend(sock_, chunk.data(), static_cast<int>(chunk.size()));
      if (n < 0) {
        ASSERT_EQ(LastSocketError(), WSAEWOULDBLOCK);
        refused = true;
      } else {
        *sent += n;
      }
    }
    ASSERT_TRUE(refused) << "the connection never filled up";
  }
  // The far end reads `sent` bytes on a thread of its own.
  std::thread DrainPeer(int64_t sent, int64_t* drained) {
    return std::thread([this, sent, drained] {
      std::vector<char> sink(256 * 1024);
      while (*drained < sent) {
        ssize_t n = recv(peer_.get(), sink.data(), sink.size(), 0);
        if (n <= 0) return;
        *drained += n;
      }
    });
  }
};

INSTANTIATE_TEST_SUITE_P(Sockets, ConnectedTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Accepted" : "Connected");
                         });

TEST_P(ConnectedTest, ReadReportedOnceUntilReceived) {
  ASSERT_NO_FATAL_FAILURE(Open(GetParam()));
  ExpectQuiet();
  ASSERT_TRUE(PeerWrite(peer_.get(), "0123456789"));
  EXPECT_EQ(Next().events, FD_READ);
  ExpectQuiet();  // the data is still unread

  char buffer[16];
  ASSERT_EQ(SocketRecv(sock_, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(Next().events, FD_READ) << "six bytes remain";
  ASSERT_EQ(SocketRecv(sock_, buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "456789");
  ExpectQuiet();

  ASSERT_TRUE(PeerWrite(peer_.get(), "more"));
  EXPECT_EQ(Next().events, FD_READ);
}

TEST_P(ConnectedTest, WriteReportedOnlyAfterARefusedSend) {
  ASSERT_NO_FATAL_FAILURE(Open(GetParam()));
  ExpectQuiet();  // writable all along, but nothing was refused
  const std::vector<char> chunk(64 * 1024, 'x');
  ASSERT_EQ(SocketSend(sock_, chunk.data(), 100), 100);
  ExpectQuiet();  // a send that went through arms nothing

  int64_t sent = 100;
  ASSERT_NO_FATAL_FAILURE(FillUntilRefused(&sent));

  int64_t drained = 0;
  std::thread reader = DrainPeer(sent, &drained);
  EXPECT_EQ(Next().events, FD_WRITE);
  reader.join();
  EXPECT_EQ(drained, sent);
  ExpectQuiet();
}

// A connection whose peer stops reading keeps little unsent in the kernel
// (the rest stays with the caller), and still reports FD_WRITE once the peer
// reads again.
TEST_P(ConnectedTest, UnsentLimitBoundsWhatTheKernelHolds) {
  ASSERT_NO_FATAL_FAILURE(Open(GetParam()));
  constexpr int kLimit = 128 * 1024;
  ASSERT_EQ(SocketLimitUnsent(sock_, kLimit), 0);
  int64_t sent = 0;
  ASSERT_NO_FATAL_FAILURE(FillUntilRefused(&sent));
  int unsent = -1;
  ASSERT_EQ(ioctl(detail::SocketFd(sock_), SIOCOUTQNSD, &unsent), 0);
  // One segment's worth may go past the limit before the check stops it.
  EXPECT_LE(unsent, kLimit + 64 * 1024);

  int64_t drained = 0;
  std::thread reader = DrainPeer(sent, &drained);
  EXPECT_EQ(Next().events, FD_WRITE);
  reader.join();
  EXPECT_EQ(drained, sent);
}

// The same limit while the peer reads all along, in small pieces: every
// refused send is followed by FD_WRITE, however the peer's reads and the
// kernel's window updates fall, so a sender never waits on a write event
// that does not come.
TEST_P(ConnectedTest, UnsentLimitNeverLosesAWriteEvent) {
  ASSERT_NO_FATAL_FAILURE(Open(GetParam()));
  ASSERT_EQ(SocketLimitUnsent(sock_, 128 * 1024), 0);
  constexpr int64_t kTotal = 256ll * 1024 * 1024;
  std::atomic<int64_t> drained{0};
  std::thread reader([&] {
    std::vector<char> sink(1000);
    while (drained.load() < kTotal) {
      ssize_t n = recv(peer_.get(), sink.data(), sink.size(), 0);
      if (n <= 0) return;
      drained += n;
    }
  });
  const std::vector<char> chunk(64 * 1024, 'x');
  int64_t sent = 0;
  int refusals = 0;
  while (sent < kTotal && !HasFatalFailure()) {
    const int want = static_cast<int>(std::min<int64_t>(kTotal - sent, static_cast<int64_t>(chunk.size())));
    int n = SocketSend(sock_, chunk.data(), want);
    if (n > 0) {
      sent += n;
      continue;
    }
    ASSERT_EQ(LastSocketError(), WSAEWOULDBLOCK);
    ++refusals;
    NetworkEvents ev{};
    ASSERT_EQ(Wait(kDeadlineMs), 0) << "no FD_WRITE after refusal " << refusals << ", " << sent - drained.load()
                                    << " bytes not yet read";
    ASSERT_EQ(EnumNetworkEvents(sock_, net_, &ev), 0);
    ASSERT_NE(ev.events & FD_WRITE, 0u);
  }
  reader.join();
  EXPECT_EQ(drained.load(), kTotal);
  EXPECT_GT(refusals, 0) << "the peer never fell behind";
}

TEST_P(ConnectedTest, GracefulCloseComesAfterTheData) {
  for (size_t pending : {size_t{0}, size_t{100}}) {
    SCOPED_TRACE(std::to_string(pending) + " bytes before the close");
    ASSERT_NO_FATAL_FAILURE(Open(GetParam()));
    ASSERT_TRUE(PeerWrite(peer_.get(), std::string(pending, 'd')));
    peer_.Reset();
    if (pending > 0) {
      EXPECT_EQ(Next().events, FD_READ);
      ExpectQuiet();  // the end is behind unread data
      char buffer[256];
      size_t got = 0;
      for (int i = 0; i < 100 && got < pending; ++i) {
        int n = SocketRecv(sock_, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
      }
      ASSERT_EQ(got, pending);
    }
    NetworkEvents ev = Next();
    EXPECT_EQ(ev.events, FD_CLOSE);
    EXPECT_EQ(ev.errorCode[FD_CLOSE_BIT], 0);
    ExpectQuiet();  // reported once
    char byte;
    EXPECT_EQ(SocketRecv(sock_, &byte, 1), 0);
    ExpectQuiet();  // receiving again must not make the end fire again
    SocketClose(sock_);
    sock_ = nullptr;
    SocketClose(listener_);
    listener_ = nullptr;
  }
}

TEST_P(ConnectedTest, ResetReportsCloseAndSendsFailQuietly) {
  ASSERT_NO_FATAL_FAILURE(Open(GetParam()));
  struct sigaction counting {};
  counting.sa_handler = CountSigpipe;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGPIPE, &counting, &previous), 0);

  linger abort{1, 0};  // closing with a zero linger time sends a reset
  ASSERT_EQ(setsockopt(peer_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  peer_.Reset();
  NetworkEvents ev = Next();
  EXPECT_EQ(ev.events, FD_CLOSE);
  EXPECT_EQ(ev.errorCode[FD_CLOSE_BIT], WSAECONNRESET);
  ExpectQuiet();  // the error state stays, the report does not repeat

  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(SocketSend(sock_, "late", 4), -1);
    EXPECT_EQ(LastSocketError(), WSAECONNRESET);
  }
  EXPECT_EQ(gSigpipes.load(), 0);
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST_P(ConnectedTest, WakeEventAndNetworkEventAreTold) {
  ASSERT_NO_FATAL_FAILURE(Open(GetParam()));
  EventSet(wake_);
  EXPECT_EQ(Wait(kDeadlineMs), 1);
  ASSERT_TRUE(PeerWrite(peer_.get(), "x"));
  EventReset(wake_);
  EXPECT_EQ(Next().events, FD_READ);
  // Both ready: the network event comes first, and waiting again without
  // enumerating finds it still pending.
  char byte;
  ASSERT_EQ(SocketRecv(sock_, &byte, 1), 1);
  ASSERT_TRUE(PeerWrite(peer_.get(), "y"));
  ASSERT_EQ(Wait(kDeadlineMs), 0);
  EventSet(wake_);
  EXPECT_EQ(Wait(kDeadlineMs), 0);
  NetworkEvents ev{};
  ASSERT_EQ(EnumNetworkEvents(sock_, net_, &ev), 0);
  EXPECT_EQ(ev.events, FD_READ);
  EXPECT_EQ(Wait(kDeadlineMs), 1) << "nothing else is pending on the socket";
}

}  // namespace
}  // namespace tvx::plat

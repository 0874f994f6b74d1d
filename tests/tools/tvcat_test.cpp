// tvcat as a user runs it: separate processes talking over loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "faults/netns.h"
#include "support/child_process.h"
#include "support/driver_fixture.h"

namespace tvx::test {
namespace {

constexpr int kWaitMs = 20000;
// tvcat leaves within about a second of a Ctrl-C; this leaves room for a
// loaded machine, far below the 10 to 120 s the library's own waits take.
constexpr int kQuitMs = 8000;
constexpr const char* kClosingLine = "tvcat: closing; Ctrl-C again to quit now\n";

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A TCP server on loopback that takes connections into its backlog and never
// reads nor answers: the kernel completes the connect, nothing more happens.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive buffer, so that a sender's channel fills soon.
    int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof sa;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd_, 4) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &size) == 0)
      port_ = ntohs(sa.sin_port);
  }
  ~SilentServer() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A plain TCP client of the test's own, for peers that tvcat does not expect.
class PlainClient {
 public:
  explicit PlainClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~PlainClient() { Close(); }
  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void HalfClose() { shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The bytes of a framed channel, written out here as a foreign peer would.
std::string DataFrame(const std::string& body) {
  size_t length = body.size() + 6;
  std::string frame = {'$', '%', 0, 0, static_cast<char>(length & 0xFF), static_cast<char>(length >> 8)};
  return frame + body;
}
std::string Hello(const std::string& name) {
  std::string packet(48, '\0');
  packet[0] = '$';
  packet[1] = '%';
  packet[2] = 3;   // hello
  packet[4] = 48;  // length
  packet[6] = 3;   // type word
  packet.replace(8, name.size(), name);
  return packet;
}

std::string TvcatPath() { return ProgramDirectory() + "/tvcat"; }

// Every byte a terminal would see is printable ASCII or a line break.
::testing::AssertionResult OnlyPrintable(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '\n' && (c < 0x20 || c > 0x7E))
      return ::testing::AssertionFailure() << "byte 0x" << std::hex << int(c) << " at " << std::dec << i;
  }
  return ::testing::AssertionSuccess();
}

class Tvcat : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanOpenIcmpSocket())
      GTEST_SKIP() << "the driver needs an ICMP socket: run as root or with CAP_NET_RAW";
  }

  // Starts `tvcat listen NAME ...` and waits until it listens.
  void StartListener(ChildProcess* p, const std::string& name, std::vector<std::string> extra,
                     bool pipeInput = false) {
    std::vector<std::string> argv = {TvcatPath(), "listen", name};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(p->Start(argv, {.pipeInput = pipeInput}));
    ASSERT_TRUE(p->WaitForError("listening as", kWaitMs)) << p->error();
  }

  // Ctrl-C ends a listener cleanly, with status 0.
  void StopListener(ChildProcess* p) {
    p->Signal(SIGINT);
    EXPECT_EQ(p->Wait(kWaitMs), 0) << p->error();
    EXPECT_NE(p->error().find("closed;"), std::string::npos) << p->error();
  }
};

struct ExchangeCase {
  const char* label;
  bool raw;
  const char* joined;  // what the listener prints when the client arrives
  bool keepsLineBreaks;  // raw input goes as it is; framed input line by line
};
void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.label; }

class TvcatExchange : public Tvcat, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(TvcatExchange, ListenEchoesWhatConnectSends) {
  const ExchangeCase& c = GetParam();
  uint16_t port = FreePort();
  std::vector<std::string> mode;
  if (c.raw) mode.push_back("--raw");

  ChildProcess listener;
  std::vector<std::string> listenArgs = {"--echo"};
  listenArgs.insert(listenArgs.end(), mode.begin(), mode.end());
  ASSERT_NO_FATAL_FAILURE(StartListener(&listener, "srv." + std::to_string(port), listenArgs));

  ChildProcess client;
  std::vector<std::string> argv = {TvcatPath(), "connect", "localhost." + std::to_string(port), "--name", "alpha"};
  argv.insert(argv.end(), mode.begin(), mode.end());
  ASSERT_TRUE(client.Start(argv));
  ASSERT_TRUE(client.WaitForError("connected on channel", kWaitMs)) << client.error();
  ASSERT_TRUE(listener.WaitForOutput(c.joined, kWaitMs)) << listener.output();

  // One line at a time, each echo awaited, so raw bytes cannot run together.
  for (std::string line : {"hello", "a second line, with spaces"}) {
    client.Feed(line + "\n");
    std::string sent = c.keepsLineBreaks ? line + "\\n" : line;
    size_t length = line.size() + (c.keepsLineBreaks ? 1 : 0);
    std::string shown = std::to_string(length) + " bytes  \"" + sent + "\"";
    ASSERT_TRUE(client.WaitForOutput(shown, kWaitMs)) << client.output() << client.error();
    ASSERT_TRUE(listener.WaitForOutput(shown, kWaitMs)) << listener.output();
  }
  client.CloseInput();
  EXPECT_EQ(client.Wait(kWaitMs), 0) << client.error();
  EXPECT_NE(client.error().find("closed channel"), std::string::npos) << client.error();
  std::string total = c.keepsLineBreaks ? "33 bytes in all" : "31 bytes in all";
  EXPECT_NE(client.error().find("(end of input); sent 2 packets, " + total + "; received 2 packets, " + total),
            std::string::npos)
      << client.error();
  // The client's close reaches the listener as a lost link.
  EXPECT_TRUE(listener.WaitForOutput("LINK_LOST", kWaitMs)) << listener.output();
  StopListener(&listener);
  EXPECT_NE(listener.error().find("closed; 1 connection (1 ended by the client or lost); received 2 packets, " +
                                  total + ", echoed 2\n"),
            std::string::npos)
      << listener.error();
  EXPECT_TRUE(OnlyPrintable(client.output()));
  EXPECT_TRUE(OnlyPrintable(listener.output()));
}

INSTANTIATE_TEST_SUITE_P(Modes, TvcatExchange,
                         ::testing::Values(ExchangeCase{"framed", false, "CLIENT_JOINED  ch", false},
                                           ExchangeCase{"raw", true, "RAW_ACCEPTED   ch", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Tvcat, CtrlCClosesAConnectionCleanly) {
  uint16_t port = FreePort();
  ChildProcess listener;
  ASSERT_NO_FATAL_FAILURE(StartListener(&listener, "srv." + std::to_string(port), {}));
  ChildProcess client;
  ASSERT_TRUE(client.Start({TvcatPath(), "connect", "localhost." + std::to_string(port), "--name", "quitter"}));
  ASSERT_TRUE(client.WaitForError("connected on channel", kWaitMs)) << client.error();
  ASSERT_TRUE(listener.WaitForOutput("peer \"quitter\"", kWaitMs)) << listener.output();
  client.Signal(SIGINT);  // with its input still open
  EXPECT_EQ(client.Wait(kWaitMs), 0) << client.error();
  EXPECT_NE(client.error().find("(interrupted)"), std::string::npos) << client.error();
  EXPECT_TRUE(listener.WaitForOutput("LINK_LOST", kWaitMs)) << listener.output();
  StopListener(&listener);
}

TEST_F(Tvcat, ControlBytesFromTheNetworkAreEscaped) {
  uint16_t port = FreePort();
  ChildProcess listener;
  ASSERT_NO_FATAL_FAILURE(StartListener(&listener, "srv." + std::to_string(port), {"--echo", "--raw"}));

  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  ChildProcess client;
  ASSERT_TRUE(client.Start({TvcatPath(), "connect", "localhost." + std::to_string(port), "--raw", "--chunk", "256",
                            "--hex"}));
  ASSERT_TRUE(client.WaitForError("connected on channel", kWaitMs)) << client.error();
  client.Feed(all);
  // The echo comes back shown in hexadecimal, however it was split: the
  // last byte ends a line.
  ASSERT_TRUE(client.WaitForOutput("ff\n", kWaitMs)) << client.output();
  ASSERT_TRUE(listener.WaitForOutput("\\xfd\\xfe\\xff\"", kWaitMs)) << listener.output();
  client.CloseInput();
  EXPECT_EQ(client.Wait(kWaitMs), 0) << client.error();
  EXPECT_NE(client.output().find(" 1b"), std::string::npos) << client.output();

  // A framed client's name travels in the handshake and is shown escaped.
  ChildProcess framedListener;
  uint16_t framedPort = FreePort();
  ASSERT_NO_FATAL_FAILURE(StartListener(&framedListener, "srv." + std::to_string(framedPort), {}));
  ChildProcess named;
  ASSERT_TRUE(named.Start({TvcatPath(), "connect", "localhost." + std::to_string(framedPort), "--name",
                           "a\x1b]0;x\x07z"}));
  ASSERT_TRUE(framedListener.WaitForOutput("peer \"a\\x1b]0;x\\x07z\"", kWaitMs)) << framedListener.output();
  named.CloseInput();
  EXPECT_EQ(named.Wait(kWaitMs), 0) << named.error();
  StopListener(&framedListener);
  StopListener(&listener);

  // Escapes of the special characters, and nothing a terminal would act on.
  const std::string& shown = listener.output();
  for (const char* escape : {"\\x00", "\\t", "\\n", "\\r", "\\x1b", "\\\\", "\\\"", "\\x7f", "%&'()"})
    EXPECT_NE(shown.find(escape), std::string::npos) << escape;
  for (const std::string* text : {&listener.output(), &listener.error(), &client.output(), &client.error(),
                                  &framedListener.output(), &named.error()})
    EXPECT_TRUE(OnlyPrintable(*text));
}

struct UsageCase {
  std::vector<std::string> args;
  const char* message;
};

TEST(TvcatCommandLine, MistakesAreExplainedWithStatus2) {
  const UsageCase cases[] = {
      {{}, "missing command"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"listen"}, "missing the listening channel's NAME"},
      {{"listen", "a.1", "b.2"}, "unexpected argument 'b.2'"},
      {{"listen", "srv.7000", "--async"}, "unknown option '--async'"},
      {{"listen", "srv.7000", "--idle", "soon"}, "--idle takes milliseconds"},
      {{"listen", "srv.7000", "--idle", "-5"}, "--idle takes milliseconds"},
      {{"listen", "srv.7000", "--idle"}, "--idle needs"},
      {{"connect"}, "missing SERVER"},
      // Read by the library as host 127.0.0 and port 1, or as a service.
      {{"connect", "127.0.0.1"}, "SERVER is host.port, such as localhost.7000 or 127.0.0.1.7000: '127.0.0.1' is an "
                                 "address without a port"},
      {{"connect", "localhost", "--raw"}, "SERVER is host.port, such as localhost.7000 or 127.0.0.1.7000: "
                                          "'localhost' has no port"},
      {{"connect", "example.test.http"}, "'example.test.http' has no port from 1 to 65535"},
      {{"connect", "localhost.0"}, "'localhost.0' has no port from 1 to 65535"},
      {{"connect", "localhost.7000", "--chunk", "0"}, "--chunk takes a packet size from 1 to 31999"},
      {{"connect", "localhost.7000", "--chunk", "32000"}, "--chunk takes a packet size from 1 to 31999: 32000 is too "
                                                          "long (at most 31999 bytes)"},
      {{"connect", "--address", "127.0.0.1"}, "--address and --port go together"},
      {{"connect", "--address", "localhost", "--port", "7000"}, "dotted IPv4 address"},
      {{"connect", "--address", "127.0.0.1", "--port", "70000"}, "--port takes a port number"},
      {{"connect", "localhost.7000", "--address", "127.0.0.1", "--port", "7000"}, "not both"},
      {{"connect", "localhost.7000", "--echo"}, "unknown option '--echo'"},
      {{"demo", "extra"}, "unexpected argument 'extra'"},
      {{"demo", "--raw"}, "unknown option '--raw'"},
      {{"help", "nothing"}, "no help for unknown command"},
  };
  for (const UsageCase& c : cases) {
    std::vector<std::string> argv = {TvcatPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess p;
    ASSERT_TRUE(p.Start(argv, {.pipeInput = false}));
    std::string shown = argv.size() > 1 ? argv[1] : "";
    EXPECT_EQ(p.Wait(kWaitMs), 2) << shown << " " << p.error();
    EXPECT_NE(p.error().find(c.message), std::string::npos) << "args after tvcat: " << shown << "\n" << p.error();
    EXPECT_NE(p.error().find("--help'"), std::string::npos) << p.error();
  }
}

TEST(TvcatCommandLine, HelpForEveryCommand) {
  const std::vector<std::vector<std::string>> asks = {
      {"--help"}, {"help"}, {"help", "listen"}, {"listen", "--help"}, {"connect", "--help"},
      {"connect", "-h"}, {"demo", "--help"}, {"help", "demo"}};
  const char* expected[] = {"usage: tvcat COMMAND", "usage: tvcat COMMAND",      "usage: tvcat listen",
                            "usage: tvcat listen",  "usage: tvcat connect",      "usage: tvcat connect",
                            "usage: tvcat demo",    "usage: tvcat demo"};
  for (size_t i = 0; i < asks.size(); ++i) {
    std::vector<std::string> argv = {TvcatPath()};
    argv.insert(argv.end(), asks[i].begin(), asks[i].end());
    ChildProcess p;
    ASSERT_TRUE(p.Start(argv, {.pipeInput = false}));
    EXPECT_EQ(p.Wait(kWaitMs), 0) << asks[i][0];
    EXPECT_EQ(p.output().rfind(expected[i], 0), 0u) << p.output();
    EXPECT_NE(p.output().find("--idle MS"), std::string::npos) << p.output();
  }
}

TEST_F(Tvcat, ConnectToNothingFailsWithStatus1) {
  uint16_t port = FreePort();  // nothing listens there
  ChildProcess sync;
  ASSERT_TRUE(sync.Start({TvcatPath(), "connect", "localhost." + std::to_string(port)}, {.pipeInput = false}));
  EXPECT_EQ(sync.Wait(kWaitMs), 1);
  EXPECT_NE(sync.error().find("waiting up to 3 s"), std::string::npos) << sync.error();
  EXPECT_NE(sync.error().find("could not connect to localhost." + std::to_string(port) +
                              ": the connection was refused"),
            std::string::npos)
      << sync.error();

  ChildProcess async;
  ASSERT_TRUE(async.Start({TvcatPath(), "connect", "--address", "127.0.0.1", "--port", std::to_string(port),
                           "--async", "--raw"},
                          {.pipeInput = false}));
  EXPECT_EQ(async.Wait(kWaitMs), 1);
  EXPECT_NE(async.output().find("CONNECT_FAILED"), std::string::npos) << async.output();
  EXPECT_NE(async.error().find("could not connect"), std::string::npos) << async.error();
}

TEST_F(Tvcat, ListenOnAPortInUseFailsWithStatus1) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = 0;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t size = sizeof sa;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &size), 0);
  std::string port = std::to_string(ntohs(sa.sin_port));

  ChildProcess p;
  ASSERT_TRUE(p.Start({TvcatPath(), "listen", "busy." + port}, {.pipeInput = false}));
  EXPECT_EQ(p.Wait(kWaitMs), 1);
  EXPECT_NE(p.error().find("cannot listen on port " + port), std::string::npos) << p.error();
  close(holder);
}

// A peer that reads nothing fills the channel: the held-back send is
// announced rather than hanging in silence.
TEST_F(Tvcat, HeldBackSendIsAnnounced) {
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof sa;
  // A small receive buffer, so that the channel fills soon.
  int small = 4096;
  setsockopt(server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(server, 1), 0);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&sa), &size), 0);

  ChildProcess client;
  ASSERT_TRUE(client.Start({TvcatPath(), "connect", "--address", "127.0.0.1", "--port",
                            std::to_string(ntohs(sa.sin_port)), "--raw", "--chunk", "31999"}));
  ASSERT_TRUE(client.WaitForError("connected on channel", kWaitMs)) << client.error();
  // Far more than the socket buffers and the channel's queue hold together.
  client.Feed(std::string(64u << 20, 'x'));
  EXPECT_TRUE(client.WaitForError("waiting for the channel to drain", kWaitMs)) << client.error();
  // The peer goes away: the send is refused at once and the tool fails.
  close(server);
  EXPECT_EQ(client.Wait(kWaitMs), 1) << client.error();
  EXPECT_NE(client.error().find("the packet was refused"), std::string::npos) << client.error();
}

TEST_F(Tvcat, DemoRunsToItsSummaryInAFewSeconds) {
  auto started = std::chrono::steady_clock::now();
  ChildProcess demo;
  ASSERT_TRUE(demo.Start({TvcatPath(), "demo"}, {.pipeInput = false}));
  EXPECT_EQ(demo.Wait(kWaitMs), 0) << demo.output() << demo.error();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(10));
  const std::string& out = demo.output();
  for (const char* seen : {"[server]", "CLIENT_JOINED", "RAW_ACCEPTED", "CONNECT_DONE", "LINK_LOST",
                           "\"welcome, alpha\"", "\\x1b[31m", "summary", "packet round trip, framed",
                           "demo finished"})
    EXPECT_NE(out.find(seen), std::string::npos) << seen << "\n" << out;
  EXPECT_TRUE(OnlyPrintable(out));
}

// Without the right to an ICMP socket the driver cannot start: the demo
// says why and how to fix it, in one sentence.
TEST(TvcatDemo, NamesTheFixWhenTheDriverCannotStart) {
  if (geteuid() != 0) GTEST_SKIP() << "dropping CAP_NET_RAW for a child needs root";
  ChildProcess demo;
  ASSERT_TRUE(demo.Start({TvcatPath(), "demo"}, {.pipeInput = false, .dropNetRaw = true}));
  int status = demo.Wait(kWaitMs);
  if (status == 0) GTEST_SKIP() << "ping sockets are allowed for this group, so the driver starts anyway";
  EXPECT_EQ(status, 1);
  const std::string& err = demo.error();
  for (const char* part : {"may not open an ICMP socket", "root", "CAP_NET_RAW", "net.ipv4.ping_group_range"})
    EXPECT_NE(err.find(part), std::string::npos) << part << "\n" << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  EXPECT_EQ(demo.output().find("summary"), std::string::npos);
}

}  // namespace
}  // namespace tvx::test

namespace tvx::test {
namespace {

// Ctrl-C: acknowledged at once, tvcat gone within about a second whatever
// the peer does or the library's calls wait for.
class TvcatInterrupt : public Tvcat {
 protected:
  // A raw connect to a peer that never reads, fed far more than the socket
  // buffers and the queue hold, until a send is held back.
  void StartStuckSender(ChildProcess* client, const SilentServer& server) {
    ASSERT_NE(server.port(), 0);
    ASSERT_TRUE(client->Start({TvcatPath(), "connect", "--address", "127.0.0.1", "--port",
                               std::to_string(server.port()), "--raw", "--chunk", "31999"}));
    ASSERT_TRUE(client->WaitForError("connected on channel", kWaitMs)) << client->error();
    client->Feed(std::string(50u << 20, '\0'));
    ASSERT_TRUE(client->WaitForError("waiting for the channel to drain", kWaitMs)) << client->error();
  }
};

TEST_F(TvcatInterrupt, PeerThatNeverReads) {
  SilentServer server;
  ChildProcess client;
  ASSERT_NO_FATAL_FAILURE(StartStuckSender(&client, server));
  client.Signal(SIGINT);
  EXPECT_TRUE(client.WaitForError(kClosingLine, kQuitMs)) << client.error();
  // The channel was up and nothing had failed: a clean end of the run.
  EXPECT_EQ(client.Wait(kQuitMs), 0) << client.error();
  EXPECT_EQ(Occurrences(client.error(), "closing; Ctrl-C again"), 1u) << client.error();
  // The send that the close ended is no refusal.
  EXPECT_EQ(client.error().find("refused"), std::string::npos) << client.error();
}

TEST_F(TvcatInterrupt, SecondCtrlCQuitsAtOnce) {
  SilentServer server;
  ChildProcess client;
  ASSERT_NO_FATAL_FAILURE(StartStuckSender(&client, server));
  client.Signal(SIGINT);
  ASSERT_TRUE(client.WaitForError(kClosingLine, kQuitMs)) << client.error();
  client.Signal(SIGINT);
  EXPECT_EQ(client.Wait(kQuitMs), 130) << client.error();
}

TEST_F(TvcatInterrupt, SigtermActsAsCtrlC) {
  SilentServer server;
  ChildProcess client;
  ASSERT_NO_FATAL_FAILURE(StartStuckSender(&client, server));
  client.Signal(SIGTERM);
  EXPECT_TRUE(client.WaitForError(kClosingLine, kQuitMs)) << client.error();
  EXPECT_EQ(client.Wait(kQuitMs), 0) << client.error();
}

// A framed synchronous connect to a server that accepts and never answers
// the handshake: after a few seconds tvcat suggests --raw; a Ctrl-C does
// not wait for the connect call's 15 s.
TEST_F(TvcatInterrupt, ServerThatNeverAnswersTheHandshake) {
  SilentServer server;
  ASSERT_NE(server.port(), 0);
  std::string text = "127.0.0.1." + std::to_string(server.port());
  ChildProcess client;
  ASSERT_TRUE(client.Start({TvcatPath(), "connect", text}, {.pipeInput = false}));
  ASSERT_TRUE(client.WaitForError("no handshake from " + text + " after 4 s: if it is a raw TCP server", kWaitMs))
      << client.error();
  EXPECT_NE(client.error().find("connect with --raw"), std::string::npos) << client.error();
  client.Signal(SIGINT);
  EXPECT_TRUE(client.WaitForError(kClosingLine, kQuitMs)) << client.error();
  // The connection was never made: the run failed.
  EXPECT_EQ(client.Wait(kQuitMs), 1) << client.error();
  EXPECT_NE(client.error().find("interrupted before the channel came up"), std::string::npos) << client.error();
}

// An asynchronous connect whose SYN goes nowhere, in a pair of namespaces of
// the test's own with everything between them dropped.
TEST_F(TvcatInterrupt, UnroutableAsynchronousConnect) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to make network namespaces";
  if (!HaveCommand("ip") || !HaveCommand("nft")) GTEST_SKIP() << "needs ip (iproute2) and nft (nftables)";
  std::string why;
  std::unique_ptr<NetnsPair> pair = NetnsPair::Create(&why);
  if (!pair) GTEST_SKIP() << "cannot make network namespaces: " << why;
  ASSERT_TRUE(pair->Partition(true));
  ChildProcess client;
  // The shell finds ip on the path and gives its process to tvcat, so the
  // signal reaches tvcat itself.
  ASSERT_TRUE(client.Start({"/bin/sh", "-c", "exec ip netns exec \"$0\" \"$@\"", pair->Name(0), TvcatPath(),
                            "connect", "--address",
                            NetnsPair::Address(1), "--port", "7000", "--async", "--raw"},
                           {.pipeInput = false}));
  ASSERT_TRUE(client.WaitForError("asynchronous)...", kWaitMs)) << client.error() << client.output();
  client.Signal(SIGINT);
  EXPECT_TRUE(client.WaitForError(kClosingLine, kQuitMs)) << client.error();
  EXPECT_EQ(client.Wait(kQuitMs), 1) << client.error();
  EXPECT_NE(client.error().find("interrupted before the channel came up"), std::string::npos) << client.error();
  EXPECT_EQ(client.output().find("CONNECT_FAILED"), std::string::npos) << client.output();
}

// What tvcat says: counts that read naturally, and why a packet went nowhere.
class TvcatSays : public Tvcat {};

TEST_F(TvcatSays, CountsReadNaturally) {
  uint16_t port = FreePort();
  ChildProcess listener;
  ASSERT_NO_FATAL_FAILURE(StartListener(&listener, "srv." + std::to_string(port), {"--echo"}));
  ChildProcess client;
  ASSERT_TRUE(client.Start({TvcatPath(), "connect", "localhost." + std::to_string(port)}));
  ASSERT_TRUE(client.WaitForError("connected on channel", kWaitMs)) << client.error();
  client.Feed("x\n");
  ASSERT_TRUE(client.WaitForOutput("1 byte  \"x\"", kWaitMs)) << client.output();
  client.CloseInput();
  EXPECT_EQ(client.Wait(kWaitMs), 0) << client.error();
  EXPECT_NE(client.error().find("(end of input); sent 1 packet, 1 byte in all; received 1 packet, 1 byte in all\n"),
            std::string::npos)
      << client.error();
  ASSERT_TRUE(listener.WaitForOutput("LINK_LOST", kWaitMs)) << listener.output();

  // A second client still connected when the listener stops.
  ChildProcess second;
  ASSERT_TRUE(second.Start({TvcatPath(), "connect", "localhost." + std::to_string(port), "--name", "second"}));
  ASSERT_TRUE(listener.WaitForOutput("peer \"second\"", kWaitMs)) << listener.output();
  // The listener hears the hello before the client hears the answer: a stop
  // in between would end a connect that never came up.
  ASSERT_TRUE(second.WaitForError("connected on channel", kWaitMs)) << second.error();
  StopListener(&listener);
  EXPECT_NE(listener.error().find("closed; 2 connections (1 ended by the client or lost, 1 still open, closed "
                                  "now); received 1 packet, 1 byte in all, echoed 1\n"),
            std::string::npos)
      << listener.error();
  // Its input still open but nothing in it: the server ended the exchange.
  EXPECT_EQ(second.Wait(kWaitMs), 0) << second.error();
  EXPECT_NE(second.error().find("(the server closed the link); "
                                "sent 0 packets, 0 bytes in all; received 0 packets, 0 bytes in all"),
            std::string::npos)
      << second.error();
}

TEST_F(TvcatSays, TooLongIsTooLong) {
  uint16_t port = FreePort();
  ChildProcess listener;
  ASSERT_NO_FATAL_FAILURE(StartListener(&listener, "srv." + std::to_string(port), {"--echo"}));

  // A framed peer may send frames of up to 65535 bytes; an echo cannot
  // send more than 31999.
  PlainClient peer(port);
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.Send(Hello("big")));
  ASSERT_TRUE(peer.Send(DataFrame(std::string(65529, 'b'))));
  EXPECT_TRUE(listener.WaitForError("the echo on channel ", kWaitMs)) << listener.error();
  EXPECT_TRUE(listener.WaitForError("was not sent: 65529 bytes is too long (at most 31999 bytes)\n", kWaitMs))
      << listener.error();
  peer.Close();

  // A line longer than a packet is not sent, and says so.
  ChildProcess client;
  ASSERT_TRUE(client.Start({TvcatPath(), "connect", "localhost." + std::to_string(port)}));
  ASSERT_TRUE(client.WaitForError("connected on channel", kWaitMs)) << client.error();
  client.Feed(std::string(40000, 'y') + "\nok\n");
  ASSERT_TRUE(client.WaitForOutput("2 bytes  \"ok\"", kWaitMs)) << client.output();
  client.CloseInput();
  EXPECT_EQ(client.Wait(kWaitMs), 1) << client.error();
  EXPECT_NE(client.error().find("line 1 was not sent: too long (at most 31999 bytes; use --chunk N"),
            std::string::npos)
      << client.error();
  EXPECT_EQ(client.error().find("refused"), std::string::npos) << client.error();
  StopListener(&listener);
}

// A framed listener meets clients that are not tamvex framed clients.
TEST_F(TvcatSays, FramedListenerHintsAtRawClients) {
  uint16_t port = FreePort();
  ChildProcess listener;
  ASSERT_NO_FATAL_FAILURE(StartListener(&listener, "srv." + std::to_string(port), {}));

  // Data frames before the hello are delivered before CLIENT_JOINED; the
  // hint comes once for the connection.
  PlainClient early(port);
  ASSERT_TRUE(early.connected());
  ASSERT_TRUE(early.Send(DataFrame("first")));
  ASSERT_TRUE(listener.WaitForOutput("5 bytes  \"first\"", kWaitMs)) << listener.output();
  ASSERT_TRUE(early.Send(DataFrame("second")));
  ASSERT_TRUE(listener.WaitForOutput("6 bytes  \"second\"", kWaitMs)) << listener.output();
  ASSERT_TRUE(early.Send(Hello("late")));
  ASSERT_TRUE(listener.WaitForOutput("peer \"late\"", kWaitMs)) << listener.output();
  EXPECT_LT(listener.output().find("\"second\""), listener.output().find("CLIENT_JOINED"));
  EXPECT_EQ(Occurrences(listener.error(), "received data before its handshake: the client may be a raw one"), 1u)
      << listener.error();
  early.Close();
  ASSERT_TRUE(listener.WaitForOutput("LINK_LOST", kWaitMs)) << listener.output();

  // Text as a raw client sends it carries no frame: nothing is delivered,
  // and the end of the connection tells.
  PlainClient text(port);
  ASSERT_TRUE(text.connected());
  ASSERT_TRUE(text.Send("hello\n"));
  text.Close();
  EXPECT_TRUE(listener.WaitForError("ended before its client sent the handshake: the client may be a raw one",
                                    kWaitMs))
      << listener.error();
  StopListener(&listener);
  EXPECT_NE(listener.error().find("closed; 1 connection (1 ended by the client or lost); received 2 packets, 11 "
                                  "bytes in all; 1 connection ended before the handshake\n"),
            std::string::npos)
      << listener.error();
}

// A client that half-closes ends its channel: the echoes of what it sent
// last find the channel gone, and tvcat says so once.
TEST_F(TvcatSays, EchoToAHalfClosingClientSaysSoOnce) {
  uint16_t port = FreePort();
  ChildProcess listener;
  ASSERT_NO_FATAL_FAILURE(StartListener(&listener, "srv." + std::to_string(port), {"--raw", "--echo"}));
  PlainClient client(port);
  ASSERT_TRUE(client.connected());
  // Many raw reads of at most 1500 bytes, then the half-close.
  ASSERT_TRUE(client.Send(std::string(60000, 'h')));
  client.HalfClose();
  ASSERT_TRUE(listener.WaitForOutput("LINK_LOST", kWaitMs)) << listener.output();
  StopListener(&listener);
  // The echoes that came too late (nearly always several: the channel ends
  // as soon as the last read is in) give one line together.
  const std::string& said = listener.error();
  size_t at = said.find("received ");
  ASSERT_NE(at, std::string::npos) << said;
  int packets = -1, echoed = -1, late = 0, used = 0;
  ASSERT_EQ(std::sscanf(said.c_str() + at, "received %d packets, 60000 bytes in all, echoed %d%n", &packets, &echoed, &used),
            2)
      << said;
  std::sscanf(said.c_str() + at + used, ", %d not echoed", &late);
  EXPECT_GE(packets, 40);  // reads of at most 1500 bytes
  EXPECT_EQ(echoed + late, packets);
  EXPECT_EQ(Occurrences(listener.error(), "closed before its data could be echoed"), late > 0 ? 1u : 0u)
      << listener.error();
  EXPECT_EQ(listener.error().find("refused"), std::string::npos) << listener.error();
}

}  // namespace
}  // namespace tvx::test

namespace tvx::test {
namespace {

// An asynchronous connect makes no ICMP check, so its failure for a name
// that does not resolve says nothing of ICMP nor suggests --async.  The
// name is looked up in a network and mount namespace of the test's own:
// its hosts file knows only localhost and its name server is a loopback
// address where nothing answers, so no query leaves it.
TEST_F(TvcatSays, AsynchronousConnectToAnUnknownName) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to make network and mount namespaces";
  if (!HaveCommand("unshare") || !HaveCommand("mount") || !HaveCommand("ip"))
    GTEST_SKIP() << "needs unshare and mount (util-linux) and ip (iproute2)";
  char pattern[] = "/tmp/tvcat-names-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  const std::pair<const char*, const char*> files[] = {
      {"hosts", "127.0.0.1 localhost\n"}, {"resolv.conf", "nameserver 127.0.0.1\n"}, {"nsswitch.conf", "hosts: files dns\n"}};
  for (const auto& [name, text] : files) {
    FILE* f = std::fopen((dir + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  }
  std::string script =
      "mount --bind \"$D/hosts\" /etc/hosts && mount --bind \"$D/resolv.conf\" /etc/resolv.conf && "
      "mount --bind \"$D/nsswitch.conf\" /etc/nsswitch.conf && ip link set lo up && exec \"$0\" \"$@\"";
  ChildProcess client;
  ASSERT_TRUE(client.Start({"/bin/sh", "-c",
                            "D=" + dir + " exec unshare --net --mount --propagation private /bin/sh -c '" + script + "' \"$0\" \"$@\"",
                            TvcatPath(), "connect", "no-such-host.test.7000", "--async"},
                           {.pipeInput = false}));
  EXPECT_EQ(client.Wait(kWaitMs), 1) << client.error();
  for (const char* name : {"hosts", "resolv.conf", "nsswitch.conf"}) unlink((dir + "/" + name).c_str());
  rmdir(dir.c_str());
  const std::string& err = client.error();
  EXPECT_NE(err.find("could not connect to no-such-host.test.7000: the name 'no-such-host.test' does not resolve "
                     "to an IPv4 address"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("ICMP"), std::string::npos) << err;
  EXPECT_EQ(err.find("--async"), std::string::npos) << err;
}

}  // namespace
}  // namespace tvx::test

namespace tvx::test {
namespace {

// A scratch directory of the test's own, removed with what it holds.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/tvcat-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    for (const std::string& f : files_) unlink(f.c_str());
    if (!path_.empty()) rmdir(path_.c_str());
  }
  // Writes `bytes` to a file of the directory and returns its path.
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string file = path_ + "/" + name;
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return "";
    size_t written = std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    files_.push_back(file);
    return written == bytes.size() ? file : "";
  }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// SHA-256 of each file as sha256sum(1) prints it, in the order given.
std::vector<std::string> Sha256(const std::vector<std::string>& files) {
  std::vector<std::string> argv = {"/usr/bin/env", "sha256sum"};
  argv.insert(argv.end(), files.begin(), files.end());
  ChildProcess p;
  std::vector<std::string> sums;
  if (!p.Start(argv, {.pipeInput = false}) || p.Wait(kWaitMs) != 0) return sums;
  for (size_t at = 0; at < p.output().size();) {
    size_t end = p.output().find('\n', at);
    if (end == std::string::npos) break;
    sums.push_back(p.output().substr(at, 64));
    at = end + 1;
  }
  return sums;
}

// Bytes of every value, line breaks and NULs among them, in no pattern.
std::string BinaryData(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

size_t FirstDifference(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return i;
  return n;
}

struct RoundTripCase {
  const char* label;
  std::vector<std::string> listenMode;
  std::vector<std::string> connectMode;
  std::string data;
};
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.label; }

class TvcatRoundTrip : public Tvcat, public ::testing::WithParamInterface<RoundTripCase> {};

// What connect sends arrives at the listener byte for byte (its --data
// output), and the listener's echo comes back to connect byte for byte;
// when the listener then closes, connect has sent everything and ends
// with 0.
TEST_P(TvcatRoundTrip, BytesArriveAsTheyWereBothWays) {
  const RoundTripCase& c = GetParam();
  uint16_t port = FreePort();
  ChildProcess listener;
  std::vector<std::string> listenArgs = {"--echo", "--data"};
  listenArgs.insert(listenArgs.end(), c.listenMode.begin(), c.listenMode.end());
  ASSERT_NO_FATAL_FAILURE(StartListener(&listener, "srv." + std::to_string(port), listenArgs));

  ChildProcess client;
  std::vector<std::string> argv = {TvcatPath(), "connect", "localhost." + std::to_string(port), "--data", "--wait",
                                   "120000"};
  argv.insert(argv.end(), c.connectMode.begin(), c.connectMode.end());
  ASSERT_TRUE(client.Start(argv));
  ASSERT_TRUE(client.WaitForError("connected on channel", kWaitMs)) << client.error();
  client.Feed(c.data);
  client.CloseInput();
  // Both are pumped together: the client's input feeds the listener's
  // output, whose echo feeds the client's.
  size_t size = c.data.size();
  ASSERT_TRUE(ChildProcess::PumpAll(
      {&listener, &client}, [&] { return listener.output().size() >= size && client.output().size() >= size; },
      60000))
      << "listener " << listener.output().size() << ", client " << client.output().size() << " of " << size
      << "\n" << client.error().substr(0, 3000);
  StopListener(&listener);
  EXPECT_EQ(client.Wait(kWaitMs), 0) << client.error();
  EXPECT_NE(client.error().find("(end of input; then the server closed the link); sent "), std::string::npos)
      << client.error();
  EXPECT_NE(client.error().find(" " + std::to_string(c.data.size()) + " bytes in all; received "),
            std::string::npos)
      << client.error();

  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  std::vector<std::string> files = {dir.Write("sent", c.data), dir.Write("listener", listener.output()),
                                    dir.Write("echo", client.output())};
  std::vector<std::string> sums = Sha256(files);
  ASSERT_EQ(sums.size(), 3u) << "sha256sum failed";
  EXPECT_EQ(sums[1], sums[0]) << "listener: " << listener.output().size() << " bytes, first difference at "
                              << FirstDifference(listener.output(), c.data);
  EXPECT_EQ(sums[2], sums[0]) << "echo: " << client.output().size() << " bytes, first difference at "
                              << FirstDifference(client.output(), c.data);
  // Notifications went to standard error, without the bytes.
  for (const ChildProcess* p : {&listener, &client}) {
    EXPECT_NE(p->error().find("DATA           ch "), std::string::npos) << p->error().substr(0, 2000);
    EXPECT_EQ(p->error().find(" bytes  "), std::string::npos) << p->error().substr(0, 2000);
    EXPECT_TRUE(OnlyPrintable(p->error()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Channels, TvcatRoundTrip,
    ::testing::Values(
        // Raw input goes as it comes, whatever bytes it holds.
        RoundTripCase{"raw", {"--raw"}, {"--raw"}, BinaryData(1u << 20)},
        // A long run without a line break is no line to a raw channel.
        RoundTripCase{"raw_zeros", {"--raw"}, {"--raw"}, std::string(3u << 20, '\0')},
        RoundTripCase{"raw_chunks", {"--raw"}, {"--raw", "--chunk", "1000"}, BinaryData(300000)},
        // Framed channels take binary input with --chunk.
        RoundTripCase{"framed_chunks", {}, {"--chunk", "31999"}, BinaryData(1u << 20)}),
    [](const auto& info) { return std::string(info.param.label); });

struct ListenInputCase {
  const char* label;
  std::vector<std::string> listenMode;
  std::vector<std::string> connectMode;
};
void PrintTo(const ListenInputCase& c, std::ostream* os) { *os << c.label; }

class TvcatListenInput : public Tvcat, public ::testing::WithParamInterface<ListenInputCase> {};

// The other way: what the listener reads on its standard input reaches the
// client that connects, byte for byte.
TEST_P(TvcatListenInput, ClientGetsTheListenersInputAsItWas) {
  const ListenInputCase& c = GetParam();
  std::string data = BinaryData(1u << 20);
  uint16_t port = FreePort();
  ChildProcess listener;
  ASSERT_NO_FATAL_FAILURE(StartListener(&listener, "srv." + std::to_string(port), c.listenMode, true));
  listener.Feed(data);
  listener.CloseInput();
  ChildProcess client;
  std::vector<std::string> argv = {TvcatPath(), "connect", "localhost." + std::to_string(port), "--data"};
  argv.insert(argv.end(), c.connectMode.begin(), c.connectMode.end());
  ASSERT_TRUE(client.Start(argv));
  ASSERT_TRUE(ChildProcess::PumpAll({&listener, &client}, [&] { return client.output().size() >= data.size(); },
                                    60000))
      << "client " << client.output().size() << " of " << data.size() << "\n" << listener.error().substr(0, 3000);
  client.CloseInput();
  EXPECT_EQ(client.Wait(kWaitMs), 0) << client.error();
  StopListener(&listener);
  EXPECT_NE(listener.error().find(" " + std::to_string(data.size()) + " bytes in all\n"), std::string::npos)
      << listener.error();
  EXPECT_NE(listener.error().find("; sent "), std::string::npos) << listener.error();

  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  std::vector<std::string> sums = Sha256({dir.Write("sent", data), dir.Write("received", client.output())});
  ASSERT_EQ(sums.size(), 2u) << "sha256sum failed";
  EXPECT_EQ(sums[1], sums[0]) << client.output().size() << " bytes, first difference at "
                              << FirstDifference(client.output(), data);
}

INSTANTIATE_TEST_SUITE_P(Channels, TvcatListenInput,
                         ::testing::Values(ListenInputCase{"raw", {"--raw"}, {"--raw"}},
                                           ListenInputCase{"framed_chunks", {"--chunk", "31999"}, {}}),
                         [](const auto& info) { return std::string(info.param.label); });

// Text through a raw channel keeps its line breaks, and the echo comes back
// byte for byte.
TEST_F(Tvcat, RawTextKeepsItsLineBreaks) {
  uint16_t port = FreePort();
  ChildProcess listener;
  ASSERT_NO_FATAL_FAILURE(StartListener(&listener, "srv." + std::to_string(port), {"--raw", "--data"}));
  ChildProcess client;
  ASSERT_TRUE(client.Start({TvcatPath(), "connect", "localhost." + std::to_string(port), "--raw"}));
  ASSERT_TRUE(client.WaitForError("sending standard input as it comes", kWaitMs)) << client.error();
  client.Feed("line one\nline two\n\n");
  ASSERT_TRUE(ChildProcess::PumpAll({&listener, &client}, [&] { return listener.output().size() >= 19; }, kWaitMs))
      << listener.output();
  EXPECT_EQ(listener.output(), "line one\nline two\n\n");
  client.CloseInput();
  EXPECT_EQ(client.Wait(kWaitMs), 0) << client.error();
  StopListener(&listener);
}

// A framed connect to a raw echo server comes up, because the echoed hello
// brings the link up by the protocol, and tvcat says what came back.
TEST_F(Tvcat, EchoedHelloIsNamedForWhatItIs) {
  uint16_t port = FreePort();
  ChildProcess echo;
  ASSERT_NO_FATAL_FAILURE(StartListener(&echo, "srv." + std::to_string(port), {"--raw", "--echo"}));
  ChildProcess client;
  ASSERT_TRUE(client.Start({TvcatPath(), "connect", "localhost." + std::to_string(port)}));
  ASSERT_TRUE(client.WaitForError("connected on channel", kWaitMs)) << client.error();
  const std::string& err = client.error();
  size_t said = err.find("the server answered with a hello of its own, not a hello-ack: it may be echoing");
  ASSERT_NE(said, std::string::npos) << err;
  EXPECT_LT(said, err.find("connected on channel")) << err;
  EXPECT_NE(client.output().find("CLIENT_JOINED  ch "), std::string::npos) << client.output();
  client.CloseInput();
  EXPECT_EQ(client.Wait(kWaitMs), 0) << client.error();
  EXPECT_EQ(Occurrences(client.error(), "hello of its own"), 1u) << client.error();
  StopListener(&echo);
}

// Every line of a connect's standard error, in order.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The failure is the last word of the wait it ends, and no line claims the
// wait done: `failure` is the last line but the summary (if any), with
// `before` somewhere before it.
::testing::AssertionResult FailureEndsTheWait(const std::string& err, const std::string& before,
                                              const std::string& failure) {
  std::vector<std::string> lines = Lines(err);
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(failure) != std::string::npos) at = i;
  if (at == lines.size()) return ::testing::AssertionFailure() << "no '" << failure << "' in\n" << err;
  if (err.find("done after") != std::string::npos)
    return ::testing::AssertionFailure() << "a wait claimed done in\n" << err;
  if (err.substr(0, err.find(lines[at])).find(before) == std::string::npos)
    return ::testing::AssertionFailure() << "no '" << before << "' before the failure in\n" << err;
  for (size_t i = at + 1; i < lines.size(); ++i)
    if (lines[i].find("closed channel") == std::string::npos)
      return ::testing::AssertionFailure() << "'" << lines[i] << "' after the failure in\n" << err;
  return ::testing::AssertionSuccess();
}

// A peer that never reads: after 10 s of a full channel the packet is
// refused, said once the wait is over, and the summary says so rather than
// "end of input".
TEST_F(Tvcat, RefusalIsToldAfterTheWaitAndInTheSummary) {
  SilentServer server;
  ASSERT_NE(server.port(), 0);
  ChildProcess client;
  ASSERT_TRUE(client.Start(
      {TvcatPath(), "connect", "--address", "127.0.0.1", "--port", std::to_string(server.port()), "--raw"}));
  ASSERT_TRUE(client.WaitForError("connected on channel", kWaitMs)) << client.error();
  client.Feed(std::string(50u << 20, 'z'));
  EXPECT_EQ(client.Wait(60000), 1) << client.error();
  EXPECT_TRUE(FailureEndsTheWait(client.error(), "waiting for the channel to drain",
                                 "the packet was refused after 1"))
      << client.error();
  EXPECT_NE(client.error().find("s: the channel stayed full for 10 s (the peer is not reading)\n"),
            std::string::npos)
      << client.error();
  EXPECT_NE(client.error().find("(a packet was refused); sent "), std::string::npos) << client.error();
  EXPECT_EQ(client.error().find("(end of input"), std::string::npos) << client.error();
}

// A framed synchronous connect to a server that accepts and never answers:
// the hint names the handshake (the TCP connection stands), and the failure
// at 15 s comes after every progress line.
TEST_F(Tvcat, HandshakeFailureIsToldLast) {
  SilentServer server;
  ASSERT_NE(server.port(), 0);
  std::string text = "127.0.0.1." + std::to_string(server.port());
  ChildProcess client;
  ASSERT_TRUE(client.Start({TvcatPath(), "connect", text}, {.pipeInput = false}));
  EXPECT_EQ(client.Wait(60000), 1) << client.error();
  EXPECT_TRUE(FailureEndsTheWait(client.error(), "no handshake from " + text + " after 4 s: if it is a raw TCP server",
                                 "could not connect to " + text + " after 1"))
      << client.error();
  EXPECT_NE(client.error().find("s: no handshake within 15 s, though the TCP connection stood: the server may be a "
                                "raw one (try --raw)\n"),
            std::string::npos)
      << client.error();
}

struct NamespaceFailureCase {
  const char* label;
  bool ignoreEcho;  // the far host answers no ICMP echo
  bool dropTcp;     // every TCP segment between the hosts is dropped
  const char* before;
  const char* why;
  const char* never;  // what the messages must not suggest
};
void PrintTo(const NamespaceFailureCase& c, std::ostream* os) { *os << c.label; }

class TvcatConnectFailure : public Tvcat, public ::testing::WithParamInterface<NamespaceFailureCase> {};

// A synchronous connect across a pair of namespaces of the test's own:
// what went wrong is said once the wait is over, and only what happened.
TEST_P(TvcatConnectFailure, SaysWhatHappenedWhenTheWaitIsOver) {
  const NamespaceFailureCase& c = GetParam();
  if (!IsRoot()) GTEST_SKIP() << "needs root to make network namespaces";
  if (!HaveCommand("ip") || !HaveCommand("nft")) GTEST_SKIP() << "needs ip (iproute2) and nft (nftables)";
  std::string why;
  std::unique_ptr<NetnsPair> pair = NetnsPair::Create(&why);
  if (!pair) GTEST_SKIP() << "cannot make network namespaces: " << why;
  if (c.ignoreEcho) {
    ASSERT_TRUE(pair->IgnoreEcho(true));
  }
  if (c.dropTcp) {
    ASSERT_TRUE(pair->Run(1, "nft 'add table inet tvcatsyn; add chain inet tvcatsyn syn { type filter hook input "
                             "priority 0; policy accept; }; add rule inet tvcatsyn syn tcp dport 7000 drop'"));
  }
  std::string text = NetnsPair::Address(1) + ".7000";
  ChildProcess client;
  ASSERT_TRUE(client.Start({"/bin/sh", "-c", "exec ip netns exec \"$0\" \"$@\"", pair->Name(0), TvcatPath(),
                            "connect", text},
                           {.pipeInput = false}));
  EXPECT_EQ(client.Wait(60000), 1) << client.error();
  EXPECT_TRUE(FailureEndsTheWait(client.error(), c.before, "could not connect to " + text + " after "))
      << client.error();
  EXPECT_NE(client.error().find(c.why), std::string::npos) << client.error();
  EXPECT_EQ(client.error().find(c.never), std::string::npos) << client.error();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TvcatConnectFailure,
    ::testing::Values(
        NamespaceFailureCase{"no_echo_reply", true, false, "still waiting (1 s so far)",
                             "s: its host did not answer the ICMP echo within 3 s", "handshake"},
        // The TCP connection never stood: no word of a raw server.
        NamespaceFailureCase{"syns_dropped", false, true,
                             "the TCP connection to 10.77.0.2.7000 is not made after 4 s: nothing answers the connect",
                             "s: the TCP connection was not made: nothing answered it", "raw"}),
    [](const auto& info) { return std::string(info.param.label); });

// After the first Ctrl-C the summary comes whether the library finished
// closing in time or tvcat left without it.
TEST_F(TvcatInterrupt, SummaryAlsoWhenTheCloseIsSlow) {
  SilentServer server;
  ChildProcess client;
  ASSERT_NO_FATAL_FAILURE(StartStuckSender(&client, server));
  client.Signal(SIGINT);
  EXPECT_EQ(client.Wait(kQuitMs), 0) << client.error();
  const std::string& err = client.error();
  size_t summary = err.find("(interrupted); sent ");
  ASSERT_NE(summary, std::string::npos) << err;
  EXPECT_NE(err.find(" bytes in all; received 0 packets, 0 bytes in all\n", summary), std::string::npos) << err;
  size_t slow = err.find("did not finish closing within 1 s; leaving now");
  if (slow != std::string::npos) {
    EXPECT_LT(slow, summary) << err;
  }
  EXPECT_EQ(Occurrences(err, "(interrupted); sent "), 1u) << err;
}

}  // namespace
}  // namespace tvx::test

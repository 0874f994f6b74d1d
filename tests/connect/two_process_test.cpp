// Two host processes over loopback: this test is one host, the peer host
// program the other.  The request from end to end is checked step by step
// on both sides, with either process as the server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/channel_table.h"
#include "platform/platform.h"
#include "support/connect_support.h"
#include "support/driver_fixture.h"

#ifndef TAMVEX_PEER_HOST
#error "TAMVEX_PEER_HOST must name the peer host program"
#endif

namespace tvx::test {
namespace {

// The peer host as a child process whose report lines are read with
// deadlines.  A child still running at the end is killed.
class PeerHost {
 public:
  explicit PeerHost(const std::vector<std::string>& args) {
    std::vector<std::string> all = {TAMVEX_PEER_HOST};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
  }
  ~PeerHost() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  bool started() const { return pid_ > 0 && fd_ >= 0; }

  // The next report line, split into words; empty when none came in time.
  std::vector<std::string> Next(int32_t timeoutMs = kDeadlineMs) {
    uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        return words;
      }
      uint64_t now = plat::MonotonicMs();
      if (now >= deadline) return {};
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(deadline - now)) <= 0) continue;
      char chunk[512];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        ended_ = n == 0;
        return {};
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Exit status once the program has ended by itself within the deadline.
  int Exit(int32_t timeoutMs = kDeadlineMs) {
    // Its output ends as it exits; only then is waiting for it bounded.
    while (!Next(timeoutMs).empty()) {
    }
    if (!ended_) return -1;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  bool ended_ = false;
  std::string buffer_;
};

std::string Words(const std::vector<std::string>& w) {
  std::string s;
  for (const std::string& x : w) s += x + " ";
  return s;
}

uint32_t PatternSum() {
  uint32_t sum = 0;
  for (int i = 0; i < 100; ++i) sum += static_cast<uint8_t>(i * 7 + 3);
  return sum;
}

class TwoProcesses : public DriverTest {};

// Process A (this test) connects to the listener of process B.
TEST_F(TwoProcesses, RequestFromEndToEndToAServerProcess) {
  VekWindow a = NewWindow();
  uint16_t port = 0;
  std::string listenerName = ListenerName("srv", &port);
  PeerHost b({"server", listenerName, "0"});
  ASSERT_TRUE(b.started());
  std::vector<std::string> w = b.Next();
  ASSERT_EQ(w.size(), 2u) << Words(w);
  ASSERT_EQ(w[0], "listening");
  const std::string listener = w[1];

  uint8_t client = NB3K_ConnectToServer(a, ("localhost." + std::to_string(port)).c_str(), "alpha", 0);
  ASSERT_NE(client, 0);
  EXPECT_EQ(Slot(client).linkState.load(), LINK_UP);
  EXPECT_EQ(Slot(client).connectSemaphore.load(), nullptr);
  // B's host heard of the client before A's call returned.
  w = b.Next();
  ASSERT_EQ(w.size(), 4u) << Words(w);
  EXPECT_EQ(w[0], "joined");
  const std::string accepted = w[1];
  EXPECT_EQ(w[2], listener) << "owner byte";
  EXPECT_EQ(w[3], "alpha");

  uint8_t packet[100];
  for (int i = 0; i < 100; ++i) packet[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_EQ(NB3K_SendPacket(client, 100, packet), 1);
  w = b.Next();
  ASSERT_EQ(w.size(), 5u) << Words(w);
  EXPECT_EQ(w[0], "data");
  EXPECT_EQ(w[1], accepted);
  EXPECT_EQ(w[2], listener);
  EXPECT_EQ(w[3], "100");
  EXPECT_EQ(w[4], std::to_string(PatternSum()));
  Note n;
  ASSERT_TRUE(WaitNote(a, MSG_DATA, &n));
  EXPECT_EQ(n.channel(), client);
  EXPECT_EQ(n.owner(), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(n.bytes()), n.length()), "ack:100");
  FreeNote(n);
  // The name of B's accepted channel came with the handshake reply.
  EXPECT_EQ(SlotPeer(client), listenerName + "_1");

  // A closes; B's worker sees the close and reports the lost link.
  NB3K_EndTCP(client);
  w = b.Next();
  ASSERT_EQ(w.size(), 4u) << Words(w);
  EXPECT_EQ(w[0], "lost");
  EXPECT_EQ(w[1], accepted);
  EXPECT_EQ(w[2], listener);
  EXPECT_EQ(w[3], "alpha");
  w = b.Next();
  EXPECT_EQ(Words(w), "ended ");
  EXPECT_EQ(b.Exit(), 0);
  EXPECT_FALSE(NextNote(a, &n, 0)) << "A was told of its own close: message " << n.message;
}

// Process B connects to a listener of this process; this end closes.
class ClientProcess : public DriverTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(ClientProcess, ConnectsToThisProcessAndIsClosedFromHere) {
  const int32_t options = GetParam();
  const bool raw = (options & OPT_RAW) != 0;
  VekWindow s = NewWindow();
  uint16_t port = 0;
  std::string listenerName = ListenerName("srv", &port);
  uint8_t listener = NB3K_RegisterAsServer(s, listenerName.c_str(), options & OPT_RAW);
  ASSERT_NE(listener, 0);
  PeerHost b({"client", "localhost." + std::to_string(port), "beta", std::to_string(options)});
  ASSERT_TRUE(b.started());

  Note n;
  ASSERT_TRUE(WaitNote(s, raw ? MSG_RAW_ACCEPTED : MSG_CLIENT_JOINED, &n));
  uint8_t accepted = n.channel();
  EXPECT_EQ(n.owner(), listener);
  EXPECT_EQ(n.text(), raw ? "127.0.0.1" : "beta");
  FreeNote(n);
  std::vector<std::string> w = b.Next();
  ASSERT_EQ(w.size(), 2u) << Words(w);
  EXPECT_EQ(w[0], "connected");
  const std::string client = w[1];
  if (options & OPT_ASYNC) {
    w = b.Next();
    ASSERT_EQ(w.size(), 4u) << Words(w);
    EXPECT_EQ(w[0], "done");
    EXPECT_EQ(w[1], client);
    EXPECT_EQ(w[2], "0");
    // The peer text of a connect by name is the whole server text, the
    // address on a raw channel.
    EXPECT_EQ(w[3], raw ? "127.0.0.1" : "localhost." + std::to_string(port));
  }
  w = b.Next();
  ASSERT_GE(w.size(), 1u);
  EXPECT_EQ(w[0], "sent");

  std::string got;
  while (got.size() < 100 && WaitNote(s, MSG_DATA, &n)) {
    EXPECT_EQ(n.channel(), accepted);
    EXPECT_EQ(n.owner(), listener);
    got.append(reinterpret_cast<const char*>(n.bytes()), n.length());
    FreeNote(n);
  }
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(static_cast<uint8_t>(got[i]), static_cast<uint8_t>(i * 7 + 3)) << i;
  ASSERT_EQ(NB3K_SendPacket(accepted, 2, "re"), 1);
  w = b.Next();
  ASSERT_EQ(w.size(), 4u) << Words(w);
  EXPECT_EQ(w[0], "data");
  EXPECT_EQ(w[1], client);
  EXPECT_EQ(w[2], "0");
  EXPECT_EQ(w[3], "re");

  // Closing the listener closes its accepted channel; B learns the name of
  // the channel it talked to (or the address it connected to, raw).
  NB3K_EndTCP(listener);
  EXPECT_EQ(Slot(accepted).inUse.load(), 0u);
  w = b.Next();
  ASSERT_EQ(w.size(), 4u) << Words(w);
  EXPECT_EQ(w[0], "lost");
  EXPECT_EQ(w[1], client);
  EXPECT_EQ(w[2], "0");
  EXPECT_EQ(w[3], raw ? "127.0.0.1" : listenerName + "_1");
  EXPECT_EQ(Words(b.Next()), "ended ");
  EXPECT_EQ(b.Exit(), 0);
}

std::string OptionsName(const ::testing::TestParamInfo<int32_t>& i) {
  static const char* const kNames[] = {"SyncFramed", "SyncRaw", "AsyncFramed", "AsyncRaw"};
  return kNames[i.param & 3];
}

INSTANTIATE_TEST_SUITE_P(Options, ClientProcess, ::testing::Values(0, OPT_ASYNC, OPT_RAW, OPT_RAW | OPT_ASYNC),
                         OptionsName);

}  // namespace
}  // namespace tvx::test

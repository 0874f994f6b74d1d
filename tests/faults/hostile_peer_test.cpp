// Hostile peers over loopback: plain sockets of the test's own that send what
// no well-behaved end would, while a second, healthy pair of channels keeps
// exchanging packets.  In every case the host sees only well-formed
// notifications, the bounded heaps hold, and everything comes back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/channel_table.h"
#include "core/driver_state.h"
#include "core/notifications.h"
#include "faults/fault_support.h"
#include "platform/platform.h"
#include "support/connect_support.h"
#include "support/driver_fixture.h"
#include "transport/send_packet.h"
#include "transport/send_queue.h"
#include "transport/wire_format.h"

namespace tvx::test {
namespace {

// Writes within the time-out, however slowly the other end reads; the count
// of bytes written.
size_t WriteFor(const Fd& fd, const void* data, size_t length, int32_t timeoutMs) {
  uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < length) {
    uint64_t now = plat::MonotonicMs();
    if (now >= deadline) break;
    pollfd w{fd.get(), POLLOUT, 0};
    if (poll(&w, 1, static_cast<int>(deadline - now)) <= 0) continue;
    ssize_t n = send(fd.get(), p + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

bool WriteAllFor(const Fd& fd, const std::vector<uint8_t>& bytes, int32_t timeoutMs = kDeadlineMs) {
  return WriteFor(fd, bytes.data(), bytes.size(), timeoutMs) == bytes.size();
}

std::vector<uint8_t> Control(uint8_t type, const std::string& name) {
  std::vector<uint8_t> p(kControlPacketSize, 0);
  WriteControlPacket(p.data(), type, name.c_str());
  return p;
}

// A hello whose 18 name bytes are exactly these (no NUL added), with the
// bytes that receivers ignore filled with noise.
std::vector<uint8_t> HelloWithNameBytes(const std::string& bytes18) {
  std::vector<uint8_t> p(kControlPacketSize, 0xEE);
  WriteFrameHeader(p.data(), CTRL_HELLO, kControlPacketSize);
  p[6] = CTRL_HELLO;
  p[7] = 0;
  std::memset(p.data() + kControlNameOffset, 0, kControlNameSize);
  std::memcpy(p.data() + kControlNameOffset, bytes18.data(), std::min<size_t>(bytes18.size(), kControlNameSize));
  return p;
}

std::vector<uint8_t> DataFrame(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> f(kHeaderSize);
  WriteFrameHeader(f.data(), FRAME_DATA, static_cast<uint16_t>(body.size() + kHeaderSize));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) { to.insert(to.end(), more.begin(), more.end()); }

class FaultsHostilePeer : public DriverTest {
 protected:
  void SetUp() override {
    // Refused sends write diagnostic log lines: into a directory of the test.
    char dir[] = "/tmp/tvfault-logXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    logDir_ = dir;
    setenv("TAMVEX_PROFILE_DIR", logDir_.c_str(), 1);
    DriverTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    healthyServer_ = NewWindow();
    healthyClient_ = NewWindow();
    healthy_ = Connect(healthyServer_, healthyClient_, 0, "healthy");
    ASSERT_NE(healthy_.accepted, 0);
    hostileWindow_ = NewWindow();
    std::string name = ListenerName("hostile", &hostilePort_);
    hostileListener_ = NB3K_RegisterAsServer(hostileWindow_, name.c_str(), 0);
    ASSERT_NE(hostileListener_, 0);
    drain_ = std::make_unique<WindowDrain>(hostileWindow_, false, true);
    baselineHeap_ = ReceiveHeapInUse();
    baselineFds_ = OpenDescriptorCount();
  }

  void TearDown() override {
    drain_.reset();
    DriverTest::TearDown();
    if (!logDir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(logDir_, ignored);
    }
  }

  // One packet each way on the healthy pair, checked byte for byte.
  bool HealthyRound() {
    uint32_t seq = healthySequence_++;
    for (auto [from, to] : {std::pair<uint8_t, VekWindow>{healthy_.client, healthyServer_},
                            {healthy_.accepted, healthyClient_}}) {
      std::vector<uint8_t> p = MakePacket(seq, PacketSize(seq, 2000));
      if (NB3K_SendPacket(from, static_cast<int32_t>(p.size()), p.data()) != 1) return false;
      Note n;
      if (!WaitNote(to, MSG_DATA, &n)) return false;
      uint32_t got = 0;
      bool ok = CheckPacket(n.bytes(), n.length(), &got) && got == seq;
      FreeNote(n);
      if (!ok) return false;
    }
    return true;
  }

  // Runs the attack on a thread of its own while the healthy pair keeps
  // exchanging; at least three rounds, and every round must succeed.
  void DuringAttack(const std::function<void()>& attack, const std::function<void()>& sample = {}) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      attack();
      done.store(true);
    });
    int rounds = 0;
    bool healthy = true;
    while (healthy && (rounds < 3 || !done.load()) && rounds < 100000) {
      uint64_t began = plat::MonotonicMs();
      healthy = HealthyRound();
      longestRoundMs_ = std::max(longestRoundMs_, plat::MonotonicMs() - began);
      ++rounds;
      if (sample) sample();
    }
    t.join();
    EXPECT_TRUE(healthy) << "the healthy pair failed in round " << rounds;
  }

  // Slots of hostile connections: all but the healthy pair's three and the
  // hostile listener.  Only inUse is read: the other fields of a slot are
  // written by its opener without a lock.
  int HostileSlots() { return SlotsInUse() - 4; }

  // The accepted channel of the one hostile connection, once its worker
  // runs (a pinned slot's fields are complete).
  uint8_t OnlyHostileChannel() {
    uint8_t found = 0;
    WaitUntil([&] {
      for (int ch = kFirstChannel; ch <= kLastChannel && found == 0; ++ch) {
        SlotPin pin(static_cast<uint8_t>(ch));
        ChannelSlot& s = Slot(static_cast<uint8_t>(ch));
        if (pin && s.role == ROLE_ACCEPTED && s.owner == hostileListener_) found = static_cast<uint8_t>(ch);
      }
      return found != 0;
    });
    return found;
  }

  // After the hostile connections are gone: their slots free, every
  // notification well formed and given back, the heaps as before.
  void ExpectAllGivenBack() {
    EXPECT_TRUE(WaitUntil([&] { return HostileSlots() == 0; })) << "hostile channels stay open";
    EXPECT_TRUE(WaitUntil([&] { return OutstandingBytes() == 0; })) << "buffers held: " << OutstandingBytes();
    // A worker lets go of a body buffer just after the host took its copy,
    // and a thread's record a moment after the thread ended.
    EXPECT_TRUE(WaitUntil([&] { return ReceiveHeapInUse() == baselineHeap_; })) << ReceiveHeapInUse();
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() <= baselineFds_; })) << OpenDescriptorCount();
    for (const std::string& p : drain_->Problems()) ADD_FAILURE() << "malformed notification: " << p;
    EXPECT_TRUE(HealthyRound());
  }

  VekWindow healthyServer_ = 0, healthyClient_ = 0, hostileWindow_ = 0;
  Pair healthy_;
  uint32_t healthySequence_ = 0;
  uint64_t longestRoundMs_ = 0;  // the longest healthy round during an attack
  uint16_t hostilePort_ = 0;
  uint8_t hostileListener_ = 0;
  std::unique_ptr<WindowDrain> drain_;
  size_t baselineHeap_ = 0;
  int baselineFds_ = 0;
  std::string logDir_;
};

TEST_F(FaultsHostilePeer, RandomBytes) {
  constexpr int kPeers = 4;
  constexpr size_t kBytes = 256 * 1024;
  DuringAttack([&] {
    for (int seed = 1; seed <= kPeers; ++seed) {
      std::mt19937 random(static_cast<uint32_t>(seed));
      std::vector<uint8_t> bytes(kBytes);
      for (auto& b : bytes) b = static_cast<uint8_t>(random());
      Fd peer = PlainConnect(hostilePort_);
      ASSERT_TRUE(peer.valid());
      // In pieces of random size, as a network would cut them.
      size_t at = 0;
      while (at < bytes.size()) {
        size_t piece = std::min<size_t>(1 + random() % 3000, bytes.size() - at);
        if (WriteFor(peer, bytes.data() + at, piece, kDeadlineMs) != piece) break;
        at += piece;
      }
      EXPECT_EQ(at, bytes.size()) << "the library stopped reading the random stream " << seed;
    }
  });
  ExpectAllGivenBack();
}

TEST_F(FaultsHostilePeer, EndlessGarbageWithoutMarkerThenAFrame) {
  Fd peer = PlainConnect(hostilePort_);
  ASSERT_TRUE(peer.valid());
  uint8_t channel = OnlyHostileChannel();
  ASSERT_NE(channel, 0);
  // No '$' anywhere, so no marker can form; bounded by size and time.
  constexpr size_t kChunk = 64 * 1024, kMost = 8u << 20;
  std::vector<uint8_t> garbage(kChunk);
  std::mt19937 random(7);
  for (auto& b : garbage) {
    do b = static_cast<uint8_t>(random());
    while (b == kMarker0);
  }
  size_t written = 0;
  bool heapStill = true;
  DuringAttack(
      [&] {
        uint64_t until = plat::MonotonicMs() + 2000;
        while (written < kMost && plat::MonotonicMs() < until) {
          size_t n = WriteFor(peer, garbage.data(), garbage.size(), kDeadlineMs);
          written += n;
          if (n != garbage.size()) break;
        }
      },
      // Garbage costs the receive heap nothing: between two healthy rounds
      // it comes back to where it was (the healthy worker gives back its
      // body buffer just after the post).
      [&] { heapStill = heapStill && WaitUntil([&] { return ReceiveHeapInUse() == baselineHeap_; }, 2000); });
  EXPECT_GE(written, 16 * kChunk) << "the library stopped reading the garbage";
  EXPECT_TRUE(heapStill);
  EXPECT_EQ(drain_->Log(channel).packets, 0u);
  EXPECT_EQ(drain_->Log(channel).lost, 0u) << "the reading link was taken for idle";

  // The first marker after it all starts a frame as usual.
  std::vector<uint8_t> tail = Control(CTRL_HELLO, "afterjunk");
  Append(tail, DataFrame(MakePacket(0, 300)));
  ASSERT_TRUE(WriteAllFor(peer, tail));
  ASSERT_TRUE(drain_->WaitFor([&](WindowDrain& d) { return d.Log(channel).ours == 1; }));
  EXPECT_EQ(drain_->Log(channel).lastPeerText, "afterjunk");
  peer.Reset();
  EXPECT_TRUE(drain_->WaitFor([&](WindowDrain& d) { return d.Log(channel).lost == 1; }));
  ExpectAllGivenBack();
}

TEST_F(FaultsHostilePeer, HeaderOf65535BytesThenSilence) {
  Fd peer = PlainConnect(hostilePort_);
  ASSERT_TRUE(peer.valid());
  std::vector<uint8_t> bytes = Control(CTRL_HELLO, "silent");
  uint8_t header[kHeaderSize] = {};
  WriteFrameHeader(header, FRAME_DATA, 65535);
  bytes.insert(bytes.end(), header, header + kHeaderSize);
  bytes.insert(bytes.end(), 100, 0x41);
  ASSERT_TRUE(WriteAllFor(peer, bytes));
  ASSERT_TRUE(drain_->WaitFor([](WindowDrain& d) { return d.Total(MSG_CLIENT_JOINED) == 1; }));
  uint8_t channel = drain_->FirstChannel(MSG_CLIENT_JOINED);
  // The rest of the body is awaited in the channel's own buffer: the
  // receive heap holds nothing for it (between two healthy rounds it comes
  // back to where it was).
  bool heapStill = true;
  DuringAttack(
      [&] {
        // The link goes by its idle limit: the peer answers no ping.
        EXPECT_TRUE(drain_->WaitFor([&](WindowDrain& d) { return d.Log(channel).lost == 1; }));
      },
      [&] { heapStill = heapStill && WaitUntil([&] { return ReceiveHeapInUse() == baselineHeap_; }, 2000); });
  EXPECT_TRUE(heapStill) << "an announced body took receive-heap memory";
  EXPECT_EQ(drain_->Log(channel).packets, 0u) << "a cut body was delivered";
  peer.Reset();
  ExpectAllGivenBack();
}

// Announced bodies wait in their channels' own buffers, so any number of
// such peers leaves the receive heap to everyone else: the healthy pair's
// largest packets, which need 324 KB each, pass while every one of the
// silent peers still holds its channel.
TEST_F(FaultsHostilePeer, ManyHeadersOf65535BytesDoNotPinTheReceiveHeap) {
  // More announced bodies than the receive heap can hold at once.
  constexpr int kPeers = 40;
  std::vector<Fd> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(PlainConnect(hostilePort_));
    ASSERT_TRUE(peers.back().valid());
    std::vector<uint8_t> bytes = Control(CTRL_HELLO, "pin" + std::to_string(i));
    uint8_t header[kHeaderSize] = {};
    WriteFrameHeader(header, FRAME_DATA, 65535);
    bytes.insert(bytes.end(), header, header + kHeaderSize);
    ASSERT_TRUE(WriteAllFor(peers.back(), bytes));
  }
  // Every silent peer has been read (its slot is up) before the big packets.
  ASSERT_TRUE(drain_->WaitFor([&](WindowDrain& d) { return d.Total(MSG_CLIENT_JOINED) == kPeers; }));
  size_t highest = 0;
  constexpr int kLargest = 31999;
  for (int i = 0; i < 20; ++i) {
    for (auto [from, to] : {std::pair<uint8_t, VekWindow>{healthy_.client, healthyServer_},
                            {healthy_.accepted, healthyClient_}}) {
      std::vector<uint8_t> p = MakePacket(static_cast<uint32_t>(i), kLargest);
      ASSERT_EQ(NB3K_SendPacket(from, kLargest, p.data()), 1) << i;
      Note n;
      ASSERT_TRUE(WaitNote(to, MSG_DATA, &n)) << i;
      highest = std::max(highest, ReceiveHeapInUse());
      uint32_t got = 0;
      EXPECT_TRUE(CheckPacket(n.bytes(), n.length(), &got) && got == static_cast<uint32_t>(i)) << i;
      FreeNote(n);
    }
  }
  EXPECT_EQ(drain_->Total(MSG_LINK_LOST), 0u) << "the healthy pair's packets waited for the silent peers to go";
  EXPECT_LT(highest, baselineHeap_ + 2 * 330000) << "the silent peers took receive-heap memory";
  DuringAttack(
      [&] {
        EXPECT_TRUE(drain_->WaitFor([&](WindowDrain& d) { return d.Total(MSG_LINK_LOST) == kPeers; }, 120000))
            << "lost " << drain_->Total(MSG_LINK_LOST) << " of " << kPeers;
      },
      [&] { highest = std::max(highest, ReceiveHeapInUse()); });
  EXPECT_LE(highest, kReceiveHeapMaximum);
  EXPECT_EQ(drain_->Total(MSG_DATA), 0u);
  RecordProperty("longest_healthy_round_ms", static_cast<int>(longestRoundMs_));
  peers.clear();
  ExpectAllGivenBack();
}

TEST_F(FaultsHostilePeer, ThousandsOfControlPacketsPerSecond) {
  Fd peer = PlainConnect(hostilePort_);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(WriteAllFor(peer, Control(CTRL_HELLO, "flooder")));
  ASSERT_TRUE(drain_->WaitFor([](WindowDrain& d) { return d.Total(MSG_CLIENT_JOINED) == 1; }));
  uint8_t channel = drain_->FirstChannel(MSG_CLIENT_JOINED);
  // Pings (each wants a pong), pongs and types no one sends, never reading
  // what comes back.
  std::vector<uint8_t> burst;
  const uint8_t types[] = {CTRL_PING, CTRL_PONG, 1, CTRL_PING, 6, 255, CTRL_PING, 0x7F};
  for (uint8_t type : types) {
    Append(burst, Control(type, "x"));
  }
  constexpr int kBursts = 3000;  // 24000 packets
  uint32_t highestQueued = 0;
  uint64_t took = 0;
  DuringAttack(
      [&] {
        uint64_t began = plat::MonotonicMs();
        for (int i = 0; i < kBursts; ++i) {
          if (!WriteAllFor(peer, burst)) {
            ADD_FAILURE() << "the library stopped reading at burst " << i;
            break;
          }
        }
        took = plat::MonotonicMs() - began;
      },
      [&] { highestQueued = std::max(highestQueued, Slot(channel).queuedBytes.load()); });
  EXPECT_LE(highestQueued, static_cast<uint32_t>(kConnectionQueueMaximum));
  EXPECT_EQ(drain_->Log(channel).packets, 0u);
  EXPECT_EQ(drain_->Total(MSG_CLIENT_JOINED), 1u);
  EXPECT_EQ(drain_->Log(channel).lost, 0u);
  RecordProperty("control_packets_per_second", static_cast<int>(kBursts * 8 * 1000 / std::max<uint64_t>(took, 1)));
  peer.Reset();
  EXPECT_TRUE(drain_->WaitFor([&](WindowDrain& d) { return d.Log(channel).lost == 1; }));
  ExpectAllGivenBack();
}

TEST_F(FaultsHostilePeer, HelloFlood) {
  constexpr int kHellos = 5000;
  Fd peer = PlainConnect(hostilePort_);
  ASSERT_TRUE(peer.valid());
  uint8_t channel = OnlyHostileChannel();
  ASSERT_NE(channel, 0);
  DuringAttack([&] {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < kHellos; ++i) Append(bytes, Control(CTRL_HELLO, "h" + std::to_string(i)));
    EXPECT_TRUE(WriteAllFor(peer, bytes));
  });
  // Every hello is announced, in order, or the channel closes itself when
  // the window cannot take another; the last name is the last hello's.
  bool closedItself = false;
  ASSERT_TRUE(WaitUntil([&] {
    closedItself = HostileSlots() == 0;
    return drain_->Log(channel).joined == kHellos || closedItself;
  }));
  if (!closedItself) {
    EXPECT_TRUE(drain_->WaitFor([&](WindowDrain& d) { return d.Log(channel).joined == kHellos; }));
    EXPECT_EQ(drain_->Log(channel).lastPeerText, "h" + std::to_string(kHellos - 1));
    peer.Reset();
    EXPECT_TRUE(drain_->WaitFor([&](WindowDrain& d) { return d.Log(channel).lost == 1; }));
  }
  EXPECT_LE(drain_->Log(channel).joined, static_cast<uint32_t>(kHellos));
  ExpectAllGivenBack();
}

struct NameCase {
  const char* what;
  std::string nameBytes;  // the 18 bytes of the name field (NUL padded)
  std::string announced;  // what MSG_CLIENT_JOINED carries as text
};

TEST_F(FaultsHostilePeer, OverlongNamesAndNamesWithControlBytes) {
  const NameCase cases[] = {
      {"exactly 18 characters", "abcdefghijklmnopqr", "abcdefghijklmnopqr"},
      {"control bytes", std::string("\x01\x02\x1b[31m\x7f\xff\t\n", 11), std::string("\x01\x02\x1b[31m\x7f\xff\t\n", 11)},
      {"a NUL inside", std::string("ab\0cd", 5), "ab"},
      {"empty", "", ""},
      {"all high bytes", std::string(18, '\xC3'), std::string(18, '\xC3')},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t before = drain_->Total(MSG_CLIENT_JOINED);
    Fd peer = PlainConnect(hostilePort_);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(WriteAllFor(peer, HelloWithNameBytes(c.nameBytes)));
    ASSERT_TRUE(drain_->WaitFor([&](WindowDrain& d) { return d.Total(MSG_CLIENT_JOINED) == before + 1; }));
    std::vector<WindowDrain::Event> events = drain_->Events();
    uint8_t channel = events.back().channel;
    EXPECT_EQ(drain_->Log(channel).lastPeerText, c.announced);
    EXPECT_EQ(SlotPeer(channel), c.announced);
    EXPECT_EQ(Slot(channel).peer[18], 0) << "the name ran past its 18 bytes";
    uint32_t lostBefore = drain_->Log(channel).lost;
    peer.Reset();
    EXPECT_TRUE(drain_->WaitFor([&](WindowDrain& d) { return d.Log(channel).lost == lostBefore + 1; }));
    EXPECT_EQ(drain_->Log(channel).lastPeerText, c.announced);
    ASSERT_TRUE(WaitUntil([&] { return HostileSlots() == 0; }));
  }
  ExpectAllGivenBack();
}

TEST_F(FaultsHostilePeer, ServerAnsweringWithAnOverlongName) {
  // This time the library connects out, to a plain server that answers the
  // hello with a name of 25 bytes, control bytes among them.
  uint16_t port = FreePort();
  Fd listening = PlainListen(port, 4);
  ASSERT_TRUE(listening.valid());
  VekWindow w = NewWindow();
  WindowDrain drain(w, false, true);
  uint8_t client = NB3K_IpConnectToServer(w, "server", "127.0.0.1", port, "asker", OPT_ASYNC);
  ASSERT_NE(client, 0);
  Fd server = PlainAccept(listening, kDeadlineMs);
  ASSERT_TRUE(server.valid());
  uint8_t hello[kControlPacketSize];
  ASSERT_TRUE(PlainReadExactly(server, hello, sizeof hello, kDeadlineMs));
  EXPECT_EQ(hello[2], CTRL_HELLO);
  const std::string name = std::string("srv\x07\x1b", 5) + std::string(20, 'z');
  std::vector<uint8_t> ack = HelloWithNameBytes(name.substr(0, 18));
  ack[2] = CTRL_HELLO_ACK;
  ack[6] = CTRL_HELLO_ACK;
  // Bytes 26..47 hold the rest of the long name: they must not count.
  std::memcpy(ack.data() + 26, name.data() + 18, name.size() - 18);
  ASSERT_TRUE(WriteAllFor(server, ack));
  ASSERT_TRUE(drain.WaitFor([&](WindowDrain& d) { return d.Log(client).connectDone == 1; }));
  EXPECT_EQ(drain.Log(client).lastPeerText, "server") << "the connect's own text comes with MSG_CONNECT_DONE";
  server.Reset();
  EXPECT_TRUE(drain.WaitFor([&](WindowDrain& d) { return d.Log(client).lost == 1; }));
  EXPECT_EQ(drain.Log(client).lastPeerText, name.substr(0, 18));
  EXPECT_TRUE(drain.Problems().empty());
}

// Takes frames off a plain socket: data bodies are kept, control packets
// skipped.  Bounded by the deadline.
class FrameSink {
 public:
  explicit FrameSink(const Fd& fd) : fd_(fd) {}
  bool Next(std::vector<uint8_t>* body, int32_t timeoutMs) {
    for (;;) {
      uint8_t header[kHeaderSize];
      if (!PlainReadExactly(fd_, header, sizeof header, timeoutMs)) return false;
      if (!HasMarker(header)) return false;  // the library never sends junk
      if (header[2] != FRAME_DATA) {
        uint8_t rest[kControlPacketSize - kHeaderSize];
        if (!PlainReadExactly(fd_, rest, sizeof rest, timeoutMs)) return false;
        continue;
      }
      body->resize(ReadLe16(header + 4) - kHeaderSize);
      return body->empty() || PlainReadExactly(fd_, body->data(), body->size(), timeoutMs);
    }
  }

 private:
  const Fd& fd_;
};

TEST_F(FaultsHostilePeer, PeerThatNeverReadsWhileSeveralThreadsSend) {
  // A small receive window, so that back-pressure sets in early.
  Fd peer(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int small = 4096;
  ASSERT_EQ(setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(hostilePort_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(peer.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(WriteAllFor(peer, Control(CTRL_HELLO, "sleeper")));
  ASSERT_TRUE(drain_->WaitFor([](WindowDrain& d) { return d.Total(MSG_CLIENT_JOINED) == 1; }));
  uint8_t channel = drain_->FirstChannel(MSG_CLIENT_JOINED);

  constexpr int kThreads = 4;
  constexpr uint32_t kPerThread = 600, kLargest = 8000, kThreadStride = 1000000;
  std::atomic<uint32_t> queued[kThreads] = {};
  std::atomic<int> refused{0};
  uint32_t highestQueued = 0;
  DuringAttack(
      [&] {
        std::vector<std::thread> senders;
        for (int t = 0; t < kThreads; ++t) {
          senders.emplace_back([&, t] {
            // Each thread stops at its first refusal: back-pressure reached.
            for (uint32_t i = 0; i < kPerThread; ++i) {
              uint32_t seq = static_cast<uint32_t>(t) * kThreadStride + i;
              std::vector<uint8_t> p = MakePacket(seq, PacketSize(seq, kLargest));
              if (NB3K_SendPacket(channel, static_cast<int32_t>(p.size()), p.data()) != 1) {
                refused.fetch_add(1);
                return;
              }
              queued[t].fetch_add(1);
            }
          });
        }
        for (auto& s : senders) s.join();
      },
      [&] { highestQueued = std::max(highestQueued, Slot(channel).queuedBytes.load()); });
  EXPECT_GT(refused.load(), 0) << "the sends never met back-pressure";
  // Below the threshold a node may still be added, by each thread at once.
  EXPECT_LT(highestQueued, kQueueThreshold + kThreads * (kLargest + kHeaderSize));
  EXPECT_LE(Slot(channel).queuedBytes.load(), static_cast<uint32_t>(kConnectionQueueMaximum));

  // Now the peer reads: every packet that was accepted arrives once, whole,
  // and in its thread's order.
  uint32_t expected[kThreads], next[kThreads] = {};
  uint32_t total = 0;
  for (int t = 0; t < kThreads; ++t) total += expected[t] = queued[t].load();
  FrameSink sink(peer);
  std::vector<uint8_t> body;
  uint32_t got = 0;
  while (got < total && sink.Next(&body, kDeadlineMs)) {
    uint32_t seq = 0;
    ASSERT_TRUE(CheckPacket(body.data(), static_cast<uint32_t>(body.size()), &seq)) << "packet " << got;
    uint32_t t = seq / kThreadStride;
    ASSERT_LT(t, static_cast<uint32_t>(kThreads));
    ASSERT_EQ(seq % kThreadStride, next[t]) << "thread " << t << " out of order";
    ++next[t];
    ++got;
  }
  EXPECT_EQ(got, total);
  EXPECT_TRUE(WaitUntil([&] { return Slot(channel).queuedBytes.load() == 0; }));
  peer.Reset();
  EXPECT_TRUE(drain_->WaitFor([&](WindowDrain& d) { return d.Log(channel).lost == 1; }));
  ExpectAllGivenBack();
}

class FaultsHostilePeerRealTime : public FaultsHostilePeer {
 protected:
  // Connections that never say hello would end by the idle limit within a
  // few seconds of scaled time; at real time they stay for the test.
  int TimePercent() const override { return 100; }
};

TEST_F(FaultsHostilePeerRealTime, ConnectionsUntilTheTableIsFull) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2048) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2048) GTEST_SKIP() << "needs 2048 descriptors, may have " << files.rlim_cur;
  }
  const int free = kLastChannel - SlotsInUse();
  std::vector<Fd> held;
  for (int i = 0; i < free; ++i) {
    held.push_back(PlainConnect(hostilePort_));
    ASSERT_TRUE(held.back().valid()) << i;
  }
  ASSERT_TRUE(WaitUntil([] { return SlotsInUse() == kLastChannel; })) << SlotsInUse();
  // More connections find no slot: they are taken and closed at once.
  std::vector<Fd> extra;
  for (int i = 0; i < 5; ++i) extra.push_back(PlainConnect(hostilePort_));
  for (const Fd& e : extra) EXPECT_TRUE(PlainClosedByPeer(e, kDeadlineMs));
  // The host cannot open anything more, but the open pair still works.
  EXPECT_EQ(NB3K_IpConnectToServer(healthyClient_, "server", "127.0.0.1", hostilePort_, "late", OPT_ASYNC), 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(HealthyRound());
  EXPECT_EQ(drain_->Total(MSG_CLIENT_JOINED), 0u);

  // Let them go: every accepted channel ends, and the listener serves again.
  held.clear();
  extra.clear();
  ASSERT_TRUE(drain_->WaitFor([&](WindowDrain& d) { return d.Total(MSG_LINK_LOST) == static_cast<uint32_t>(free); }))
      << drain_->Total(MSG_LINK_LOST);
  ASSERT_TRUE(WaitUntil([&] { return HostileSlots() == 0; }));
  Fd again = PlainConnect(hostilePort_);
  ASSERT_TRUE(WriteAllFor(again, Control(CTRL_HELLO, "again")));
  EXPECT_TRUE(drain_->WaitFor([](WindowDrain& d) { return d.Total(MSG_CLIENT_JOINED) == 1; }));
  again.Reset();
  ExpectAllGivenBack();
}

}  // namespace
}  // namespace tvx::test

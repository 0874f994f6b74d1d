// The Wireshark dissector against a real capture: a session of the library
// (handshake, data of 0, 100 and 31999 bytes) and a peer of the test's own
// (ping and pong both ways, garbage, a short data frame, odd control
// packets, a frame split over several segments) are captured on the
// loopback of a network namespace of the test's own; tshark with the
// dissector must then show exactly what went over each direction, flag
// every malformed piece, and raise no Lua error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/connect_support.h"
#include "support/driver_fixture.h"
#include "support/namespace_util.h"
#include "support/wire_peer.h"
#include "transport/wire_format.h"

namespace tvx::test {
namespace {

// The shortest idle interval the driver takes, at real time: an idle link
// pings after half a second.
constexpr int32_t kIdleMs = 501;

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, sep)) parts.push_back(part);
  if (text.back() == sep) parts.push_back("");
  return parts;
}

std::string HexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// One frame as the dissector shows it: "data 100", "hello alpha",
// "unknown(9) odd".
std::string Shown(int type, const std::string& nameOrLength) {
  switch (type) {
    case 0: return "data " + nameOrLength;
    case 2: return "ping " + nameOrLength;
    case 3: return "hello " + nameOrLength;
    case 4: return "hello-ack " + nameOrLength;
    case 5: return "pong " + nameOrLength;
    default: return "unknown(" + std::to_string(type) + ") " + nameOrLength;
  }
}

// What the library wrote, as the peer of the test read it.
std::string Shown(const Frame& f) {
  if (f.type() == 0) return Shown(0, std::to_string(f.body().size()));
  return Shown(f.type(), f.name());
}

// One captured TCP segment (or reassembled run of segments) as tshark
// reports it.
struct Packet {
  int number = 0;
  uint16_t srcPort = 0, dstPort = 0;
  std::vector<std::string> frames;  // in order
  std::vector<std::string> garbage;  // hex
  std::vector<std::string> experts;
  bool reassembled = false;
};

class WiresharkDissector : public DriverTest {
 protected:
  bool StartDriverInSetUp() const override { return false; }
  int TimePercent() const override { return 100; }

  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "capturing in a network namespace of the test's own needs root";
    tshark_ = FindProgram("tshark");
    dumpcap_ = FindProgram("dumpcap");
    if (tshark_.empty() || dumpcap_.empty())
      GTEST_SKIP() << "tshark and dumpcap are not installed (apt-get install tshark)";
    // Every thread and child from here on lives in the new namespace, so the
    // capture holds this test's traffic and nothing else.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "cannot make a network namespace: " << std::strerror(errno);
    ASSERT_TRUE(BringLoopbackUp());
    DriverTest::SetUp();
    if (IsSkipped()) return;
    capture_ = ::testing::TempDir() + "tamvex_capture_" + std::to_string(getpid()) + ".pcapng";
  }

  void TearDown() override {
    DriverTest::TearDown();
    if (capture_.empty()) return;
    if (HasFailure())
      std::fprintf(stderr, "the capture is kept for a look: %s\n", capture_.c_str());
    else
      std::remove(capture_.c_str());
  }

  // Sends one datagram to the discard port: once dumpcap has written it,
  // everything sent before it is in the capture too.
  static bool SendMarker(const std::string& marker) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = sendto(fd, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
              static_cast<ssize_t>(marker.size());
    close(fd);
    return ok;
  }

  // Runs tshark with the dissector over the capture and returns its output;
  // tshark failing fails the test.
  std::string Tshark(const std::vector<std::string>& args, std::string* errors) {
    std::vector<std::string> argv = {tshark_, "-n", "-X", "lua_script:" TAMVEX_LUA_DISSECTOR, "-r", capture_};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p;
    ChildProcess::Options o;
    o.pipeInput = false;
    EXPECT_TRUE(p.Start(argv, o));
    int status = p.Wait(120000);
    EXPECT_EQ(status, 0) << "tshark failed:\n" << p.error();
    *errors = p.error();
    return p.output();
  }

  std::vector<Packet> Dissect(std::string* errors, const std::vector<std::string>& preferences = {}) {
    std::vector<std::string> args = preferences;
    std::vector<std::string> fields = {"-Y", "tamvex", "-T", "fields", "-E", "separator=/t", "-E", "occurrence=a",
                              "-E", "aggregator=|", "-e", "frame.number", "-e", "tcp.srcport", "-e",
                              "tcp.dstport", "-e", "tamvex.type", "-e", "tamvex.name", "-e",
                              "tamvex.payload_len", "-e", "tamvex.garbage", "-e", "_ws.expert.message", "-e",
                              "tcp.reassembled.length"};
    args.insert(args.end(), fields.begin(), fields.end());
    std::string out = Tshark(args, errors);
    std::vector<Packet> packets;
    for (const std::string& line : Split(out, '\n')) {
      if (line.empty()) continue;
      std::vector<std::string> col = Split(line, '\t');
      EXPECT_EQ(col.size(), 9u) << line;
      if (col.size() != 9) continue;
      Packet p;
      p.number = std::atoi(col[0].c_str());
      p.srcPort = static_cast<uint16_t>(std::atoi(col[1].c_str()));
      p.dstPort = static_cast<uint16_t>(std::atoi(col[2].c_str()));
      std::vector<std::string> types = Split(col[3], '|');
      std::vector<std::string> names = Split(col[4], '|');
      std::vector<std::string> lengths = Split(col[5], '|');
      // Every data frame has one payload length, every other frame one name.
      size_t nextName = 0, nextLength = 0;
      for (const std::string& t : types) {
        int type = std::atoi(t.c_str());
        if (type == 0) {
          EXPECT_LT(nextLength, lengths.size()) << line;
          p.frames.push_back(Shown(0, nextLength < lengths.size() ? lengths[nextLength++] : "?"));
        } else {
          EXPECT_LT(nextName, names.size()) << line;
          p.frames.push_back(Shown(type, nextName < names.size() ? names[nextName++] : "?"));
        }
      }
      EXPECT_EQ(nextName, names.size()) << line;
      EXPECT_EQ(nextLength, lengths.size()) << line;
      p.garbage = Split(col[6], '|');
      p.experts = Split(col[7], '|');
      p.reassembled = !col[8].empty();
      packets.push_back(p);
    }
    return packets;
  }

  std::string tshark_, dumpcap_, capture_;
};

// The frames of one direction, in order, as strings.
std::vector<std::string> FramesFrom(const std::vector<Packet>& packets, uint16_t src, uint16_t dst) {
  std::vector<std::string> frames;
  for (const Packet& p : packets)
    if (p.srcPort == src && p.dstPort == dst) frames.insert(frames.end(), p.frames.begin(), p.frames.end());
  return frames;
}

std::vector<std::string> WithoutKeepAlive(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const std::string& f : frames)
    if (f.rfind("ping ", 0) != 0 && f.rfind("pong ", 0) != 0) out.push_back(f);
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& text) {
  for (const std::string& s : list)
    if (s.find(text) != std::string::npos) return true;
  return false;
}

constexpr const char* kGarbageWarning = "in front of a marker";
constexpr const char* kShortWarning = "length below 6";
constexpr const char* kUnknownWarning = "Unknown frame type";
constexpr const char* kControlLengthWarning = "is not 48";

TEST_F(WiresharkDissector, ShowsACapturedSessionAsItWasSent) {
  ChildProcess dumpcap;
  ChildProcess::Options quiet;
  quiet.pipeInput = false;
  // Written to a pipe, so each packet reaches this test as dumpcap has it.
  ASSERT_TRUE(dumpcap.Start({dumpcap_, "-i", "lo", "-w", "-"}, quiet));
  ASSERT_TRUE(dumpcap.WaitForError("Capturing on", kDeadlineMs)) << "dumpcap did not start:\n" << dumpcap.error();
  // dumpcap says so a moment before packets really reach it: the capture has
  // begun once a datagram of the test's shows up in it.
  const std::string startMarker = "tamvex-capture-start-" + std::to_string(getpid());
  bool capturing = false;
  for (int attempt = 0; attempt < 40 && !capturing; ++attempt) {
    ASSERT_TRUE(SendMarker(startMarker));
    capturing = dumpcap.WaitForOutput(startMarker, 500);
  }
  ASSERT_TRUE(capturing) << "dumpcap captured nothing:\n" << dumpcap.error();
  // The capture is read all along, so that a full pipe never holds dumpcap up.
  const std::string endMarker = "tamvex-capture-end-" + std::to_string(getpid());
  bool ended = false;
  std::thread reader([&] { ended = dumpcap.WaitForOutput(endMarker, 10 * kDeadlineMs); });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{reader};
  // Should the session fail, the reader still ends at once.
  struct EndMarker {
    const std::string& text;
    ~EndMarker() { SendMarker(text); }
  } endOnExit{endMarker};

  StartDriver(kIdleMs);
  VekWindow server = NewWindow();
  VekWindow client = NewWindow();

  // A session of the library with itself.
  Pair pair = Connect(server, client, 0, "alpha");
  ASSERT_NE(pair.accepted, 0);
  uint16_t port = static_cast<uint16_t>(std::atoi(pair.listenerName.substr(pair.listenerName.rfind('.') + 1).c_str()));
  const std::vector<size_t> sizes = {0, 100, 31999};
  for (size_t i = 0; i < sizes.size(); ++i) {
    Bytes body = Pattern(sizes[i], static_cast<uint32_t>(i));
    ASSERT_EQ(NB3K_SendPacket(pair.client, static_cast<int32_t>(body.size()), body.data()), 1);
    Note n;
    ASSERT_TRUE(WaitNote(server, MSG_DATA, &n));
    EXPECT_EQ(n.length(), sizes[i]);
    FreeNote(n);
  }

  // A peer of the test's own: the handshake, a ping each way, then hostile
  // input; everything the library sends back is read and kept.
  WirePeer peer;
  ASSERT_TRUE(peer.Connect(port, kDeadlineMs));
  sockaddr_in local{};
  socklen_t localLen = sizeof local;
  ASSERT_EQ(getsockname(peer.fd(), reinterpret_cast<sockaddr*>(&local), &localLen), 0);
  uint16_t peerPort = ntohs(local.sin_port);
  std::vector<Frame> fromLibrary;
  auto readFrame = [&](Frame* f) {
    ReadStatus st = peer.ReadFrame(f, kDeadlineMs);
    if (st == ReadStatus::kOk) fromLibrary.push_back(*f);
    return st;
  };
  std::vector<std::string> sentByPeer;

  ASSERT_TRUE(peer.Send(ControlPacket(CTRL_HELLO, "probe"), kDeadlineMs));
  sentByPeer.push_back("hello probe");
  Frame f;
  ASSERT_EQ(readFrame(&f), ReadStatus::kOk);
  std::string acceptedName = pair.listenerName + "_2";
  ASSERT_EQ(Shown(f), "hello-ack " + acceptedName);
  Note joined;
  ASSERT_TRUE(WaitNote(server, MSG_CLIENT_JOINED, &joined));
  uint8_t probeChannel = joined.channel();
  FreeNote(joined);

  ASSERT_TRUE(peer.Send(ControlPacket(CTRL_PING, "probe"), kDeadlineMs));
  sentByPeer.push_back("ping probe");
  bool pongSeen = false, pingSeen = false;
  for (int i = 0; i < 20 && !(pongSeen && pingSeen); ++i) {
    ASSERT_EQ(readFrame(&f), ReadStatus::kOk) << "the library sent no pong or no ping";
    if (f.type() == CTRL_PONG) pongSeen = true;
    if (f.type() == CTRL_PING) {
      if (!pingSeen) {
        ASSERT_TRUE(peer.Send(ControlPacket(CTRL_PONG, "probe"), kDeadlineMs));
        sentByPeer.push_back("pong probe");
      }
      pingSeen = true;
    }
  }
  ASSERT_TRUE(pongSeen && pingSeen);

  // Garbage, a data frame with length 3, an unknown type, a control packet
  // whose length field is not 48, and a good frame behind them: one segment.
  const std::string garbage = "garbage!";
  ControlShape shortControl;
  shortControl.lengthField = 20;
  ASSERT_TRUE(peer.Send(Concat({ToBytes(garbage), DataFrameWithLength(3, {}), ControlPacket(9, "odd"),
                                ControlPacket(CTRL_HELLO_ACK, "shortlen", shortControl),
                                DataFrame(ToBytes("after"))}),
                        kDeadlineMs));
  sentByPeer.insert(sentByPeer.end(), {"data 0", "unknown(9) odd", "hello-ack shortlen", "data 5"});
  Note n;
  ASSERT_TRUE(WaitNote(server, MSG_DATA, &n));
  EXPECT_EQ(n.length(), 5);
  FreeNote(n);
  // A frame split over three segments, the marker itself cut in two.
  Bytes split = DataFrame(Pattern(3000, 7));
  ASSERT_TRUE(peer.SendPieces({Bytes(split.begin(), split.begin() + 1), Bytes(split.begin() + 1, split.begin() + 1500),
                               Bytes(split.begin() + 1500, split.end())},
                              kDeadlineMs, [&] { WaitLibraryRead(probeChannel, kDeadlineMs); }));
  sentByPeer.push_back("data 3000");
  ASSERT_TRUE(WaitNote(server, MSG_DATA, &n));
  EXPECT_EQ(n.length(), 3000);
  FreeNote(n);

  // The library closes the peer's channel; whatever it sent until then is read.
  NB3K_EndTCP(probeChannel);
  for (int i = 0; i < 1000; ++i) {
    ReadStatus st = readFrame(&f);
    if (st != ReadStatus::kOk) {
      ASSERT_TRUE(st == ReadStatus::kEnd || st == ReadStatus::kReset) << ToString(st);
      break;
    }
  }
  peer.Close();
  NB3K_EndTCP(pair.client);
  EndDriver();

  // Other TCP traffic with markers in it, but no header a sender writes (an
  // unknown type, a data length below 6, a ping without its type word), is
  // not taken for tamvex.
  uint16_t otherPort = FreePort();
  Fd otherListen = PlainListen(otherPort, 1);
  ASSERT_TRUE(otherListen.valid());
  Fd otherClient = PlainConnect(otherPort);
  Fd otherServer = PlainAccept(otherListen, kDeadlineMs);
  ASSERT_TRUE(otherClient.valid() && otherServer.valid());
  using namespace std::string_literals;
  const std::string text = "GET /$%\x07\0\x30\0 HTTP/1.0\r\nX: $%\0\0\x05\0 $%\x02\0\x30\0\r\n\r\n"s;
  ASSERT_TRUE(PlainWriteAll(otherClient, text.data(), text.size()));
  std::string got(text.size(), '\0');
  ASSERT_TRUE(PlainReadExactly(otherServer, got.data(), got.size(), kDeadlineMs));

  ASSERT_TRUE(SendMarker(endMarker));
  reader.join();
  ASSERT_TRUE(ended) << "dumpcap never wrote the last datagram";
  dumpcap.Signal(SIGINT);
  ASSERT_EQ(dumpcap.Wait(kDeadlineMs), 0) << dumpcap.error();
  {
    std::ofstream out(capture_, std::ios::binary);
    out << dumpcap.output();
    ASSERT_TRUE(out.good());
  }

  std::string errors;
  std::vector<Packet> packets = Dissect(&errors);
  ASSERT_FALSE(packets.empty()) << "the dissector recognised nothing";
  EXPECT_EQ(errors.find("Lua"), std::string::npos) << errors;

  for (const Packet& p : packets)
    EXPECT_TRUE(p.srcPort != otherPort && p.dstPort != otherPort) << "packet " << p.number << " of other traffic";

  // The library's own session, in each direction; keep-alives may fall
  // anywhere in it.
  std::vector<std::string> toServer, fromServer;
  for (const Packet& p : packets) {
    if (p.dstPort == port && p.srcPort != peerPort)
      toServer.insert(toServer.end(), p.frames.begin(), p.frames.end());
    if (p.srcPort == port && p.dstPort != peerPort)
      fromServer.insert(fromServer.end(), p.frames.begin(), p.frames.end());
  }
  EXPECT_EQ(WithoutKeepAlive(toServer), (std::vector<std::string>{"hello alpha", "data 0", "data 100", "data 31999"}));
  EXPECT_EQ(WithoutKeepAlive(fromServer), (std::vector<std::string>{"hello-ack " + pair.listenerName + "_1"}));

  // The peer's connection: exactly what each side sent.
  EXPECT_EQ(FramesFrom(packets, peerPort, port), sentByPeer);
  std::vector<std::string> libraryFrames;
  for (const Frame& fr : fromLibrary) libraryFrames.push_back(Shown(fr));
  EXPECT_EQ(FramesFrom(packets, port, peerPort), libraryFrames);

  // The hostile burst is flagged, each fault once; nothing else is.
  int flaggedPackets = 0;
  bool splitReassembled = false;
  for (const Packet& p : packets) {
    EXPECT_FALSE(Contains(p.experts, "Lua Error")) << "packet " << p.number;
    bool hostile = !p.garbage.empty() && !p.garbage[0].empty();
    bool tamvexWarning = Contains(p.experts, kGarbageWarning) || Contains(p.experts, kShortWarning) ||
                         Contains(p.experts, kUnknownWarning) || Contains(p.experts, kControlLengthWarning);
    if (hostile) {
      ++flaggedPackets;
      EXPECT_EQ(p.garbage, (std::vector<std::string>{HexOf(garbage)}));
      EXPECT_TRUE(Contains(p.experts, kGarbageWarning));
      EXPECT_TRUE(Contains(p.experts, kShortWarning));
      EXPECT_TRUE(Contains(p.experts, kUnknownWarning));
      EXPECT_TRUE(Contains(p.experts, kControlLengthWarning));
      EXPECT_EQ(p.frames.size(), 4u) << "several frames in one segment";
    } else {
      EXPECT_FALSE(tamvexWarning) << "packet " << p.number << " flagged without cause";
    }
    if (p.srcPort == peerPort && p.frames == std::vector<std::string>{"data 3000"}) splitReassembled = p.reassembled;
  }
  EXPECT_EQ(flaggedPackets, 1);
  EXPECT_TRUE(splitReassembled) << "the split frame was not shown as reassembled from its segments";

  // The port preference alone finds the same frames; without it and without
  // the heuristic, nothing is taken for tamvex.
  std::vector<Packet> byPort =
      Dissect(&errors, {"-o", "tamvex.heuristic:FALSE", "-o", "tamvex.ports:" + std::to_string(port)});
  std::vector<std::string> all, allByPort;
  for (const Packet& p : packets) all.insert(all.end(), p.frames.begin(), p.frames.end());
  for (const Packet& p : byPort) allByPort.insert(allByPort.end(), p.frames.begin(), p.frames.end());
  EXPECT_EQ(allByPort, all);
  EXPECT_TRUE(Dissect(&errors, {"-o", "tamvex.heuristic:FALSE"}).empty());

  // The full tree of every packet: no Lua error anywhere.
  std::string tree = Tshark({"-V"}, &errors);
  EXPECT_EQ(tree.find("Lua Error"), std::string::npos);
  EXPECT_EQ(errors.find("Lua"), std::string::npos) << errors;
  EXPECT_NE(tree.find("Type: hello-ack (4)"), std::string::npos) << "types are shown by name";
}

}  // namespace
}  // namespace tvx::test

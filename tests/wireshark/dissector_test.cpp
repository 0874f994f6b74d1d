// The Wireshark dissector against real captures, made on the loopback of a
// network namespace of the test's own: a session of the library on port
// 7000 (handshake, data of 0, 100 and 31999 bytes) and a peer of the test's
// own (ping and pong both ways, garbage, a short data frame, odd control
// packets, a frame split over several segments); a run of `tvcat demo`;
// streams that end inside a frame.  tshark with the dissector and no option
// must then show exactly what went over each direction, flag every
// malformed piece, leave other traffic to its own protocol, and raise no
// Lua error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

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
  std::string protocols;  // frame.protocols: "eth:ethertype:ip:tcp:tamvex"
  std::string cutAnnounced, cutReceived;  // a frame the stream's end cut short
};

// The shown form of a connection's frames, in order.
std::vector<std::string> AllFrames(const std::vector<Packet>& packets) {
  std::vector<std::string> all;
  for (const Packet& p : packets) all.insert(all.end(), p.frames.begin(), p.frames.end());
  return all;
}

// The ports tshark gives every TCP segment with payload, whatever protocol
// it shows, with the protocols of each.
struct Segment {
  int number = 0;
  uint16_t srcPort = 0, dstPort = 0;
  std::string protocols;
};

class WiresharkDissector : public DriverTest {
 protected:
  bool StartDriverInSetUp() const override { return false; }
  int TimePercent() const override { return 100; }

  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "capturing in a network namespace of the test's own needs root";
    tshark_ = FindProgram("tshark");
    dumpcap_path_ = FindProgram("dumpcap");
    if (tshark_.empty() || dumpcap_path_.empty())
      GTEST_SKIP() << "tshark and dumpcap are not installed (apt-get install tshark)";
    // tshark loads an installed dissector as well as the one under test,
    // and the two cannot both register.
    for (const std::string& dir : LuaPluginFolders()) {
      if (access((dir + "/tamvex.lua").c_str(), F_OK) == 0)
        GTEST_SKIP() << "a tamvex dissector is installed in " << dir
                     << ", which tshark would load beside the one under test (remove tamvex-tools)";
    }
    // Every thread and child from here on lives in the new namespace, so the
    // capture holds this test's traffic and nothing else.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "cannot make a network namespace: " << std::strerror(errno);
    ASSERT_TRUE(BringLoopbackUp());
    // Ports the system hands out here are ones Wireshark gives no protocol
    // of its own (its port table beats any heuristic), so that what the
    // test sees is the dissector's work alone.
    {
      std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
      range << "40000 40999\n";
      range.flush();
      ASSERT_TRUE(range.good()) << "cannot set the namespace's port range";
    }
    DriverTest::SetUp();
    if (IsSkipped()) return;
    capture_ = ::testing::TempDir() + "tamvex_capture_" + std::to_string(getpid()) + ".pcapng";
  }

  void TearDown() override {
    if (capturing_) StopCapture();
    DriverTest::TearDown();
    if (capture_.empty()) return;
    if (HasFailure())
      std::fprintf(stderr, "the capture is kept for a look: %s\n", capture_.c_str());
    else
      std::remove(capture_.c_str());
  }

  // The folders tshark loads Lua plug-ins from without being told.
  std::vector<std::string> LuaPluginFolders() {
    ChildProcess p;
    ChildProcess::Options o;
    o.pipeInput = false;
    std::vector<std::string> dirs;
    if (!p.Start({tshark_, "-G", "folders"}, o) || p.Wait(kDeadlineMs) != 0) return dirs;
    for (const std::string& line : Split(p.output(), '\n')) {
      size_t tab = line.find('\t');
      if (tab != std::string::npos && line.find("Lua Plugins:") != std::string::npos) dirs.push_back(line.substr(tab + 1));
    }
    return dirs;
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

  // Starts dumpcap on the namespace's loopback; once this returns, every
  // packet sent is in the capture.
  void StartCapture() {
    ChildProcess::Options quiet;
    quiet.pipeInput = false;
    // Written to a pipe, so each packet reaches this test as dumpcap has it.
    ASSERT_TRUE(dumpcap_.Start({dumpcap_path_, "-i", "lo", "-w", "-"}, quiet));
    ASSERT_TRUE(dumpcap_.WaitForError("Capturing on", kDeadlineMs)) << "dumpcap did not start:\n" << dumpcap_.error();
    capturing_ = true;
    // dumpcap says so a moment before packets really reach it: the capture
    // has begun once a datagram of the test's shows up in it.
    const std::string startMarker = "tamvex-capture-start-" + std::to_string(getpid());
    bool started = false;
    for (int attempt = 0; attempt < 40 && !started; ++attempt) {
      ASSERT_TRUE(SendMarker(startMarker));
      started = dumpcap_.WaitForOutput(startMarker, 500);
    }
    ASSERT_TRUE(started) << "dumpcap captured nothing:\n" << dumpcap_.error();
    // The capture is read all along, so that a full pipe never holds dumpcap
    // up; it ends with the test's last datagram.
    endMarker_ = "tamvex-capture-end-" + std::to_string(getpid());
    reader_ = std::thread([this] { ended_ = dumpcap_.WaitForOutput(endMarker_, 10 * kDeadlineMs); });
  }

  // Ends the capture and writes it to capture_.
  void StopCapture() {
    capturing_ = false;
    bool sent = SendMarker(endMarker_);
    if (reader_.joinable()) reader_.join();
    dumpcap_.Signal(SIGINT);
    int status = dumpcap_.Wait(kDeadlineMs);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(ended_) << "dumpcap never wrote the last datagram";
    ASSERT_EQ(status, 0) << dumpcap_.error();
    std::ofstream out(capture_, std::ios::binary);
    out << dumpcap_.output();
    ASSERT_TRUE(out.good());
  }

  // Every TCP segment with payload in the capture, as tshark decodes it
  // with the dissector or without it.
  std::vector<Segment> Segments(bool withDissector = true) {
    std::string errors;
    std::string out = Tshark(withDissector, {"-Y", "tcp.len > 0", "-T", "fields", "-E", "separator=/t", "-e", "frame.number", "-e",
                              "tcp.srcport", "-e", "tcp.dstport", "-e", "frame.protocols"},
                             &errors);
    std::vector<Segment> segments;
    for (const std::string& line : Split(out, '\n')) {
      std::vector<std::string> col = Split(line, '\t');
      if (col.size() != 4) continue;
      Segment s;
      s.number = std::atoi(col[0].c_str());
      s.srcPort = static_cast<uint16_t>(std::atoi(col[1].c_str()));
      s.dstPort = static_cast<uint16_t>(std::atoi(col[2].c_str()));
      s.protocols = col[3];
      segments.push_back(s);
    }
    return segments;
  }

  // Runs tshark with the dissector over the capture and returns its output;
  // tshark failing fails the test.
  std::string Tshark(const std::vector<std::string>& args, std::string* errors) { return Tshark(true, args, errors); }
  std::string Tshark(bool withDissector, const std::vector<std::string>& args, std::string* errors) {
    std::vector<std::string> argv = {tshark_, "-n", "-r", capture_};
    if (withDissector) argv.insert(argv.end(), {"-X", "lua_script:" TAMVEX_LUA_DISSECTOR});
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
                              "tcp.reassembled.length", "-e", "frame.protocols", "-e", "tamvex.cut.announced",
                              "-e", "tamvex.cut.received"};
    args.insert(args.end(), fields.begin(), fields.end());
    std::string out = Tshark(args, errors);
    std::vector<Packet> packets;
    for (const std::string& line : Split(out, '\n')) {
      if (line.empty()) continue;
      std::vector<std::string> col = Split(line, '\t');
      EXPECT_EQ(col.size(), 12u) << line;
      if (col.size() != 12) continue;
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
      p.protocols = col[9];
      p.cutAnnounced = col[10];
      p.cutReceived = col[11];
      packets.push_back(p);
    }
    return packets;
  }

  std::string tshark_, dumpcap_path_, capture_;
  ChildProcess dumpcap_;
  bool capturing_ = false;
  std::thread reader_;
  std::string endMarker_;
  bool ended_ = false;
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
  StartCapture();
  ASSERT_FALSE(HasFatalFailure());

  StartDriver(kIdleMs);
  VekWindow server = NewWindow();
  VekWindow client = NewWindow();

  // A session of the library with itself, on the guide's port (which
  // Wireshark gives to Gryphon).
  const uint16_t port = 7000;
  Pair pair;
  pair.listenerName = "srv.7000";
  pair.listener = NB3K_RegisterAsServer(server, pair.listenerName.c_str(), 0);
  ASSERT_NE(pair.listener, 0);
  pair.client = NB3K_ConnectToServer(client, "localhost.7000", "alpha", 0);
  ASSERT_NE(pair.client, 0);
  Note joinedAlpha;
  ASSERT_TRUE(WaitNote(server, MSG_CLIENT_JOINED, &joinedAlpha));
  pair.accepted = joinedAlpha.channel();
  FreeNote(joinedAlpha);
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

  StopCapture();
  ASSERT_FALSE(HasFatalFailure());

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

  // Port 7000 is tamvex's, not Gryphon's, without any option: the default
  // port preference alone finds the same frames; with an empty one and
  // without the heuristic, nothing is taken for tamvex and Gryphon has the
  // port back.
  for (const Packet& p : packets)
    EXPECT_EQ(p.protocols.find("gryphon"), std::string::npos) << "packet " << p.number << ": " << p.protocols;
  EXPECT_EQ(AllFrames(Dissect(&errors, {"-o", "tamvex.heuristic:FALSE"})), AllFrames(packets));
  EXPECT_TRUE(Dissect(&errors, {"-o", "tamvex.heuristic:FALSE", "-o", "tamvex.ports:"}).empty());
  int gryphon = 0;
  for (const Segment& s : Segments()) gryphon += s.protocols.find("gryphon") != std::string::npos ? 1 : 0;
  {
    std::string out = Tshark({"-o", "tamvex.heuristic:FALSE", "-o", "tamvex.ports:", "-Y", "gryphon"}, &errors);
    EXPECT_FALSE(out.empty()) << "Gryphon did not get port 7000 back";
  }
  EXPECT_EQ(gryphon, 0) << "segments decoded as Gryphon with the default preferences";

  // The full tree of every packet: no Lua error anywhere.
  std::string tree = Tshark({"-V"}, &errors);
  EXPECT_EQ(tree.find("Lua Error"), std::string::npos);
  EXPECT_EQ(errors.find("Lua"), std::string::npos) << errors;
  EXPECT_NE(tree.find("Type: hello-ack (4)"), std::string::npos) << "types are shown by name";
}

// tvcat demo, run as it is, decodes without any option: its framed
// connection shows exactly what the demo sends each way, its raw one is not
// taken for tamvex.
TEST_F(WiresharkDissector, ShowsTvcatDemoWithoutOptions) {
  StartCapture();
  ASSERT_FALSE(HasFatalFailure());
  ChildProcess demo;
  ChildProcess::Options quiet;
  quiet.pipeInput = false;
  ASSERT_TRUE(demo.Start({TAMVEX_TVCAT, "demo"}, quiet));
  ASSERT_EQ(demo.Wait(6 * kDeadlineMs), 0) << demo.output() << demo.error();
  StopCapture();
  ASSERT_FALSE(HasFatalFailure());

  std::string errors;
  std::vector<Packet> packets = Dissect(&errors);
  EXPECT_EQ(errors.find("Lua"), std::string::npos) << errors;
  // The framed listener's port is the one the client's hello went to.
  uint16_t framedPort = 0;
  for (const Packet& p : packets)
    if (std::find(p.frames.begin(), p.frames.end(), "hello alpha") != p.frames.end()) framedPort = p.dstPort;
  ASSERT_NE(framedPort, 0) << "the demo's framed client was not shown";
  std::vector<std::string> toServer, fromServer;
  for (const Packet& p : packets) {
    EXPECT_TRUE(p.srcPort == framedPort || p.dstPort == framedPort)
        << "packet " << p.number << " of another connection taken for tamvex";
    EXPECT_TRUE(p.experts.empty() || (p.experts.size() == 1 && p.experts[0].empty()))
        << "packet " << p.number << " flagged";
    std::vector<std::string>& side = p.dstPort == framedPort ? toServer : fromServer;
    side.insert(side.end(), p.frames.begin(), p.frames.end());
  }
  const std::string accepted = "hello-ack demo." + std::to_string(framedPort) + "_1";
  EXPECT_EQ(WithoutKeepAlive(toServer), (std::vector<std::string>{"hello alpha", "data 13", "data 40", "data 14"}));
  EXPECT_EQ(WithoutKeepAlive(fromServer),
            (std::vector<std::string>{accepted, "data 13", "data 40", "data 14", "data 14"}));
  // The raw connection carried bytes too, shown as no protocol of tamvex's.
  int rawSegments = 0;
  for (const Segment& s : Segments()) {
    if (s.srcPort == framedPort || s.dstPort == framedPort) continue;
    ++rawSegments;
    EXPECT_EQ(s.protocols.find("tamvex"), std::string::npos) << "segment " << s.number << ": " << s.protocols;
  }
  EXPECT_GT(rawSegments, 0) << "the demo's raw connection is not in the capture";
  // The port preference alone finds the same frames.
  EXPECT_EQ(AllFrames(Dissect(&errors, {"-o", "tamvex.heuristic:FALSE", "-o",
                                        "tamvex.ports:" + std::to_string(framedPort)})),
            AllFrames(packets));
}

// A stream that ends inside a frame: the frame announced is flagged on the
// packet that ends the stream (the sender's FIN, or a reset), once, and the
// frames before it are shown as usual.  Other traffic on port 7000 is
// decoded as it is without the dissector (by Gryphon's rules).
TEST_F(WiresharkDissector, FlagsAFrameThatTheStreamsEndCutShort) {
  struct Case {
    const char* what;
    Bytes tail;  // sent after a hello and a complete data frame
    bool reset;  // the sender ends with a reset instead of a FIN
    std::string announced, received;  // "" where nothing is cut short
  };
  Bytes longFrame = DataFrame(Pattern(1000, 3));
  Bytes control = ControlPacket(CTRL_HELLO_ACK, "cut");
  const std::vector<Case> cases = {
      {"a data frame cut in its body", Bytes(longFrame.begin(), longFrame.begin() + 206), false, "1006", "206"},
      {"a frame header cut in two", Bytes(longFrame.begin(), longFrame.begin() + 3), false, "", "3"},
      {"a control packet cut by a reset", Bytes(control.begin(), control.begin() + 20), true, "48", "20"},
      {"a stream that ends on a frame boundary", {}, false, "", ""},
  };

  StartCapture();
  ASSERT_FALSE(HasFatalFailure());
  Fd listening = PlainListen(7000, 8);
  ASSERT_TRUE(listening.valid());
  using namespace std::string_literals;
  const std::string text = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n"s;
  std::vector<uint16_t> clientPorts;
  uint16_t textPort = 0;
  for (size_t i = 0; i <= cases.size(); ++i) {
    Fd client = PlainConnect(7000);
    Fd accepted = PlainAccept(listening, kDeadlineMs);
    ASSERT_TRUE(client.valid() && accepted.valid());
    sockaddr_in local{};
    socklen_t localLen = sizeof local;
    ASSERT_EQ(getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &localLen), 0);
    if (i == cases.size()) {
      textPort = ntohs(local.sin_port);
      ASSERT_TRUE(PlainWriteAll(client, text.data(), text.size()));
    } else {
      clientPorts.push_back(ntohs(local.sin_port));
      Bytes all = Concat({ControlPacket(CTRL_HELLO, "cutter"), DataFrame(ToBytes("whole")), cases[i].tail});
      ASSERT_TRUE(PlainWriteAll(client, all.data(), all.size()));
      if (cases[i].reset) {
        linger hard{1, 0};
        ASSERT_EQ(setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
      }
    }
    std::string got(i == cases.size() ? text.size() : 0, '\0');
    ASSERT_TRUE(PlainReadExactly(accepted, got.data(), got.size(), kDeadlineMs));
    client.Reset();
  }
  listening.Reset();
  StopCapture();
  ASSERT_FALSE(HasFatalFailure());

  std::string errors;
  std::vector<Packet> packets = Dissect(&errors);
  EXPECT_EQ(errors.find("Lua"), std::string::npos) << errors;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    std::vector<std::string> frames;
    std::vector<Packet> cut;
    for (const Packet& p : packets) {
      if (p.srcPort != clientPorts[i]) continue;
      frames.insert(frames.end(), p.frames.begin(), p.frames.end());
      if (!p.cutReceived.empty()) cut.push_back(p);
    }
    EXPECT_EQ(frames, (std::vector<std::string>{"hello cutter", "data 5"}));
    if (cases[i].received.empty()) {
      EXPECT_TRUE(cut.empty()) << "flagged in packet " << cut[0].number;
      continue;
    }
    ASSERT_EQ(cut.size(), 1u) << "the cut frame is flagged once";
    EXPECT_EQ(cut[0].cutAnnounced, cases[i].announced);
    EXPECT_EQ(cut[0].cutReceived, cases[i].received);
    EXPECT_TRUE(Contains(cut[0].experts, "frame cut short")) << cut[0].number;
  }
  for (const Packet& p : packets) EXPECT_NE(p.srcPort, textPort) << "packet " << p.number << " taken for tamvex";
  std::map<int, std::string> with, without;
  // The dissector hands it on, so tshark lists it among the layers passed
  // through; apart from that, the decoding is the same.
  for (const Segment& s : Segments(true)) {
    if (s.srcPort != textPort) continue;
    std::string layers = s.protocols;
    size_t at = layers.find(":tamvex");
    if (at != std::string::npos) layers.erase(at, 7);
    with[s.number] = layers;
  }
  for (const Segment& s : Segments(false))
    if (s.srcPort == textPort) without[s.number] = s.protocols;
  ASSERT_FALSE(without.empty()) << "the other traffic is not in the capture";
  EXPECT_EQ(with, without) << "the other traffic on 7000 is decoded otherwise than without the dissector";

}

}  // namespace
}  // namespace tvx::test

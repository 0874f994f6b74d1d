// The frame reader alone, driven through its hooks: a scripted socket that
// hands out bytes as they "arrived", and hosts that take, refuse or lose
// what is delivered.  The reader is read once per read event, that is while
// bytes wait, as the worker does; what it has not taken apart once nothing
// waits would wait for a read event that never comes.  The reader's own
// buffer holds what is incomplete; the host's buffers are made by the
// deliver hook, so a frame never delivered costs the host nothing.
#include "transport/frame_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/notifications.h"
#include "support/wire_peer.h"
#include "transport/wire_format.h"

namespace tvx::test {
namespace {

struct Seen {
  char kind;  // 'D' a delivered body, 'C' a control packet
  Bytes bytes;
  int piece;  // the piece during whose reads it came
  bool operator==(const Seen& o) const { return kind == o.kind && bytes == o.bytes && piece == o.piece; }
};

std::string Describe(const std::vector<Seen>& v) {
  std::string s;
  for (const Seen& e : v) {
    s += std::string(1, e.kind) + "[" + std::to_string(e.bytes.size()) + "]@" + std::to_string(e.piece) + " ";
  }
  return s.empty() ? "(nothing)" : s;
}

// A scripted stream and host around one FrameReader.
struct Harness {
  Bytes waiting;  // arrived, not yet read
  std::vector<int> wants;
  std::vector<Seen> seen;
  int piece = 0;
  uint32_t outstanding = 0;
  std::deque<DeliverOutcome> outcomes;   // what the host answers first; then kDelivered
  int receiveResult = 1;                 // 1: hand out bytes; otherwise returned as is
  size_t readLimit = 0;                  // the most one receive hands out (0: no limit)
  bool countDelivered = false;           // delivered bytes raise outstanding
  int room = -1;                         // pieces the window still takes (-1: no limit)
  std::vector<size_t> handOvers;         // batched: pieces or frames taken per hand-over
  FrameReader reader{};

  explicit Harness(bool raw = false, bool batched = false) {
    FrameHooks hooks{this, Receive, Deliver, Control, Outstanding};
    if (batched) {
      hooks.deliverPieces = DeliverPieces;
      hooks.deliverBodies = DeliverBodies;
    }
    FrameReaderInit(reader, hooks, raw);
  }
  ~Harness() { FrameReaderDiscard(reader); }

  static Harness& Of(void* c) { return *static_cast<Harness*>(c); }
  static int Receive(void* c, uint8_t* into, int want) {
    Harness& h = Of(c);
    h.wants.push_back(want);
    if (h.receiveResult != 1) return h.receiveResult;
    if (h.waiting.empty()) return -1;  // would block
    size_t n = std::min(h.waiting.size(), static_cast<size_t>(want));
    if (h.readLimit != 0) n = std::min(n, h.readLimit);
    std::memcpy(into, h.waiting.data(), n);
    h.waiting.erase(h.waiting.begin(), h.waiting.begin() + static_cast<long>(n));
    return static_cast<int>(n);
  }
  static DeliverOutcome Deliver(void* c, const uint8_t* body, uint32_t length) {
    Harness& h = Of(c);
    DeliverOutcome o = kDelivered;
    if (!h.outcomes.empty()) {
      o = h.outcomes.front();
      h.outcomes.pop_front();
    }
    if (o != kDelivered) return o;
    if (h.room == 0) return kWindowFull;
    if (h.room > 0) --h.room;
    h.seen.push_back({'D', body == nullptr ? Bytes{} : Bytes(body, body + length), h.piece});
    if (h.countDelivered) h.outstanding += length;
    return kDelivered;
  }
  // As TryPostPieces does with a window: whole pieces from the front while
  // there is room.
  static DeliverOutcome DeliverPieces(void* c, const uint8_t* bytes, uint32_t length, uint32_t* taken) {
    Harness& h = Of(c);
    *taken = 0;
    size_t before = h.seen.size();
    DeliverOutcome o = kDelivered;
    while (*taken < length) {
      uint32_t n = std::min(length - *taken, kRawPieceSize);
      o = Deliver(c, bytes + *taken, n);
      if (o != kDelivered) break;
      *taken += n;
    }
    h.handOvers.push_back(h.seen.size() - before);
    return o;
  }
  // As TryDeliverBodies does with a window: frames from the front while
  // there is room.  The run never takes the host past the budget.
  static DeliverOutcome DeliverBodies(void* c, const FrameBody* bodies, int count, int* taken) {
    Harness& h = Of(c);
    EXPECT_GT(count, 0);
    EXPECT_LE(count, kMaxPostBatch);
    uint64_t bytes = h.outstanding;
    for (int i = 0; i < count; ++i) bytes += bodies[i].length;
    EXPECT_LE(bytes, kReceiveBudget);
    size_t before = h.seen.size();
    DeliverOutcome o = kDelivered;
    for (*taken = 0; *taken < count; ++*taken) {
      o = Deliver(c, bodies[*taken].bytes, bodies[*taken].length);
      if (o != kDelivered) break;
    }
    h.handOvers.push_back(h.seen.size() - before);
    return o;
  }
  static void Control(void* c, const uint8_t* packet) {
    Harness& h = Of(c);
    h.seen.push_back({'C', Bytes(packet, packet + kControlPacketSize), h.piece});
  }
  static uint32_t Outstanding(void* c) { return Of(c).outstanding; }

  // One read per read event: while bytes wait and the reader may read.
  void ServeReadEvents() {
    for (int i = 0; i < 10000 && !waiting.empty() && reader.held == kFrameHeldNone && !reader.linkError; ++i) {
      FrameReaderRead(reader);
    }
  }
  void Arrive(const Bytes& b) {
    waiting.insert(waiting.end(), b.begin(), b.end());
    ServeReadEvents();
  }
  // The stream through a window whose room is rooms[0] at first and
  // rooms[i] at the i-th resume (-1: no limit), the host holding all but
  // `headroom` of the budget (0: nothing) and giving back what it has each
  // time the budget holds the reader.  Answers how the reader was held
  // before each resume.
  std::vector<FrameHeld> PlayThrough(const Bytes& stream, const std::vector<int>& rooms, uint32_t headroom) {
    countDelivered = headroom != 0;
    if (headroom != 0) outstanding = kReceiveBudget - headroom;
    room = rooms[0];
    Arrive(stream);
    std::vector<FrameHeld> heldAtResumes;
    for (size_t i = 1; i < rooms.size(); ++i) {
      heldAtResumes.push_back(reader.held);
      room = rooms[i];
      FrameReaderResume(reader);
      ServeReadEvents();
    }
    for (int round = 0; round < 1000 && (reader.held == kFrameHeldBudget || !waiting.empty()); ++round) {
      outstanding = kReceiveBudget - headroom;  // the host gave back what it had
      FrameReaderResume(reader);
      ServeReadEvents();
      EXPECT_LE(outstanding, kReceiveBudget);
    }
    return heldAtResumes;
  }
  void Play(const std::vector<Bytes>& pieces) {
    for (piece = 0; piece < static_cast<int>(pieces.size()); ++piece) Arrive(pieces[piece]);
    piece = static_cast<int>(pieces.size()) - 1;
  }
};

Bytes Slice(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min(to, b.size())));
}
// The stream cut at the given offsets.
std::vector<Bytes> Cut(const Bytes& b, std::vector<size_t> at) {
  std::vector<Bytes> pieces;
  size_t from = 0;
  at.push_back(b.size());
  for (size_t to : at) {
    pieces.push_back(Slice(b, from, to));
    from = to;
  }
  return pieces;
}
std::vector<Bytes> EveryByte(const Bytes& b) {
  std::vector<Bytes> pieces;
  for (uint8_t c : b) pieces.push_back(Bytes{c});
  return pieces;
}

const Bytes kTen = ToBytes("0123456789");
const Bytes kOther = ToBytes("abcdefghij");
const Bytes kPing = ControlPacket(CTRL_PING, "pinger");

Bytes WithTail(Bytes packet, const Bytes& tail) {
  std::copy(tail.begin(), tail.end(), packet.begin() + 26);
  return packet;
}

struct StreamCase {
  const char* name;
  std::vector<Bytes> pieces;
  std::vector<Seen> expected;
};

std::vector<StreamCase> StreamCases() {
  Bytes hundred = Pattern(100, 1);
  Bytes thousand = Pattern(1000, 2);
  Bytes largest = Pattern(65529, 3);
  Bytes framed = DataFrame(kTen);
  Bytes pingFrame = Concat({DataFrame(Pattern(20, 4)), kPing});
  return {
      {"empty body", {DataFrame({})}, {{'D', {}, 0}}},
      {"ten-byte body", {framed}, {{'D', kTen, 0}}},
      {"two frames in one read, both at once", {Concat({framed, DataFrame(kOther)})},
       {{'D', kTen, 0}, {'D', kOther, 0}}},
      {"header in two pieces of 3", Cut(framed, {3}), {{'D', kTen, 1}}},
      {"header of 5 then the rest", Cut(framed, {5}), {{'D', kTen, 1}}},
      {"every byte alone", EveryByte(pingFrame),
       {{'D', Pattern(20, 4), 25}, {'C', kPing, static_cast<int>(pingFrame.size()) - 1}}},
      {"control packet in 20, 20 and 8", Cut(kPing, {20, 40}), {{'C', kPing, 2}}},
      {"100-byte body whole, then a frame", {Concat({DataFrame(hundred), DataFrame(kTen)})},
       {{'D', hundred, 0}, {'D', kTen, 0}}},
      {"1000-byte body in pieces", Cut(DataFrame(thousand), {48, 500, 1000}), {{'D', thousand, 3}}},
      {"largest frame", {DataFrame(largest)}, {{'D', largest, 0}}},
      {"frame then control in one read", {Concat({DataFrame(kTen), kPing})}, {{'D', kTen, 0}, {'C', kPing, 0}}},
      {"control then frame in one read", {Concat({kPing, DataFrame(kTen)})}, {{'C', kPing, 0}, {'D', kTen, 0}}},
      // Resynchronisation: bytes in front of a marker go one at a time.
      {"one stray byte before an empty frame", {Concat({{0x41}, DataFrame({})})}, {{'D', {}, 0}}},
      {"three stray bytes", {Concat({ToBytes("xyz"), framed})}, {{'D', kTen, 0}}},
      {"a first marker byte twice", {Concat({{0x24}, framed})}, {{'D', kTen, 0}}},
      {"marker bytes reversed", {Concat({{0x25, 0x24}, framed})}, {{'D', kTen, 0}}},
      {"47 zero bytes", {Concat({Bytes(47, 0), framed})}, {{'D', kTen, 0}}},
      {"100 bytes of garbage in pieces", Cut(Concat({Bytes(100, 'z'), framed}), {30, 99, 103}), {{'D', kTen, 3}}},
      // Corrupt and unknown frames.
      {"length field 0", {Concat({DataFrameWithLength(0, {}), framed})}, {{'D', kTen, 0}}},
      {"length field 5", {Concat({DataFrameWithLength(5, {}), framed})}, {{'D', kTen, 0}}},
      {"control type 1", {Concat({ControlPacket(1, "x"), framed})}, {{'C', ControlPacket(1, "x"), 0}, {'D', kTen, 0}}},
      {"control type 6", {Concat({ControlPacket(6, "x"), framed})}, {{'C', ControlPacket(6, "x"), 0}, {'D', kTen, 0}}},
      {"control type 255", {Concat({ControlPacket(255, "x"), framed})},
       {{'C', ControlPacket(255, "x"), 0}, {'D', kTen, 0}}},
      {"control length 6", {Concat({ControlPacket(CTRL_PING, "x", {6}), framed})},
       {{'C', ControlPacket(CTRL_PING, "x", {6}), 0}, {'D', kTen, 0}}},
      {"control length 200", {Concat({ControlPacket(CTRL_PONG, "x", {200}), framed})},
       {{'C', ControlPacket(CTRL_PONG, "x", {200}), 0}, {'D', kTen, 0}}},
      {"a frame inside a control packet's tail is not a frame",
       {Concat({WithTail(kPing, DataFrame(kOther)), framed})},
       {{'C', WithTail(kPing, DataFrame(kOther)), 0}, {'D', kTen, 0}}},
  };
}

TEST(FrameReader, StreamsAndSplits) {
  for (const StreamCase& c : StreamCases()) {
    Harness h;
    h.Play(c.pieces);
    EXPECT_EQ(h.seen, c.expected) << c.name << ": got " << Describe(h.seen) << ", expected " << Describe(c.expected);
    EXPECT_FALSE(h.reader.linkError) << c.name;
    EXPECT_EQ(h.reader.held, kFrameHeldNone) << c.name;
  }
}

// One receive takes whatever the stream has, up to the channel's buffer, and
// every frame it completes is delivered at once: a burst of small frames
// costs one receive.  What is left incomplete waits in the channel's buffer
// for the rest.
TEST(FrameReader, OneReceiveTakesWhatTheStreamHas) {
  Harness h;
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < 500; ++i) frames.push_back(DataFrame(Pattern(100, i)));
  Bytes tail = DataFrame(Pattern(30000, 7));
  h.waiting = Concat({Concat(frames), Slice(tail, 0, 1000)});
  // The first receive fills the small buffer that a quiet channel keeps;
  // the next one takes the rest into the large one.
  FrameReaderRead(h.reader);
  FrameReaderRead(h.reader);
  ASSERT_EQ(h.wants.size(), 2u);
  EXPECT_EQ(h.wants[0], static_cast<int>(kSmallReadBufferSize));
  EXPECT_GE(h.wants[1], static_cast<int>(kReadBufferSize - kSmallReadBufferSize));
  EXPECT_TRUE(h.waiting.empty());
  ASSERT_EQ(h.seen.size(), frames.size());
  for (uint32_t i = 0; i < 500; ++i) EXPECT_EQ(h.seen[i].bytes, Pattern(100, i)) << i;
  EXPECT_EQ(FrameReaderHolds(h.reader), 1000u);
  h.Arrive(Slice(tail, 1000, tail.size()));
  ASSERT_EQ(h.seen.size(), frames.size() + 1);
  EXPECT_EQ(h.seen.back().bytes, Pattern(30000, 7));
  EXPECT_EQ(FrameReaderHolds(h.reader), 0u);
}

// The largest frames, back to back, through every receive size that cuts
// them somewhere else: each is delivered whole, once, in order; the buffer
// always has room for the next receive.
TEST(FrameReader, LargestFramesThroughEveryCut) {
  for (size_t limit : {size_t{48}, size_t{4999}, size_t{65535}, size_t{65536}, size_t{100000}}) {
    Harness h;
    h.readLimit = limit;
    std::vector<Bytes> bodies;
    for (uint32_t i = 0; i < 4; ++i) bodies.push_back(Pattern(65529, i));
    Bytes stream;
    for (const Bytes& b : bodies) stream = Concat({stream, DataFrame(b), {0x41}});  // a stray byte behind each
    h.Arrive(stream);
    ASSERT_EQ(h.seen.size(), bodies.size()) << limit;
    for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(h.seen[i].bytes, bodies[i]) << limit << " " << i;
    for (int want : h.wants) EXPECT_GT(want, 0) << limit;
  }
}

// Over the receive budget the reader holds what it has and reads nothing
// more; once the host has given enough back it delivers, in order, without
// losing a byte.  The test is the body about to be delivered, so the host
// never holds more than the budget.
TEST(FrameReader, ReceiveBudgetHoldsReading) {
  struct {
    uint32_t outstanding;
    bool holds;
  } cases[] = {
      {kReceiveBudget - 10, false},  // a 10-byte body: exactly the budget
      {kReceiveBudget - 9, true},
      {kReceiveBudget, true},
  };
  for (const auto& c : cases) {
    Harness h;
    h.outstanding = c.outstanding;
    h.Arrive(Concat({DataFrame(kTen), DataFrame(kOther)}));
    EXPECT_FALSE(h.reader.linkError) << c.outstanding;
    EXPECT_EQ(h.reader.held, c.holds ? kFrameHeldBudget : kFrameHeldNone) << c.outstanding;
    if (!c.holds) continue;
    EXPECT_TRUE(h.seen.empty());
    size_t reads = h.wants.size();
    FrameReaderRead(h.reader);  // a read event while held reads nothing
    EXPECT_EQ(h.wants.size(), reads);
    FrameReaderResume(h.reader);  // nothing given back yet
    EXPECT_EQ(h.reader.held, kFrameHeldBudget);
    h.outstanding = 0;
    FrameReaderResume(h.reader);
    EXPECT_EQ(h.reader.held, kFrameHeldNone);
    EXPECT_EQ(h.seen, (std::vector<Seen>{{'D', kTen, 0}, {'D', kOther, 0}})) << Describe(h.seen);
  }
}

// The same on a raw channel, piece by piece: the host never holds more than
// the budget, and every byte comes once, in order.
TEST(FrameReader, RawBudgetHoldsReading) {
  Harness h(true);
  h.countDelivered = true;
  h.outstanding = kReceiveBudget - 4000;
  Bytes stream = Pattern(20000, 8);
  h.Arrive(stream);
  EXPECT_EQ(h.reader.held, kFrameHeldBudget);
  EXPECT_LE(h.outstanding, kReceiveBudget);
  Bytes got;
  for (int round = 0; round < 100 && (h.reader.held != kFrameHeldNone || !h.waiting.empty()); ++round) {
    h.outstanding = kReceiveBudget - 4000;  // the host gave back what it had
    FrameReaderResume(h.reader);
    h.ServeReadEvents();
    EXPECT_LE(h.outstanding, kReceiveBudget);
  }
  for (const Seen& e : h.seen) {
    EXPECT_LE(e.bytes.size(), kRawPieceSize);
    got.insert(got.end(), e.bytes.begin(), e.bytes.end());
  }
  EXPECT_EQ(got, stream);
}

// Raw channels: one receive, posted in order as pieces of at most 1500
// bytes; the peer's shutdown (a receive of 0) is posted behind them as an
// empty MSG_DATA, and a host that cannot take it now gets it later.
TEST(FrameReader, RawPieces) {
  Harness h(true);
  Bytes stream = Pattern(200000, 9);
  h.Arrive(stream);
  // The small buffer once, then the large one: 64 KiB per receive.
  EXPECT_LE(h.wants.size(), 5u);
  Bytes got;
  for (const Seen& e : h.seen) {
    EXPECT_LE(e.bytes.size(), kRawPieceSize);
    got.insert(got.end(), e.bytes.begin(), e.bytes.end());
  }
  EXPECT_EQ(got, stream);
  size_t pieces = h.seen.size();
  h.outcomes = {kWindowFull};
  h.receiveResult = 0;
  FrameReaderRead(h.reader);
  EXPECT_EQ(h.reader.held, kFrameHeldHost);
  EXPECT_EQ(h.seen.size(), pieces);
  FrameReaderResume(h.reader);
  EXPECT_EQ(h.reader.held, kFrameHeldNone);
  ASSERT_EQ(h.seen.size(), pieces + 1);
  EXPECT_TRUE(h.seen.back().bytes.empty());
}

// Raw pieces handed over as one run per receive: the same pieces, cut at the
// same places, as single posts; a window with room for only part of a run
// takes whole pieces from the front and holds the reader at the next, as a
// refused single post did; the budget lets in the same pieces.
TEST(FrameReader, RawPiecesOfOneReadGoInOneHandOver) {
  struct Case {
    const char* name;
    size_t bytes;
    std::vector<int> rooms;  // the window's room at the start and at each resume
    uint32_t headroom;       // of the budget (0: the whole budget)
  } cases[] = {
      {"room for all", 200000, {-1}, 0},
      {"room for part of a run, then more", 15700, {3, 4, 0, -1}, 0},
      {"no room at first", 4000, {0, -1}, 0},
      {"the budget lets in two pieces at a time", 20000, {-1}, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = Pattern(c.bytes, 21);
    std::vector<Seen> seenBy[2];
    for (bool batched : {false, true}) {
      Harness h(true, batched);
      h.readLimit = 64 * 1024;
      std::vector<FrameHeld> held = h.PlayThrough(stream, c.rooms, c.headroom);
      for (size_t i = 1; i < c.rooms.size(); ++i) {
        EXPECT_EQ(held[i - 1], c.rooms[i - 1] < 0 ? kFrameHeldNone : kFrameHeldHost) << "resume " << i;
      }
      EXPECT_EQ(h.reader.held, kFrameHeldNone);
      Bytes got;
      for (const Seen& e : h.seen) {
        EXPECT_LE(e.bytes.size(), kRawPieceSize);
        got.insert(got.end(), e.bytes.begin(), e.bytes.end());
      }
      EXPECT_TRUE(got == stream) << (batched ? "batched: " : "single: ") << got.size() << " of " << stream.size();
      if (batched && c.headroom == 0 && c.rooms.size() == 1) {
        // Nothing held it: one hand-over per receive, of all its pieces.
        EXPECT_EQ(h.handOvers.size(), h.wants.size());
        size_t pieces = 0;
        for (size_t n : h.handOvers) pieces += n;
        EXPECT_EQ(pieces, h.seen.size());
        EXPECT_GT(h.seen.size(), h.handOvers.size()) << "no run held more than one piece";
      }
      seenBy[batched ? 1 : 0] = h.seen;
    }
    EXPECT_EQ(seenBy[1], seenBy[0]) << "batched " << Describe(seenBy[1]) << "\nsingle " << Describe(seenBy[0]);
  }
}

// The data frames of a read go to the host as runs, each in one hand-over
// and a control packet in its place between them: the host sees what
// single deliveries gave it.  A window with room for part of a run takes
// frames from the front and holds the reader at the next, as a refused
// single frame did; a frame without a buffer holds it there too; the budget
// cuts runs where single frames were held.
TEST(FrameReader, FramesOfOneReadGoInOneHandOver) {
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < 300; ++i) {
    frames.push_back(DataFrame(Pattern(100 + i % 7, i)));
    if (i == 70 || i == 71 || i == 200) frames.push_back(kPing);
  }
  const Bytes stream = Concat(frames);
  struct Case {
    const char* name;
    std::vector<int> rooms;  // the window's room at the start and at each resume
    uint32_t headroom;       // of the budget (0: the whole budget)
    std::deque<DeliverOutcome> outcomes;
  } cases[] = {
      {"room for all", {-1}, 0, {}},
      {"room for part of a run, then more", {3, 100, 0, 64, -1}, 0, {}},
      {"no room at first", {0, -1}, 0, {}},
      {"no buffer for the sixth frame", {-1, -1}, 0, {kDelivered, kDelivered, kDelivered, kDelivered, kDelivered, kNoBuffer}},
      {"the budget lets in about ten frames at a time", {-1}, 1050, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Seen> seenBy[2];
    for (bool batched : {false, true}) {
      Harness h(false, batched);
      h.outcomes = c.outcomes;
      std::vector<FrameHeld> held = h.PlayThrough(stream, c.rooms, c.headroom);
      for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i], kFrameHeldHost) << "resume " << i + 1;
      EXPECT_EQ(h.reader.held, kFrameHeldNone);
      EXPECT_EQ(FrameReaderHolds(h.reader), 0u);
      size_t bodies = 0;
      for (const Seen& e : h.seen) bodies += e.kind == 'D';
      EXPECT_EQ(bodies, 300u);
      if (batched && c.rooms.size() == 1 && c.headroom == 0) {
        // Nothing held it: each receive's frames in runs of up to a
        // window operation's worth, cut only by the control packets.
        size_t taken = 0;
        for (size_t n : h.handOvers) taken += n;
        EXPECT_EQ(taken, bodies);
        EXPECT_LE(h.handOvers.size(), h.wants.size() * 2 + 3 + bodies / kMaxPostBatch);
      }
      seenBy[batched ? 1 : 0] = h.seen;
    }
    EXPECT_EQ(seenBy[1], seenBy[0]) << "batched " << Describe(seenBy[1]) << "\nsingle " << Describe(seenBy[0]);
  }
}

// A host that cannot take a frame now (no buffer, full window) keeps the
// reader holding it and everything behind it; one whose window is gone ends
// the link.
TEST(FrameReader, HostThatCannotTake) {
  for (DeliverOutcome refusal : {kNoBuffer, kWindowFull}) {
    Harness h;
    h.outcomes = {refusal, refusal};
    Bytes body = Pattern(3000, 5);
    h.Arrive(Concat({DataFrame(body), DataFrame(kTen)}));
    EXPECT_EQ(h.reader.held, kFrameHeldHost) << refusal;
    EXPECT_TRUE(h.seen.empty());
    size_t reads = h.wants.size();
    h.Arrive(DataFrame(kOther));  // a read event while held reads nothing
    EXPECT_EQ(h.wants.size(), reads);
    FrameReaderResume(h.reader);
    EXPECT_EQ(h.reader.held, kFrameHeldHost);
    FrameReaderResume(h.reader);
    EXPECT_EQ(h.reader.held, kFrameHeldNone);
    h.ServeReadEvents();
    EXPECT_EQ(h.seen, (std::vector<Seen>{{'D', body, 0}, {'D', kTen, 0}, {'D', kOther, 0}})) << Describe(h.seen);
  }
  Harness gone;
  gone.outcomes = {kWindowGone};
  gone.Arrive(DataFrame(kTen));
  EXPECT_TRUE(gone.reader.linkError);
  EXPECT_TRUE(gone.seen.empty());
}

TEST(FrameReader, FailedAndEmptyReadsChangeNothing) {
  for (int result : {-1, 0}) {
    Harness h;
    h.Arrive(Slice(DataFrame(kTen), 0, 8));  // header and 2 body bytes
    h.receiveResult = result;
    FrameReaderRead(h.reader);
    h.receiveResult = 1;
    h.Arrive(Slice(DataFrame(kTen), 8, 16));
    EXPECT_EQ(h.seen, (std::vector<Seen>{{'D', kTen, 0}})) << result;
  }
}

// A quiet channel reads into a small buffer; a frame larger than it, or a
// burst, moves to the large one, which an idle channel gives back, but never
// while it holds the start of a frame.
TEST(FrameReader, LargeBufferOnlyWhileNeeded) {
  Harness h;
  h.Arrive(DataFrame(kTen));
  EXPECT_EQ(h.reader.big, nullptr);
  Bytes large = DataFrame(Pattern(5000, 6));
  h.Arrive(Slice(large, 0, 200));
  h.Arrive(Slice(large, 200, 2000));
  EXPECT_NE(h.reader.big, nullptr);
  FrameReaderTrim(h.reader);
  EXPECT_NE(h.reader.big, nullptr);
  h.Arrive(Slice(large, 2000, large.size()));
  ASSERT_EQ(h.seen.size(), 2u);
  EXPECT_EQ(h.seen[1].bytes, Pattern(5000, 6));
  FrameReaderTrim(h.reader);
  EXPECT_EQ(h.reader.big, nullptr);
  h.Arrive(DataFrame(kOther));
  EXPECT_EQ(h.seen.back().bytes, kOther);
}

}  // namespace
}  // namespace tvx::test

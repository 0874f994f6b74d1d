// What the library makes of the bytes a peer sends on a framed channel:
// garbage, corrupt and unknown frames, frames in pieces and frames together.
// Every complete frame is delivered without waiting for more bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/channel_table.h"
#include "support/wire_fixture.h"
#include "transport/wire_format.h"

namespace tvx::test {
namespace {

// Feeds chosen byte streams to one listening channel, a new connection for each case, and compares
// the MSG_DATA notes that come out with the bodies expected. Cases() builds the table from whole,
// cut and damaged frames; the test sends each stream piece by piece, collects the notes, then
// sends a sentinel frame to show that the channel is still in step and up.
class WireReceive : public WireTest {};

struct ReceiveCase {
  const char* name;
  std::vector<Bytes> pieces;  // sent one after another; the library reads each before the next
  // An empty frame is still a delivery: {{}} expects one note of length 0, which an empty list
  // would not.
  std::vector<Bytes> bodies;  // the MSG_DATA expected, in order
};

// Bytes from up to but not including to; to is clamped to the end, but from must not lie past it.
Bytes Cutting(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min(to, b.size())));
}

std::vector<ReceiveCase> Cases() {
  const Bytes ten = ToBytes("0123456789");
  const Bytes other = ToBytes("abcdefghij");
  const Bytes frame = DataFrame(ten);
  const Bytes large = Pattern(31999, 1);
  // With the 6-byte header this makes 65535, the most a 16-bit length field can hold.
  const Bytes largest = Pattern(65529, 2);
  const Bytes largeFrame = DataFrame(large);
  // The length field says 6 but the packet is 48 bytes. A reader that believed the field would
  // skip 6 bytes, scan the tail and deliver the 12-byte frame placed at bytes 26 to 37; only the
  // frame after the packet is expected.
  Bytes hiding = ControlPacket(6, "x", {6});
  Bytes hidden = DataFrame(ToBytes("hidden"));
  std::copy(hidden.begin(), hidden.end(), hiding.begin() + 26);
  // Length fields count the header, so 10 bytes of body give 16 (0x10, 0x00 with the low byte
  // first), and 0, 2 or 5 cannot describe a frame.
  return {
      {"two frames of 10 in one write", {Concat({frame, DataFrame(other)})}, {ten, other}},
      {"three frames and an empty one in one write",
       {Concat({frame, DataFrame(other), DataFrame({}), DataFrame(ten)})}, {ten, other, {}, ten}},
      {"empty data frame", {DataFrame({})}, {{}}},
      {"header as 3 and 3", {Cutting(frame, 0, 3), Cutting(frame, 3, 16)}, {ten}},
      {"header byte by byte", {{0x24}, {0x25}, {0x00}, {0x00}, {0x10}, {0x00}, ten}, {ten}},
      {"large frame, header split and body in pieces",
       {Cutting(largeFrame, 0, 3), Cutting(largeFrame, 3, 48), Cutting(largeFrame, 48, 20000),
        Cutting(largeFrame, 20000, largeFrame.size())},
       {large}},
      {"largest frame a receiver accepts", {DataFrame(largest)}, {largest}},
      {"one stray byte before an empty frame", {Concat({{0x7F}, DataFrame({})})}, {{}}},
      {"three stray bytes", {Concat({ToBytes("abc"), frame})}, {ten}},
      {"garbage with a half marker", {Concat({{0x24, 0x24, 0x00, 0x25}, frame})}, {ten}},
      {"100 bytes of garbage, then two frames", {Concat({Bytes(100, 0x55), frame, DataFrame(other)})}, {ten, other}},
      {"garbage between frames", {Concat({frame, ToBytes("zz"), DataFrame(other)})}, {ten, other}},
      {"length field 0", {Concat({DataFrameWithLength(0, {}), frame})}, {ten}},
      {"length field 5", {Concat({DataFrameWithLength(5, {}), frame})}, {ten}},
      {"length field 2 alone, then a frame later", {DataFrameWithLength(2, {}), frame}, {ten}},
      {"control type 1", {Concat({ControlPacket(1, "x"), frame})}, {ten}},
      {"control type 6 of length 6, a frame in its tail", {Concat({hiding, frame})}, {ten}},
      {"control type 255 of length 300", {Concat({ControlPacket(255, "x", {300}), frame})}, {ten}},
      {"pong of length 0", {Concat({ControlPacket(CTRL_PONG, "x", {0}), frame})}, {ten}},
      {"control packet in 20, 20 and 8", {Cutting(ControlPacket(9, "x"), 0, 20), Cutting(ControlPacket(9, "x"), 20, 40),
                                           Concat({Cutting(ControlPacket(9, "x"), 40, 48), frame})},
       {ten}},
  };
}

TEST_F(WireReceive, StreamsFromThePeer) {
  VekWindow w = NewWindow();
  uint16_t port = 0;
  uint8_t listener = Listen(w, 0, &port);
  const Bytes sentinel = ToBytes("sentinel");
  for (const ReceiveCase& c : Cases()) {
    WirePeer peer;
    uint8_t ch = 0;
    ASSERT_TRUE(Join(peer, w, port, "client", &ch)) << c.name;
    // Waiting for the library's read between pieces keeps TCP from joining them, which would leave
    // the split cases untested.
    ASSERT_TRUE(peer.SendPieces(c.pieces, kDeadlineMs, [&] { EXPECT_TRUE(WaitLibraryRead(ch, kDeadlineMs)); }))
        << c.name;
    // What is complete is delivered now, before any further byte comes.
    std::vector<Bytes> got;
    Note n;
    // Stops at the expected count, so a surplus note stays queued for the sentinel check; a
    // missing one ends the loop after 5 seconds and shows in the comparison.
    while (got.size() < c.bodies.size() && WaitNote(w, MSG_DATA, &n, 5000)) {
      EXPECT_EQ(n.channel(), ch) << c.name;
      EXPECT_EQ(n.owner(), listener) << c.name;
      // Copied out because the note is freed before the bodies are compared.
      got.emplace_back(n.bytes(), n.bytes() + n.length());
      FreeNote(n);
    }
    EXPECT_EQ(got, c.bodies) << c.name << ": " << got.size() << " of " << c.bodies.size() << " delivered";
    // Nothing more was taken from the stream than the frames expected.
    ASSERT_TRUE(peer.Send(DataFrame(sentinel), kDeadlineMs));
    // A surplus body would be queued ahead of the sentinel and be taken here in its place, failing
    // the comparison.
    ASSERT_TRUE(WaitNote(w, MSG_DATA, &n)) << c.name;
    EXPECT_EQ(Bytes(n.bytes(), n.bytes() + n.length()), sentinel) << c.name;
    FreeNote(n);
    // Bad input is skipped, not answered by ending the channel.
    EXPECT_EQ(Slot(ch).linkState.load(), LINK_UP) << c.name;
    NB3K_EndTCP(ch);
  }
}

}  // namespace
}  // namespace tvx::test

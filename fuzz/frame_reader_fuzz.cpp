// Frame reassembly fed with arbitrary streams cut at arbitrary places.  The
// input decides the stream, whether the channel is framed or raw, the size
// of every receive, failed receives, hosts that cannot take a frame now and
// a receive budget that holds reading, and on a raw channel whether a
// read's pieces are handed over one by one or at once.  Whatever the cuts,
// what is delivered is exactly a plain reading of the whole stream (the
// frames of a framed channel; on a raw one the bytes themselves, in pieces
// of at most 1500), every receive asks for room the reader has, and nothing
// leaks.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/frame_reader.h"
#include "transport/wire_format.h"

namespace {

using tvx::FrameReader;

struct Frame {
  bool control;
  std::vector<uint8_t> bytes;  // the body, or the 48 bytes of a control packet
  bool operator==(const Frame& o) const { return control == o.control && bytes == o.bytes; }
};

// The frames of the whole stream, read the plain way.
std::vector<Frame> Reference(const std::vector<uint8_t>& s) {
  std::vector<Frame> out;
  size_t p = 0, n = s.size();
  while (n - p >= static_cast<size_t>(tvx::kHeaderSize)) {
    if (!tvx::HasMarker(&s[p])) {
      ++p;
      continue;
    }
    if (s[p + 2] != tvx::FRAME_DATA) {
      if (n - p < static_cast<size_t>(tvx::kControlPacketSize)) break;
      out.push_back({true, std::vector<uint8_t>(s.begin() + static_cast<long>(p),
                                                s.begin() + static_cast<long>(p) + tvx::kControlPacketSize)});
      p += tvx::kControlPacketSize;
      continue;
    }
    size_t length = tvx::ReadLe16(&s[p + 4]);
    if (length < static_cast<size_t>(tvx::kHeaderSize)) {
      p += tvx::kHeaderSize;  // no frame is shorter than its header
      continue;
    }
    if (n - p < length) break;
    out.push_back({false, std::vector<uint8_t>(s.begin() + static_cast<long>(p) + tvx::kHeaderSize,
                                               s.begin() + static_cast<long>(p + length))});
    p += length;
  }
  return out;
}

struct Harness {
  FuzzedDataProvider* choices;
  const std::vector<uint8_t>* stream;
  size_t at = 0;
  bool ended = false;      // the stream has been read to its end
  bool cooperate = false;  // from the end on, every hook succeeds
  FrameReader reader;
  std::vector<Frame> got;  // framed: frames; raw: one entry per piece
  uint32_t outstanding = 0;
};

[[noreturn]] void Broken(const char* why) {
  std::fprintf(stderr, "frame reader: %s\n", why);
  std::abort();
}

bool Choose(Harness& h, int oneIn) {
  return !h.cooperate && h.choices->remaining_bytes() > 0 && h.choices->ConsumeIntegralInRange<int>(0, oneIn - 1) == 0;
}

int Receive(void* c, uint8_t* into, int want) {
  Harness& h = *static_cast<Harness*>(c);
  FrameReader& r = h.reader;
  if (want <= 0) Broken("a receive with no room");
  if (into != tvx::FrameReaderData(r) + r.end) Broken("a receive to the wrong place");
  if (r.end + static_cast<uint32_t>(want) > tvx::FrameReaderCapacity(r)) Broken("a receive beyond the buffer");
  if (Choose(h, 16)) return -1;  // a failed read: nothing happens
  size_t left = h.stream->size() - h.at;
  if (left == 0) {
    h.ended = true;
    return 0;
  }
  size_t n = static_cast<size_t>(want);
  if (!h.cooperate && h.choices->remaining_bytes() > 0) {
    n = h.choices->ConsumeIntegralInRange<size_t>(1, static_cast<size_t>(want));
  }
  if (n > left) n = left;
  std::memcpy(into, h.stream->data() + h.at, n);
  h.at += n;
  return static_cast<int>(n);
}

tvx::DeliverOutcome Deliver(void* c, const uint8_t* body, uint32_t length) {
  Harness& h = *static_cast<Harness*>(c);
  if (h.reader.raw && length > tvx::kRawPieceSize) Broken("a raw piece above 1500 bytes");
  if (h.outstanding + length > tvx::kReceiveBudget) Broken("a delivery past the receive budget");
  if (body == nullptr && (length != 0 || !h.reader.raw)) Broken("a delivery without its bytes");
  if (!h.cooperate && h.choices->remaining_bytes() > 0) {
    switch (h.choices->ConsumeIntegralInRange<int>(0, 7)) {
      case 0: return tvx::kNoBuffer;
      case 1: return tvx::kWindowFull;
      default: break;
    }
  }
  if (body == nullptr) return tvx::kDelivered;  // the peer's shutdown, posted last
  h.got.push_back({false, std::vector<uint8_t>(body, body + length)});
  return tvx::kDelivered;
}

// A raw read's pieces in one hand-over, each as a single post would go: a
// refusal ends the run there.
tvx::DeliverOutcome DeliverPieces(void* c, const uint8_t* bytes, uint32_t length, uint32_t* taken) {
  Harness& h = *static_cast<Harness*>(c);
  if (length == 0 || bytes == nullptr) Broken("an empty run of pieces");
  if (h.outstanding + length > tvx::kReceiveBudget) Broken("a run of pieces past the receive budget");
  *taken = 0;
  while (*taken < length) {
    uint32_t n = length - *taken < tvx::kRawPieceSize ? length - *taken : tvx::kRawPieceSize;
    tvx::DeliverOutcome o = Deliver(c, bytes + *taken, n);
    if (o != tvx::kDelivered) return o;
    *taken += n;
  }
  return tvx::kDelivered;
}

// A run of data frames' bodies in one hand-over, each as a single delivery
// would go: a refusal ends the run there.
tvx::DeliverOutcome DeliverBodies(void* c, const tvx::FrameBody* bodies, int count, int* taken) {
  Harness& h = *static_cast<Harness*>(c);
  if (h.reader.raw) Broken("a run of frames on a raw channel");
  if (count <= 0 || count > tvx::kMaxPostBatch) Broken("a run of frames of a wrong count");
  uint64_t bytes = 0;
  for (int i = 0; i < count; ++i) bytes += bodies[i].length;
  if (h.outstanding + bytes > tvx::kReceiveBudget) Broken("a run of frames past the receive budget");
  for (*taken = 0; *taken < count; ++*taken) {
    tvx::DeliverOutcome o = Deliver(c, bodies[*taken].bytes, bodies[*taken].length);
    if (o != tvx::kDelivered) return o;
  }
  return tvx::kDelivered;
}

void Control(void* c, const uint8_t* packet) {
  Harness& h = *static_cast<Harness*>(c);
  if (h.reader.raw) Broken("a control packet on a raw channel");
  h.got.push_back({true, std::vector<uint8_t>(packet, packet + tvx::kControlPacketSize)});
}

uint32_t Outstanding(void* c) { return static_cast<Harness*>(c)->outstanding; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider choices(data, size);
  bool raw = choices.ConsumeIntegralInRange<int>(0, 7) == 0;
  bool batched = choices.ConsumeBool();  // a raw read's pieces, or a run of frames, handed over at once
  // The stream from the front of the input; the choices from its end.
  size_t streamLength = choices.ConsumeIntegralInRange<size_t>(0, choices.remaining_bytes());
  std::vector<uint8_t> stream = choices.ConsumeBytes<uint8_t>(streamLength);

  Harness h;
  h.choices = &choices;
  h.stream = &stream;
  tvx::FrameHooks hooks{&h, Receive, Deliver, Control, Outstanding};
  if (batched) {
    hooks.deliverPieces = DeliverPieces;
    hooks.deliverBodies = DeliverBodies;
  }
  tvx::FrameReaderInit(h.reader, hooks, raw);
  // Every pass reads, retries or uses up a choice; the bound only guards
  // against a reader that stops making progress.
  const size_t passes = 8 * size + 64;
  for (size_t pass = 0; pass < passes; ++pass) {
    if (h.ended && h.reader.held == tvx::kFrameHeldNone) break;
    if (choices.remaining_bytes() == 0) h.cooperate = true;
    // The host holds a varying amount; near the budget reading is held.
    h.outstanding = h.cooperate || choices.remaining_bytes() == 0
                        ? 0
                        : (choices.ConsumeBool() ? 0 : tvx::kReceiveBudget - choices.ConsumeIntegral<uint16_t>());
    if (h.reader.held != tvx::kFrameHeldNone) {
      tvx::FrameReaderResume(h.reader);
    } else {
      tvx::FrameReaderRead(h.reader);
    }
    if (h.reader.linkError) Broken("a link error without a window to fail");
    if (Choose(h, 8)) tvx::FrameReaderTrim(h.reader);
  }
  if (!h.ended || h.reader.held != tvx::kFrameHeldNone) Broken("the reader stopped making progress");
  if (raw) {
    std::vector<uint8_t> all;
    for (const Frame& f : h.got) all.insert(all.end(), f.bytes.begin(), f.bytes.end());
    if (all != stream) Broken("the bytes differ from the stream");
  } else if (h.got != Reference(stream)) {
    Broken("the frames differ from a plain reading of the stream");
  }
  tvx::FrameReaderDiscard(h.reader);
  return 0;
}

// Frame reassembly fed with arbitrary streams cut at arbitrary places.  The
// input decides the stream, the size of every read, failed reads, and when
// a body buffer or the host cannot be had.  Whatever the cuts, the frames
// delivered are exactly those of a plain reading of the whole stream, no
// read asks beyond the header look-ahead or the body, and nothing leaks.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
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
  bool ended = false;     // the stream has been read to its end
  bool cooperate = false;  // from the end on, every hook succeeds
  FrameReader reader;
  std::vector<Frame> got;
  int liveBodies = 0;
};

[[noreturn]] void Broken(const char* why) {
  std::fprintf(stderr, "frame reader: %s\n", why);
  std::abort();
}

int Receive(void* c, uint8_t* into, int want) {
  Harness& h = *static_cast<Harness*>(c);
  FrameReader& r = h.reader;
  if (want <= 0) Broken("a read of nothing");
  if (r.readingBody) {
    if (into != r.bodyBuffer + r.bodyReceived) Broken("a body read to the wrong place");
    if (static_cast<uint32_t>(want) != r.bodyLength - r.bodyReceived) Broken("a body read beyond the body");
  } else {
    if (into != r.header + r.headerCount) Broken("a header read to the wrong place");
    if (want != tvx::kFrameLookAhead - r.headerCount) Broken("a header read beyond the look-ahead");
  }
  if (!h.cooperate && h.choices->remaining_bytes() > 0 && h.choices->ConsumeIntegralInRange<int>(0, 15) == 0) {
    return -1;  // a failed read: nothing happens
  }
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

tvx::DeliverOutcome Deliver(void* c, uint8_t* body, uint32_t length) {
  Harness& h = *static_cast<Harness*>(c);
  if (length != h.reader.bodyLength) Broken("a body of another length than its header announced");
  if (!h.cooperate && h.choices->remaining_bytes() > 0) {
    switch (h.choices->ConsumeIntegralInRange<int>(0, 7)) {
      case 0: return tvx::kNoBuffer;
      case 1: return tvx::kWindowFull;
      default: break;
    }
  }
  h.got.push_back({false, std::vector<uint8_t>(body, body + length)});
  std::free(body);
  --h.liveBodies;
  return tvx::kDelivered;
}

void Control(void* c, const uint8_t* packet) {
  Harness& h = *static_cast<Harness*>(c);
  if (h.reader.headerCount != tvx::kControlPacketSize) Broken("a control packet before its 48 bytes are held");
  h.got.push_back({true, std::vector<uint8_t>(packet, packet + tvx::kControlPacketSize)});
}

uint8_t* Allocate(void* c, uint32_t bytes) {
  Harness& h = *static_cast<Harness*>(c);
  if (bytes != h.reader.bodyLength + tvx::kHeaderSize + 4) Broken("a body buffer of the wrong size");
  if (!h.cooperate && h.choices->remaining_bytes() > 0 && h.choices->ConsumeIntegralInRange<int>(0, 7) == 0) {
    return nullptr;
  }
  ++h.liveBodies;
  return static_cast<uint8_t*>(std::malloc(bytes));
}

void Free(void* c, uint8_t* body) {
  std::free(body);
  --static_cast<Harness*>(c)->liveBodies;
}

uint32_t Outstanding(void*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider choices(data, size);
  // The stream from the front of the input; the choices from its end.
  size_t streamLength = choices.ConsumeIntegralInRange<size_t>(0, choices.remaining_bytes());
  std::vector<uint8_t> stream = choices.ConsumeBytes<uint8_t>(streamLength);

  Harness h;
  h.choices = &choices;
  h.stream = &stream;
  tvx::FrameReaderInit(h.reader, tvx::FrameHooks{&h, Receive, Deliver, Control, Allocate, Free, Outstanding});
  // Every pass reads or retries; the bound only guards against a reader
  // that stops making progress.
  // Each pass reads a byte or more, or uses up a choice.
  const size_t passes = 8 * size + 64;
  for (size_t pass = 0; pass < passes; ++pass) {
    if (h.ended && h.reader.held == tvx::kFrameHeldNone) break;
    if (choices.remaining_bytes() == 0) h.cooperate = true;
    if (h.reader.held != tvx::kFrameHeldNone) {
      tvx::FrameReaderResume(h.reader);
    } else {
      tvx::FrameReaderRead(h.reader);
    }
    if (h.reader.linkError) Broken("a link error without a budget or window to fail");
  }
  if (!h.ended || h.reader.held != tvx::kFrameHeldNone) Broken("the reader stopped making progress");
  if (h.got != Reference(stream)) Broken("the frames differ from a plain reading of the stream");
  tvx::FrameReaderDiscard(h.reader);
  if (h.liveBodies != 0) Broken("a body buffer leaked");
  return 0;
}

/*
 * Builds and verifies self-describing test data, and drains a window's notifications on a
 * background thread that audits them. The drain thread takes a note, tests its form, compares its
 * payload with the generators used for sending, updates the per-channel logs under one mutex,
 * frees the buffer and then sets an event. Test threads read the results through accessors that
 * return copies, or block in WaitFor, which runs its predicate again when that event is set.
 */
#include "faults/fault_support.h"

#include <cstring>

#include "core/driver_state.h"

namespace tvx::test {
namespace {

// Sequence 1, index 8 gives 131 + 56 + 0 = 187. Since index * 7 alone repeats every 256 bytes, the
// index >> 8 term shifts each such block by one.
uint8_t PacketByte(uint32_t sequence, uint32_t index) {
  return static_cast<uint8_t>((sequence * 131u + index * 7u + (index >> 8)) & 0xFF);
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

std::vector<uint8_t> MakePacket(uint32_t sequence, uint32_t size) {
  // The size is raised before it is stored, so a request for 5 bytes yields a consistent packet of
  // 8.
  if (size < kMinPacket) size = kMinPacket;
  std::vector<uint8_t> p(size);
  PutLe32(p.data(), sequence);
  PutLe32(p.data() + 4, size);
  for (uint32_t i = kMinPacket; i < size; ++i) p[i] = PacketByte(sequence, i);
  return p;
}

// The sequence is written only on success; after false the caller's variable is unchanged.
bool CheckPacket(const uint8_t* bytes, uint32_t length, uint32_t* sequence) {
  if (bytes == nullptr || length < kMinPacket) return false;
  uint32_t seq = GetLe32(bytes);
  if (GetLe32(bytes + 4) != length) return false;
  for (uint32_t i = kMinPacket; i < length; ++i) {
    if (bytes[i] != PacketByte(seq, i)) return false;
  }
  *sequence = seq;
  return true;
}

// The multiply scatters neighbouring sequences over the range, identically on every run: with
// largest 1000, sequence 0 gives 8 and sequence 1 gives 8 + 20737779 % 993 = 968.
uint32_t PacketSize(uint32_t sequence, uint32_t largest) {
  if (largest <= kMinPacket) return kMinPacket;
  uint32_t mixed = sequence * 2654435761u;
  return kMinPacket + (mixed >> 7) % (largest - kMinPacket + 1);
}

// Offset 250 gives 250, offset 251 gives 0 ^ 17 = 17. The XOR value wraps after 256 blocks, so the
// stream repeats every 64256 bytes.
uint8_t StreamByte(uint64_t offset) {
  // 251 is prime: the pattern does not repeat with any power-of-two read size.
  return static_cast<uint8_t>((offset % 251) ^ ((offset / 251) * 17));
}

void FillStream(uint8_t* out, uint64_t offset, size_t length) {
  for (size_t i = 0; i < length; ++i) out[i] = StreamByte(offset + i);
}

std::string Malformed(const Note& n) {
  switch (n.message) {
    case MSG_CLIENT_JOINED:
    case MSG_LINK_LOST:
    case MSG_CONNECT_DONE:
    case MSG_RAW_ACCEPTED:
    case MSG_DATA:
    case MSG_CONNECT_FAILED:
      break;
    default:
      return "unknown code " + std::to_string(n.message);
  }
  if (n.channel() < 1 || n.channel() > 254) return "channel " + std::to_string(n.channel());
  if (n.message == MSG_CONNECT_FAILED) {
    if (n.length() != 0 || n.lParam != 0) return "a connect failure with a buffer";
    return "";
  }
  if (n.message != MSG_DATA && (n.length() != 20 || n.lParam == 0)) {
    return "code " + std::to_string(n.message) + " with length " + std::to_string(n.length());
  }
  // Empty data may come with or without a buffer.
  if (n.length() != 0 && n.lParam == 0) return "a length of " + std::to_string(n.length()) + " without a buffer";
  // Every announced byte is read: under the address sanitizer a buffer
  // shorter than its length cannot pass.
  volatile uint32_t sum = 0;
  for (uint32_t i = 0; i < n.length(); ++i) sum = sum + n.bytes()[i];
  (void)sum;
  return "";
}

WindowDrain::WindowDrain(VekWindow w, bool raw, bool opaque) : window_(w), raw_(raw), opaque_(opaque) {
  changed_ = plat::EventCreate(false, "drain-changed");
  // Started last, because the thread uses changed_.
  thread_ = std::thread([this] { Run(); });
}

WindowDrain::~WindowDrain() {
  // Joins the thread first, since Take sets changed_ until then.
  Stop();
  plat::EventClose(changed_);
}

void WindowDrain::Stop() {
  stop_.store(true);
  // The joinable test lets the destructor follow an explicit Stop.
  if (thread_.joinable()) thread_.join();
}

void WindowDrain::Run() {
  while (!stop_.load()) {
    Note n;
    // A short wait so that Stop is seen; each message is taken at once.
    if (!NextNote(window_, &n, 50)) continue;
    Take(n);
  }
  // Notes still queued at the stop are audited and freed too.
  Note n;
  while (NextNote(window_, &n, 0)) Take(n);
}

void WindowDrain::Take(const Note& n) {
  std::string why = Malformed(n);
  {
    // The buffer goes back before the note is seen as taken, so a waiter
    // that sees it also sees the bytes given back.
    std::lock_guard<std::mutex> hold(mutex_);
    totals_[n.message]++;
    first_.emplace(n.message, n.channel());
    // Logs are never reset, so a reused channel number continues the earlier counts.
    ChannelLog& log = logs_[n.channel()];
    if (!why.empty()) {
      problems_.push_back(why);
    } else if (n.message == MSG_DATA) {
      if (n.length() == 0) {
        log.emptyData++;
      } else if (opaque_) {
        log.packets++;
        uint32_t seq = 0;
        if (CheckPacket(n.bytes(), n.length(), &seq)) log.ours++;
      } else if (raw_) {
        for (uint32_t i = 0; i < n.length(); ++i) {
          // A mismatch leaves rawBytes at the failing offset, and the next note is compared from
          // there.
          if (n.bytes()[i] != StreamByte(log.rawBytes)) {
            log.bad++;
            break;
          }
          log.rawBytes++;
        }
      } else {
        uint32_t seq = 0;
        // Sequences must run 0, 1, 2 on each channel. After 0, 1, 3 the count stays 2, so 3 and a
        // following 4 are both bad.
        if (CheckPacket(n.bytes(), n.length(), &seq) && seq == log.packets) {
          log.packets++;
        } else {
          log.bad++;
        }
      }
    } else {
      if (n.message == MSG_LINK_LOST) log.lost++;
      if (n.message == MSG_CLIENT_JOINED || n.message == MSG_RAW_ACCEPTED) log.joined++;
      if (n.message == MSG_CONNECT_DONE) log.connectDone++;
      if (n.message == MSG_CONNECT_FAILED) log.connectFailed++;
      if (n.length() != 0) log.lastPeerText = n.text();
      log.owner = n.owner();
    }
    FreeNote(n);
    if (why.empty() && n.message != MSG_DATA) events_.push_back(Event{n.message, n.channel(), plat::MonotonicMs()});
  }
  plat::EventSet(changed_);
}

ChannelLog WindowDrain::Log(uint8_t channel) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = logs_.find(channel);
  return it == logs_.end() ? ChannelLog{} : it->second;
}

uint32_t WindowDrain::Total(uint32_t code) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = totals_.find(code);
  return it == totals_.end() ? 0 : it->second;
}

uint8_t WindowDrain::FirstChannel(uint32_t code) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = first_.find(code);
  return it == first_.end() ? 0 : it->second;
}

std::vector<WindowDrain::Event> WindowDrain::Events() {
  std::lock_guard<std::mutex> hold(mutex_);
  return events_;
}

std::vector<std::string> WindowDrain::Problems() {
  std::lock_guard<std::mutex> hold(mutex_);
  return problems_;
}

bool WindowDrain::WaitFor(const std::function<bool(WindowDrain&)>& done, int32_t timeoutMs) {
  uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
  for (;;) {
    // Reset comes before the predicate: a note taken during the check sets the event again and the
    // wait returns at once. The predicate runs without mutex_ held, so it may call the locking
    // accessors.
    plat::EventReset(changed_);
    if (done(*this)) return true;
    uint64_t now = plat::MonotonicMs();
    if (now >= deadline) return false;
    plat::WaitOne(plat::On(changed_), static_cast<int32_t>(deadline - now));
  }
}

size_t ReceiveHeapInUse() {
  plat::Heap* h = Driver().receiveHeap;
  return h != nullptr ? plat::HeapBytesInUse(h) : 0;
}

}  // namespace tvx::test

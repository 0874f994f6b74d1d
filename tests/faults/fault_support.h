// Helpers of the fault suite: packets that prove their own integrity, a raw
// stream whose every byte is known, and the audit of every notification the
// host receives (known code, length and buffer consistent, given back).
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/driver_fixture.h"

namespace tvx::test {

// A packet of `size` bytes (at least 8): its sequence number, its own size,
// then bytes derived from both, so a cut, a mix-up or a corruption shows.
constexpr uint32_t kMinPacket = 8;
std::vector<uint8_t> MakePacket(uint32_t sequence, uint32_t size);
// True when the bytes are a whole packet; its sequence number goes out.
bool CheckPacket(const uint8_t* bytes, uint32_t length, uint32_t* sequence);
// A size between 8 and `largest` that depends on the sequence number.
uint32_t PacketSize(uint32_t sequence, uint32_t largest);

// The byte at `offset` of an endless raw stream.
uint8_t StreamByte(uint64_t offset);
void FillStream(uint8_t* out, uint64_t offset, size_t length);

// Why a notification is not well formed, or "" when it is.  Reads every
// byte of its buffer, so an announced length beyond the buffer shows under
// the address sanitizer.
std::string Malformed(const Note& n);

// What arrived on one channel.
struct ChannelLog {
  uint32_t packets = 0;      // whole packets in order (opaque: any data)
  uint32_t ours = 0;         // opaque: data that is a whole MakePacket packet
  uint32_t bad = 0;          // cut, corrupt or out of order
  uint64_t rawBytes = 0;     // raw stream bytes in order
  uint32_t emptyData = 0;    // MSG_DATA of length 0
  uint32_t lost = 0;         // MSG_LINK_LOST
  uint32_t joined = 0;       // MSG_CLIENT_JOINED / MSG_RAW_ACCEPTED
  uint32_t connectDone = 0;  // MSG_CONNECT_DONE
  uint32_t connectFailed = 0;
  std::string lastPeerText;  // of the last joined / lost notification
  uint8_t owner = 0;
};

// Takes every notification of a window on its own thread, audits it, keeps
// the count per channel and gives the buffer back.  Packets are checked as
// MakePacket builds them (framed) or as the StreamByte stream (raw), unless
// `opaque` says the data is not ours to check.
class WindowDrain {
 public:
  WindowDrain(VekWindow w, bool raw, bool opaque = false);
  ~WindowDrain();
  WindowDrain(const WindowDrain&) = delete;
  WindowDrain& operator=(const WindowDrain&) = delete;
  void Stop();

  ChannelLog Log(uint8_t channel);
  uint32_t Total(uint32_t code);  // notifications of this code so far
  std::vector<std::string> Problems();
  // Waits until the predicate over the logs holds, re-checking on every
  // notification; false after the deadline.
  bool WaitFor(const std::function<bool(WindowDrain&)>& done, int32_t timeoutMs = kDeadlineMs);
  // The channel of the first notification with this code that arrived.
  uint8_t FirstChannel(uint32_t code);
  // The notifications other than MSG_DATA, in order of arrival, with the
  // monotonic time at which each was taken.
  struct Event {
    uint32_t code;
    uint8_t channel;
    uint64_t atMs;
  };
  std::vector<Event> Events();

 private:
  void Run();
  void Take(const Note& n);

  VekWindow window_;
  bool raw_;
  bool opaque_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  plat::Event* changed_ = nullptr;
  std::map<uint8_t, ChannelLog> logs_;
  std::map<uint32_t, uint32_t> totals_;
  std::map<uint32_t, uint8_t> first_;
  std::vector<Event> events_;
  std::vector<std::string> problems_;
  std::thread thread_;
};

// Bytes of the receive heap in use (blocks and bookkeeping).
size_t ReceiveHeapInUse();

}  // namespace tvx::test

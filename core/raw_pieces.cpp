// The pieces of one raw read, posted to the host's window in one operation:
// each piece its own MSG_DATA with a copy of exactly its bytes, as single
// posts would make them, but one round of the window's lock and at most one
// wake-up of its taker for the lot.
#include <cstring>

#include "core/notifications.h"
#include "core/held_channels.h"

namespace tvx {
namespace {

// More than one read's worth (64 KiB in pieces of 1500 bytes).
constexpr int kMaxPiecesPerPost = 64;

}  // namespace

DeliverOutcome TryPostPieces(plat::WindowHandle window, uint8_t channel, uint8_t owner, const uint8_t* bytes,
                             uint32_t length, uint32_t pieceSize, uint32_t* taken) {
  *taken = 0;
  plat::WindowMessage messages[kMaxPiecesPerPost];
  int count = 0;
  uint32_t made = 0;
  DeliverOutcome why = kDelivered;
  const uint64_t epoch = Driver().receiveHeapEpoch.load(std::memory_order_relaxed);
  while (made < length && count < kMaxPiecesPerPost) {
    uint32_t n = length - made < pieceSize ? length - made : pieceSize;
    void* buffer = ReceiveAlloc(n, false);
    if (buffer == nullptr) {
      why = kNoBuffer;
      break;
    }
    std::memcpy(buffer, bytes + made, n);
    messages[count++] = {MSG_DATA, MakeWParam(channel, owner, static_cast<uint16_t>(n)),
                         reinterpret_cast<uintptr_t>(buffer), epoch};
    made += n;
  }
  if (count == 0) return why;
  // Counted before the post, so the host's VekFree can never come first.
  const bool counted = Table() != nullptr;
  if (counted) Driver().outstandingBytes.fetch_add(made, std::memory_order_relaxed);
  int posted = plat::WindowPostBatch(window, messages, count);
  if (posted < 0) posted = 0;
  uint32_t unposted = 0;
  for (int i = 0; i < posted; ++i) *taken += WParamLength(messages[i].wParam);
  for (int i = posted; i < count; ++i) {
    ReceiveFree(reinterpret_cast<void*>(messages[i].lParam));
    unposted += WParamLength(messages[i].wParam);
  }
  if (posted == count) return why;
  // As after a single post that failed: the bytes come off the count, and
  // the room they leave goes to a held channel.
  ReceiveRoomBack(unposted);
  return plat::WindowPending(window) < 0 ? kWindowGone : kWindowFull;
}

}  // namespace tvx

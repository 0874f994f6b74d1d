// A channel's socket read on its host's thread.  While the host waits on an
// empty window, it may watch the sockets of that window's channels and read
// one that becomes readable itself: the packet then reaches the host with one
// wake-up, as over a plain socket, in place of the worker's and then the
// host's.  The worker and the host never read at once: each read of a
// channel is done under the channel's read lock, whoever does it.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/platform.h"

namespace tvx {

// What a worker lends its window's takers.  `serve` is called on a taker's
// thread, under the read lock, when the socket was readable: one receive and
// all it completes, exactly as the worker's own read; true when it read.
struct HostReadable {
  bool (*serve)(void* context);
  void* context;
};

std::mutex& ReadLock(uint8_t channel);

// The worker lends the channel's reading (not yet allowed) ...
void HostReadOffer(uint8_t channel, plat::WindowHandle window, plat::Socket* sock, const HostReadable& readable);
// ... says, under the read lock, whether a taker may read it now: not while
// the channel is held, nor once its stream ended ...
void HostReadAllow(uint8_t channel, bool allowed);
// ... and takes it back before the socket closes and the context goes: no
// taker reads it, nor watches its descriptor, once this returns.
void HostReadWithdraw(uint8_t channel);

}  // namespace tvx

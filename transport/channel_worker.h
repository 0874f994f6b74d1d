// The thread that serves one TCP connection: it waits for an outgoing
// connect, sends what is queued, reassembles and delivers what arrives,
// keeps an idle link alive, notices a lost link and tears the channel down.
#pragma once

#include <cstdint>

namespace tvx {

enum : uint32_t { WORKER_RUNNING = 0, WORKER_CLOSED = 1, WORKER_CONNECT_ERROR = 2, WORKER_LINK_ERROR = 11 };

constexpr int32_t kConnectWaitMs = 12000;
constexpr int32_t kFirstWaitMs = 3000;
constexpr uint32_t kIdleLimit = 15;
// How long a close waits for a half-sent node that makes no progress before
// it resets the link; progress renews the wait, up to this many times over.
constexpr int32_t kCloseFinishMs = 1000;
constexpr int kCloseFinishRenewals = 5;

// Thread procedure; the argument carries the channel number.
uint32_t ChannelWorker(void* channelArg);

}  // namespace tvx

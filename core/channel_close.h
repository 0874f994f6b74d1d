// Closing a channel, and the teardown that a channel's own thread runs last.
#pragma once

#include <cstdint>

namespace tvx {

// Closes the channel found at `channel` (of the given generation, 0: any)
// and returns once its thread has ended, or after the close wait, when the
// thread is abandoned and its slot stays in use.  Never fails for memory.
void EndChannel(uint8_t channel, uint32_t generation = 0);
uint32_t IdleBufferOf(int64_t channel);

// The last steps of a channel's thread: detaches the slot from other
// threads, closes its events, socket and semaphore, deletes its queue and
// releases the slot.
void RetireChannel(uint8_t channel);

constexpr uint32_t kIdleBufferLimit = 600000;

}  // namespace tvx

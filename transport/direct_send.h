// A packet queued while its channel's worker has nothing to send, and has
// sent nothing for a moment, goes straight to the socket from the host's
// thread: one hand-off less on its way, and no wake-up of a sleeping
// worker.  A stream of packets still goes through the queue, so that the
// worker sends them in batches.  The bytes, their order, the back-pressure
// count and the close rules are those of the worker's own send.
#pragma once

#include <cstdint>

namespace tvx {

struct QueueNode;

// Sends that leave the socket within this gap of the last belong to a
// stream: they are queued for the worker's batches.
constexpr uint64_t kDirectSendGapNs = 20'000;

// The worker's side.  Open once the main loop serves the channel; closed
// before the worker ends (a close request it took closes it at once).
void DirectSendOpen(uint8_t channel);
void DirectSendClose(uint8_t channel);

// Held by the worker from taking nodes out of the queue until they are sent
// or given back; `busy` (a half-sent node, a socket that refused data) keeps
// the host's sends in the queue behind it.
class WorkerSending {
 public:
  explicit WorkerSending(uint8_t channel);
  ~WorkerSending();
  WorkerSending(const WorkerSending&) = delete;
  WorkerSending& operator=(const WorkerSending&) = delete;
  void Sent();                 // something went out just now
  void Busy(bool busy);        // as it stands when the guard is let go
  void CloseTaken();           // the close request: no more sends aside

 private:
  uint8_t channel_;
};

// Whether the host sent on the channel since the last call (the worker's
// time-outs treat that as sending work done).
bool DirectSentSince(uint8_t channel, uint64_t* seen);

// The host's side.  The cheap looks of SendStraight, made before a node is
// filled: false when the packet would be queued anyway (a stream).
bool DirectSendMayTry(uint8_t channel);
// With the channel pinned and its node filled: true when
// the node was taken care of (sent whole and freed, or its unsent rest
// queued for the worker); false to queue it as usual.
bool SendStraight(uint8_t channel, QueueNode* node);

}  // namespace tvx

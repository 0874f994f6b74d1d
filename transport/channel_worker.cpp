#include "transport/channel_worker.h"

#include <cstring>

#include "api/tamvex.h"
#include "core/channel_close.h"
#include "core/channel_table.h"
#include "core/driver_state.h"
#include "core/held_channels.h"
#include "core/notifications.h"
#include "probe/echo_probe.h"
#include "transport/control_packets.h"
#include "transport/direct_send.h"
#include "transport/frame_reader.h"
#include "transport/host_read.h"
#include "transport/send_packet.h"
#include "transport/send_queue.h"
#include "transport/wire_format.h"

namespace tvx {
namespace {

// While the host cannot take what arrived (no receive-heap memory, a full
// window, or the receive budget), nothing more is read from the socket, so
// TCP holds the peer back, and nothing is dropped; the worker is listed as
// held and sleeps until the room its next buffer needs is back.
struct Worker {
  uint8_t channel = 0;
  ChannelSlot* slot = nullptr;
  plat::Socket* sock = nullptr;
  SendQueue* queue = nullptr;
  plat::NetEvent* netEvent = nullptr;
  plat::Event* wakeEvent = nullptr;
  bool raw = false;

  uint32_t result = WORKER_RUNNING;
  int64_t waitTimeout = kFirstWaitMs;  // unscaled; idle intervals may be huge
  bool canSend = true;
  QueueNode* currentNode = nullptr;
  uint32_t sendOffset = 0;
  uint64_t closeDeadline = 0;  // a close waits for a half-sent node until then
  uint64_t closeLimit = 0;     // and never past this, however it progresses
  uint64_t directSeen = 0;     // the host's own sends, as last looked at

  // The reader and what its hooks touch are used under the channel's read
  // lock: the host's thread may read the socket too (host_read.h).
  std::mutex* readLock = nullptr;
  FrameReader reader;
  bool hostReading = false;  // the read under way is a taker's
  bool hostEnded = false;    // a taker's receive saw the end: the worker takes it from here
  int postedOfLast = 0;      // packets that the latest receive completed, whoever's
  int singleReads = 0;       // receives in a row, up to the last, that completed at most one
  bool receivedNow = false;  // the latest read received something
  HeldEntry hold;
  bool holdReported = false;  // the last attempt's outcome is on the list
  uint64_t delivered = 0;     // notifications of data posted
  uint64_t deliveredMark = 0; // ... when the hold was last reported

  uint8_t owner() const { return static_cast<uint8_t>(slot->owner); }
  plat::WindowHandle window() const { return slot->hostWindow; }
  bool Held() const { return reader.held != kFrameHeldNone; }
};

int HookReceive(void* context, uint8_t* into, int want) {
  Worker& w = *static_cast<Worker*>(context);
  int n;
  if (!w.hostReading) {
    n = plat::SocketRecv(w.sock, into, want);
  } else {
    bool ended = false;
    n = plat::SocketRecvAside(w.sock, into, want, &ended);
    if (ended) w.hostEnded = true;
  }
  if (n > 0) {
    w.postedOfLast = 0;
    w.receivedNow = true;
  }
  return n;
}

DeliverOutcome HookDeliver(void* context, const uint8_t* bytes, uint32_t length) {
  Worker& w = *static_cast<Worker*>(context);
  uint16_t n = static_cast<uint16_t>(length);
  DeliverOutcome outcome = w.raw ? TryPostCopy(w.window(), MSG_DATA, w.channel, w.owner(), n, bytes)
                                 : TryDeliverBody(w.window(), w.channel, w.owner(), n, bytes);
  if (outcome == kDelivered) {
    ++w.delivered;
    ++w.postedOfLast;
  }
  return outcome;
}

DeliverOutcome HookDeliverPieces(void* context, const uint8_t* bytes, uint32_t length, uint32_t* taken) {
  Worker& w = *static_cast<Worker*>(context);
  return TryPostPieces(w.window(), w.channel, w.owner(), bytes, length, kRawPieceSize, taken);
}

DeliverOutcome HookDeliverBodies(void* context, const FrameBody* bodies, int count, int* taken) {
  Worker& w = *static_cast<Worker*>(context);
  DeliverOutcome outcome = TryDeliverBodies(w.window(), w.channel, w.owner(), bodies, count, taken);
  w.delivered += static_cast<uint64_t>(*taken);
  w.postedOfLast += *taken;
  return outcome;
}

void HookControl(void* context, const uint8_t* packet) {
  HandleControlPacket(static_cast<Worker*>(context)->channel, packet);
}

uint32_t HookOutstanding(void*) { return OutstandingBytes(); }

// Receives in a row that completed at most one packet each before a
// window's taker may read: packets come one at a time, as requests and their
// answers do.  One receive that brought several says a stream is under way,
// and the worker then reads while the host takes.  (On two CPUs, a host that
// read streams itself cost up to a third of their rate: the worker, woken by
// the same data, found nothing each time.)  A raw channel's receives cannot
// tell a request from a stream, so its worker always reads.
constexpr int kSingleReadsToLend = 8;

// One read of the reader, and what it says of the traffic; under the read lock.
void ReadAndNote(Worker& w) {
  w.receivedNow = false;
  FrameReaderRead(w.reader);
  if (!w.receivedNow) return;
  if (w.postedOfLast > 1) {
    w.singleReads = 0;
  } else if (w.singleReads < kSingleReadsToLend) {
    ++w.singleReads;
  }
}

// Under the read lock: whether a window's taker may read now.
bool HostMayRead(const Worker& w) {
  return !w.raw && w.singleReads >= kSingleReadsToLend && w.reader.held == kFrameHeldNone && !w.reader.linkError &&
         !w.hostEnded && w.slot->linkState.load(std::memory_order_relaxed) == LINK_UP;
}

// Under the read lock, after anything that may have changed the reader.
void AfterReading(Worker& w) {
  if (w.reader.linkError) w.result = WORKER_LINK_ERROR;
  HostReadAllow(w.channel, HostMayRead(w));
}

void Read(Worker& w) {
  std::lock_guard<std::mutex> guard(*w.readLock);
  w.slot->idleTicks.store(0);
  if (w.Held()) {
    // A taker's read got the channel held while this read waited for the
    // lock: what is readable stays unread until the hold ends, and then
    // FD_READ must come again.
    plat::SocketReadDeferred(w.sock);
  } else {
    ReadAndNote(w);
  }
  AfterReading(w);
}

// A taker's read, on its thread, under the read lock.  What only the worker
// may do (a hold, the link's end) is left to it: it is woken for that.
bool ServeForHost(void* context) {
  Worker& w = *static_cast<Worker*>(context);
  w.hostReading = true;
  ReadAndNote(w);
  w.hostReading = false;
  if (w.receivedNow) w.slot->idleTicks.store(0);
  HostReadAllow(w.channel, HostMayRead(w));
  if (w.reader.held != kFrameHeldNone || w.reader.linkError || w.hostEnded) plat::EventSet(w.wakeEvent);
  return w.receivedNow;
}

// What a taker's reads left for the worker: whether the reader is held.
bool TakeOverReading(Worker& w) {
  std::lock_guard<std::mutex> guard(*w.readLock);
  if (w.reader.linkError) w.result = WORKER_LINK_ERROR;
  return w.Held();
}

void ServeNetworkEvents(Worker& w) {
  plat::NetworkEvents ev{};
  if (plat::EnumNetworkEvents(w.sock, w.netEvent, &ev) != 0) {
    plat::NetEventReset(w.netEvent);
    return;
  }
  if (ev.events & plat::FD_CLOSE) {
    w.result = WORKER_LINK_ERROR;
    plat::NetEventReset(w.netEvent);
    return;
  }
  if (ev.events & plat::FD_READ) {
    // A network that went down ends the link like any other loss, so the
    // host hears of it.
    if (ev.errorCode[plat::FD_READ_BIT] == plat::WSAENETDOWN) {
      w.result = WORKER_LINK_ERROR;
      return;
    }
    Read(w);
  }
  if (ev.events & plat::FD_WRITE) {
    if (ev.errorCode[plat::FD_WRITE_BIT] == plat::WSAENETDOWN) {
      w.result = WORKER_LINK_ERROR;
      return;
    }
    // Only a stalled send needs the pump woken: a socket that was writable
    // all along (an accepted one reports so at once) has nothing waiting,
    // and a pass that found the queue empty would cut the first waits short.
    if (!w.canSend) {
      w.canSend = true;
      plat::EventSet(w.wakeEvent);
    }
  }
}

// Nodes that wait together go out together: one send call per pass takes
// as many queued nodes as fit these limits, their bytes one after another
// exactly as node-by-node sends would put them on the wire.
constexpr uint32_t kSendBatchBytes = 64 * 1024;

void QueueFoundEmpty(Worker& w) {
  int64_t idle = IdleIntervalMs();
  w.waitTimeout = w.raw ? idle * 3 : idle;
  plat::EventReset(w.wakeEvent);
  // A node queued between finding the queue empty and the reset must not
  // wait for the next time-out.
  if (!w.queue->IsEmpty()) plat::EventSet(w.wakeEvent);
}

// A close request that finds a node half sent gives it a short while to go
// out whole (renewed while it makes progress, within a bound); after that
// the connection is reset rather than left open to a peer that reads
// nothing.
void NoteCloseBehindHalfSent(Worker& w) {
  if (w.sendOffset == 0 || w.closeDeadline != 0 || !w.queue->ClosePending()) return;
  // Of a node that several packets share, only the packet begun goes on:
  // the close overtakes the rest, as it overtakes the packets queued.
  w.queue->CutBehindPacketBegun(w.currentNode, w.sendOffset, w.slot->queuedBytes);
  uint64_t now = plat::MonotonicMs();
  uint64_t grace = static_cast<uint64_t>(plat::ScaledMs(kCloseFinishMs));
  w.closeDeadline = now + grace;
  w.closeLimit = now + grace * kCloseFinishRenewals;
}

void CloseProgress(Worker& w) {
  if (w.closeDeadline == 0) return;
  if (w.sendOffset == 0) {
    w.closeDeadline = 0;  // the node went out whole; the close request is next
    return;
  }
  uint64_t renewed = plat::MonotonicMs() + static_cast<uint64_t>(plat::ScaledMs(kCloseFinishMs));
  w.closeDeadline = renewed < w.closeLimit ? renewed : w.closeLimit;
}

void SendPumpHolding(Worker& w, WorkerSending& sending) {
  NoteCloseBehindHalfSent(w);
  if (!w.canSend) {
    plat::EventReset(w.wakeEvent);
    return;
  }
  QueueNode* nodes[plat::kMaxSendPieces];
  int count = 1;
  if (w.sendOffset != 0) {
    nodes[0] = w.currentNode;  // a partly sent node goes out to its end alone
  } else {
    count = w.queue->TakeBatch(nodes, plat::kMaxSendPieces, kSendBatchBytes);
    // The rest of a packet the host's thread began on the wire is half sent.
    if (count > 0 && nodes[0]->sentBefore != 0) {
      w.queue->GiveBackUntaken(nodes + 1, count - 1);
      count = 1;
      w.sendOffset = nodes[0]->sentBefore;
      nodes[0]->sentBefore = 0;
    }
    w.currentNode = count > 0 ? nodes[0] : nullptr;
  }
  if (count == 0) {
    QueueFoundEmpty(w);
    return;
  }
  if (nodes[0]->kind == NODE_CLOSE) {
    sending.CloseTaken();
    plat::EventReset(w.wakeEvent);
    w.result = WORKER_CLOSED;
    return;
  }
  plat::SendPiece pieces[plat::kMaxSendPieces];
  uint32_t asked = 0;
  for (int i = 0; i < count; ++i) {
    uint32_t from = i == 0 ? w.sendOffset : 0;
    pieces[i] = {nodes[i]->payload + from, static_cast<int>(nodes[i]->length - from)};
    asked += nodes[i]->length - from;
  }
  int n = count == 1 ? plat::SocketSend(w.sock, pieces[0].data, pieces[0].length)
                     : plat::SocketSendPieces(w.sock, pieces, count);
  // The socket took less than asked: its FD_WRITE is armed again, and the
  // pump waits for it, however long, rather than trying after a pause.
  if (n < 0 || static_cast<uint32_t>(n) < asked) w.canSend = false;
  if (n < 0) {
    if (plat::LastSocketError() == plat::WSAEWOULDBLOCK) {
      if (w.sendOffset == 0) {
        w.queue->GiveBackUntaken(nodes + 1, count - 1);
        w.queue->PushNextOut(nodes[0]);
        w.currentNode = nullptr;
      }
    } else {
      w.result = WORKER_LINK_ERROR;
    }
    return;
  }
  if (n > 0) sending.Sent();
  // The nodes sent to their end, and how far the next one got.
  uint32_t left = static_cast<uint32_t>(n);
  uint32_t offset = w.sendOffset;
  int done = 0;
  while (done < count && left >= nodes[done]->length - offset) {
    left -= nodes[done]->length - offset;
    offset = 0;
    ++done;
  }
  bool emptied = w.queue->RetireSent(nodes, done, w.slot->queuedBytes, static_cast<uint32_t>(n));
  w.currentNode = nullptr;
  w.sendOffset = 0;
  int untouched = done;
  if (done < count && (left > 0 || offset > 0)) {
    w.currentNode = nodes[done];
    w.sendOffset = offset + left;
    untouched = done + 1;
  }
  if (untouched == 0) {  // nothing went out: the first is again the next out
    w.queue->GiveBackUntaken(nodes + 1, count - 1);
    w.queue->PushNextOut(nodes[0]);
  } else {
    w.queue->GiveBackUntaken(nodes + untouched, count - untouched);
  }
  if (n > 0) CloseProgress(w);
  // A sender held back by the full queue goes on as soon as there is room;
  // without one this is a single load.
  if (n > 0 && w.queue->SendersWaiting() &&
      w.slot->queuedBytes.load(std::memory_order_relaxed) < kQueueThreshold) {
    w.queue->WakeSenders();
  }
  // Everything went and nothing waits: this pass finds the queue empty, as
  // the next one would, without a wait in between to learn it.
  if (emptied && w.canSend && done == count) QueueFoundEmpty(w);
}

// The host's own sends wait while the worker has nodes out of the queue, and
// while a half-sent node or a full socket would put them out of order.
void SendPump(Worker& w) {
  WorkerSending sending(w.channel);
  SendPumpHolding(w, sending);
  sending.Busy(w.sendOffset != 0 || !w.canSend);
}

void KeepAlive(Worker& w) {
  if (w.slot->linkState.load() == LINK_UP) {
    if (w.raw) {
      SendEcho(w.slot->peer, w.channel);
    } else {
      SendControlPacket(w.channel, CTRL_PING);
    }
  }
}

void IdleTick(Worker& w) {
  // A host held in NB3K_SendPacket wants this link: it is not idle.
  if (w.queue->SendersWaiting()) return;
  {
    std::lock_guard<std::mutex> guard(*w.readLock);
    FrameReaderTrim(w.reader);  // an idle channel keeps no read buffer
  }
  uint32_t ticks = w.slot->idleTicks.fetch_add(1) + 1;
  if (ticks > kIdleLimit) w.result = WORKER_LINK_ERROR;
  KeepAlive(w);
}

void ConnectStage(Worker& w) {
  ChannelSlot& s = *w.slot;
  bool async = (s.options & OPT_ASYNC) != 0;
  // The wake event is watched as well: a close while the connect is pending
  // ends the channel at once.  A packet queued meanwhile waits for the main
  // loop; its wake is taken here and given back when the stage is over.
  uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(plat::ScaledMs(kConnectWaitMs));
  bool wakeTaken = false;
  int r = plat::kWaitTimeout;
  for (;;) {
    if (s.closeRequested.load() != 0) {
      w.result = WORKER_CLOSED;
      return;
    }
    uint64_t now = plat::MonotonicMs();
    if (now >= deadline) {
      r = plat::kWaitTimeout;
      break;
    }
    plat::WaitObject objects[2] = {plat::On(w.netEvent), plat::On(w.wakeEvent)};
    r = plat::WaitAny(objects, 2, static_cast<int32_t>(deadline - now));
    if (r != 1) break;
    // Taken, then the close flag looked at again: neither wake is lost.
    plat::EventReset(w.wakeEvent);
    wakeTaken = true;
  }
  if (wakeTaken) plat::EventSet(w.wakeEvent);
  if (r != 0) {
    w.result = WORKER_CLOSED;
    plat::NetEventReset(w.netEvent);
    if (async) PostCopy(w.window(), MSG_CONNECT_FAILED, w.channel, 0, 0, nullptr);
    return;
  }
  plat::NetworkEvents ev{};
  if (plat::EnumNetworkEvents(w.sock, w.netEvent, &ev) != 0) {
    w.result = WORKER_LINK_ERROR;
    plat::NetEventReset(w.netEvent);
    return;
  }
  if (ev.events & plat::FD_CLOSE) {
    w.result = WORKER_LINK_ERROR;
    plat::NetEventReset(w.netEvent);
    return;
  }
  // Woken without FD_CONNECT, the stage has no outcome, and the main loop
  // would never report one: a connect error, so that the opener hears of it.
  if (!(ev.events & plat::FD_CONNECT) || ev.errorCode[plat::FD_CONNECT_BIT] != 0) {
    w.result = WORKER_CONNECT_ERROR;
    plat::NetEventReset(w.netEvent);
    if (async) PostCopy(w.window(), MSG_CONNECT_FAILED, w.channel, 0, 0, nullptr);
    return;
  }
  if (w.raw) {
    s.linkState.store(LINK_UP);
    if (async) {
      PostCopy(w.window(), MSG_CONNECT_DONE, w.channel, 0, kNameSize, s.peer);
    } else if (plat::Semaphore* sem = s.connectSemaphore.load()) {
      plat::SemaphoreRelease(sem);
    }
  } else {
    SendControlPacket(w.channel, CTRL_HELLO);
    s.linkState.store(LINK_HELLO_SENT);
  }
  // A response that is already waiting is not left in the socket.
  if (ev.events & plat::FD_READ) Read(w);
}

// The wait of this pass: the time-out, or less when a close is waiting for
// a half-sent node.
int32_t PassWait(const Worker& w, int32_t wait) {
  if (w.closeDeadline == 0) return wait;
  uint64_t now = plat::MonotonicMs();
  int64_t left = now >= w.closeDeadline ? 0 : static_cast<int64_t>(w.closeDeadline - now);
  return wait < 0 || left < wait ? static_cast<int32_t>(left) : wait;
}

bool CloseTimeIsUp(Worker& w) {
  if (w.closeDeadline == 0 || w.sendOffset == 0 || plat::MonotonicMs() < w.closeDeadline) return false;
  plat::SocketAbortOnClose(w.sock);
  w.result = WORKER_CLOSED;
  return true;
}

// A stalled send is not idleness (a peer that reads nothing keeps its link
// while the host keeps sending), nor a reason to try again: FD_WRITE says
// when the socket takes data.
void OnTimeout(Worker& w, bool idleMayTick) {
  // The host sent straight to the socket meanwhile: sending work, as a pass
  // that found the queue empty, and not idleness.
  if (DirectSentSince(w.channel, &w.directSeen)) {
    int64_t idle = IdleIntervalMs();
    w.waitTimeout = w.raw ? idle * 3 : idle;
    return;
  }
  if (w.canSend && idleMayTick) IdleTick(w);
}

// What the buffer that the host could not take needs.  For a framed one,
// the least the heap may count: room for its payload, since its zero tail
// can cost nothing.  Waiting for the whole buffer could leave the channel
// asleep after a give-back of one buffer like it.
HeldNeed NeedOf(const Worker& w) {
  const FrameReader& r = w.reader;
  if (r.held == kFrameHeldHost && r.heldOutcome == kWindowFull) return {kHeldOnWindow, 0, 0, w.window()};
  size_t heap = w.raw && r.heldLength == 0 ? 0 : ReceiveHeapNeed(r.heldLength);
  return {kHeldOnReceive, heap, r.heldLength, 0};
}

void RetryHeld(Worker& w) {
  w.hold.roomBacksSeen = RoomBacksNow();
  std::lock_guard<std::mutex> guard(*w.readLock);
  FrameReaderResume(w.reader);
  AfterReading(w);
  w.holdReported = false;  // reported back whether it went on or not
}

// Held: nothing is read, and nothing costs CPU: the worker sleeps until its
// entry is woken (the room its next buffer needs is back, or its window's
// room signal came), or until sending work or a close comes.  The link is
// kept alive from this side (a framed channel's pings still go out, so the
// peer, which reads them, is not idle) and no idle tick is counted: the hold
// is the host's doing.  A peer that is really gone is noticed once the hold
// ends.
void HeldPass(Worker& w) {
  if (!w.holdReported) {
    bool again = HoldChannel(w.hold, NeedOf(w), w.delivered != w.deliveredMark);
    w.deliveredMark = w.delivered;
    w.holdReported = true;
    if (again) {
      RetryHeld(w);
      return;
    }
  }
  // Looked at before every wait: the send pump may have reset the event
  // that came with the wake-up.
  if (HoldWoken(w.hold)) {
    RetryHeld(w);
    return;
  }
  // A stalled send waits for the socket's room as well: what is readable
  // stays unread.  The time-out is the keep-alive's.
  plat::WaitObject objects[2] = {plat::On(w.wakeEvent), plat::OnWritable(w.netEvent)};
  int64_t idle = IdleIntervalMs();
  int32_t wait = plat::ScaledMs(w.raw ? idle * 3 : idle);
  int r = plat::WaitAny(objects, w.canSend ? 1 : 2, PassWait(w, wait));
  if (r == 1) {
    // As FD_WRITE does in the main loop: the pump runs on the next pass,
    // which serves a give-back that came meanwhile as well.
    w.canSend = true;
    plat::EventSet(w.wakeEvent);
  } else if (r == 0) {
    if (HoldWoken(w.hold)) RetryHeld(w);
    if (w.result == WORKER_RUNNING) SendPump(w);
  } else if (r == plat::kWaitTimeout) {
    if (!w.canSend) {
      OnTimeout(w, false);
    } else if (!w.raw) {
      KeepAlive(w);  // a raw peer is kept alive by the probe's echoes, not by us
    }
  } else {
    w.result = WORKER_LINK_ERROR;
  }
}

// The channel goes on (or ends): its entry leaves the list, and what was
// promised to it goes to the channels behind it, also when a close came in
// the same pass as its wake-up.
void EndHold(Worker& w) {
  w.holdReported = false;
  if (w.hold.listed) ReleaseHold(w.hold);
}

void MainLoop(Worker& w) {
  while (w.result == WORKER_RUNNING) {
    if (CloseTimeIsUp(w)) break;
    bool held = TakeOverReading(w);
    if (w.result != WORKER_RUNNING) break;
    if (held) {
      HeldPass(w);
      continue;
    }
    EndHold(w);
    plat::WaitObject objects[2] = {plat::On(w.netEvent), plat::On(w.wakeEvent)};
    int r = plat::WaitAny(objects, 2, PassWait(w, plat::ScaledMs(w.waitTimeout)));
    if (r == plat::kWaitTimeout) {
      OnTimeout(w, w.closeDeadline == 0);
    } else if (r == 0) {
      ServeNetworkEvents(w);
    } else if (r == 1) {
      SendPump(w);
    } else {
      w.result = WORKER_LINK_ERROR;
    }
  }
  EndHold(w);
}

void Teardown(Worker& w) {
  HostReadWithdraw(w.channel);  // nothing more is read on the host's thread
  DirectSendClose(w.channel);  // nothing more leaves on the host's thread
  ChannelSlot& s = *w.slot;
  if (w.result == WORKER_LINK_ERROR) {
    PostCopy(w.window(), MSG_LINK_LOST, w.channel, w.owner(), kNameSize, s.peer);
  }
  // A synchronous connect still waiting for the link is answered now.
  if (s.role == ROLE_CLIENT && !(s.options & OPT_ASYNC) && s.linkState.load() != LINK_UP) {
    s.linkState.store(LINK_FAILED);
    if (plat::Semaphore* sem = s.connectSemaphore.load()) plat::SemaphoreRelease(sem);
  }
  // Senders held by the full queue hold pins; they let go once woken.
  w.queue->EndWaits();
  FrameReaderDiscard(w.reader);
  RetireChannel(w.channel);
}

}  // namespace

uint32_t ChannelWorker(void* channelArg) {
  Worker worker;
  Worker* w = &worker;
  w->channel = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(channelArg) & 0xFF);
  w->slot = &Slot(w->channel);
  ChannelSlot& s = *w->slot;
  w->sock = s.sock;
  w->queue = s.queue;
  w->netEvent = s.netEvent;
  w->wakeEvent = s.wakeEvent;
  w->raw = (s.options & OPT_RAW) != 0;
  FrameReaderInit(w->reader,
                  FrameHooks{w, HookReceive, HookDeliver, HookControl, HookOutstanding, HookDeliverPieces,
                             HookDeliverBodies},
                  w->raw);
  w->readLock = &ReadLock(w->channel);
  w->hold.channel = w->channel;
  w->hold.wake = w->wakeEvent;
  s.idleTicks.store(0);
  plat::ThreadRaisePriority(s.workerThread);  // best effort
  OpenSlotAccess(w->channel);
  if (s.role == ROLE_CLIENT) ConnectStage(*w);
  if (w->result == WORKER_RUNNING) {
    DirectSendOpen(w->channel);
    HostReadOffer(w->channel, w->window(), w->sock, HostReadable{ServeForHost, w});
  }
  MainLoop(*w);
  Teardown(*w);
  return w->result;
}

}  // namespace tvx

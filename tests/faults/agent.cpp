// The process on one side of a namespace pair: it runs the library and
// serves the test's requests one at a time.  Everything it receives is
// audited by a WindowDrain per window: framed channels post to one window,
// raw channels to the other, so each is checked by its own rules.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "core/driver_state.h"
#include "faults/fault_support.h"
#include "faults/netns.h"
#include "platform/platform.h"
#include "support/connect_support.h"
#include "transport/wire_format.h"

namespace tvx::test {
namespace {

// Lives in ServeAgent for the whole process and is shared with the sender thread. The windows and
// drains exist only after a successful kAgentStart, so requests that use them must come later. The
// sequence and offset maps have no lock: a kAgentSend must not overlap a running sender.
struct AgentState {
  bool started = false;
  VekWindow windows[2] = {0, 0};  // framed, raw
  std::unique_ptr<WindowDrain> drains[2];
  std::map<std::pair<uint32_t, uint8_t>, size_t> taken;  // (code, channel) -> events consumed
  std::map<uint8_t, uint32_t> nextSequence;              // framed packets sent per channel
  std::map<uint8_t, uint64_t> nextOffset;                // raw stream bytes sent per channel
  std::thread sender;
  std::atomic<bool> stopSender{false};
  std::atomic<int32_t> senderQueued{0};
  int plainPeer = -1;
};

// Index into windows and drains; every request about a channel must carry the same OPT_RAW bit the
// channel was opened with.
int Side(int32_t options) { return (options & OPT_RAW) ? 1 : 0; }

// One packet (framed) or one chunk of the stream (raw) on the channel.
bool SendNext(AgentState& a, uint8_t channel, bool raw, uint32_t size) {
  // The offset moves on only once the chunk is accepted, so a refused chunk leaves no gap in the
  // pattern the receiver checks.
  if (raw) {
    std::vector<uint8_t> chunk(size);
    uint64_t& offset = a.nextOffset[channel];
    FillStream(chunk.data(), offset, size);
    if (NB3K_SendPacket(channel, static_cast<int32_t>(size), chunk.data()) != 1) return false;
    offset += size;
    return true;
  }
  uint32_t& seq = a.nextSequence[channel];
  // The length is derived from the sequence number as well as from the requested size, so packets
  // need not all be equally long.
  std::vector<uint8_t> p = MakePacket(seq, PacketSize(seq, size));
  if (NB3K_SendPacket(channel, static_cast<int32_t>(p.size()), p.data()) != 1) return false;
  ++seq;
  return true;
}

// The request's count field carries the event code here, and channel 0 matches any channel. Events
// are never removed from the drain; a counter per (code, channel) pair skips those already
// reported. After one success the counter is 1, so the next call passes over the first match and
// reports the second. Channel 0 has its own counter, so an event reported through it can be
// reported again under its own channel.
bool WaitCode(AgentState& a, const AgentRequest& r, AgentReply* out) {
  WindowDrain& d = *a.drains[Side(r.options)];
  uint32_t code = static_cast<uint32_t>(r.count);
  uint8_t channel = static_cast<uint8_t>(r.channel);
  size_t& taken = a.taken[{code, channel}];
  uint64_t began = plat::MonotonicMs();
  uint8_t found = 0;
  uint64_t at = 0;
  bool ok = d.WaitFor(
      [&](WindowDrain& w) {
        size_t seen = 0;
        for (const auto& e : w.Events()) {
          if (e.code != code || (channel != 0 && e.channel != channel)) continue;
          if (seen++ == taken) {
            found = e.channel;
            at = e.atMs;
            return true;
          }
        }
        return false;
      },
      r.timeoutMs);
  // A timeout leaves the counter alone, so the same event can still be waited for later.
  if (ok) ++taken;
  out->value[0] = found;
  out->value[1] = static_cast<int32_t>(plat::MonotonicMs() - began);
  // The clock is the machine's, the same in every process and namespace.
  out->value[2] = static_cast<int32_t>(at >> 32);
  // The low half may come out negative; to join the halves, the reader must take it as unsigned.
  out->value[3] = static_cast<int32_t>(at & 0xFFFFFFFFu);
  return ok;
}

// The log values belong to one channel on one side, while slots, heap, descriptors and problems
// are for the whole process.
void Stats(AgentState& a, const AgentRequest& r, AgentReply* out) {
  ChannelLog log = a.drains[Side(r.options)]->Log(static_cast<uint8_t>(r.channel));
  out->value[kStatPackets] = static_cast<int32_t>(log.packets);
  out->value[kStatBad] = static_cast<int32_t>(log.bad);
  out->value[kStatLost] = static_cast<int32_t>(log.lost);
  // Masked to 31 bits so the value is never negative: 2147483653 received bytes are reported as 5.
  out->value[kStatRawBytesLow] = static_cast<int32_t>(log.rawBytes & 0x7FFFFFFF);
  out->value[kStatEmptyData] = static_cast<int32_t>(log.emptyData);
  out->value[kStatSlotsInUse] = SlotsInUse();
  out->value[kStatOutstanding] = static_cast<int32_t>(Driver().outstandingBytes.load());
  out->value[kStatReceiveHeap] = static_cast<int32_t>(ReceiveHeapInUse());
  out->value[kStatProblems] =
      static_cast<int32_t>(a.drains[0]->Problems().size() + a.drains[1]->Problems().size());
  out->value[kStatDescriptors] = OpenDescriptorCount();
}

// A peer outside the library that sends a hello, one whole frame and then
// only the front of a second frame, and stays so until it is killed.
bool PlainHalfFrame(AgentState& a, const AgentRequest& r) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(r.port));
  to.sin_addr.s_addr = inet_addr(r.address);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return false;
  }
  std::vector<uint8_t> bytes(kControlPacketSize, 0);
  WriteControlPacket(bytes.data(), CTRL_HELLO, r.name);
  std::vector<uint8_t> whole = MakePacket(0, 1000);
  std::vector<uint8_t> cut = MakePacket(1, 20000);
  for (const auto* p : {&whole, &cut}) {
    uint8_t header[kHeaderSize] = {};
    // The length in the header counts the header too. The second frame announces 20000 bytes of
    // body but 5000 follow, which leaves the receiver waiting in the middle of a frame.
    WriteFrameHeader(header, FRAME_DATA, static_cast<uint16_t>(p->size() + kHeaderSize));
    bytes.insert(bytes.end(), header, header + kHeaderSize);
    size_t body = p == &cut ? 5000 : p->size();
    bytes.insert(bytes.end(), p->begin(), p->begin() + static_cast<long>(body));
  }
  Fd holder(fd);
  bool ok = PlainWriteAll(holder, bytes.data(), bytes.size());
  // Kept open even if the write failed; End closes it.
  a.plainPeer = holder.Release();
  return ok;
}

// Can be called with no sender running, because joinable is then false. The stop flag stays set
// until kAgentStartSender clears it.
void StopSender(AgentState& a) {
  a.stopSender.store(true);
  if (a.sender.joinable()) a.sender.join();
}

void Serve(AgentState& a, const AgentRequest& r, AgentReply* out) {
  switch (r.op) {
    case kAgentStart:
      // Here count is the time scale and size is the argument of DriverStart. The scale is set
      // first so that it already holds when the driver starts.
      plat::SetTimeScale(r.count);
      out->ok = DriverStart(r.size);
      if (out->ok == 1) {
        a.started = true;
        for (int side = 0; side < 2; ++side) {
          a.windows[side] = VekCreateWindow();
          a.drains[side] = std::make_unique<WindowDrain>(a.windows[side], side == 1);
        }
      }
      return;
    case kAgentListen:
      out->ok = NB3K_RegisterAsServer(a.windows[Side(r.options)], r.name, r.options);
      return;
    case kAgentConnect: {
      uint64_t began = plat::MonotonicMs();
      out->ok = NB3K_IpConnectToServer(a.windows[Side(r.options)], "server", r.address, r.port, r.name, r.options);
      out->value[0] = static_cast<int32_t>(plat::MonotonicMs() - began);
      return;
    }
    case kAgentWaitCode:
      out->ok = WaitCode(a, r, out) ? 1 : 0;
      return;
    case kAgentWaitData: {
      bool raw = (r.options & OPT_RAW) != 0;
      uint8_t channel = static_cast<uint8_t>(r.channel);
      // Loss or a bad packet also ends the wait, so a broken channel does not use up the whole
      // timeout.
      out->ok = a.drains[Side(r.options)]->WaitFor(
                    [&](WindowDrain& w) {
                      ChannelLog log = w.Log(channel);
                      uint64_t got = raw ? log.rawBytes : log.packets;
                      return got >= static_cast<uint64_t>(r.count) || log.lost != 0 || log.bad != 0;
                    },
                    r.timeoutMs)
                    ? 1
                    : 0;
      ChannelLog log = a.drains[Side(r.options)]->Log(channel);
      uint64_t got = raw ? log.rawBytes : log.packets;
      // Corrects a wait that ended early: with 4 of 10 packets and one lost, WaitFor succeeds but
      // the reply is 0. If the count was reached despite a loss, the reply stays 1 and kAgentStats
      // shows the loss.
      if (got < static_cast<uint64_t>(r.count)) out->ok = 0;
      return;
    }
    case kAgentSend: {
      int32_t queued = 0;
      for (int32_t i = 0; i < r.count; ++i) {
        if (!SendNext(a, static_cast<uint8_t>(r.channel), (r.options & OPT_RAW) != 0, static_cast<uint32_t>(r.size)))
          break;
        ++queued;
      }
      out->ok = queued == r.count ? 1 : 0;
      out->value[0] = queued;
      return;
    }
    case kAgentStartSender: {
      // The old thread must be joined before the flag is cleared, or it would carry on; assigning
      // to a std::thread that is still joinable would end the process.
      StopSender(a);
      a.stopSender.store(false);
      a.senderQueued.store(0);
      uint8_t channel = static_cast<uint8_t>(r.channel);
      bool raw = (r.options & OPT_RAW) != 0;
      uint32_t size = static_cast<uint32_t>(r.size);
      int32_t limit = r.count;
      // The request is copied out by value because it is gone before the thread ends. The state is
      // held by reference, which lasts because End joins the thread before ServeAgent returns.
      a.sender = std::thread([&a, channel, raw, size, limit] {
        // Bounded by its count and a minute; the test stops it sooner, or it
        // ends at the first packet refused.
        uint64_t until = plat::MonotonicMs() + 60000;
        for (int32_t i = 0; i < limit && !a.stopSender.load() && plat::MonotonicMs() < until; ++i) {
          if (!SendNext(a, channel, raw, size)) break;
          a.senderQueued.fetch_add(1);
        }
      });
      out->ok = 1;
      return;
    }
    case kAgentStopSender:
      // Count 0 stops the sender now. Any other count lets it finish by its own limits, and the
      // reply is held back until then.
      if (r.count == 0) a.stopSender.store(true);
      if (a.sender.joinable()) a.sender.join();
      out->ok = 1;
      out->value[0] = a.senderQueued.load();
      return;
    case kAgentStats:
      Stats(a, r, out);
      out->ok = 1;
      return;
    case kAgentPlainHalfFrame:
      out->ok = PlainHalfFrame(a, r) ? 1 : 0;
      return;
    case kAgentWaitSlots:
      out->ok = WaitUntil([&] { return SlotsInUse() == r.count; }, r.timeoutMs) ? 1 : 0;
      // Read again after the wait, so on a timeout the reply shows how many slots were really in
      // use.
      out->value[0] = SlotsInUse();
      return;
    case kAgentClose:
      NB3K_EndTCP(r.channel);
      out->ok = 1;
      return;
    default:
      out->ok = 0;
      return;
  }
}

void End(AgentState& a, AgentReply* out) {
  StopSender(a);
  if (a.started) {
    // A host gives back no buffer during or after DriverEnd: the drains stop
    // first, and what DriverEnd posts goes with the receive heap.
    for (auto& d : a.drains) d->Stop();
    DriverEnd();
    // Read after the drains have stopped and before they are destroyed, so this is the final
    // tally. The windows go last, since the drains were built on them.
    out->value[kStatProblems] =
        static_cast<int32_t>(a.drains[0]->Problems().size() + a.drains[1]->Problems().size());
    for (auto& d : a.drains) d.reset();
    for (VekWindow w : a.windows) VekDestroyWindow(w);
  }
  // Outside the started check, because the plain peer needs no driver.
  if (a.plainPeer >= 0) close(a.plainPeer);
  out->ok = 1;
}

}  // namespace

// Takes over the descriptor and closes it at the end. Each recv must deliver one whole request; a
// closed connection, an error or a short read ends the agent just as kAgentEnd does, but without a
// reply.
void ServeAgent(int fd) {
  AgentState a;
  for (;;) {
    AgentRequest r{};
    ssize_t n = recv(fd, &r, sizeof r, 0);
    AgentReply out{};
    if (n != static_cast<ssize_t>(sizeof r) || r.op == kAgentEnd) {
      End(a, &out);
      if (n == static_cast<ssize_t>(sizeof r)) send(fd, &out, sizeof out, MSG_NOSIGNAL);
      close(fd);
      return;
    }
    Serve(a, r, &out);
    // MSG_NOSIGNAL turns a vanished test process into a failed send instead of a fatal SIGPIPE;
    // the next recv then leads to End.
    send(fd, &out, sizeof out, MSG_NOSIGNAL);
  }
}

}  // namespace tvx::test

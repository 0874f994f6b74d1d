#include "probe/echo_probe.h"

#include <atomic>
#include <cstring>

#include "core/channel_table.h"

namespace tvx {
namespace {

struct EchoProbe {
  std::atomic<bool> running{false};
  plat::Semaphore* sendSemaphore = nullptr;
  plat::IcmpSocket* socket = nullptr;
  plat::Thread* replyThread = nullptr;
  // Who closes the socket of a reply thread that the stop abandoned: the
  // later of the stop (kSocketAbandoned) and the thread's end (kReplyEnded).
  std::atomic<int> socketHandoff{0};
  std::atomic<uint16_t> identifier{0};
  // Where the last echo for each sequence number went: a reply acts only
  // when it comes from there, so a forged reply changes nothing.
  std::atomic<uint32_t> destination[kSlotCount];
};

std::atomic<EchoReplyObserver> gReplyObserver{nullptr};

enum : int { kSocketKept = 0, kSocketAbandoned = 1, kReplyEnded = 2 };

EchoProbe& Probe() {
  static EchoProbe probe;
  return probe;
}

uint16_t ReadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void WriteLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint32_t EchoReplyThread(void*) {
  // Its own copy: a stop that abandons this thread forgets the probe's one
  // and leaves the socket open under it, so that it still sees the stop.
  plat::IcmpSocket* socket = Probe().socket;
  uint8_t buffer[kEchoMaxDatagram];
  for (;;) {
    uint32_t source = 0;
    int n = plat::IcmpReceive(socket, buffer, sizeof buffer, &source);
    if (n == plat::kIcmpStopped) break;
    if (n < 0) continue;  // an oversized or failed receive is skipped
    HandleEchoReply(buffer, n, source);
  }
  if (Probe().socketHandoff.exchange(kReplyEnded) == kSocketAbandoned) plat::IcmpClose(socket);
  return 0;
}

}  // namespace

uint16_t InternetChecksum(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < length; i += 2) sum += ReadLe16(p + i);
  if (i < length) sum += p[i];
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

void BuildEchoRequest(uint8_t* out, uint16_t identifier, uint16_t sequence, const plat::LocalTime& when) {
  std::memset(out, 0, kEchoRequestSize);
  out[0] = 8;
  out[1] = 0;
  WriteLe16(out + 4, identifier);
  WriteLe16(out + 6, sequence);
  const uint16_t words[8] = {when.year, when.month,  when.dayOfWeek, when.day,
                             when.hour, when.minute, when.second,    when.milliseconds};
  for (int i = 0; i < 8; ++i) WriteLe16(out + 8 + 2 * i, words[i]);
  WriteLe16(out + 2, InternetChecksum(out, kEchoRequestSize));
}

void SetEchoReplyObserver(EchoReplyObserver observer) { gReplyObserver.store(observer); }

uint16_t EchoIdentifier() { return Probe().identifier.load(std::memory_order_relaxed); }
plat::Semaphore* EchoSendSemaphore() { return Probe().sendSemaphore; }

void SendEcho(const char* destination, uint16_t sequence) {
  EchoProbe& p = Probe();
  if (!p.running.load()) return;
  if (plat::WaitOne(plat::On(p.sendSemaphore), plat::ScaledMs(kEchoSendWaitMs)) != 0) return;
  uint32_t address = plat::ParseIPv4(destination != nullptr ? destination : "");
  if (sequence < kSlotCount) p.destination[sequence].store(address);
  uint8_t request[kEchoRequestSize];
  BuildEchoRequest(request, EchoIdentifier(), sequence, plat::GetLocalTime());
  // The all-ones address stands for text that is no dotted address: nothing
  // leaves the host for it.
  if (address != 0xFFFFFFFFu) plat::IcmpSendTo(p.socket, request, kEchoRequestSize, address);
  plat::SemaphoreRelease(p.sendSemaphore);
}

void HandleEchoReply(const uint8_t* icmp, int length, uint32_t source) {
  if (length < 8) return;
  if (icmp[0] != 0) return;  // not an echo reply
  if (ReadLe16(icmp + 4) != EchoIdentifier()) return;
  if (length < 16) return;
  int16_t sequence = static_cast<int16_t>(ReadLe16(icmp + 6));
  if (!IsChannelNumber(sequence)) return;
  uint8_t channel = static_cast<uint8_t>(sequence);
  if (Table() == nullptr) return;
  if (Probe().destination[channel].load() != source) return;
  if (EchoReplyObserver observe = gReplyObserver.load(std::memory_order_relaxed)) observe(channel);
  SlotPin pin(channel, 0, true);
  if (!pin) return;
  ChannelSlot& s = Slot(channel);
  if (s.role == ROLE_CLIENT && s.linkState.load() == LINK_NONE) {
    plat::Semaphore* sem = s.connectSemaphore.load();
    if (sem != nullptr) plat::SemaphoreRelease(sem);
  } else {
    s.idleTicks.store(0);
  }
}

int EchoProbeStart() {
  EchoProbe& p = Probe();
  for (auto& d : p.destination) d.store(0);
  p.sendSemaphore = plat::SemaphoreCreate(1, 1, "Raw_Snd_Syn");
  if (p.sendSemaphore == nullptr) return 0;
  p.socket = plat::IcmpOpen();
  if (p.socket == nullptr || plat::IcmpSetReceiveBuffer(p.socket, kEchoReceiveBuffer) != 0 ||
      plat::IcmpBindAny(p.socket) != 0) {
    if (p.socket != nullptr) plat::IcmpClose(p.socket);
    p.socket = nullptr;
    plat::SemaphoreClose(p.sendSemaphore);
    p.sendSemaphore = nullptr;
    return 0;
  }
  p.identifier.store(plat::IcmpIdentifier(p.socket));
  p.socketHandoff.store(kSocketKept);
  p.running.store(true);
  SendEcho(kStartupEchoAddress, 0);
  if (plat::ThreadCreate(EchoReplyThread, nullptr, &p.replyThread) == nullptr) {
    p.running.store(false);
    plat::IcmpClose(p.socket);
    p.socket = nullptr;
    plat::SemaphoreClose(p.sendSemaphore);
    p.sendSemaphore = nullptr;
    return 0;
  }
  return 1;
}

void EchoProbeStop() {
  EchoProbe& p = Probe();
  if (!p.running.exchange(false)) return;
  plat::IcmpStop(p.socket);
  bool ended = plat::WaitOne(plat::On(p.replyThread), plat::ScaledMs(kEchoStopWaitMs)) == 0;
  if (ended) {
    plat::IcmpClose(p.socket);
    plat::ThreadClose(p.replyThread);
  } else {
    plat::ThreadAbandon(p.replyThread);
    plat::ThreadClose(p.replyThread);
    // Its socket stays open under it; it closes the socket as it ends.
    if (p.socketHandoff.exchange(kSocketAbandoned) == kReplyEnded) plat::IcmpClose(p.socket);
  }
  p.socket = nullptr;
  p.replyThread = nullptr;
  plat::SemaphoreClose(p.sendSemaphore);
  p.sendSemaphore = nullptr;
}

}  // namespace tvx

#include "connect/listener.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "api/tamvex.h"
#include "connect/channel_opening.h"
#include "connect/server_text.h"
#include "core/channel_close.h"
#include "core/channel_table.h"
#include "core/driver_state.h"
#include "core/notifications.h"
#include "transport/channel_worker.h"
#include "transport/send_queue.h"

namespace tvx {
namespace {

constexpr uint32_t kListenerEndedByWake = 1;
constexpr uint32_t kListenerWaitFailed = 11;
// How long a listener out of descriptors waits before it accepts again.
constexpr int32_t kAcceptRetryMs = 100;

void* ChannelArg(uint8_t channel) { return reinterpret_cast<void*>(static_cast<uintptr_t>(channel)); }

enum class AcceptOutcome { kServed, kOutOfDescriptors };

// An accept that failed for lack of descriptors or memory leaves the
// connection in the backlog, where it is reported again at once.
bool OutOfDescriptors() {
  int e = plat::LastSocketError();
  return e == plat::WSAEMFILE || e == plat::WSAENOBUFS;
}

// Takes a connection that is not served and closes it at once, so that the
// listener hears of later ones.
AcceptOutcome RefuseOne(plat::Socket* listening) {
  plat::Socket* refused = plat::SocketAccept(listening, nullptr, nullptr);
  if (refused == nullptr) return OutOfDescriptors() ? AcceptOutcome::kOutOfDescriptors : AcceptOutcome::kServed;
  plat::SocketClose(refused);
  return AcceptOutcome::kServed;
}

// Accepts one waiting connection into a new slot served by its own worker.
AcceptOutcome AcceptOne(uint8_t listener, plat::Socket* listening, uint32_t* acceptCount) {
  ChannelSlot& ls = Slot(listener);
  // While the driver ends, nothing new is opened.
  OpeningHold hold;
  if (!hold) return RefuseOne(listening);
  ChannelOpening a;
  a.channel = ClaimSlot();
  if (a.channel == 0 || a.channel == kNoFreeSlot) return RefuseOne(listening);  // a full table
  ChannelSlot& s = Slot(a.channel);
  // Every other failure closes the connection: the backlog moves on.
  auto giveUp = [&a] {
    a.GiveBack();
    return AcceptOutcome::kServed;
  };
  uint32_t address = 0;
  uint16_t port = 0;
  a.sock = plat::SocketAccept(listening, &address, &port);
  if (a.sock == nullptr) {
    bool starved = OutOfDescriptors();
    a.GiveBack();
    return starved ? AcceptOutcome::kOutOfDescriptors : AcceptOutcome::kServed;
  }
  if (plat::SocketSetNonBlocking(a.sock) != 0) return giveUp();
  a.netEvent = plat::NetEventCreate();
  if (a.netEvent == nullptr) return giveUp();
  plat::NetEventReset(a.netEvent);
  if (plat::EventSelect(a.sock, a.netEvent, plat::FD_READ | plat::FD_WRITE | plat::FD_CLOSE) != 0)
    return giveUp();
  SetConnectionOptions(a.sock);
  char formed[kNameSize + 16];
  std::snprintf(formed, sizeof formed, "%s_%u", ls.name, *acceptCount + 1);
  a.wakeEvent = plat::EventCreate(false, formed);
  if (a.wakeEvent == nullptr) return giveUp();
  s.sock = a.sock;
  s.netEvent = a.netEvent;
  s.wakeEvent = a.wakeEvent;
  s.hostWindow = ls.hostWindow;
  a.queue = SendQueue::Create(kConnectionQueueMaximum);
  if (a.queue == nullptr || !a.queue->HasHeap()) return giveUp();
  s.queue = a.queue;
  s.options = ls.options;
  s.role = ROLE_ACCEPTED;
  s.queuedBytes.store(0);
  s.owner = listener;
  CopyName18(s.name, formed);
  s.name[18] = s.name[19] = '\0';
  // Nothing of an earlier channel in this slot shows before the hello.
  std::memset(s.peer, 0, sizeof s.peer);
  bool raw = (ls.options & OPT_RAW) != 0;
  if (raw) {
    std::string dotted = plat::FormatIPv4(address);
    std::snprintf(s.peer, kNameSignificant + 1, "%s", dotted.c_str());
    s.linkState.store(LINK_UP);
    // The worker starts held back: the host hears of the channel before any
    // of its data, and can close it and send on it from that moment.
    HoldSlotStart(a.channel);
  }
  uint32_t generation = s.generation.load();
  if (plat::ThreadCreate(ChannelWorker, ChannelArg(a.channel), &s.workerThread) == nullptr) {
    return giveUp();  // the host never heard of it
  }
  // The listener's own end (and the host, once told) must find it even
  // before its worker ran.
  OpenStartedSlot(a.channel, generation);
  if (raw) {
    bool announced = PostCopy(s.hostWindow, MSG_RAW_ACCEPTED, a.channel, listener, kNameSize, s.peer) != 0;
    ReleaseSlotStart(a.channel);
    if (!announced) {
      // The host never hears of it: it is closed before it serves.
      EndChannel(a.channel, generation);
      return AcceptOutcome::kServed;
    }
  }
  ++*acceptCount;
  return AcceptOutcome::kServed;
}

// Closes every channel this listener accepted, one after another.
void CloseAcceptedChannels(uint8_t listener) {
  for (int ch = kFirstChannel; ch <= kLastChannel; ++ch) {
    uint8_t c = static_cast<uint8_t>(ch);
    uint32_t generation = 0;
    {
      SlotPin pin(c);
      if (!pin) continue;
      ChannelSlot& s = Slot(c);
      if (s.role != ROLE_ACCEPTED || s.owner != listener) continue;
      generation = s.generation.load();
    }
    EndChannel(c, generation);
  }
}

}  // namespace

uint32_t ListenerThread(void* channelArg) {
  uint8_t channel = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(channelArg) & 0xFF);
  ChannelSlot& s = Slot(channel);
  plat::Socket* listening = s.sock;
  plat::NetEvent* netEvent = s.netEvent;
  plat::Event* wakeEvent = s.wakeEvent;
  plat::ThreadRaisePriority(s.workerThread);  // best effort
  OpenSlotAccess(channel);
  uint32_t result = 0;
  uint32_t acceptCount = 0;
  bool backingOff = false;
  while (result == 0) {
    if (backingOff) {
      // Out of descriptors: the connection stays in the backlog and would be
      // reported again at once.  Only a close is watched until the retry.
      backingOff = false;
      int r = plat::WaitOne(plat::On(wakeEvent), plat::ScaledMs(kAcceptRetryMs));
      if (r == 0) {
        result = kListenerEndedByWake;
      } else if (r != plat::kWaitTimeout) {
        result = kListenerWaitFailed;
      }
      continue;
    }
    plat::WaitObject objects[2] = {plat::On(netEvent), plat::On(wakeEvent)};
    int r = plat::WaitAny(objects, 2, -1);
    if (r == 1) {
      result = kListenerEndedByWake;
      break;
    }
    if (r != 0) {
      result = kListenerWaitFailed;
      break;
    }
    plat::NetworkEvents ev{};
    if (plat::EnumNetworkEvents(listening, netEvent, &ev) != 0 || ev.events != plat::FD_ACCEPT) {
      plat::NetEventReset(netEvent);
      continue;
    }
    backingOff = AcceptOne(channel, listening, &acceptCount) == AcceptOutcome::kOutOfDescriptors;
    // A backlog that never empties keeps the network event ready: the close
    // is looked at after every accept, or it would never be seen.
    if (plat::EventIsSet(wakeEvent)) result = kListenerEndedByWake;
  }
  CloseAcceptedChannels(channel);
  RetireChannel(channel);
  return result;
}

uint8_t RegisterAsServer(plat::WindowHandle window, const char* channelName, int32_t options) {
  OpeningHold hold;  // a DriverEnd meanwhile waits for this call
  if (!hold) return 0;
  ChannelOpening l;
  l.channel = ClaimSlot();
  if (l.channel == 0 || l.channel == kNoFreeSlot) return 0;
  ChannelSlot& s = Slot(l.channel);
  l.wakeEvent = plat::EventCreate(false, channelName);
  if (l.wakeEvent == nullptr) return l.GiveBack();
  s.wakeEvent = l.wakeEvent;
  CopyName18(s.name, channelName);
  s.name[18] = s.name[19] = '\0';
  int32_t port = PortFromName(channelName);
  l.netEvent = plat::NetEventCreate();
  if (l.netEvent == nullptr) return l.GiveBack();
  plat::NetEventReset(l.netEvent);
  s.netEvent = l.netEvent;
  l.sock = plat::TcpSocket();
  if (l.sock == nullptr) return l.GiveBack();
  // A restarted server gets its port back while old connections linger in
  // TIME_WAIT; a port that is listened on is still refused.
  plat::SocketSetReuseAddr(l.sock);
  if (plat::SocketBind(l.sock, 0, static_cast<uint16_t>(port & 0xFFFF)) != 0) return l.GiveBack();
  if (plat::SocketListen(l.sock, -1) != 0) return l.GiveBack();
  s.sock = l.sock;
  s.role = ROLE_LISTENER;
  s.options = static_cast<uint32_t>(options);
  if (plat::SocketSetNonBlocking(l.sock) != 0) return l.GiveBack();
  if (plat::EventSelect(l.sock, l.netEvent, plat::FD_ACCEPT) != 0) return l.GiveBack();
  s.hostWindow = window;
  l.queue = SendQueue::Create(kListenerQueueMaximum);
  if (l.queue == nullptr || !l.queue->HasHeap()) return l.GiveBack();
  s.queue = l.queue;
  s.owner = 0;
  std::memset(s.peer, 0, sizeof s.peer);
  uint32_t generation = s.generation.load();
  if (plat::ThreadCreate(ListenerThread, ChannelArg(l.channel), &s.workerThread) == nullptr) return l.GiveBack();
  OpenStartedSlot(l.channel, generation);  // a close right after this call finds the listener
  return l.channel;
}

}  // namespace tvx

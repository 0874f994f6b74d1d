#include "connect/listener.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "api/tamvex.h"
#include "connect/channel_opening.h"
#include "connect/server_text.h"
#include "core/channel_close.h"
#include "core/channel_table.h"
#include "core/notifications.h"
#include "transport/channel_worker.h"
#include "transport/send_queue.h"

namespace tvx {
namespace {

constexpr uint32_t kListenerEndedByWake = 1;
constexpr uint32_t kListenerWaitFailed = 11;

void* ChannelArg(uint8_t channel) { return reinterpret_cast<void*>(static_cast<uintptr_t>(channel)); }

// Accepts one waiting connection into a new slot served by its own worker.
void AcceptOne(uint8_t listener, plat::Socket* listening, uint32_t* acceptCount) {
  ChannelSlot& ls = Slot(listener);
  ChannelOpening a;
  a.channel = ClaimSlot();
  if (a.channel == 0 || a.channel == kNoFreeSlot) {
    // A full table: take the connection and close it at once, so that the
    // listener hears of later ones and serves them once slots are free.
    if (plat::Socket* refused = plat::SocketAccept(listening, nullptr, nullptr)) plat::SocketClose(refused);
    return;
  }
  ChannelSlot& s = Slot(a.channel);
  uint32_t address = 0;
  uint16_t port = 0;
  a.sock = plat::SocketAccept(listening, &address, &port);
  if (a.sock == nullptr) {
    a.GiveBack();
    return;
  }
  if (plat::SocketSetNonBlocking(a.sock) != 0) {
    a.GiveBack();
    return;
  }
  a.netEvent = plat::NetEventCreate();
  if (a.netEvent == nullptr) {
    a.GiveBack();
    return;
  }
  plat::NetEventReset(a.netEvent);
  if (plat::EventSelect(a.sock, a.netEvent, plat::FD_READ | plat::FD_WRITE | plat::FD_CLOSE) != 0) {
    a.GiveBack();
    return;
  }
  plat::SocketSetNoDelay(a.sock);
  char formed[kNameSize + 16];
  std::snprintf(formed, sizeof formed, "%s_%u", ls.name, *acceptCount + 1);
  a.wakeEvent = plat::EventCreate(false, formed);
  if (a.wakeEvent == nullptr) {
    a.GiveBack();
    return;
  }
  s.sock = a.sock;
  s.netEvent = a.netEvent;
  s.wakeEvent = a.wakeEvent;
  s.hostWindow = ls.hostWindow;
  a.queue = SendQueue::Create(kConnectionQueueMaximum);
  if (a.queue == nullptr || !a.queue->HasHeap()) {
    a.GiveBack();
    return;
  }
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
    // Announced before the worker runs, so the host always hears of the
    // channel before any of its data.
    if (PostCopy(s.hostWindow, MSG_RAW_ACCEPTED, a.channel, listener, kNameSize, s.peer) == 0) {
      a.GiveBack();
      return;
    }
    s.linkState.store(LINK_UP);
  }
  uint32_t generation = s.generation.load();
  if (plat::ThreadCreate(ChannelWorker, ChannelArg(a.channel), &s.workerThread) == nullptr) {
    if (raw) PostCopy(s.hostWindow, MSG_LINK_LOST, a.channel, listener, kNameSize, s.peer);
    a.GiveBack();
    return;
  }
  // The listener's own end must find it even before its worker ran.
  OpenStartedSlot(a.channel, generation);
  ++*acceptCount;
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
  while (result == 0) {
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
    AcceptOne(channel, listening, &acceptCount);
  }
  CloseAcceptedChannels(channel);
  RetireChannel(channel);
  return result;
}

uint8_t RegisterAsServer(plat::WindowHandle window, const char* channelName, int32_t options) {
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

#include "connect/outgoing.h"

#include <cstring>
#include <string>

#include "api/tamvex.h"
#include "connect/channel_opening.h"
#include "connect/server_text.h"
#include "core/channel_close.h"
#include "core/channel_table.h"
#include "core/driver_state.h"
#include "probe/echo_probe.h"
#include "transport/channel_worker.h"
#include "transport/send_queue.h"

namespace tvx {
namespace {

std::string ObjectName(const char* channelName, const char* suffix) {
  return std::string(channelName, strnlen(channelName, kObjectNamePrefix)) + suffix;
}

}  // namespace

uint8_t IpConnectToServer(plat::WindowHandle window, const char* peerText, const char* address, int32_t port,
                          const char* channelName, int32_t options) {
  uint32_t serverAddress = plat::ParseIPv4(address);
  uint16_t serverPort = static_cast<uint16_t>(port & 0xFFFF);
  bool async = (options & OPT_ASYNC) != 0;

  // The opening holds the driver alive; a DriverEnd meanwhile fails it.
  OpeningHold hold;
  if (!hold) return 0;
  plat::Event* ending = DriverEndEvent();
  ChannelOpening o;
  o.channel = ClaimSlot();
  if (o.channel == 0 || o.channel == kNoFreeSlot) return 0;
  ChannelSlot& s = Slot(o.channel);
  uint32_t generation = s.generation.load();

  o.sock = plat::TcpSocket();
  if (o.sock == nullptr) return o.GiveBack();
  o.netEvent = plat::NetEventCreate();
  if (o.netEvent == nullptr) return o.GiveBack();
  plat::NetEventReset(o.netEvent);
  if (plat::EventSelect(o.sock, o.netEvent, plat::FD_READ | plat::FD_WRITE | plat::FD_CONNECT | plat::FD_CLOSE) != 0)
    return o.GiveBack();
  SetConnectionOptions(o.sock);
  o.wakeEvent = plat::EventCreate(false, ObjectName(channelName, "_Evn").c_str());
  if (o.wakeEvent == nullptr) return o.GiveBack();

  s.sock = o.sock;
  s.netEvent = o.netEvent;
  s.wakeEvent = o.wakeEvent;
  s.hostWindow = window;
  o.queue = SendQueue::Create(kConnectionQueueMaximum);
  // A queue without its heap could not even hold its close request.
  if (o.queue == nullptr || !o.queue->HasHeap()) return o.GiveBack();
  s.queue = o.queue;
  s.role = ROLE_CLIENT;
  s.options = static_cast<uint32_t>(options);
  s.queuedBytes.store(0);
  s.linkState.store(LINK_NONE);
  s.owner = 0;
  CopyName18(s.name, channelName);
  s.name[18] = s.name[19] = '\0';
  CopyName18(s.peer, peerText);
  s.peer[18] = s.peer[19] = '\0';
  if (options & OPT_RAW) {
    size_t n = strnlen(address, kRawAddressInPeer);
    std::memcpy(s.peer, address, n);
    std::memset(s.peer + n, 0, kRawAddressInPeer - n);
  }

  o.semaphore = plat::SemaphoreCreate(0, 1, ObjectName(channelName, "_Sam").c_str());
  if (o.semaphore == nullptr) return o.GiveBack();
  s.connectSemaphoreRef = o.semaphore;
  s.connectSemaphore.store(o.semaphore);
  // The echo reply thread must be able to reach the slot from here on.
  AllowEchoAccess(o.channel);
  o.reachable = true;

  if (!async) {
    SendEcho(address, o.channel);
    plat::WaitObject echoWait[2] = {plat::On(o.semaphore), plat::On(ending)};
    if (plat::WaitAny(echoWait, 2, plat::ScaledMs(kEchoReplyWaitMs)) != 0) return o.GiveBack();
  }

  plat::SocketConnect(o.sock, serverAddress, serverPort);  // the outcome comes as FD_CONNECT
  // The call keeps its own reference while it waits, whatever the worker does.
  plat::SemaphoreRetain(o.semaphore);
  if (plat::ThreadCreate(ChannelWorker, reinterpret_cast<void*>(static_cast<uintptr_t>(o.channel)),
                         &s.workerThread) == nullptr) {
    plat::SemaphoreClose(o.semaphore);
    return o.GiveBack();
  }
  OpenStartedSlot(o.channel, generation);
  plat::Semaphore* mine = o.semaphore;
  if (async) {
    plat::SemaphoreClose(mine);
    return o.channel;
  }

  // A second echo reply may release the semaphore while the slot is still
  // LINK_NONE: only LINK_UP or LINK_FAILED decide, within the link wait.
  uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(plat::ScaledMs(kLinkWaitMs));
  uint32_t state = LINK_NONE;
  for (;;) {
    uint64_t now = plat::MonotonicMs();
    if (now >= deadline) break;
    plat::WaitObject linkWait[2] = {plat::On(mine), plat::On(ending)};
    if (plat::WaitAny(linkWait, 2, static_cast<int32_t>(deadline - now)) != 0) break;
    // A worker that failed may have given the slot back (LINK_NONE again)
    // before this thread woke: a slot that is no longer this channel's is a
    // failed link.  The pin keeps it this channel's while it is looked at.
    SlotPin pin(o.channel, generation, true);
    state = pin ? s.linkState.load() : LINK_FAILED;
    if (state == LINK_UP) s.connectSemaphore.store(nullptr);
    if (state == LINK_UP || state == LINK_FAILED) break;
  }
  if (state == LINK_UP) {
    plat::SemaphoreClose(mine);
    return o.channel;
  }
  plat::SemaphoreClose(mine);
  EndChannel(o.channel, generation);
  return 0;
}

uint8_t ConnectToServer(plat::WindowHandle window, const char* serverText, const char* channelName,
                        int32_t options) {
  ServerText text = SplitServerText(serverText);
  int32_t port = ServerTextPort(text);
  uint32_t addresses[32];
  int count = plat::ResolveIPv4(text.host.c_str(), addresses, 32);
  for (int i = 0; i < count; ++i) {
    std::string dotted = plat::FormatIPv4(addresses[i]);
    uint8_t channel = IpConnectToServer(window, serverText, dotted.c_str(), port, channelName, options);
    if (channel != 0) return channel;
  }
  return 0;
}

}  // namespace tvx

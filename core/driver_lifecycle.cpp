#include <cstring>
#include <new>

#include "core/channel_close.h"
#include "core/driver_state.h"
#include "core/notifications.h"
#include "probe/echo_probe.h"

namespace tvx {

DriverState& Driver() {
  static DriverState state;
  return state;
}

plat::CriticalSection& HeapLifeLock() {
  static plat::CriticalSection lock;
  return lock;
}

namespace {

void InitialiseSlots(ChannelTable* t) {
  for (ChannelSlot& s : t->slots) {
    s.inUse.store(0);
    s.options = 0;
    s.queuedBytes.store(0);
    s.linkState.store(LINK_NONE);
    s.wakeEvent = nullptr;
    s.connectSemaphore.store(nullptr);
    s.connectSemaphoreRef = nullptr;
    s.netEvent = nullptr;
    s.queue = nullptr;
    s.hostWindow = 0;
    std::memset(s.name, 0, sizeof s.name);
    std::memset(s.peer, 0, sizeof s.peer);
    // Cleared as well, so no notification carries a stale owner byte.
    s.owner = 0;
    s.role = ROLE_LISTENER;
    s.idleTicks.store(0);
    s.workerThread = nullptr;
    s.sock = nullptr;
    s.access.store(ACCESS_CLOSED);
    s.pins.store(0);
    s.generation.store(0);
    s.releases.store(0);
  }
}

void DestroyTable(DriverState& d) {
  if (d.table != nullptr) {
    // A thread that released its slot last may still be leaving tableLock.
    { plat::Lock hold(d.table->tableLock); }
    d.table->~ChannelTable();
    d.table = nullptr;
  }
  if (d.tableHeap != nullptr) plat::HeapDestroy(d.tableHeap);
  d.tableHeap = nullptr;
}

void DestroyReceiveHeap(DriverState& d) {
  plat::Lock hold(HeapLifeLock());
  if (d.receiveHeap != nullptr) plat::HeapDestroy(d.receiveHeap);
  d.receiveHeap = nullptr;
  d.receiveHeapEpoch.fetch_add(1);
}

// Gives back what a failed start obtained, newest first.
void UndoStart(DriverState& d, bool socketsStarted) {
  DestroyReceiveHeap(d);
  DestroyTable(d);
  if (socketsStarted) plat::SocketsCleanup();
  if (d.companion != nullptr) plat::ModuleFree(d.companion);
  d.companion = nullptr;
}

}  // namespace

int32_t DriverStartImpl(int32_t idleIntervalMs) {
  DriverState& d = Driver();
  if (d.started.load()) return 0;
  if (d.table != nullptr) {
    // An earlier end kept its state for a thread that had not ended; while
    // it still runs, a new start would hand it a table it does not know.
    if (plat::AbandonedThreadsRunning() > 0) return 0;
    EchoProbeStop();
    plat::SocketsCleanup();
    DestroyReceiveHeap(d);
    DestroyTable(d);
  }
  plat::WindowSetReleaser(ReleaseWaitingMessage);

  d.companion = plat::ModuleLoad(kCompanionFile);
  if (d.companion == nullptr) return 0;
  d.desStreamCrypt = plat::ModuleSymbol(d.companion, "DES_stream_crypt");
  d.compress = plat::ModuleSymbol(d.companion, "compress");
  d.expand = plat::ModuleSymbol(d.companion, "expand");

  d.idleInterval.store(SelectIdleInterval(idleIntervalMs));

  plat::SocketsInfo info{};
  if (plat::SocketsStartup(2, 0, &info) != 0) {
    UndoStart(d, false);
    return 0;
  }
  d.outstandingBytes.store(0);

  d.tableHeap = plat::HeapCreate(0, 0, 0);
  void* block = d.tableHeap != nullptr ? plat::HeapAlloc(d.tableHeap, sizeof(ChannelTable), false) : nullptr;
  if (block == nullptr) {
    UndoStart(d, true);
    return 0;
  }
  d.table = new (block) ChannelTable();
  // The slots are set up before the probe's reply thread can look at them.
  InitialiseSlots(d.table);
  {
    plat::Lock hold(HeapLifeLock());
    d.receiveHeap = plat::HeapCreate(0, 0, kReceiveHeapMaximum);
    d.receiveHeapEpoch.fetch_add(1);
  }
  if (d.receiveHeap == nullptr) {
    UndoStart(d, true);
    return 0;
  }
  if (info.majorVersion < 2) {
    UndoStart(d, true);
    return 0;
  }
  if (EchoProbeStart() == 0) {
    UndoStart(d, true);
    return 0;
  }
  d.started.store(true);
  return 1;
}

void DriverEndImpl() {
  DriverState& d = Driver();
  if (!d.started.load()) return;
  if (d.companion != nullptr) plat::ModuleFree(d.companion);
  d.companion = nullptr;
  d.desStreamCrypt = d.compress = d.expand = nullptr;

  for (int ch = 0; ch < kSlotCount; ++ch) {
    if (d.table->slots[ch].inUse.load() != 0) EndChannel(static_cast<uint8_t>(ch));
  }
  d.started.store(false);
  // A thread that did not end in time still uses the table, the receive heap
  // and the probe: they stay as they are rather than vanish under it.
  if (plat::AbandonedThreadsRunning() > 0) return;
  EchoProbeStop();
  plat::SocketsCleanup();
  DestroyReceiveHeap(d);
  DestroyTable(d);
}

}  // namespace tvx

#include <new>

#include "core/channel_close.h"
#include "core/driver_state.h"
#include "core/held_channels.h"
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

// The companion's functions go with it: none may point into a module that
// is no longer loaded.
void FreeCompanion(DriverState& d) {
  if (d.companion != nullptr) plat::ModuleFree(d.companion);
  d.companion = nullptr;
  d.desStreamCrypt = d.compress = d.expand = nullptr;
}

// Gives back what a failed start obtained, newest first.
void UndoStart(DriverState& d, bool socketsStarted) {
  if (d.endEvent != nullptr) plat::EventClose(d.endEvent);
  d.endEvent = nullptr;
  DestroyReceiveHeap(d);
  DestroyTable(d);
  if (socketsStarted) plat::SocketsCleanup();
  FreeCompanion(d);
}

// Stops the probe, then destroys the table and the receive heap, each step
// only while no thread that did not end in time runs: a channel's thread
// uses all of them, and the probe's reply thread, once the stop abandoned
// it, the table.  False, with what is left kept, while such a thread runs.
bool TearDownKept(DriverState& d) {
  if (plat::AbandonedThreadsRunning() > 0) return false;
  EchoProbeStop();
  if (plat::AbandonedThreadsRunning() > 0) return false;
  plat::SocketsCleanup();
  DestroyReceiveHeap(d);
  DestroyTable(d);
  return true;
}

}  // namespace

namespace {

int32_t Start(DriverState& d, int32_t idleIntervalMs) {
  // An earlier end kept its state for a thread that had not ended; while
  // it still runs, a new start would hand it a table it does not know.
  if (d.table != nullptr && !TearDownKept(d)) return 0;
  plat::WindowSetReleaser(ReleaseWaitingMessage);
  // A window that has room again wakes the channels it held.
  plat::WindowSetRoomHook(WindowRoomBack);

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
  // Value-initialised: every slot starts zeroed (free, closed, no thread),
  // before the probe's reply thread can look at it.
  d.table = new (block) ChannelTable();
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
  d.endEvent = plat::EventCreate(false, "driver_end");
  if (d.endEvent == nullptr) {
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

// Everything but the change of phase; returns with the driver ended, or with
// its state kept for a thread that did not end in time.
void End(DriverState& d) {
  // Openings under way fail at once and are waited for: none of them touches
  // the table after this.  No new one begins while the driver is ending.
  plat::EventSet(d.endEvent);
  for (uint32_t n = d.openings.load(); n != 0; n = d.openings.load()) d.openings.wait(n);

  FreeCompanion(d);

  for (int ch = 0; ch < kSlotCount; ++ch) {
    if (d.table->slots[ch].inUse.load() != 0) EndChannel(static_cast<uint8_t>(ch));
  }
  d.started.store(false);
  plat::EventClose(d.endEvent);
  d.endEvent = nullptr;
  // What a thread that did not end in time still uses stays as it is rather
  // than vanish under it; a later start tears it down once that thread ended.
  TearDownKept(d);
}

}  // namespace

bool EnterOpening() {
  DriverState& d = Driver();
  // Sequentially consistent with End: either the end sees this opening in
  // the count, or this opening sees the driver ending.
  d.openings.fetch_add(1);
  if (d.phase.load() != DRIVER_STARTED) {
    LeaveOpening();
    return false;
  }
  return true;
}

void LeaveOpening() {
  DriverState& d = Driver();
  if (d.openings.fetch_sub(1) == 1) d.openings.notify_all();
}

int32_t DriverStartImpl(int32_t idleIntervalMs) {
  DriverState& d = Driver();
  int expected = DRIVER_STOPPED;
  if (!d.phase.compare_exchange_strong(expected, DRIVER_STARTING)) return 0;
  int32_t result = Start(d, idleIntervalMs);
  d.phase.store(result == 1 ? DRIVER_STARTED : DRIVER_STOPPED);
  d.phase.notify_all();
  return result;
}

void DriverEndImpl() {
  DriverState& d = Driver();
  int expected = DRIVER_STARTED;
  if (!d.phase.compare_exchange_strong(expected, DRIVER_ENDING)) {
    // Another end is under way: this one returns when that one has ended.
    for (int p = d.phase.load(); p == DRIVER_ENDING; p = d.phase.load()) d.phase.wait(p);
    return;
  }
  End(d);
  d.phase.store(DRIVER_STOPPED);
  d.phase.notify_all();
}

}  // namespace tvx

#include "core/channel_table.h"

#include <cstring>

#include "core/driver_state.h"

namespace tvx {

ChannelTable* Table() { return Driver().table; }

uint8_t ClaimSlot() {
  ChannelTable* t = Table();
  if (t == nullptr) return kNoFreeSlot;
  plat::Lock hold(t->tableLock);
  for (int ch = kFirstChannel; ch <= kLastChannel; ++ch) {
    ChannelSlot& s = t->slots[ch];
    if (s.inUse.load(std::memory_order_relaxed) == 0) {
      s.inUse.store(1);
      s.linkState.store(LINK_NONE);
      s.access.store(ACCESS_CLOSED);
      s.startHeld.store(0);
      s.closeRequested.store(0);
      if (s.generation.fetch_add(1) + 1 == 0) s.generation.fetch_add(1);  // 0 means "any"
      return static_cast<uint8_t>(ch);
    }
  }
  return kNoFreeSlot;
}

void ReleaseSlot(uint8_t channel) {
  ChannelTable* t = Table();
  if (t == nullptr) return;
  plat::Lock hold(t->tableLock);
  ChannelSlot& s = t->slots[channel];
  s.access.store(ACCESS_CLOSED);
  s.queuedBytes.store(0);
  s.linkState.store(LINK_NONE);
  s.inUse.store(0);
  s.releases.fetch_add(1);
  s.releases.notify_all();
}

void AllowEchoAccess(uint8_t channel) { Slot(channel).access.store(ACCESS_CONNECTING); }
void OpenSlotAccess(uint8_t channel) {
  ChannelSlot& s = Slot(channel);
  // The opener releases the hold right after its one post: a short wait.
  for (uint32_t held = s.startHeld.load(); held != 0; held = s.startHeld.load()) s.startHeld.wait(held);
  s.access.store(ACCESS_OPEN);
}

void HoldSlotStart(uint8_t channel) { Slot(channel).startHeld.store(1); }

void ReleaseSlotStart(uint8_t channel) {
  ChannelSlot& s = Slot(channel);
  s.startHeld.store(0);
  s.startHeld.notify_all();
}

void OpenStartedSlot(uint8_t channel, uint32_t generation) {
  ChannelTable* t = Table();
  if (t == nullptr) return;
  // Under tableLock no release or claim comes between the check and the
  // change; the exchange loses to a thread that opened or detached first.
  plat::Lock hold(t->tableLock);
  ChannelSlot& s = t->slots[channel];
  if (s.inUse.load() == 0 || s.generation.load() != generation) return;
  uint32_t access = s.access.load();
  if (access == ACCESS_CLOSED || access == ACCESS_CONNECTING) s.access.compare_exchange_strong(access, ACCESS_OPEN);
}

bool PinSlot(uint8_t channel, uint32_t generation, bool forEcho) {
  ChannelSlot& s = Slot(channel);
  // Dekker-style with DetachSlot: both sides use sequentially consistent
  // operations, so either the detacher sees this pin or this pin sees the
  // detached state.
  s.pins.fetch_add(1);
  uint32_t access = s.access.load();
  bool allowed = access == ACCESS_OPEN || (forEcho && access == ACCESS_CONNECTING);
  if (!allowed || (generation != 0 && s.generation.load() != generation)) {
    UnpinSlot(channel);
    return false;
  }
  return true;
}

void UnpinSlot(uint8_t channel) {
  ChannelSlot& s = Slot(channel);
  if (s.pins.fetch_sub(1) == 1) s.pins.notify_all();
}

void DetachSlot(uint8_t channel) {
  ChannelSlot& s = Slot(channel);
  s.access.store(ACCESS_DETACHED);
  for (uint32_t held = s.pins.load(); held != 0; held = s.pins.load()) s.pins.wait(held);
}

void CopyName18(char* field, const char* text) {
  size_t n = 0;
  if (text != nullptr) {
    while (n < static_cast<size_t>(kNameSignificant) && text[n] != '\0') ++n;
    std::memcpy(field, text, n);
  }
  std::memset(field + n, 0, kNameSignificant - n);
}

}  // namespace tvx

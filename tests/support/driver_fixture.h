// Test fixtures: a started driver with scaled-down time, host windows, and
// waits on notifications with deadlines (no test sleeps to synchronise).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/tamvex.h"

namespace tvx::test {

// Time runs at this percentage of real time in most tests.
constexpr int kFastTimePercent = 10;
constexpr int32_t kDeadlineMs = 20000;

struct Note {
  uint32_t message = 0;
  uint32_t wParam = 0;
  uintptr_t lParam = 0;
  uint8_t channel() const { return static_cast<uint8_t>(wParam & 0xFF); }
  uint8_t owner() const { return static_cast<uint8_t>((wParam >> 8) & 0xFF); }
  uint16_t length() const { return static_cast<uint16_t>(wParam >> 16); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(lParam); }
  std::string text() const;  // the buffer up to its first NUL (at most length)
};

// Takes the next message of the window within the deadline; false on none.
bool NextNote(VekWindow w, Note* out, int32_t timeoutMs = kDeadlineMs);
// Takes messages until one with the code comes (others are handed back and
// collected into `skipped` if given); false when none came in time.
bool WaitNote(VekWindow w, uint32_t code, Note* out, int32_t timeoutMs = kDeadlineMs,
              std::vector<Note>* skipped = nullptr);
void FreeNote(const Note& n);

// Waits until the predicate holds, re-checking only when the window gets a
// message or every `stepMs` of the wait's own time-out; for states that no
// notification announces (a slot released, a byte count fallen).
bool WaitUntil(const std::function<bool()>& done, int32_t timeoutMs = kDeadlineMs);

// A port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort();
// A listener name for a free port: "<stem>.<port>".
std::string ListenerName(const std::string& stem, uint16_t* portOut = nullptr);

bool IsRoot();
int OpenDescriptorCount();

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the driver (the fixture does it in SetUp unless told not to).
  virtual bool StartDriverInSetUp() const { return true; }
  virtual int TimePercent() const { return kFastTimePercent; }
  void StartDriver(int32_t idleMs = 0);
  // DriverEnd, then checks every slot free and outstandingBytes 0 (before).
  void EndDriver();
  VekWindow NewWindow();

  // A framed or raw listener and a client connected to it, both up.
  struct Pair {
    uint8_t listener = 0;
    uint8_t client = 0;
    uint8_t accepted = 0;
    std::string listenerName;
  };
  Pair Connect(VekWindow server, VekWindow client, int32_t options, const std::string& clientName = "alpha");

  std::vector<VekWindow> windows_;
  bool started_ = false;
};

}  // namespace tvx::test

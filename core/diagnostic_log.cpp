#include "core/diagnostic_log.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tvx {
namespace {

constexpr int kLastLogKey = 1000;    // keys Log0 .. Log1000
constexpr size_t kEntryBytes = 400;  // an entry with its terminating NUL
// How long one entry may wait for other writers, of this process and others,
// before it is given up: logging never holds its caller for longer.
constexpr int kLogWaitMs = 100;

// Each entry is a read-modify-write of the counter and the file, and each
// costs a synced replacement of the file.  So the writers of this process
// share the work: an entry waits in a queue, and whichever caller finds no
// one writing takes every waiting entry and writes them together, under the
// profile file's lock, which keeps other processes out.  A caller whose entry
// is still queued at its deadline takes it back and goes.
using Clock = std::chrono::steady_clock;

struct Pending {
  char entry[kEntryBytes];
  Clock::time_point deadline;
  bool done = false;
};

constexpr size_t kMostPerWrite = 32;  // keeps one write short

struct Writers {
  std::mutex mutex;
  std::condition_variable changed;
  bool writing = false;
  std::deque<Pending*> queue;
};

Writers& TheWriters() {
  static Writers writers;
  return writers;
}

// Writes the batch's entries in order, with the counter, in one replacement.
void WriteBatch(const std::vector<Pending*>& batch) {
  Clock::time_point deadline = batch.front()->deadline;
  for (const Pending* p : batch) deadline = std::min(deadline, p->deadline);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  plat::ProfileFileLock fileLock(kLogFileName, static_cast<int32_t>(left > 0 ? left : 0));
  if (!fileLock.held()) return;

  // A missing or unreadable counter counts as 0, and so does one outside
  // the ring: the ring starts again at its first key.
  int count = plat::ProfileGetInt("Total", "Count", 0, kLogFileName);
  if (count < 0 || count > kLastLogKey) count = 0;

  std::vector<std::string> keys;
  std::vector<plat::ProfileValue> values;
  keys.reserve(batch.size());
  values.reserve(batch.size() + 1);
  for (const Pending* p : batch) {
    keys.push_back("Log" + std::to_string(count));
    values.push_back({"Log", keys.back().c_str(), p->entry});
    count = count + 1 > kLastLogKey ? 0 : count + 1;
  }
  std::string next = std::to_string(count);
  values.push_back({"Total", "Count", next.c_str()});
  // A file that cannot be written (not a regular file, too large) takes
  // nothing, and its counter stays as it was.
  plat::ProfileWriteStrings(values.data(), values.size(), kLogFileName);
}

// The entry for a text: the stamp, then the text on one line.  The text's
// final line break (LF, CRLF or CR) is dropped, and every other one becomes a
// space, so no text can begin a line of its own in the file; nothing else is
// changed.  A text too long for the entry is cut.
void FormatEntry(const char* text, const plat::LocalTime& when, char (&entry)[kEntryBytes]) {
  int prefix = std::snprintf(entry, sizeof entry, "Time:%d-%d-%d, %d:%d:%d-->", when.year, when.month, when.day,
                             when.hour, when.minute, when.second);
  size_t at = prefix < 0 ? 0 : static_cast<size_t>(prefix);
  if (at >= sizeof entry) at = sizeof entry - 1;
  size_t length = std::strlen(text);
  if (length > 0 && text[length - 1] == '\n') --length;
  if (length > 0 && text[length - 1] == '\r') --length;
  for (size_t i = 0; i < length && at + 1 < sizeof entry; ++i) {
    char c = text[i];
    if (c == '\r' && i + 1 < length && text[i + 1] == '\n') ++i;  // CRLF is one break
    entry[at++] = (c == '\r' || c == '\n') ? ' ' : c;
  }
  entry[at] = '\0';
}

}  // namespace

void WriteLogAt(const char* text, const plat::LocalTime& when) {
  try {
    Pending mine;
    mine.deadline = Clock::now() + std::chrono::milliseconds(kLogWaitMs);
    FormatEntry(text ? text : "", when, mine.entry);
    std::vector<Pending*> batch;
    batch.reserve(kMostPerWrite);  // nothing below allocates once the entry is queued
    Writers& w = TheWriters();
    std::unique_lock<std::mutex> guard(w.mutex);
    w.queue.push_back(&mine);
    while (!mine.done) {
      if (!w.writing) {
        batch.clear();
        while (!w.queue.empty() && batch.size() < kMostPerWrite) {
          batch.push_back(w.queue.front());
          w.queue.pop_front();
        }
        w.writing = true;
        guard.unlock();
        try {
          WriteBatch(batch);
        } catch (...) {
        }
        guard.lock();
        for (Pending* p : batch) p->done = true;
        w.writing = false;
        w.changed.notify_all();
        continue;
      }
      if (w.changed.wait_until(guard, mine.deadline) == std::cv_status::timeout) {
        auto queued = std::find(w.queue.begin(), w.queue.end(), &mine);
        if (queued != w.queue.end()) {
          w.queue.erase(queued);  // given up: never written
          return;
        }
        // Taken into a write already: that write has its own deadline.
        w.changed.wait(guard, [&] { return mine.done; });
      }
    }
  } catch (...) {
    // Logging never fails its caller.
  }
}

void WriteLog(const char* text) {
  try {
    WriteLogAt(text, plat::GetLocalTime());
  } catch (...) {
  }
}

}  // namespace tvx

#include "core/diagnostic_log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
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
// share the work: entries wait in a queue, and a caller that finds no one
// writing takes the waiting entries and writes them together, under the
// profile file's lock, which keeps other processes out.  The queue holds
// copies, so that every caller can leave at its own deadline: an entry still
// queued then is given up, one being written may still be written.
using Clock = std::chrono::steady_clock;

struct Queued {
  uint64_t number;  // in the order of the calls
  Clock::time_point deadline;
  char entry[kEntryBytes];
};

constexpr size_t kMostPerWrite = 32;  // keeps one write short

struct Writers {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Queued> queue;  // in the order of their numbers
  uint64_t nextNumber = 0;
  bool writing = false;
  uint64_t writingFirst = 0, writingLast = 0;  // the numbers being written
};

std::atomic<LogBatchObserver> gBatchObserver{nullptr};

void BeforeFork();
void AfterForkInParent();
void AfterForkInChild();

Writers& TheWriters() {
  static Writers writers;
  static const bool forksWatched = plat::WatchForks(BeforeFork, AfterForkInParent, AfterForkInChild);
  (void)forksWatched;
  return writers;
}

// A fork waits while a caller changes the queue (never for a write, which
// runs without the mutex), so the child finds it whole.  The child has only
// the thread that forked: a batch that another thread was writing is not
// under way there, and the entries queued by the parent's callers are the
// parent's to write, not written twice.  (Strictly, a child of a
// multi-threaded process may make only async-signal-safe calls until it
// execs; this relies on the C library keeping its allocator usable in the
// child, as glibc does.)
void BeforeFork() { TheWriters().mutex.lock(); }
void AfterForkInParent() { TheWriters().mutex.unlock(); }
void AfterForkInChild() {
  Writers& w = TheWriters();
  w.queue.clear();
  w.writing = false;
  w.writingFirst = w.writingLast = 0;
  // The parent's waiters are not in this process: a condition that still
  // counts them could hold up a notify.  Not destroyed, for the same reason.
  new (&w.changed) std::condition_variable;
  w.mutex.unlock();
}

enum class BatchResult { kWritten, kNoLock, kRefused };

// Writes the batch's entries in order, with the counter, in one replacement;
// waits for other processes until `until` at most.  The lock is the caller's
// to let go, which also syncs what was written.
BatchResult WriteBatch(const std::vector<Queued>& batch, Clock::time_point until,
                       std::optional<plat::ProfileFileLock>* lock) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  plat::ProfileFileLock& fileLock = lock->emplace(kLogFileName, static_cast<int32_t>(left > 0 ? left : 0));
  if (!fileLock.held()) return BatchResult::kNoLock;

  // A missing or unreadable counter counts as 0, and so does one outside
  // the ring: the ring starts again at its first key.
  int count = plat::ProfileGetInt("Total", "Count", 0, kLogFileName);
  if (count < 0 || count > kLastLogKey) count = 0;

  std::vector<std::string> keys;
  std::vector<plat::ProfileValue> values;
  keys.reserve(batch.size());  // no reallocation: the values point into the keys
  values.reserve(batch.size() + 1);
  for (const Queued& q : batch) {
    keys.push_back("Log" + std::to_string(count));
    values.push_back({"Log", keys.back().c_str(), q.entry});
    count = count + 1 > kLastLogKey ? 0 : count + 1;
  }
  std::string next = std::to_string(count);
  values.push_back({"Total", "Count", next.c_str()});
  // A file that cannot be written (not a regular file, too large) takes
  // nothing, and its counter stays as it was.
  // With the lock given, the disk syncs wait until it is let go: no other
  // writer queues behind this one's trip to the disk.
  return plat::ProfileWriteStrings(values.data(), values.size(), kLogFileName, &fileLock) ? BatchResult::kWritten
                                                                                          : BatchResult::kRefused;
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
    Queued mine;
    mine.deadline = Clock::now() + std::chrono::milliseconds(kLogWaitMs);
    FormatEntry(text ? text : "", when, mine.entry);
    std::vector<Queued> batch;
    batch.reserve(kMostPerWrite);
    Writers& w = TheWriters();
    std::unique_lock<std::mutex> guard(w.mutex);
    mine.number = w.nextNumber++;
    w.queue.push_back(mine);
    for (;;) {
      auto queued = std::find_if(w.queue.begin(), w.queue.end(),
                                 [&](const Queued& q) { return q.number == mine.number; });
      const bool inQueue = queued != w.queue.end();
      const bool inWrite = w.writing && w.writingFirst <= mine.number && mine.number <= w.writingLast;
      if (!inQueue && !inWrite) return;  // written, or given up
      Clock::time_point now = Clock::now();
      if (now >= mine.deadline) {
        if (inQueue) w.queue.erase(queued);
        return;
      }
      if (inQueue && !w.writing) {
        batch.clear();
        while (!w.queue.empty() && batch.size() < kMostPerWrite) {
          if (w.queue.front().deadline > now) batch.push_back(w.queue.front());  // else its caller has gone
          w.queue.pop_front();
        }
        if (batch.empty()) continue;
        w.writing = true;
        w.writingFirst = batch.front().number;
        w.writingLast = batch.back().number;
        guard.unlock();
        BatchResult result = BatchResult::kRefused;
        std::optional<plat::ProfileFileLock> fileLock;
        try {
          result = WriteBatch(batch, mine.deadline, &fileLock);
        } catch (...) {
        }
        if (LogBatchObserver observe = gBatchObserver.load(std::memory_order_relaxed)) observe();
        guard.lock();
        w.writing = false;
        if (result == BatchResult::kNoLock) {
          // This caller's time ran out first: the entries whose callers still
          // wait go back to the front, in order, for one of them to write.
          now = Clock::now();
          for (auto q = batch.rbegin(); q != batch.rend(); ++q) {
            if (q->deadline > now) w.queue.push_front(*q);
          }
        }
        w.changed.notify_all();
        guard.unlock();
        fileLock.reset();  // lets go of the lock, then syncs the write to disk
        guard.lock();
        continue;
      }
      w.changed.wait_until(guard, mine.deadline);
    }
  } catch (...) {
    // Logging never fails its caller.
  }
}

void SetLogBatchObserver(LogBatchObserver observer) { gBatchObserver.store(observer); }

void WriteLog(const char* text) {
  try {
    WriteLogAt(text, plat::GetLocalTime());
  } catch (...) {
  }
}

}  // namespace tvx

#include "core/diagnostic_log.h"

#include <cstdint>
#include <cstdio>
#include <mutex>

namespace tvx {
namespace {

constexpr int kLastLogKey = 1000;    // keys Log0 .. Log1000
constexpr size_t kEntryBytes = 400;  // an entry with its terminating NUL

// Each entry is a read-modify-write of the counter: threads of this process
// queue on the mutex, other processes on the profile file's lock.
std::mutex gLogMutex;

}  // namespace

void WriteLogAt(const char* text, const plat::LocalTime& when) {
  try {
    if (!text) text = "";
    std::lock_guard<std::mutex> guard(gLogMutex);
    plat::ProfileFileLock fileLock(kLogFileName);

    // A missing or unreadable counter counts as 0; one above the ring's end
    // is used once as it is, and the ring starts again after it.
    int count = plat::ProfileGetInt("Total", "Count", 0, kLogFileName);

    char key[32];
    std::snprintf(key, sizeof key, "Log%d", count);
    // snprintf cuts a text that does not fit.  A line break in the text is
    // kept: the profile writer stores it escaped on the entry's one line.
    char entry[kEntryBytes];
    std::snprintf(entry, sizeof entry, "Time:%d-%d-%d, %d:%d:%d-->%s", when.year, when.month, when.day,
                  when.hour, when.minute, when.second, text);
    plat::ProfileWriteString("Log", key, entry, kLogFileName);

    int64_t next = static_cast<int64_t>(count) + 1;
    if (next > kLastLogKey) next = 0;
    char value[32];
    std::snprintf(value, sizeof value, "%lld", static_cast<long long>(next));
    plat::ProfileWriteString("Total", "Count", value, kLogFileName);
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

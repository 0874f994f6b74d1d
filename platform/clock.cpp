// Time: the test time scale, the monotonic clock and local wall time.
#include <time.h>

#include <atomic>
#include <cstdint>
#include <limits>

#include "platform/platform.h"
#include "platform/waitable.h"

namespace tvx::plat {
namespace {

std::atomic<int> g_timeScale{100};

}  // namespace

void SetTimeScale(int percent) { g_timeScale.store(percent, std::memory_order_relaxed); }

int TimeScale() { return g_timeScale.load(std::memory_order_relaxed); }

int32_t ScaledMs(int64_t ms) {
  if (ms == 0) return 0;
  if (ms < 0) return -1;  // no limit
  // A large value (an idle interval, three of them) under a large scale
  // must not wrap: the product fits in 64 bits for any 32-bit interval.
  int64_t scaled = ms * TimeScale() / 100;
  if (scaled < 1) scaled = 1;
  if (scaled > std::numeric_limits<int32_t>::max()) scaled = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(scaled);
}

uint64_t MonotonicNs() { return static_cast<uint64_t>(detail::NowNs()); }

uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

LocalTime GetLocalTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const time_t seconds = ts.tv_sec;
  struct tm tm {};
  localtime_r(&seconds, &tm);
  LocalTime out{};
  out.year = static_cast<uint16_t>(tm.tm_year + 1900);
  out.month = static_cast<uint16_t>(tm.tm_mon + 1);
  out.dayOfWeek = static_cast<uint16_t>(tm.tm_wday);  // 0 = Sunday, as the library expects
  out.day = static_cast<uint16_t>(tm.tm_mday);
  out.hour = static_cast<uint16_t>(tm.tm_hour);
  out.minute = static_cast<uint16_t>(tm.tm_min);
  // A leap second (tm_sec 60) is folded into 59 so that the field stays in range.
  out.second = static_cast<uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  out.milliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000);
  return out;
}

}  // namespace tvx::plat

/*
 * Counts each VekFree by buffer address and in total under one mutex, then forwards it to the
 * library, with allocation counting paused throughout.
 */
#include "give_back_log.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "allocation_count.h"
#include "tamvex.h"

namespace tamvex_test {
namespace {

std::mutex gLock;
std::map<std::uintptr_t, int>& Log() {
  static std::map<std::uintptr_t, int> log;
  return log;
}
std::size_t gAll = 0;

}  // namespace

int GiveBacks(std::uintptr_t buffer) {
  std::lock_guard<std::mutex> hold(gLock);
  auto it = Log().find(buffer);
  return it == Log().end() ? 0 : it->second;
}

std::size_t AllGiveBacks() {
  std::lock_guard<std::mutex> hold(gLock);
  return gAll;
}

}  // namespace tamvex_test

extern "C" void VekFree(uint32_t wParam, void* buffer) {
  using Free = void (*)(uint32_t, void*);
  // RTLD_NEXT skips this very definition, which a plain lookup could find again and recurse into.
  static const Free library = reinterpret_cast<Free>(dlsym(RTLD_NEXT, "VekFree"));
  tamvex_test::PauseCounting paused;  // neither the log nor the library is the caller's
  {
    std::lock_guard<std::mutex> hold(tamvex_test::gLock);
    // Counted before the library runs, since the address may be reused afterwards.
    ++tamvex_test::Log()[reinterpret_cast<std::uintptr_t>(buffer)];
    ++tamvex_test::gAll;
  }
  library(wParam, buffer);
}

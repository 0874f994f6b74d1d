/*
 * Counts the allocations a thread makes through the plain forms of operator new while a
 * CountAllocations object is alive on it. The flag and the total are kept per thread, so other
 * threads do not disturb a count. Two library calls are defined here again and forwarded to the
 * library's own with counting paused, so what they allocate on the calling thread stays out.
 */
#include "allocation_count.h"

#include <dlfcn.h>

#include <cstdlib>
#include <new>

#include "tamvex.h"

namespace {

thread_local bool tCounting = false;
thread_local std::size_t tAllocations = 0;

// Size zero asks malloc for one byte, because operator new must return a non-null pointer while
// malloc(0) may return null.
void* Allocate(std::size_t size) {
  if (tCounting) ++tAllocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every form that the plain operator delete frees (the aligned forms are left
// to the standard library, new and delete alike).
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (tCounting) ++tAllocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (tCounting) ++tAllocations;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace tamvex_test {

// The total is never reset; a count is the difference from its value at the start.
CountAllocations::CountAllocations() : start_(tAllocations) { tCounting = true; }
CountAllocations::~CountAllocations() { tCounting = false; }
std::size_t CountAllocations::count() const { return tAllocations - start_; }

// Puts back the former setting instead of switching counting on, so a pause on a thread that is
// not counting leaves it so.
PauseCounting::PauseCounting() : was_(tCounting) { tCounting = false; }
PauseCounting::~PauseCounting() { tCounting = was_; }

}  // namespace tamvex_test

// The library's calls of the data path, each passed on with the count paused.
extern "C" int32_t VekGetMessage(VekWindow window, VekMessage* out, int32_t timeoutMs) {
  using Get = int32_t (*)(VekWindow, VekMessage*, int32_t);
  // Looked up once; RTLD_NEXT finds the definition after this one, where a default lookup could
  // lead back here and recurse.
  static const Get library = reinterpret_cast<Get>(dlsym(RTLD_NEXT, "VekGetMessage"));
  tamvex_test::PauseCounting paused;
  return library(window, out, timeoutMs);
}

extern "C" int32_t NB3K_SendPacket(int32_t channel, int32_t length, const void* data) {
  using Send = int32_t (*)(int32_t, int32_t, const void*);
  static const Send library = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "NB3K_SendPacket"));
  tamvex_test::PauseCounting paused;
  return library(channel, length, data);
}

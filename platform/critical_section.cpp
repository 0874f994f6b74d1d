// CriticalSection: a default (non-recursive) pthread mutex living in the
// object's own storage, so that the header needs no system types.
#include <pthread.h>

#include <new>

#include "platform/platform.h"

namespace tvx::plat {
namespace {

pthread_mutex_t* MutexIn(unsigned char* storage) {
  return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}

}  // namespace

CriticalSection::CriticalSection() {
  static_assert(sizeof(pthread_mutex_t) <= sizeof(storage_), "pthread_mutex_t does not fit");
  static_assert(alignof(pthread_mutex_t) <= 8, "pthread_mutex_t needs a stronger alignment");
  pthread_mutex_t* m = new (storage_) pthread_mutex_t;
  pthread_mutex_init(m, nullptr);
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(MutexIn(storage_)); }

void CriticalSection::Enter() { pthread_mutex_lock(MutexIn(storage_)); }

void CriticalSection::Leave() { pthread_mutex_unlock(MutexIn(storage_)); }

}  // namespace tvx::plat

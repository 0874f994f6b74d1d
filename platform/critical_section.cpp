// CriticalSection: a non-recursive pthread mutex living in the object's own
// storage, so that the header needs no system types.  It is adaptive: a
// contended lock spins briefly before it sleeps, since every section it
// guards is a few pointer moves (a queue's push against its worker's take),
// and a sleep and wake-up on the futex cost far more than the wait.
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
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(MutexIn(storage_)); }

void CriticalSection::Enter() { pthread_mutex_lock(MutexIn(storage_)); }

bool CriticalSection::TryEnter() { return pthread_mutex_trylock(MutexIn(storage_)) == 0; }

void CriticalSection::Leave() { pthread_mutex_unlock(MutexIn(storage_)); }

}  // namespace tvx::plat

// Threads: detached pthreads whose record is reference counted (the
// creator's handle plus the running thread's own reference), so an abandoned
// thread can outlive every handle to it without anyone joining it.  A
// "done" eventfd becomes readable for good when the procedure has returned,
// which is what a wait on the thread polls.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

#include "platform/platform.h"
#include "platform/waitable.h"

namespace tvx::plat {

namespace {

enum : unsigned { kEnded = 1, kAbandoned = 2 };

// How many nice levels a raise moves a thread up.
constexpr int kPriorityRaise = 5;

std::atomic<int> g_abandonedRunning{0};

thread_local Thread* t_current = nullptr;

}  // namespace

struct Thread {
  ThreadProc proc;
  void* arg;
  int doneFd;
  std::atomic<int> refs;
  std::atomic<unsigned> state;
  std::atomic<uint32_t> exitCode;
  // Guards kernelTid and `alive`: a priority change happens under it, so the
  // kernel thread id it uses cannot have been released (and reused) meanwhile.
  std::mutex mutex;
  std::condition_variable started;
  pid_t kernelTid;
  bool alive;
};

namespace {

void Release(Thread* t) {
  if (t->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  close(t->doneFd);
  delete t;
}

void* ThreadMain(void* p) {
  Thread* t = static_cast<Thread*>(p);
  t_current = t;
  {
    std::lock_guard<std::mutex> lock(t->mutex);
    t->kernelTid = gettid();
    t->alive = true;
  }
  t->started.notify_all();

  const uint32_t code = t->proc(t->arg);

  {
    std::lock_guard<std::mutex> lock(t->mutex);
    t->alive = false;
  }
  t->exitCode.store(code, std::memory_order_relaxed);
  const unsigned before = t->state.fetch_or(kEnded, std::memory_order_acq_rel);
  // The count drops before the thread shows as ended, so a waiter on the
  // thread sees it already gone from AbandonedThreadsRunning.
  if (before & kAbandoned) g_abandonedRunning.fetch_sub(1, std::memory_order_acq_rel);
  const uint64_t one = 1;
  ssize_t r;
  do r = write(t->doneFd, &one, sizeof one);
  while (r < 0 && errno == EINTR);
  t_current = nullptr;
  Release(t);
  return nullptr;
}

}  // namespace

Thread* ThreadCreate(ThreadProc proc, void* arg, Thread** handleOut) {
  if (handleOut) *handleOut = nullptr;
  if (!proc || FaultHit(Fault::kThreadCreate)) return nullptr;
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  Thread* t = new (std::nothrow) Thread{proc, arg, fd, {2}, {0}, {0}, {}, {}, 0, false};
  if (!t) {
    close(fd);
    return nullptr;
  }
  // Published before the thread exists, so the procedure can rely on it.
  if (handleOut) *handleOut = t;

  pthread_attr_t attr;
  bool ok = pthread_attr_init(&attr) == 0;
  if (ok) {
    ok = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
    pthread_t id;
    if (ok) ok = pthread_create(&id, &attr, ThreadMain, t) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!ok) {
    if (handleOut) *handleOut = nullptr;
    close(fd);
    delete t;
    return nullptr;
  }
  return t;
}

bool ThreadExitCode(Thread* t, uint32_t* code) {
  if (!t || !(t->state.load(std::memory_order_acquire) & kEnded)) return false;
  if (code) *code = t->exitCode.load(std::memory_order_relaxed);
  return true;
}

bool ThreadRaisePriority(Thread* t) {
  if (!t) return false;
  std::unique_lock<std::mutex> lock(t->mutex);
  // Right after ThreadCreate the thread may not have run yet; it records its
  // id before anything else.
  t->started.wait(lock, [t] { return t->kernelTid != 0; });
  if (!t->alive) return false;
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(t->kernelTid));
  if (now == -1 && errno != 0) return false;
  int wanted = now - kPriorityRaise;
  if (wanted < -20) wanted = -20;
  if (wanted == now) return true;
  // Without CAP_SYS_NICE or a generous RLIMIT_NICE this fails: normal.
  return setpriority(PRIO_PROCESS, static_cast<id_t>(t->kernelTid), wanted) == 0;
}

bool ThreadIsCurrent(Thread* t) { return t && t == t_current; }

void ThreadAbandon(Thread* t) {
  if (!t) return;
  // Count first, then mark: if the thread ends in between, it finds the mark
  // only after the count is there to drop.
  g_abandonedRunning.fetch_add(1, std::memory_order_acq_rel);
  const unsigned before = t->state.fetch_or(kAbandoned, std::memory_order_acq_rel);
  if (before & (kEnded | kAbandoned)) g_abandonedRunning.fetch_sub(1, std::memory_order_acq_rel);
}

int AbandonedThreadsRunning() { return g_abandonedRunning.load(std::memory_order_acquire); }

void ThreadRetain(Thread* t) {
  if (t) t->refs.fetch_add(1, std::memory_order_relaxed);
}

void ThreadClose(Thread* t) {
  if (t) Release(t);
}

bool WatchForks(void (*before)(), void (*parent)(), void (*child)()) {
  return pthread_atfork(before, parent, child) == 0;
}

namespace detail {

PollSpec ThreadPollSpec(Thread* t) { return {t->doneFd, POLLIN}; }

}  // namespace detail
}  // namespace tvx::plat

// Host windows: per-window FIFO queues of posted messages, standing in for a
// window's message queue.  The library's threads post to them on the data
// path; the host takes messages with WindowGet or waits on WindowFd.
//
// A handle names a slot of the window table and its generation, so a handle
// kept after its window went can only ever be refused, never reach another
// window.  The look-up takes no lock (see WindowTable); posting takes the
// window's post lock for a push: a poster never waits for the host nor for
// another window, and wakes a taker only when one sleeps.  The pieces of one
// read go in with one round of that lock.  A taker moves every waiting
// message into its own run with one round of the post lock; a taker that
// has recently been taking messages quickly spins briefly before it sleeps,
// and may sleep in poll on its posters' descriptors and read them itself.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "platform/platform.h"
#include "platform/waitable.h"

namespace tvx::plat {
namespace {

struct Window {
  explicit Window(int eventFd) : fd(eventFd) {}
  ~Window() { ::close(fd); }  // the last user is gone: nobody waits on it now
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Two locks, so that posters never wait behind a taker that serves a run:
  // posters append to `incoming` under postMutex; a taker moves all of
  // `incoming` into `run` at once (one postMutex round) and serves the next
  // takes from `run` under takeMutex alone.  Order: takeMutex, then postMutex.
  std::mutex takeMutex;
  std::deque<WindowMessage> run;  // guarded by takeMutex; older than incoming
  std::mutex postMutex;
  std::condition_variable arrived;
  std::deque<WindowMessage> incoming;  // guarded by postMutex
  // Undelivered messages, in `run` and `incoming`: what the limit and
  // WindowPending count.  Raised under postMutex with the push; lowered under
  // takeMutex with the pop (and under postMutex too while the descriptor is
  // kept), so posters, serialised, can never pass the limit.
  std::atomic<int> count{0};
  int sleepers = 0;    // takers asleep on `arrived`; guarded by postMutex
  int wakesSent = 0;   // notifications not yet answered by a waking taker; postMutex
  std::atomic<bool> destroyed{false};  // written under both locks
  // eventfd: readable exactly while count is not 0, from the first WindowFd
  // on.  A host that only takes messages never asks for it, and then no post
  // or take spends a system call on it.
  const int fd;
  std::atomic<bool> fdWanted{false};  // written under both locks
  // A poster held by this full window waits for its room signal.
  std::atomic<bool> roomWanted{false};
  // Posters whose descriptors a taker may watch (WindowWatchAdd); postMutex.
  std::vector<uint32_t> watchSources;
  // While a taker sleeps in poll on watched descriptors, posts ring the
  // eventfd (once, until the taker drains it).  Only while the host has not
  // asked for the descriptor: then it is this window's alone.
  bool watching = false;      // guarded by postMutex
  bool doorbellRung = false;  // guarded by postMutex
  // Serves that read something: written by the watching taker (one at a
  // time), read by tests.
  std::atomic<uint64_t> serves{0};
};

// The table of windows, read without a lock.  A slot holds one window at a
// time; its state word carries the slot's generation, whether the window is
// live and how many threads use it.  A look-up takes a reference with one
// compare-and-swap that checks the generation and the live bit, so a stale
// handle (an older generation) never reaches the slot's newer window, and a
// destroyed window takes no new users; the last reference of a destroyed
// window frees it and opens the slot to its next generation.  Slots live in
// chunks that are made as needed and never freed; only creating a window and
// recycling a slot take the table's lock.
//
// A handle is the slot's generation above kIndexBits bits of slot index + 1:
// within one slot a handle comes back only after 2^32 windows.
constexpr int kIndexBits = 20;
constexpr uint32_t kSlotsPerChunk = 256;
constexpr uint32_t kChunks = (1u << kIndexBits) / kSlotsPerChunk;
// Index + 1 must fit its bits: up to about a million windows at once.
constexpr uint32_t kMaxSlots = (1u << kIndexBits) - 1;
constexpr uint64_t kLive = 1ull << 31;
constexpr uint64_t kRefMask = kLive - 1;
static_assert(sizeof(WindowHandle) >= 8, "a handle carries a 32-bit generation and a slot index");

uint32_t GenerationOf(uint64_t state) { return static_cast<uint32_t>(state >> 32); }

struct alignas(64) WindowSlot {  // one line each: windows used by different threads share none
  std::atomic<uint64_t> state{0};
  Window* window = nullptr;  // written only while nobody holds a reference
};

struct WindowTable {
  std::atomic<WindowSlot*> chunks[kChunks] = {};
  std::mutex lock;                // creating windows and recycling slots
  uint32_t slotsMade = 0;         // guarded by lock
  std::vector<uint32_t> unused;   // slot indexes free for a next generation; guarded by lock
};

// Never destroyed: windows may still be used by threads that outlive static
// destruction at process exit.
WindowTable& Table() {
  static WindowTable* table = new WindowTable;
  return *table;
}

std::atomic<WindowReleaser> gReleaser{nullptr};
std::atomic<WindowRoomHook> gRoomHook{nullptr};

void SayRoom(WindowHandle w) {
  if (WindowRoomHook hook = gRoomHook.load(std::memory_order_acquire)) hook(w);
}

WindowSlot* SlotAt(uint32_t index) {
  WindowSlot* chunk = Table().chunks[index / kSlotsPerChunk].load(std::memory_order_acquire);
  return chunk != nullptr ? &chunk[index % kSlotsPerChunk] : nullptr;
}

// The last reference to a destroyed window: the window goes, and the slot
// is free for its next generation.
void Reclaim(WindowSlot* slot, uint32_t index, uint64_t state) {
  delete slot->window;
  slot->window = nullptr;
  slot->state.store(static_cast<uint64_t>(GenerationOf(state) + 1) << 32, std::memory_order_release);
  WindowTable& t = Table();
  try {
    std::lock_guard<std::mutex> guard(t.lock);
    t.unused.push_back(index);
  } catch (...) {
    // Without room in the list the slot stays unused; nothing else is lost.
  }
}

// A counted reference to a live window, or none.
class WindowRef {
 public:
  explicit WindowRef(WindowHandle w) {
    uint64_t low = w & ((1ull << kIndexBits) - 1);
    uint64_t generation = w >> kIndexBits;
    if (low == 0 || generation > UINT32_MAX) return;
    uint32_t index = static_cast<uint32_t>(low - 1);
    WindowSlot* slot = SlotAt(index);
    if (slot == nullptr) return;
    uint64_t s = slot->state.load(std::memory_order_acquire);
    for (;;) {
      if (GenerationOf(s) != generation || !(s & kLive) || (s & kRefMask) == kRefMask) return;
      if (slot->state.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_acquire)) break;
    }
    slot_ = slot;
    index_ = index;
    window_ = slot->window;
  }
  ~WindowRef() {
    if (slot_ == nullptr) return;
    uint64_t s = slot_->state.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (!(s & kLive) && (s & kRefMask) == 0) Reclaim(slot_, index_, s);
  }
  WindowRef(const WindowRef&) = delete;
  WindowRef& operator=(const WindowRef&) = delete;
  explicit operator bool() const { return window_ != nullptr; }
  Window* operator->() const { return window_; }
  Window& operator*() const { return *window_; }
  // Takes the live bit away: true for the one destroyer that did so.
  bool Retire() {
    uint64_t s = slot_->state.load(std::memory_order_relaxed);
    while (s & kLive) {
      if (slot_->state.compare_exchange_weak(s, s & ~kLive, std::memory_order_acq_rel, std::memory_order_relaxed))
        return true;
    }
    return false;
  }

 private:
  WindowSlot* slot_ = nullptr;
  uint32_t index_ = 0;
  Window* window_ = nullptr;
};

// Both under postMutex, so the descriptor always agrees with the count.  The
// eventfd is non-blocking: a drain of an unset counter is harmless.
void MarkReadable(Window& win) {
  uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(win.fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

void MarkEmpty(Window& win) {
  uint64_t value;
  ssize_t n;
  do {
    n = ::read(win.fd, &value, sizeof value);
  } while (n < 0 && errno == EINTR);
}

// Under postMutex: a watching taker wakes, once however many posts come.
void RingDoorbell(Window& win) {
  if (!win.watching || win.doorbellRung) return;
  win.doorbellRung = true;
  uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(win.fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

std::atomic<WindowWatchCollect> gCollect{nullptr};
std::atomic<WindowWatchServe> gServe{nullptr};
std::atomic<bool> gWatchAllowed{true};

// TAMVEX_NO_HOST_READ=1: takers never watch, for comparison.
bool WatchTurnedOff() {
  static const bool off = [] {
    const char* v = std::getenv("TAMVEX_NO_HOST_READ");
    return v != nullptr && v[0] != '\0' && v[0] != '0';
  }();
  return off;
}
}  // namespace

WindowHandle WindowCreate() {
  try {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return 0;
    Window* win = new (std::nothrow) Window(fd);
    if (win == nullptr) {
      ::close(fd);
      return 0;
    }
    WindowTable& t = Table();
    uint32_t index = 0;
    {
      std::lock_guard<std::mutex> guard(t.lock);
      if (!t.unused.empty()) {
        index = t.unused.back();
        t.unused.pop_back();
      } else if (t.slotsMade < kMaxSlots) {
        index = t.slotsMade;
        std::atomic<WindowSlot*>& chunk = t.chunks[index / kSlotsPerChunk];
        if (chunk.load(std::memory_order_relaxed) == nullptr) {
          WindowSlot* made = new (std::nothrow) WindowSlot[kSlotsPerChunk];
          if (made == nullptr) {
            delete win;
            return 0;
          }
          chunk.store(made, std::memory_order_release);
        }
        ++t.slotsMade;
      } else {
        delete win;
        return 0;
      }
    }
    WindowSlot* slot = SlotAt(index);
    slot->window = win;
    uint64_t state = slot->state.load(std::memory_order_relaxed);
    slot->state.store(state | kLive, std::memory_order_release);
    return (static_cast<WindowHandle>(GenerationOf(state)) << kIndexBits) | (index + 1);
  } catch (...) {
    return 0;
  }
}

void WindowDestroy(WindowHandle w) {
  try {
    WindowRef win(w);
    // Only one destroyer goes on; from here no look-up finds the window.
    if (!win || !win.Retire()) return;
    std::deque<WindowMessage> left;
    {
      std::lock_guard<std::mutex> take(win->takeMutex);
      std::lock_guard<std::mutex> post(win->postMutex);
      win->destroyed.store(true, std::memory_order_release);
      RingDoorbell(*win);
      left.swap(win->run);
      for (const WindowMessage& m : win->incoming) left.push_back(m);
      win->incoming.clear();
      if (win->count.exchange(0, std::memory_order_relaxed) != 0 && win->fdWanted.load(std::memory_order_relaxed))
        MarkEmpty(*win);
    }
    win->arrived.notify_all();
    // Buffers of messages nobody will take go back to their owner.  Outside
    // every lock: the releaser may take the library's own locks.
    if (WindowReleaser release = gReleaser.load(std::memory_order_acquire)) {
      for (const WindowMessage& m : left) {
        if (m.lParam != 0) release(m);
      }
    }
    // A poster held by this window learns that it is gone.  Called always:
    // whoever asked for the signal after this look finds the window gone.
    SayRoom(w);
    // The descriptor closes with the last reference: here, or when the last
    // thread still inside WindowGet leaves.
  } catch (...) {
  }
}

int WindowPostBatch(WindowHandle w, const WindowMessage* messages, int count) {
  try {
    WindowRef win(w);
    if (!win) return -1;
    if (count <= 0) return 0;
    if (FaultHit(Fault::kWindowPost)) return 0;
    int wakes = 0;
    int posted = 0;
    {
      std::lock_guard<std::mutex> guard(win->postMutex);
      if (win->destroyed.load(std::memory_order_relaxed)) return -1;
      int room = kWindowQueueLimit - win->count.load(std::memory_order_relaxed);
      posted = count < room ? count : (room > 0 ? room : 0);
      if (posted == 0) return 0;
      win->incoming.insert(win->incoming.end(), messages, messages + posted);
      if (win->count.fetch_add(posted, std::memory_order_release) == 0 && win->fdWanted.load(std::memory_order_relaxed))
        MarkReadable(*win);
      // Only a sleeping taker costs a wake-up, and only one per sleeper and
      // message: a taker that is awake, spinning or already woken takes
      // these with the rest.
      int asleep = win->sleepers - win->wakesSent;
      wakes = posted < asleep ? posted : (asleep > 0 ? asleep : 0);
      win->wakesSent += wakes;
      RingDoorbell(*win);
    }
    for (int i = 0; i < wakes; ++i) win->arrived.notify_one();
    return posted;
  } catch (...) {
    return 0;
  }
}

bool WindowPost(WindowHandle w, const WindowMessage& m) { return WindowPostBatch(w, &m, 1) == 1; }

namespace {

// Takes the oldest undelivered message: 1, 0 when there is none, -1 when the
// window is gone.  *sayRoom tells that this take is the one to give a held
// poster its room signal.
int TakeOne(Window& win, WindowMessage* out, bool* sayRoom) {
  std::lock_guard<std::mutex> take(win.takeMutex);
  if (win.destroyed.load(std::memory_order_relaxed)) return -1;
  // The post lock is needed to refill the run, and while the descriptor is
  // kept: a post must not mark it readable between this count and the drain.
  const bool keepFd = win.fdWanted.load(std::memory_order_relaxed);
  std::unique_lock<std::mutex> post(win.postMutex, std::defer_lock);
  if (win.run.empty() || keepFd) post.lock();
  if (win.run.empty()) {
    if (win.incoming.empty()) return 0;
    win.run.swap(win.incoming);
  }
  if (out) *out = win.run.front();
  win.run.pop_front();
  // Store-buffer pairing with WindowWatchRoom: the poster writes roomWanted
  // and then reads count, this take writes count and then reads roomWanted.
  // With all four sequentially consistent, at least one side sees the other
  // (on every architecture, not only where read-modify-writes are full
  // barriers): either this take gives the signal or the poster sees room.
  const int before = win.count.fetch_sub(1, std::memory_order_seq_cst);
  if (keepFd && before == 1) MarkEmpty(win);
  *sayRoom = before - 1 <= kWindowRoomMark && win.roomWanted.load(std::memory_order_seq_cst) &&
             win.roomWanted.exchange(false, std::memory_order_seq_cst);
  return 1;
}

bool SpinForMessage(Window& win, int64_t untilNs) {
  do {
    if (win.count.load(std::memory_order_acquire) > 0 || win.destroyed.load(std::memory_order_acquire)) return true;
  } while (detail::SpinStep(untilNs));
  return false;
}

enum class Watched {
  kNotWatched,  // nothing to watch: sleep on the condition (the lock is still held)
  kWoken,       // look at the window again
  kServeless,   // a ready descriptor gave nothing: sleep without watching from now on
  kTimedOut,
};

// Sleeps in poll on the doorbell and the posters' descriptors, then serves
// those that were ready.  Entered with the post lock held, after the window
// was found empty; returns with it released, unless nothing was watched.
Watched WatchAndServe(Window& win, std::unique_lock<std::mutex>& guard, int32_t timeoutMs,
                      std::chrono::steady_clock::time_point deadline) {
  const WindowWatchCollect collect = gCollect.load(std::memory_order_acquire);
  const WindowWatchServe serve = gServe.load(std::memory_order_acquire);
  const size_t sources = win.watchSources.size();
  // Only where nothing spins (fewer than four CPUs): where threads spin, a
  // round trip's four threads come to spin together and it is faster than
  // one wake-up; a taker that watched would put that chain to sleep.
  if (SpinMaxThreads() > 0 || !gWatchAllowed.load(std::memory_order_relaxed) || WatchTurnedOff()) return Watched::kNotWatched;
  if (collect == nullptr || serve == nullptr || sources == 0 || sources > kWindowWatchMax || win.watching ||
      win.fdWanted.load(std::memory_order_relaxed) || FaultHit(Fault::kWindowWatch))
    return Watched::kNotWatched;
  int waitMs = -1;
  if (timeoutMs >= 0) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      guard.unlock();
      return Watched::kTimedOut;
    }
    // Rounded up: a wake-up a little early would only come back here.
    waitMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }
  // Under the post lock: a poster that stops being watched takes it too
  // (WindowWatchRemove), so it is either left out here or rings.
  WindowWatch watches[kWindowWatchMax];
  int n = 0;
  for (uint32_t source : win.watchSources) {
    if (collect(source, &watches[n])) ++n;
  }
  if (n == 0) return Watched::kNotWatched;
  pollfd fds[kWindowWatchMax + 1];
  fds[0] = {win.fd, POLLIN, 0};
  for (int i = 0; i < n; ++i) fds[i + 1] = {watches[i].fd, POLLIN, 0};
  win.watching = true;
  guard.unlock();
  const int r = ::poll(fds, static_cast<nfds_t>(n + 1), waitMs);
  guard.lock();
  win.watching = false;
  if (win.doorbellRung) {
    MarkEmpty(win);
    win.doorbellRung = false;
    // The host asked for the descriptor meanwhile: it is readable while a
    // message waits, from now on.
    if (win.fdWanted.load(std::memory_order_relaxed) && win.count.load(std::memory_order_relaxed) > 0)
      MarkReadable(win);
  }
  guard.unlock();
  bool gaveNothing = false;
  for (int i = 0; r > 0 && i < n; ++i) {
    if (fds[i + 1].revents == 0) continue;
    if (serve(watches[i])) {
      win.serves.fetch_add(1, std::memory_order_relaxed);
    } else {
      gaveNothing = true;  // another thread reads it, or it is not what was watched
    }
  }
  return gaveNothing ? Watched::kServeless : Watched::kWoken;
}

}  // namespace

int WindowGet(WindowHandle w, WindowMessage* out, int32_t timeoutMs) {
  try {
    WindowRef win(w);
    if (!win) return -1;
    // The clock is read once the first look found nothing: a message that
    // was waiting costs no look at it, and says nothing of the next wait.
    int64_t startNs = 0;
    std::chrono::steady_clock::time_point deadline{};
    detail::WaitEnd end = detail::WaitEnd::kFired;
    bool spun = false;
    bool mayWatch = true;
    // One last look once the time is up: a message that came with the
    // deadline is taken.  Called with no window lock held.
    auto lastLook = [&] {
      bool sayRoom = false;
      const int last = TakeOne(*win, out, &sayRoom);
      if (sayRoom) SayRoom(w);
      if (last == 0) detail::NoteWaitEnd(detail::WaitEnd::kTimedOut, startNs, detail::NowNs());
      return last;
    };
    for (;;) {
      bool sayRoom = false;
      const int rc = TakeOne(*win, out, &sayRoom);
      if (rc != 0) {
        if (sayRoom) SayRoom(w);
        if (rc == 1 && startNs != 0) detail::NoteWaitEnd(end, startNs, detail::NowNs());
        return rc;
      }
      if (timeoutMs == 0) return 0;
      if (startNs == 0) {
        startNs = detail::NowNs();
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
      }
      if (!spun) {
        spun = true;
        const int64_t budget = detail::SpinBudgetNs(timeoutMs, startNs);
        if (budget > 0 && detail::SpinClaim()) {
          const bool seen = SpinForMessage(*win, startNs + budget);
          detail::SpinRelease();
          end = seen ? detail::WaitEnd::kCaught : detail::WaitEnd::kSpinMissed;
          if (seen) continue;
        }
      }
      // Sleeping now: whatever the spin saw, another taker got it.
      if (end == detail::WaitEnd::kCaught) end = detail::WaitEnd::kSpinMissed;
      std::unique_lock<std::mutex> guard(win->postMutex);
      if (win->destroyed.load(std::memory_order_relaxed) || win->count.load(std::memory_order_relaxed) > 0) continue;
      if (mayWatch) {
        const Watched watched = WatchAndServe(*win, guard, timeoutMs, deadline);
        if (watched == Watched::kServeless) mayWatch = false;
        if (watched == Watched::kTimedOut) return lastLook();
        if (watched != Watched::kNotWatched) continue;
      }
      // One wait, then a look: a taker that wakes always answers one
      // notification, so that posters' count of wakes in flight stays true
      // even when another taker got the message first.
      ++win->sleepers;
      bool timedOut = false;
      if (timeoutMs < 0) {
        win->arrived.wait(guard);
      } else {
        timedOut = win->arrived.wait_until(guard, deadline) == std::cv_status::timeout;
      }
      --win->sleepers;
      if (win->wakesSent > 0) --win->wakesSent;
      if (timedOut) {
        guard.unlock();
        return lastLook();
      }
    }
  } catch (...) {
    return -1;
  }
}

int WindowFd(WindowHandle w) {
  try {
    WindowRef win(w);
    if (!win) return -1;
    std::lock_guard<std::mutex> take(win->takeMutex);
    std::lock_guard<std::mutex> post(win->postMutex);
    if (!win->fdWanted.load(std::memory_order_relaxed)) {
      win->fdWanted.store(true, std::memory_order_relaxed);
      if (win->count.load(std::memory_order_relaxed) > 0) MarkReadable(*win);
    }
    return win->fd;
  } catch (...) {
    return -1;
  }
}

int WindowPending(WindowHandle w) {
  try {
    WindowRef win(w);
    if (!win) return -1;
    if (win->destroyed.load(std::memory_order_acquire)) return -1;
    return win->count.load(std::memory_order_acquire);
  } catch (...) {
    return -1;
  }
}

bool WindowWatchRoom(WindowHandle w) {
  try {
    WindowRef win(w);
    if (!win) return true;
    win->roomWanted.store(true, std::memory_order_seq_cst);  // see TakeOne
    // A destroy that this look misses calls the hook after it: the caller
    // listed itself before asking.
    if (win->destroyed.load(std::memory_order_acquire)) return true;
    return win->count.load(std::memory_order_seq_cst) <= kWindowRoomMark;
  } catch (...) {
    return true;
  }
}

void WindowSetReleaser(WindowReleaser r) { gReleaser.store(r, std::memory_order_release); }

void WindowSetRoomHook(WindowRoomHook hook) { gRoomHook.store(hook, std::memory_order_release); }

void WindowSetWatchHooks(WindowWatchCollect collect, WindowWatchServe serve) {
  gCollect.store(collect, std::memory_order_release);
  gServe.store(serve, std::memory_order_release);
}

void WindowWatchAdd(WindowHandle w, uint32_t source) {
  try {
    WindowRef win(w);
    if (!win) return;
    std::lock_guard<std::mutex> post(win->postMutex);
    win->watchSources.push_back(source);
  } catch (...) {
    // Without room in the list the source is not watched; its poster reads it.
  }
}

void WindowWatchRemove(WindowHandle w, uint32_t source) {
  try {
    WindowRef win(w);
    if (!win) return;
    std::lock_guard<std::mutex> post(win->postMutex);
    std::vector<uint32_t>& list = win->watchSources;
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i] == source) {
        list[i] = list.back();
        list.pop_back();
        break;
      }
    }
    RingDoorbell(*win);
  } catch (...) {
  }
}

void SetWindowWatchAllowed(bool allowed) { gWatchAllowed.store(allowed, std::memory_order_relaxed); }

uint64_t WindowWatchServes(WindowHandle w) {
  try {
    WindowRef win(w);
    return win ? win->serves.load(std::memory_order_relaxed) : 0;
  } catch (...) {
    return 0;
  }
}

bool WindowWatched(WindowHandle w) {
  try {
    WindowRef win(w);
    if (!win) return false;
    std::lock_guard<std::mutex> post(win->postMutex);
    return win->watching;
  } catch (...) {
    return false;
  }
}

}  // namespace tvx::plat

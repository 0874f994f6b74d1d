// Host windows: per-window FIFO queues of posted messages, standing in for a
// window's message queue.  The library's threads post to them on the data
// path; the host takes messages with WindowGet or waits on WindowFd.
//
// Handles come from a 64-bit counter and are never reused, so a handle kept
// after its window went can only ever be refused, never reach another window.
// Posting takes the table lock shared, for the look-up only, and the window's
// own lock for a push: a poster never waits for the host nor for another
// window.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/platform.h"

namespace tvx::plat {
namespace {

struct Window {
  explicit Window(int eventFd) : fd(eventFd) {}
  ~Window() { ::close(fd); }  // the last user is gone: nobody waits on it now
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<WindowMessage> queue;  // guarded by mutex
  int waiters = 0;                  // threads inside WindowGet; guarded by mutex
  bool destroyed = false;           // guarded by mutex
  // eventfd: readable exactly while the queue is not empty, from the first
  // WindowFd on.  A host that only takes messages never asks for it, and
  // then no post or take spends a system call on it.
  const int fd;
  bool fdWanted = false;  // guarded by mutex
};

struct WindowTable {
  std::shared_mutex lock;
  std::unordered_map<WindowHandle, std::shared_ptr<Window>> windows;
  WindowHandle lastHandle = 0;  // guarded by lock (exclusive)
};

// Never destroyed: windows may still be used by threads that outlive static
// destruction at process exit.
WindowTable& Table() {
  static WindowTable* table = new WindowTable;
  return *table;
}

std::atomic<WindowReleaser> gReleaser{nullptr};
std::atomic<WindowRoomHook> gRoomHook{nullptr};

void SayRoom() {
  if (WindowRoomHook hook = gRoomHook.load(std::memory_order_acquire)) hook();
}

std::shared_ptr<Window> Find(WindowHandle w) {
  WindowTable& t = Table();
  std::shared_lock<std::shared_mutex> guard(t.lock);
  auto it = t.windows.find(w);
  if (it == t.windows.end()) return nullptr;
  return it->second;
}

// Both under the window's lock, so the descriptor always agrees with the
// queue.  The eventfd is non-blocking: a drain of an unset counter is harmless.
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

}  // namespace

WindowHandle WindowCreate() {
  try {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return 0;
    std::shared_ptr<Window> win;
    try {
      win = std::make_shared<Window>(fd);
    } catch (...) {
      ::close(fd);
      return 0;
    }
    WindowTable& t = Table();
    std::unique_lock<std::shared_mutex> guard(t.lock);
    WindowHandle handle = ++t.lastHandle;
    t.windows.emplace(handle, std::move(win));
    return handle;
  } catch (...) {
    return 0;
  }
}

void WindowDestroy(WindowHandle w) {
  try {
    std::shared_ptr<Window> win;
    {
      WindowTable& t = Table();
      std::unique_lock<std::shared_mutex> guard(t.lock);
      auto it = t.windows.find(w);
      if (it == t.windows.end()) return;
      win = std::move(it->second);
      t.windows.erase(it);
    }
    std::deque<WindowMessage> left;
    bool wasFull = false;
    {
      std::lock_guard<std::mutex> guard(win->mutex);
      win->destroyed = true;
      wasFull = win->queue.size() >= static_cast<size_t>(kWindowQueueLimit);
      left.swap(win->queue);
      if (!left.empty()) MarkEmpty(*win);
    }
    win->arrived.notify_all();
    // Buffers of messages nobody will take go back to their owner.  Outside
    // every lock: the releaser may take the library's own locks.
    if (WindowReleaser release = gReleaser.load(std::memory_order_acquire)) {
      for (const WindowMessage& m : left) {
        if (m.lParam != 0) release(m);
      }
    }
    // A poster held by this full window learns that it is gone.
    if (wasFull) SayRoom();
    // The descriptor closes with the last reference: here, or when the last
    // thread still inside WindowGet leaves.
  } catch (...) {
  }
}

bool WindowPost(WindowHandle w, const WindowMessage& m) {
  try {
    std::shared_ptr<Window> win = Find(w);
    if (!win) return false;
    if (FaultHit(Fault::kWindowPost)) return false;
    bool wake;
    {
      std::lock_guard<std::mutex> guard(win->mutex);
      if (win->destroyed) return false;
      if (win->queue.size() >= static_cast<size_t>(kWindowQueueLimit)) return false;
      win->queue.push_back(m);
      if (win->queue.size() == 1 && win->fdWanted) MarkReadable(*win);
      wake = win->waiters > 0;
    }
    if (wake) win->arrived.notify_one();
    return true;
  } catch (...) {
    return false;
  }
}

int WindowGet(WindowHandle w, WindowMessage* out, int32_t timeoutMs) {
  try {
    std::shared_ptr<Window> win = Find(w);
    if (!win) return -1;
    std::unique_lock<std::mutex> guard(win->mutex);
    auto ready = [&] { return win->destroyed || !win->queue.empty(); };
    if (!ready()) {
      if (timeoutMs == 0) return 0;
      ++win->waiters;
      if (timeoutMs < 0) {
        win->arrived.wait(guard, ready);
      } else {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        win->arrived.wait_until(guard, deadline, ready);
      }
      --win->waiters;
    }
    if (win->destroyed) return -1;
    if (win->queue.empty()) return 0;
    if (out) *out = win->queue.front();
    bool wasFull = win->queue.size() >= static_cast<size_t>(kWindowQueueLimit);
    win->queue.pop_front();
    if (win->queue.empty() && win->fdWanted) MarkEmpty(*win);
    guard.unlock();
    if (wasFull) SayRoom();
    return 1;
  } catch (...) {
    return -1;
  }
}

int WindowFd(WindowHandle w) {
  try {
    std::shared_ptr<Window> win = Find(w);
    if (!win) return -1;
    std::lock_guard<std::mutex> guard(win->mutex);
    if (!win->fdWanted) {
      win->fdWanted = true;
      if (!win->queue.empty()) MarkReadable(*win);
    }
    return win->fd;
  } catch (...) {
    return -1;
  }
}

int WindowPending(WindowHandle w) {
  try {
    std::shared_ptr<Window> win = Find(w);
    if (!win) return -1;
    std::lock_guard<std::mutex> guard(win->mutex);
    if (win->destroyed) return -1;
    return static_cast<int>(win->queue.size());
  } catch (...) {
    return -1;
  }
}

void WindowSetReleaser(WindowReleaser r) { gReleaser.store(r, std::memory_order_release); }

void WindowSetRoomHook(WindowRoomHook hook) { gRoomHook.store(hook, std::memory_order_release); }

}  // namespace tvx::plat

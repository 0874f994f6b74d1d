// Bounded private heaps.  Each block is its own malloc with a header that
// links it into the heap's list, so the heap can be destroyed with blocks
// still live; the header is exactly the bookkeeping that counts against the
// heap's maximum.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/platform.h"

namespace tvx::plat {
namespace {

struct BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
  size_t bytes;
};

static_assert(sizeof(BlockHeader) <= kHeapBlockOverhead, "block header exceeds the bookkeeping size");
// malloc aligns to max_align_t; the header must keep the caller's block so.
static_assert(kHeapBlockOverhead % alignof(std::max_align_t) == 0, "bookkeeping breaks alignment");

// Larger requests fail before malloc: no allocator hands out more than
// PTRDIFF_MAX, and the size with its header must not wrap.
constexpr size_t kLargestBlock = static_cast<size_t>(PTRDIFF_MAX) - kHeapBlockOverhead;

BlockHeader* HeaderOf(void* block) {
  return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(block) - kHeapBlockOverhead);
}

void* BlockOf(BlockHeader* h) { return reinterpret_cast<unsigned char*>(h) + kHeapBlockOverhead; }

}  // namespace

struct Heap {
  bool serialize;
  size_t maximum;  // 0: none
  size_t inUse;
  BlockHeader* first;
  std::mutex mutex;
};

namespace {

class HeapGuard {  // the heap's lock, unless the caller serializes
 public:
  explicit HeapGuard(Heap* h) : h_(h) {
    if (h_->serialize) h_->mutex.lock();
  }
  ~HeapGuard() {
    if (h_->serialize) h_->mutex.unlock();
  }
  HeapGuard(const HeapGuard&) = delete;
  HeapGuard& operator=(const HeapGuard&) = delete;

 private:
  Heap* h_;
};

}  // namespace

Heap* HeapCreate(uint32_t flags, size_t /*initialSize*/, size_t maximumSize) {
  if (FaultHit(Fault::kHeapCreate)) return nullptr;
  return new (std::nothrow) Heap{(flags & kHeapNoSerialize) == 0, maximumSize, 0, nullptr, {}};
}

void* HeapAlloc(Heap* h, size_t bytes, bool zero) {
  if (!h || bytes > kLargestBlock) return nullptr;
  const size_t need = bytes + kHeapBlockOverhead;
  HeapGuard guard(h);
  if (h->maximum != 0 && (need > h->maximum || h->inUse > h->maximum - need)) return nullptr;
  void* raw = zero ? std::calloc(1, need) : std::malloc(need);
  if (!raw) return nullptr;
  h->inUse += need;
  BlockHeader* b = static_cast<BlockHeader*>(raw);
  b->bytes = bytes;
  b->prev = nullptr;
  b->next = h->first;
  if (h->first) h->first->prev = b;
  h->first = b;
  return BlockOf(b);
}

void HeapFree(Heap* h, void* block) {
  if (!h || !block) return;
  BlockHeader* b = HeaderOf(block);
  {
    HeapGuard guard(h);
    if (b->prev) b->prev->next = b->next;
    else h->first = b->next;
    if (b->next) b->next->prev = b->prev;
    h->inUse -= b->bytes + kHeapBlockOverhead;
  }
  std::free(b);
}

void HeapDestroy(Heap* h) {
  if (!h) return;
  BlockHeader* b = h->first;
  while (b) {
    BlockHeader* next = b->next;
    std::free(b);
    b = next;
  }
  delete h;
}

size_t HeapBytesInUse(Heap* h) {
  if (!h) return 0;
  HeapGuard guard(h);
  return h->inUse;
}

}  // namespace tvx::plat

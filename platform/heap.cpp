// Bounded private heaps.  Each block is its own malloc with a header that
// links it into the heap's list, so the heap can be destroyed with blocks
// still live; the header is exactly the bookkeeping that counts against the
// heap's maximum.  A few large blocks are kept for reuse (see kKeepFrom).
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
  size_t bytes;     // asked for by the block's current use
  size_t capacity;  // usable bytes of the memory behind the header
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

// Large blocks that were given back are kept, cleared, for the next large
// request: a framed receive buffer is ten times its payload, and clearing
// it (or the allocator trimming and regrowing its arena around it) on the
// thread that allocates was most of the cost of a large packet.  The clear
// is done by the thread that gives the block back.  Kept blocks do not
// count as in use; a kept block serves a request of at least half its size.
constexpr size_t kKeepFrom = 64 * 1024;
constexpr int kKeptBlocks = 4;

}  // namespace

struct Heap {
  bool serialize;
  size_t maximum;  // 0: none
  size_t inUse;
  BlockHeader* first;
  std::mutex mutex;
  BlockHeader* kept[kKeptBlocks];  // cleared in full, not listed
  int keptCount;
  int keptReserved;  // places promised to blocks being cleared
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

// Under the heap's lock: whether a block that leaves use is to be kept.
bool ReserveKeeping(Heap* h, BlockHeader* b) {
  if (b->capacity + kHeapBlockOverhead < kKeepFrom || h->keptCount + h->keptReserved >= kKeptBlocks) return false;
  ++h->keptReserved;
  return true;
}

// Outside the lock: clears and keeps the block, or frees it.  Behind
// `bytes` a block is clear already: it was, when it was kept or made.
void Release(Heap* h, BlockHeader* b, bool keep) {
  if (!keep) {
    std::free(b);
    return;
  }
  std::memset(BlockOf(b), 0, b->bytes);
  HeapGuard guard(h);
  --h->keptReserved;
  h->kept[h->keptCount++] = b;
}

}  // namespace

Heap* HeapCreate(uint32_t flags, size_t /*initialSize*/, size_t maximumSize) {
  if (FaultHit(Fault::kHeapCreate)) return nullptr;
  return new (std::nothrow) Heap{(flags & kHeapNoSerialize) == 0, maximumSize, 0, nullptr, {}};
}

void* HeapAlloc(Heap* h, size_t bytes, bool zero) {
  if (!h || bytes > kLargestBlock) return nullptr;
  const size_t need = bytes + kHeapBlockOverhead;
  if (h->maximum != 0 && need > h->maximum) return nullptr;
  // A kept block, or new memory got outside the heap's lock so that other
  // threads' frees do not wait for the allocator; a block that finds the
  // heap full meanwhile goes back at once.
  BlockHeader* b = nullptr;
  if (need >= kKeepFrom) {
    HeapGuard guard(h);
    for (int i = 0; i < h->keptCount; ++i) {
      size_t c = h->kept[i]->capacity;
      if (c >= bytes && c / 2 <= bytes) {
        b = h->kept[i];
        h->kept[i] = h->kept[--h->keptCount];
        break;
      }
    }
  }
  if (b == nullptr) {
    void* fresh = zero ? std::calloc(1, need) : std::malloc(need);
    if (!fresh) return nullptr;
    b = static_cast<BlockHeader*>(fresh);
    b->capacity = bytes;
  }
  b->bytes = bytes;
  bool full = false, keep = false;
  {
    HeapGuard guard(h);
    full = h->maximum != 0 && h->inUse > h->maximum - need;
    if (full) {
      keep = ReserveKeeping(h, b);
    } else {
      h->inUse += need;
      b->prev = nullptr;
      b->next = h->first;
      if (h->first) h->first->prev = b;
      h->first = b;
    }
  }
  if (full) {
    Release(h, b, keep);
    return nullptr;
  }
  return BlockOf(b);
}

void HeapFree(Heap* h, void* block) {
  if (!h || !block) return;
  BlockHeader* b = HeaderOf(block);
  bool keep;
  {
    HeapGuard guard(h);
    if (b->prev) b->prev->next = b->next;
    else h->first = b->next;
    if (b->next) b->next->prev = b->prev;
    h->inUse -= b->bytes + kHeapBlockOverhead;
    keep = ReserveKeeping(h, b);
  }
  Release(h, b, keep);
}

void HeapDestroy(Heap* h) {
  if (!h) return;
  BlockHeader* b = h->first;
  while (b) {
    BlockHeader* next = b->next;
    std::free(b);
    b = next;
  }
  for (int i = 0; i < h->keptCount; ++i) std::free(h->kept[i]);
  delete h;
}

size_t HeapBytesInUse(Heap* h) {
  if (!h) return 0;
  HeapGuard guard(h);
  return h->inUse;
}

}  // namespace tvx::plat

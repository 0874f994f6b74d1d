// Bounded private heaps.
//
// What is in use is one atomic count, raised by a compare-and-swap against
// the maximum before any memory is taken, so the bound holds exactly however
// many threads allocate at once.
//
// Blocks below 64 KiB with their bookkeeping, and blocks with a zero tail,
// are cached blocks carved from chunks of the heap's own (heap_blocks.cpp):
// taking one and giving it back costs no lock.  The rest are listed in a
// registry of their address, split into shards with a lock each, so that
// destroying the heap releases them all and a block given back twice is
// noticed without touching its memory (which may already be unmapped or
// reused by malloc).
//
// Large blocks (kMapFrom and up) are anonymous mappings of their own: a
// fresh mapping reads as zero, and a freed one is kept for reuse once it
// reads as zero again, the pages its user wrote cleared and the rest given
// back with madvise(MADV_DONTNEED).  So a zeroed large block costs only what
// its users write, never a clear of the whole block.  (MADV_FREE would be
// cheaper, but its pages may keep their old content.)
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/heap_internal.h"

namespace tvx::plat {
namespace {

using heap::Poison;
using heap::Unpoison;
using heap::Pagemap;
using heap::PageSize;
using heap::kPagePresent;
using heap::kPageSwapped;

void Unmap(void* p, size_t n) {
  Unpoison(p, n);
  munmap(p, n);
}

struct BlockHeader {
  size_t bytes;   // asked for by the block's user
  size_t mapped;  // length of the block's own mapping; 0: from malloc
  size_t unused[2];
};

static_assert(sizeof(BlockHeader) == kHeapBlockOverhead, "block header is the bookkeeping counted per block");
// malloc aligns to max_align_t; the header must keep the caller's block so.
static_assert(kHeapBlockOverhead % alignof(std::max_align_t) == 0, "bookkeeping breaks alignment");

// Larger requests fail before any memory is taken: no allocator hands out
// more than PTRDIFF_MAX, and the size with its header must not wrap.
constexpr size_t kLargestBlock = static_cast<size_t>(PTRDIFF_MAX) - kHeapBlockOverhead;

// Blocks of this size and more, bookkeeping included, are mappings.  A
// framed receive buffer is ten times its payload plus 4096 bytes, so every
// frame above about 6 KB of payload takes this path.
constexpr size_t kMapFrom = 64 * 1024;

// Freed mappings kept per heap.  Beyond the pages their last users wrote
// they cost address space only.  A kept mapping is one word: its page-aligned
// address with its length in pages in the low bits, so that a reader never
// has to look inside a mapping another thread may be unmapping.
using heap::kKeptMappings;
constexpr uintptr_t kPageCountBits = 12;
constexpr uintptr_t kPageCountMask = (uintptr_t{1} << kPageCountBits) - 1;
constexpr uintptr_t kKeptBusy = 1;  // a place taken by a mapping being cleared

// At most this many pages of a freed mapping are cleared by hand (the rest
// is given back to the kernel): enough for the largest frame's payload.
constexpr size_t kClearPages = 20;

// Registry shards of a heap used from many threads: enough that threads
// allocating and freeing at once seldom meet on one lock.
constexpr unsigned kShardsLocked = 64;

// Shards of the cache of a heap used from many threads: each thread takes
// its blocks from one, and a block goes back to the shard it came from.
constexpr unsigned kCacheShards = 16;

}  // namespace

// Live blocks whose address falls to this shard: an open-addressing set of
// addresses (0: empty) with linear probing, at most half full.
struct alignas(64) RegistryShard {
  std::mutex mutex;
  uintptr_t* slots = nullptr;
  size_t capacity = 0;  // a power of two, or 0
  size_t count = 0;
};

namespace {

using Shard = RegistryShard;

size_t SlotOf(const Shard& s, uint64_t mix) { return static_cast<size_t>(mix >> 8) & (s.capacity - 1); }

// Moves the shard's entries into a table of `capacity` slots.
bool Resize(Shard& s, size_t capacity) {
  auto* slots = static_cast<uintptr_t*>(std::calloc(capacity, sizeof(uintptr_t)));
  if (slots == nullptr) return false;
  uintptr_t* old = s.slots;
  const size_t oldCapacity = s.capacity;
  s.slots = slots;
  s.capacity = capacity;
  for (size_t i = 0; i < oldCapacity; ++i) {
    if (old[i] == 0) continue;
    size_t j = SlotOf(s, Mix(old[i]));
    while (s.slots[j] != 0) j = (j + 1) & (capacity - 1);
    s.slots[j] = old[i];
  }
  std::free(old);
  return true;
}

constexpr size_t kFirstCapacity = 16;

bool Insert(Shard& s, uintptr_t p, uint64_t mix) {
  if ((s.count + 1) * 2 > s.capacity && !Resize(s, s.capacity == 0 ? kFirstCapacity : s.capacity * 2)) {
    return false;
  }
  size_t i = SlotOf(s, mix);
  while (s.slots[i] != 0) i = (i + 1) & (s.capacity - 1);
  s.slots[i] = p;
  ++s.count;
  return true;
}

// Removes p if it is listed; false when it is not (a block given back twice).
bool Erase(Shard& s, uintptr_t p, uint64_t mix) {
  if (s.capacity == 0) return false;
  const size_t mask = s.capacity - 1;
  size_t i = SlotOf(s, mix);
  while (s.slots[i] != p) {
    if (s.slots[i] == 0) return false;
    i = (i + 1) & mask;
  }
  // Shift back the entries of the run behind the hole that may move into
  // it, so that no lookup meets a gap before its entry.
  size_t hole = i;
  for (size_t j = (i + 1) & mask; s.slots[j] != 0; j = (j + 1) & mask) {
    const size_t home = SlotOf(s, Mix(s.slots[j]));
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      s.slots[hole] = s.slots[j];
      hole = j;
    }
  }
  s.slots[hole] = 0;
  --s.count;
  // A table that held a burst shrinks again, so that its size follows
  // what is live (a failure to shrink only keeps the larger table).
  if (s.capacity > kFirstCapacity && s.count * 8 < s.capacity) Resize(s, s.capacity / 2);
  return true;
}

// Forks are counted as they happen, so that a free tells a child from its
// parent without a system call.
std::atomic<unsigned> gForks{0};

}  // namespace

namespace {

class ShardGuard {  // the shard's lock, unless the caller serializes
 public:
  ShardGuard(Heap* h, Shard& s) : s_(h->serialize ? &s : nullptr) {
    if (s_) s_->mutex.lock();
  }
  ~ShardGuard() {
    if (s_) s_->mutex.unlock();
  }
  ShardGuard(const ShardGuard&) = delete;
  ShardGuard& operator=(const ShardGuard&) = delete;

 private:
  Shard* s_;
};

Shard& ShardOf(Heap* h, uint64_t mix) { return h->shards[mix & (h->shardCount - 1)]; }

// Lists or unlists a block in its shard of the registry of live blocks.
bool InRegistry(Heap* h, void* block, bool (*change)(Shard&, uintptr_t, uint64_t)) {
  const auto p = reinterpret_cast<uintptr_t>(block);
  const uint64_t mix = Mix(p);
  Shard& s = ShardOf(h, mix);
  ShardGuard guard(h, s);
  return change(s, p, mix);
}

using heap::Reserve;
using heap::Unreserve;

size_t KeptLength(uintptr_t word) { return (word & kPageCountMask) * PageSize(); }

// The smallest kept mapping that holds `length` bytes without wasting more
// than half of itself, or nullptr; *mapped is set to its length.  Its pages
// read as zero.
void* TakeKept(Heap* h, size_t length, size_t* mapped) {
  // Threads start looking at different places, so that those asking for
  // the same size do not all race for the same mapping: where their stacks
  // are tells them apart (a thread-local variable would cost every thread
  // of the process a page).
  const unsigned char here = 0;
  const auto start = static_cast<unsigned>(Mix(reinterpret_cast<uintptr_t>(&here) >> 12));
  for (int attempt = 0; attempt < kKeptMappings; ++attempt) {
    int best = -1;
    uintptr_t bestWord = 0;
    for (unsigned n = 0; n < kKeptMappings; ++n) {
      const int i = static_cast<int>((start + n) % kKeptMappings);
      uintptr_t w = h->kept[i].load(std::memory_order_relaxed);
      if ((w & ~kPageCountMask) == 0) continue;  // empty, or being cleared
      size_t l = KeptLength(w);
      if (l >= length && l / 2 <= length && (best < 0 || l < KeptLength(bestWord))) {
        best = i;
        bestWord = w;
        if (l == length) break;  // none fits better
      }
    }
    if (best < 0) return nullptr;
    // Another thread may have taken it meanwhile; a word that came back
    // equal names the same free mapping, so the exchange is sound either way.
    if (h->kept[best].compare_exchange_strong(bestWord, 0, std::memory_order_acquire)) {
      *mapped = KeptLength(bestWord);
      return reinterpret_cast<void*>(bestWord & ~kPageCountMask);
    }
  }
  return nullptr;
}

Pagemap OpenPagemap() {
  static const bool forksCounted =
      pthread_atfork(nullptr, nullptr, [] { gForks.fetch_add(1, std::memory_order_relaxed); }) == 0;
  Pagemap m;
  if (!forksCounted) return m;  // without the count, residency must do
  m.fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  m.forks = gForks.load(std::memory_order_relaxed);
  return m;
}

constexpr size_t kLargestMapped = 512;  // pages whose state is read at once

// Makes a freed mapping read as zero again, touching only what its user
// touched.  Pages a user wrote are present; the run of present pages at
// the start (where a block's content begins) is cleared in place, so that
// the next user finds those pages mapped and pays no faults for them.  A
// page that is neither present nor swapped out has never been written
// since it was last given back, and reads as zero.  Any other page behind
// the run is given back to the kernel, which reads as zero on its next
// touch; that is skipped when there is none, because even a madvise that
// finds nothing to drop interrupts every CPU running one of our threads.
bool Clear(const Pagemap& map, void* base, size_t length) {
  const size_t page = PageSize();
  const size_t pages = length / page;
  const int fd = heap::PagemapOurs(map) && pages <= kLargestMapped ? map.fd : -1;
  uint64_t state[kLargestMapped];
  const auto bytes = static_cast<ssize_t>(pages * sizeof(uint64_t));
  size_t run = 0;
  bool rest = true;  // whether pages behind the run may hold data
  // The first page holds the block's header, written by every user: a page
  // map that does not show it so says nothing (a restricted /proc).
  if (fd >= 0 &&
      pread(fd, state, static_cast<size_t>(bytes),
            static_cast<off_t>(reinterpret_cast<uintptr_t>(base) / page * sizeof(uint64_t))) == bytes &&
      (state[0] & (kPagePresent | kPageSwapped)) != 0) {
    while (run < pages && run < kClearPages && (state[run] & kPagePresent) != 0) ++run;
    rest = false;
    for (size_t i = run; i < pages && !rest; ++i) rest = (state[i] & (kPagePresent | kPageSwapped)) != 0;
  } else {
    // Without the page map, residency says where the run ends; what is
    // not resident may be swapped out, so the rest is always given back.
    unsigned char resident[kClearPages];
    const size_t asked = pages < kClearPages ? pages : kClearPages;
    if (mincore(base, asked * page, resident) == 0) {
      while (run < asked && (resident[run] & 1) != 0) ++run;
    }
  }
  if (run != 0) std::memset(base, 0, run * page);
  if (run == pages || !rest) return true;
  return madvise(static_cast<unsigned char*>(base) + run * page, length - run * page, MADV_DONTNEED) == 0;
}

// Takes a place for a freed mapping of `length` bytes: an empty one, else
// the place of a kept mapping of another length, which is unmapped (the
// sizes in use change: a heap that served small frames and now serves
// large ones must not keep only misfits).  -1 when every place holds a
// mapping of this length or is being filled by another thread.  The place
// is taken before the mapping is cleared, so that no work is done for a
// mapping that cannot be kept.
int TakePlace(Heap* h, size_t length) {
  for (int i = 0; i < kKeptMappings; ++i) {
    uintptr_t empty = 0;
    if (h->kept[i].load(std::memory_order_relaxed) == 0 &&
        h->kept[i].compare_exchange_strong(empty, kKeptBusy, std::memory_order_relaxed)) {
      return i;
    }
  }
  const unsigned start = h->nextEvicted.fetch_add(1, std::memory_order_relaxed);
  for (unsigned n = 0; n < kKeptMappings; ++n) {
    const int i = static_cast<int>((start + n) % kKeptMappings);
    uintptr_t w = h->kept[i].load(std::memory_order_relaxed);
    if ((w & ~kPageCountMask) == 0 || KeptLength(w) == length) continue;
    if (h->kept[i].compare_exchange_strong(w, kKeptBusy, std::memory_order_acquire)) {
      Unmap(reinterpret_cast<void*>(w & ~kPageCountMask), KeptLength(w));
      return i;
    }
  }
  return -1;
}

// Keeps a freed mapping, made to read as zero, or unmaps it.
void KeepOrUnmap(Heap* h, void* base, size_t length) {
  const size_t pages = length / PageSize();
  const int place = pages <= kPageCountMask ? TakePlace(h, length) : -1;
  Unpoison(base, length);
  if (place >= 0) {
    if (Clear(h->pagemap, base, length)) {
      Poison(base, length);
      h->kept[place].store(reinterpret_cast<uintptr_t>(base) | pages, std::memory_order_release);
      return;
    }
    h->kept[place].store(0, std::memory_order_relaxed);
  }
  Unmap(base, length);
}

// The memory of a block of `need` bytes with its header, or nullptr.
BlockHeader* Obtain(Heap* h, size_t need, bool zero) {
  if (need < kMapFrom) {
    void* p = zero ? std::calloc(1, need) : std::malloc(need);
    if (p == nullptr) return nullptr;
    auto* b = static_cast<BlockHeader*>(p);
    b->mapped = 0;
    return b;
  }
  const size_t page = PageSize();
  if (need > SIZE_MAX - page) return nullptr;
  const size_t length = (need + page - 1) / page * page;
  size_t mapped = 0;
  void* p = TakeKept(h, length, &mapped);
  if (p != nullptr) Unpoison(p, mapped);
  if (p == nullptr) {
    p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    mapped = length;
  }
  auto* b = static_cast<BlockHeader*>(p);
  b->mapped = mapped;
  return b;
}

void Give(Heap* h, BlockHeader* b, bool keep) {
  if (b->mapped == 0) {
    std::free(b);
  } else if (keep) {
    KeepOrUnmap(h, b, b->mapped);
  } else {
    Unmap(b, b->mapped);
  }
}

void* BlockOf(BlockHeader* b) { return reinterpret_cast<unsigned char*>(b) + kHeapBlockOverhead; }

}  // namespace

namespace heap {

size_t PageSize() {
  static const size_t size = [] {
    long s = sysconf(_SC_PAGESIZE);
    return s > 0 ? static_cast<size_t>(s) : size_t{4096};
  }();
  return size;
}

bool PagemapOurs(const Pagemap& m) { return m.fd >= 0 && m.forks == gForks.load(std::memory_order_relaxed); }

bool ReadPagemap(const Pagemap& m, const void* first, size_t count, uint64_t* entries) {
  if (!PagemapOurs(m)) return false;
  const auto bytes = static_cast<ssize_t>(count * sizeof(uint64_t));
  const auto at = static_cast<off_t>(reinterpret_cast<uintptr_t>(first) / PageSize() * sizeof(uint64_t));
  return pread(m.fd, entries, static_cast<size_t>(bytes), at) == bytes;
}

}  // namespace heap

Heap* HeapCreate(uint32_t flags, size_t /*initialSize*/, size_t maximumSize) {
  if (FaultHit(Fault::kHeapCreate)) return nullptr;
  const bool serialize = (flags & kHeapNoSerialize) == 0;
  // A heap under its caller's lock has one thread at a time: one shard.
  const unsigned shardCount = serialize ? kShardsLocked : 1;
  auto* shards = new (std::nothrow) Shard[shardCount];
  if (shards == nullptr) return nullptr;
  auto* h = new (std::nothrow) Heap;
  heap::BlockCache* cache = h != nullptr ? heap::CacheCreate(serialize ? kCacheShards : 1, maximumSize) : nullptr;
  if (cache == nullptr) {
    delete h;
    delete[] shards;
    return nullptr;
  }
  h->serialize = serialize;
  h->maximum = maximumSize;
  h->shardCount = shardCount;
  h->shards = shards;
  h->cache = cache;
  if (serialize) h->pagemap = OpenPagemap();
  for (auto& k : h->kept) k.store(0, std::memory_order_relaxed);
  return h;
}

void* HeapAlloc(Heap* h, size_t bytes, bool zero) {
  if (!h || bytes > kLargestBlock) return nullptr;
  const size_t need = bytes + kHeapBlockOverhead;
  if (h->maximum != 0 && need > h->maximum) return nullptr;
  // Counted first, so that a heap at its maximum costs no memory at all.
  if (!Reserve(h, need) && !heap::CacheMakeRoom(h, need)) return nullptr;
  bool served = false;
  if (void* cached = heap::CacheAlloc(h, bytes, zero, &served); served) {
    if (cached == nullptr) Unreserve(h, need);
    return cached;
  }
  BlockHeader* b = Obtain(h, need, zero);
  if (b == nullptr) {
    Unreserve(h, need);
    return nullptr;
  }
  b->bytes = bytes;
  void* block = BlockOf(b);
  if (b->mapped != 0) Poison(static_cast<unsigned char*>(block) + bytes, b->mapped - need);
  if (!InRegistry(h, block, Insert)) {
    Give(h, b, true);
    Unreserve(h, need);
    return nullptr;
  }
  return block;
}

int HeapAllocMany(Heap* h, size_t bytes, int count, void** blocks) {
  if (!h || count <= 0 || bytes > kLargestBlock) return 0;
  const size_t need = bytes + kHeapBlockOverhead;
  const size_t most = h->maximum != 0 ? h->maximum : SIZE_MAX;
  int made = 0;
  if (count > 1 && need <= most / static_cast<size_t>(count) && Reserve(h, need * static_cast<size_t>(count))) {
    for (; made < count; ++made) {
      bool served = false;
      void* cached = heap::CacheAlloc(h, bytes, false, &served);
      if (!served) break;  // the rest as other kinds of block, each counted by HeapAlloc
      blocks[made] = cached;
    }
    if (made < count) Unreserve(h, need * static_cast<size_t>(count - made));
  }
  for (; made < count; ++made) {
    void* block = HeapAlloc(h, bytes, false);
    if (block == nullptr) break;
    blocks[made] = block;
  }
  return made;
}

void* HeapAllocCopy(Heap* h, size_t bytes, const void* source, size_t copied) {
  if (!h || copied > bytes || bytes > kLargestBlock) return nullptr;
  bool served = false;
  if (void* cached = heap::CacheAllocCopy(h, bytes, source, copied, &served); served) return cached;
  // Too large for a cached block, or no page map to tell what its users
  // wrote: an ordinary zeroed block, counted whole.
  void* block = HeapAlloc(h, bytes, true);
  if (block != nullptr && copied != 0) std::memcpy(block, source, copied);
  return block;
}

bool HeapFree(Heap* h, void* block) {
  if (!h || !block) return false;
  if (const int cached = heap::CacheFree(h, block); cached >= 0) return cached == 1;
  // A block that is not listed was given back already (or was never this
  // heap's): its memory may be kept, unmapped or someone else's by now.
  if (!InRegistry(h, block, Erase)) return false;
  BlockHeader* b = reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(block) - kHeapBlockOverhead);
  // Counted off once its memory is kept or gone: a block being cleared
  // still holds what its user wrote.
  const size_t need = b->bytes + kHeapBlockOverhead;
  Give(h, b, true);
  Unreserve(h, need);
  return true;
}

void HeapDestroy(Heap* h) {
  if (!h) return;
  heap::CacheDestroy(h->cache);
  for (unsigned i = 0; i < h->shardCount; ++i) {
    Shard& s = h->shards[i];
    for (size_t j = 0; j < s.capacity; ++j) {
      if (s.slots[j] == 0) continue;
      Give(h, reinterpret_cast<BlockHeader*>(s.slots[j] - kHeapBlockOverhead), false);
    }
    std::free(s.slots);
  }
  for (auto& k : h->kept) {
    const uintptr_t w = k.load(std::memory_order_acquire);
    if ((w & ~kPageCountMask) != 0) Unmap(reinterpret_cast<void*>(w & ~kPageCountMask), KeptLength(w));
  }
  if (h->pagemap.fd >= 0) close(h->pagemap.fd);
  delete[] h->shards;
  delete h;
}

size_t HeapBytesInUse(Heap* h) {
  if (!h) return 0;
  return h->inUse.load(std::memory_order_relaxed) - heap::CacheKeptBytes(h);
}

}  // namespace tvx::plat

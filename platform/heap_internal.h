// What the two halves of the bounded heap share: the heap record, its count
// against the maximum, and the page map that tells which pages were written.
// heap.cpp holds the heap's life, its registry of blocks of malloc and of
// mappings of their own; heap_blocks.cpp the cached blocks carved from the
// heap's own chunks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

#if defined(__SANITIZE_ADDRESS__)
#define TVX_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TVX_HEAP_ASAN 1
#endif
#endif
#ifdef TVX_HEAP_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tvx::plat {

namespace heap {

// The address sanitizer knows malloc's blocks but not our mappings: it is
// told which parts of them are not to be touched (slack behind a block, a
// block given back), so that misuse is caught as it is for malloc's blocks.
inline void Poison(void* p, size_t n) {
#ifdef TVX_HEAP_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

inline void Unpoison(void* p, size_t n) {
#ifdef TVX_HEAP_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

size_t PageSize();

// A heap used from many threads reads the process's page map
// (/proc/self/pagemap), which tells for each page whether it is present or
// swapped out.  It opens its own when it is made, so that its descriptor
// lives and ends with it; a child made by fork must not read it: it tells
// of the parent's pages.
struct Pagemap {
  int fd = -1;
  unsigned forks = 0;  // the fork count when it was opened
};

// Whether the page map may be read in this process.
bool PagemapOurs(const Pagemap& m);

constexpr uint64_t kPagePresent = uint64_t{1} << 63;
constexpr uint64_t kPageSwapped = uint64_t{1} << 62;

// Reads the page map's entries of `count` pages from `first`; false when it
// cannot be read here.
bool ReadPagemap(const Pagemap& m, const void* first, size_t count, uint64_t* entries);

struct BlockCache;  // heap_blocks.cpp

// Freed mappings of large blocks kept per heap.
constexpr int kKeptMappings = 16;

}  // namespace heap

struct RegistryShard;

struct Heap {
  bool serialize;
  size_t maximum;  // 0: none
  // On a line of its own: every allocation and give-back changes it.  It
  // counts live blocks and, for blocks with a zero tail, the pages of
  // freed ones that are kept in memory for their next user.
  alignas(64) std::atomic<size_t> inUse{0};
  alignas(64) heap::BlockCache* cache = nullptr;
  heap::Pagemap pagemap;
  unsigned shardCount;  // of the registry, a power of two
  RegistryShard* shards;
  // Freed mappings that read as zero, each its address and its length in
  // pages in one word (0: none).
  alignas(64) std::atomic<uintptr_t> kept[heap::kKeptMappings];
  std::atomic<unsigned> nextEvicted{0};
};

namespace heap {

inline bool Reserve(Heap* h, size_t need) {
  if (h->maximum == 0) {
    h->inUse.fetch_add(need, std::memory_order_relaxed);
    return true;
  }
  size_t used = h->inUse.load(std::memory_order_relaxed);
  do {
    if (need > h->maximum || used > h->maximum - need) return false;
  } while (!h->inUse.compare_exchange_weak(used, used + need, std::memory_order_relaxed));
  return true;
}

inline void Unreserve(Heap* h, size_t need) { h->inUse.fetch_sub(need, std::memory_order_relaxed); }

// The cached blocks (heap_blocks.cpp).  Blocks whose size with bookkeeping
// is below kCachedUpTo come from the cache; zero-tailed blocks up to
// kLargestZeroTailed bytes too.  A call that answers "not served" leaves
// the request to the other kinds of block.
constexpr size_t kCachedUpTo = 64 * 1024;

BlockCache* CacheCreate(unsigned shards, size_t maximum);
void CacheDestroy(BlockCache* c);
// The block's memory, counted already by the caller (bytes + overhead).
void* CacheAlloc(Heap* h, size_t bytes, bool zero, bool* served);
// A block whose first `copied` bytes are those of `source` and the rest
// zero, counted here by the pages it holds.
void* CacheAllocCopy(Heap* h, size_t bytes, const void* source, size_t copied, bool* served);
// 1: given back; 0: a block of the cache that is not live; -1: not the cache's.
int CacheFree(Heap* h, void* block);
// At the maximum: counts off what blocks given back no longer hold, and
// gives the kernel the pages that free blocks keep, until `need` more bytes
// fit (then counted, and true) or nothing is left to give.
bool CacheMakeRoom(Heap* h, size_t need);
// What the cache counts in inUse for blocks that are not live.
size_t CacheKeptBytes(Heap* h);

}  // namespace heap
// A 64-bit mix of an address: every bit depends on every bit, so both a
// shard and a slot may be taken from it.
inline uint64_t Mix(uintptr_t p) {
  uint64_t x = p;
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

}  // namespace tvx::plat

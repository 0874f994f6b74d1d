// Cached blocks of a bounded heap: carved from chunks of the heap's own and
// kept for reuse when given back, taken and given back without a lock.
//
// A chunk is a 2 MiB mapping of one size class, aligned to its size, so that
// a block's chunk is found from its address alone; what the heap knows of
// each slot (its state, its size, the list it is on) lies outside the
// block, where its user never writes.  Free slots are
// lists of slot numbers with a count of changes beside the head, so that
// one compare-and-swap takes or gives back a block without the lost updates
// of a list that changed and came back to the same head.  Each thread takes
// from a shard of its own and a block goes back to the shard it came from:
// a worker that takes buffers and a host that gives them back share one
// line per shard and no lock.
//
// Blocks with a zero tail (HeapAllocCopy) are whole pages: the copy ends on
// a page boundary, so that the pages after it, which the block's user
// rarely touches, stay untouched zero pages that cost no memory and are not
// counted.  When one is given back, the page map says which of those pages
// its user wrote; the next user's copy overwrites the pages that held the
// last copy, and only what it does not cover is cleared.  That check is made
// for a run of blocks at once, by the thread that next needs a block.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/heap_internal.h"

namespace tvx::plat::heap {
namespace {

constexpr size_t kChunkBytes = size_t{2} << 20;
constexpr unsigned kMaxChunks = 1024;  // per heap: 2 GiB of cached blocks

// Byte classes: 64 bytes to 64 KiB, four sizes to each doubling, so that a
// block wastes less than a quarter of its slot.
constexpr int kByteClasses = 41;
// Page classes: 1 to 128 pages.  A block's slot has the next power of two
// of the pages it spans; the pages beyond its end are never touched.
constexpr int kPageClasses = 8;
constexpr int kClasses = kByteClasses + kPageClasses;
constexpr size_t kLargestPageSlot = size_t{1} << (kPageClasses - 1);

// Pages after a block's copy that its user wrote and that are kept, to be
// cleared by hand for the next user; more than this go back to the kernel.
constexpr size_t kRetainPages = 8;

// Shares of a zero tail are in 256ths; a block counts the share of its
// tail's pages that the blocks given back lately had written.
constexpr uint32_t kWholeShare = 256;

constexpr uint32_t kFree = 0;      // on a clean list (or never taken)
constexpr uint32_t kLive = 1;      // its user's
constexpr uint32_t kReturned = 2;  // given back, its pages not checked yet

size_t ByteClassSize(int i) { return size_t(4 + i % 4) << (i / 4 + 4); }

int ByteClassOf(size_t need) {
  if (need <= 64) return 0;
  const size_t x = need - 1;
  const int b = 63 - __builtin_clzll(x);
  const int top = static_cast<int>(x >> (b - 2));
  return 4 * b + top - 27;
}

bool IsPageClass(int cls) { return cls >= kByteClasses; }

// What the heap knows of one slot.  Fields another thread may read while the
// slot is not its own are reached through atomic_ref.
struct SlotMeta {
  uint32_t next;    // the next slot's id on the list the slot is on
  uint32_t state;   // kFree, kLive, kReturned
  uint32_t offset;  // page classes: where the block starts in its slot
  uint32_t bytes;   // the block's size
  uint32_t charge;  // page classes: pages counted while live
  uint16_t home;    // the shard it goes back to
  uint16_t dirty;   // page classes: pages [0, dirty) may hold old content
  uint16_t known;   // page classes: pages counted as written when taken
  uint16_t prefix;  // page classes: pages holding the copy
  uint32_t unused;
};
static_assert(sizeof(SlotMeta) == kHeapBlockOverhead);

constexpr size_t kChunkHeadBytes = 64;

struct ChunkHead {
  uint32_t cls;
  uint32_t index;
  uint32_t slotSize;
  uint32_t slots;
  uint32_t firstSlot;  // offset of slot 0 from the chunk's start
  uint32_t carved;     // slots handed out so far (may run past slots)
  uint32_t reused;     // taken over from a heap destroyed: its slots are not zero
};
static_assert(sizeof(ChunkHead) <= kChunkHeadBytes);

unsigned char* SlotOf(ChunkHead* ch, uint32_t slot) {
  return reinterpret_cast<unsigned char*>(ch) + ch->firstSlot + size_t{slot} * ch->slotSize;
}

// A page class keeps what it knows of its slots at the chunk's start, so
// that its slots' pages are their users' alone; a byte class in the first
// bytes of each slot, the bookkeeping counted with every block, so that a
// small heap touches one page for a class and its first blocks.
SlotMeta& MetaAt(ChunkHead* ch, uint32_t slot) {
  if (ch->cls >= kByteClasses) {
    return reinterpret_cast<SlotMeta*>(reinterpret_cast<unsigned char*>(ch) + kChunkHeadBytes)[slot];
  }
  return *reinterpret_cast<SlotMeta*>(SlotOf(ch, slot));
}

uint32_t Carved(ChunkHead* ch) {
  return std::min(std::atomic_ref<uint32_t>(ch->carved).load(std::memory_order_acquire), ch->slots);
}

// The heads of a class's lists in one shard, on two lines: one that the
// thread taking blocks from the shard uses (it also checks what came back),
// and one that the threads giving blocks back write.  On one line every
// give-back took the line from the taker, whose next take waited for it.
// What it learns of the tails its blocks' users write is the shard's own,
// so that a host that writes its buffers does not change what another
// thread's buffers count; a shard that has learnt nothing yet counts whole
// tails.  (Going by what other shards learnt let a new host that writes its
// tails pass the maximum while its first blocks were out.)
struct alignas(64) Lists {
  uint64_t clean;  // slots that read as zero where they must
  uint64_t cold;   // page classes: clean slots that keep no pages, taken last
  // The share of a zero tail that the blocks given back lately left
  // untouched, in 256ths: 0 (the whole tail counted) until blocks come back.
  uint32_t untouched;
  // Pages that the blocks on the clean list keep for their next users.
  uint32_t keptPages;
  uint32_t learnt;  // whether untouched was learnt from a block
  // The givers' line.
  alignas(64) uint64_t returned;  // given back (page classes: not checked yet)
  uint32_t returnedCount;         // about how many are on the returned list
  // Pages that the blocks on the returned list are still counted for.
  uint32_t returnedPages;
};
static_assert(sizeof(Lists) == 128);

std::atomic<unsigned> gThreads{0};

// The thread's shard: threads are numbered as they first take a block.
unsigned ThreadShard(unsigned shards) {
  static thread_local unsigned mine __attribute__((tls_model("initial-exec"))) = 0;
  if (mine == 0) mine = gThreads.fetch_add(1, std::memory_order_relaxed) + 1;
  return (mine - 1) & (shards - 1);
}

}  // namespace

struct BlockCache {
  unsigned shards;  // a power of two
  void* table;      // one mapping for the arrays below: its untouched pages cost nothing
  size_t tableBytes;
  Lists* lists;        // [class * shards + shard]
  uintptr_t* chunks;   // [index]: chunk base
  uintptr_t* set;      // open addressing set of chunk bases (0: empty)
  uint32_t maxChunks;
  uint32_t setSize;  // a power of two, at least twice maxChunks
  std::atomic<uint32_t> current[kClasses];  // chunk index + 1 being carved, per class
  std::mutex grow;                          // making a chunk
  std::atomic<uint32_t> chunkCount{0};
};

namespace {

Lists& ListsOf(BlockCache* c, int cls, unsigned shard) { return c->lists[static_cast<size_t>(cls) * c->shards + shard]; }

ChunkHead* ChunkOf(BlockCache* c, uint32_t id) {
  return reinterpret_cast<ChunkHead*>(
      std::atomic_ref<uintptr_t>(c->chunks[(id >> 16) - 1]).load(std::memory_order_acquire));
}

SlotMeta& MetaOfId(BlockCache* c, uint32_t id) { return MetaAt(ChunkOf(c, id), id & 0xFFFF); }

uint32_t IdOf(ChunkHead* ch, uint32_t slot) { return (ch->index + 1) << 16 | slot; }

uint64_t Bumped(uint64_t head, uint32_t id) { return ((head >> 32) + 1) << 32 | id; }

uint32_t Pop(BlockCache* c, uint64_t& list) {
  std::atomic_ref<uint64_t> head(list);
  uint64_t old = head.load(std::memory_order_acquire);
  while (static_cast<uint32_t>(old) != 0) {
    const auto id = static_cast<uint32_t>(old);
    const uint32_t next = std::atomic_ref<uint32_t>(MetaOfId(c, id).next).load(std::memory_order_relaxed);
    if (head.compare_exchange_weak(old, Bumped(old, next), std::memory_order_acquire, std::memory_order_acquire)) {
      return id;
    }
  }
  return 0;
}

// Puts the chain first .. last (linked through next) in front of the list.
void PushChain(BlockCache* c, uint64_t& list, uint32_t first, uint32_t last) {
  std::atomic_ref<uint64_t> head(list);
  std::atomic_ref<uint32_t> tail(MetaOfId(c, last).next);
  uint64_t old = head.load(std::memory_order_relaxed);
  do {
    tail.store(static_cast<uint32_t>(old), std::memory_order_relaxed);
  } while (!head.compare_exchange_weak(old, Bumped(old, first), std::memory_order_release, std::memory_order_relaxed));
}

void Push(BlockCache* c, uint64_t& list, uint32_t id) { PushChain(c, list, id, id); }

uint32_t TakeAll(uint64_t& list) {
  std::atomic_ref<uint64_t> head(list);
  uint64_t old = head.load(std::memory_order_relaxed);
  while (static_cast<uint32_t>(old) != 0 &&
         !head.compare_exchange_weak(old, Bumped(old, 0), std::memory_order_acquire, std::memory_order_relaxed)) {
  }
  return static_cast<uint32_t>(old);
}

bool IsChunk(BlockCache* c, uintptr_t base) {
  const size_t mask = c->setSize - 1;
  for (size_t i = Mix(base) & mask, n = 0; n < c->setSize; i = (i + 1) & mask, ++n) {
    const uintptr_t v = std::atomic_ref<uintptr_t>(c->set[i]).load(std::memory_order_acquire);
    if (v == base) return true;
    if (v == 0) return false;
  }
  return false;
}

size_t SlotSizeOf(int cls) {
  return IsPageClass(cls) ? (size_t{1} << (cls - kByteClasses)) * PageSize() : ByteClassSize(cls);
}

// Chunks and tables of destroyed heaps, kept for the heaps made next.  A
// channel's send queue has a heap of its own, and unmapping what it touched
// makes the kernel stop every CPU the process runs on to flush its address
// translations: at each channel's end that cost more than the rest of a
// connect.  Only a byte class's chunk that its heap touched a little is
// kept, with what it touched (its next heap's blocks overwrite it), up to a
// bound on the bytes kept in all; a page class's chunk is never kept, since
// its untouched pages must stay zero.
constexpr int kPooledChunks = 64;
constexpr size_t kPooledChunkTouch = 64 * 1024;  // touched bytes, at most, of a chunk kept
constexpr size_t kPooledTouch = 1024 * 1024;     // of all chunks kept
constexpr int kPooledTables = 32;
constexpr size_t kPooledTableBytes = 16 * 1024;

struct Pool {
  std::mutex lock;
  int chunkCount = 0;
  uintptr_t chunks[kPooledChunks];
  size_t touched = 0;  // by the chunks kept, from their starts
  int tableCount = 0;
  void* tables[kPooledTables];
  size_t tableBytes[kPooledTables];
};

// Never destroyed: a heap may be destroyed during process exit.
Pool& ThePool() {
  static Pool* const pool = [] {
    auto* p = new Pool;
    // Held across a fork, so that the child's copy is never left locked by
    // a thread that the child does not have.
    WatchForks([] { ThePool().lock.lock(); }, [] { ThePool().lock.unlock(); }, [] { ThePool().lock.unlock(); });
    return p;
  }();
  return *pool;
}

size_t TouchedBytes(ChunkHead* ch) { return ch->firstSlot + size_t{Carved(ch)} * ch->slotSize; }

// A kept chunk of the class, its head as its last heap left it, or 0.
uintptr_t TakePooledChunk(int cls) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.lock);
  for (int i = pool.chunkCount - 1; i >= 0; --i) {
    auto* ch = reinterpret_cast<ChunkHead*>(pool.chunks[i]);
    if (ch->cls != static_cast<uint32_t>(cls)) continue;
    pool.touched -= TouchedBytes(ch);
    pool.chunks[i] = pool.chunks[--pool.chunkCount];
    return reinterpret_cast<uintptr_t>(ch);
  }
  return 0;
}

// Keeps the chunk when it is worth it and there is room; false: unmap it.
bool PoolChunk(ChunkHead* ch) {
  if (IsPageClass(static_cast<int>(ch->cls))) return false;
  const size_t touched = TouchedBytes(ch);
  if (touched > kPooledChunkTouch) return false;
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.lock);
  if (pool.chunkCount == kPooledChunks || pool.touched + touched > kPooledTouch) return false;
  Unpoison(ch, kChunkBytes);  // its next heap marks what no user holds
  pool.chunks[pool.chunkCount++] = reinterpret_cast<uintptr_t>(ch);
  pool.touched += touched;
  return true;
}

// A kept table of exactly this size, all zero (see PoolTable), or nullptr.
void* TakePooledTable(size_t bytes) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.lock);
  for (int i = pool.tableCount - 1; i >= 0; --i) {
    if (pool.tableBytes[i] != bytes) continue;
    void* table = pool.tables[i];
    --pool.tableCount;
    pool.tables[i] = pool.tables[pool.tableCount];
    pool.tableBytes[i] = pool.tableBytes[pool.tableCount];
    return table;
  }
  return nullptr;
}

// Maps a chunk, aligned to its size, or 0.
uintptr_t MapChunk() {
  void* raw = mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return 0;
  const auto r = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t base = (r + kChunkBytes - 1) & ~(kChunkBytes - 1);
  if (base > r) munmap(raw, base - r);
  if (r + 2 * kChunkBytes > base + kChunkBytes) {
    munmap(reinterpret_cast<void*>(base + kChunkBytes), r + 2 * kChunkBytes - (base + kChunkBytes));
  }
  // An aligned mapping of huge-page size would otherwise be given a huge
  // page at its first touch: every untouched page would cost memory.
  madvise(reinterpret_cast<void*>(base), kChunkBytes, MADV_NOHUGEPAGE);
  return base;
}

// Maps (or takes from the pool) and lists a chunk for the class; under
// c->grow.
ChunkHead* NewChunk(BlockCache* c, int cls) {
  const uint32_t index = c->chunkCount.load(std::memory_order_relaxed);
  if (index == c->maxChunks) return nullptr;
  uintptr_t base = TakePooledChunk(cls);
  const bool reused = base != 0;
  if (!reused) base = MapChunk();
  if (base == 0) return nullptr;
  const size_t slotSize = SlotSizeOf(cls);
  const bool pages = IsPageClass(cls);
  const size_t align = pages ? PageSize() : 64;
  const size_t outOfSlot = pages ? sizeof(SlotMeta) : 0;
  size_t slots = std::min<size_t>((kChunkBytes - kChunkHeadBytes) / (slotSize + outOfSlot), 0xFFFF);
  size_t first = 0;
  for (;; --slots) {
    first = (kChunkHeadBytes + slots * outOfSlot + align - 1) / align * align;
    if (first + slots * slotSize <= kChunkBytes) break;
  }
  auto* ch = reinterpret_cast<ChunkHead*>(base);
  ch->cls = static_cast<uint32_t>(cls);
  ch->index = index;
  ch->slotSize = static_cast<uint32_t>(slotSize);
  ch->slots = static_cast<uint32_t>(slots);
  ch->firstSlot = static_cast<uint32_t>(first);
  ch->carved = 0;
  ch->reused = reused ? 1 : 0;
  // What no user holds is not to be touched (a byte class's slots are
  // marked as they are carved, their bookkeeping left open to the heap).
  if (pages) Poison(reinterpret_cast<void*>(base + first), slots * slotSize);
  std::atomic_ref<uintptr_t>(c->chunks[index]).store(base, std::memory_order_release);
  size_t i = Mix(base) & (c->setSize - 1);
  while (c->set[i] != 0) i = (i + 1) & (c->setSize - 1);
  std::atomic_ref<uintptr_t>(c->set[i]).store(base, std::memory_order_release);
  c->chunkCount.store(index + 1, std::memory_order_release);
  return ch;
}

// Whether the class ever had a chunk: one that never did has no block on
// any list, and the sweeps over every class at the maximum pass it by.  Set
// before its first block is handed out, so that whoever sees one of its
// blocks, or a count that a give-back of one changed, sees it set.
bool ClassUsed(BlockCache* c, int cls) { return c->current[cls].load(std::memory_order_acquire) != 0; }

// A slot never used, or 0 when no chunk can be had.
uint32_t Carve(BlockCache* c, int cls) {
  for (;;) {
    const uint32_t current = c->current[cls].load(std::memory_order_acquire);
    if (current != 0) {
      ChunkHead* ch = ChunkOf(c, current << 16);
      const uint32_t slot = std::atomic_ref<uint32_t>(ch->carved).fetch_add(1, std::memory_order_acq_rel);
      if (slot < ch->slots) return IdOf(ch, slot);
    }
    std::lock_guard<std::mutex> hold(c->grow);
    if (c->current[cls].load(std::memory_order_relaxed) != current) continue;  // another thread made one
    ChunkHead* ch = NewChunk(c, cls);
    if (ch == nullptr) return 0;
    c->current[cls].store(ch->index + 1, std::memory_order_release);
  }
}

// A byte class's blocks given back wait on the givers' line; the taker
// moves them all to its own list at once when that ran empty, so that the
// two sides share a line once per run of blocks, not once per block.
uint32_t TakeReturned(BlockCache* c, Lists& lists) {
  const uint32_t first = TakeAll(lists.returned);
  if (first == 0) return 0;
  const uint32_t rest = std::atomic_ref<uint32_t>(MetaOfId(c, first).next).load(std::memory_order_relaxed);
  if (rest == 0) return first;
  std::atomic_ref<uint64_t> clean(lists.clean);
  uint64_t old = clean.load(std::memory_order_relaxed);
  if (static_cast<uint32_t>(old) != 0 ||
      !clean.compare_exchange_strong(old, Bumped(old, rest), std::memory_order_release, std::memory_order_relaxed)) {
    // Another taker of the shard filled it meanwhile: the chain goes in front.
    uint32_t last = rest;
    for (uint32_t id = rest; id != 0;
         id = std::atomic_ref<uint32_t>(MetaOfId(c, id).next).load(std::memory_order_relaxed)) {
      last = id;
    }
    PushChain(c, lists.clean, rest, last);
  }
  return first;
}

uint32_t TakeClean(BlockCache* c, int cls, unsigned me) {
  for (unsigned n = 0; n < c->shards; ++n) {
    Lists& lists = ListsOf(c, cls, (me + n) & (c->shards - 1));
    if (uint32_t id = Pop(c, lists.clean); id != 0) return id;
    if (uint32_t id = TakeReturned(c, lists); id != 0) return id;
  }
  return 0;
}

// --- blocks with a zero tail -------------------------------------------

size_t PagesSpanned(const SlotMeta& m) { return (size_t{m.offset} + m.bytes + PageSize() - 1) / PageSize(); }

// Learns from a block given back what share of its tail its user wrote: at
// once when more than counted, a quarter of the way when less, so that a
// host that writes its buffers is counted for them from the first one it
// gives back, and one that writes every n-th buffer is counted on average
// for more than it writes.
void Learn(uint32_t& untouchedShare, uint32_t observed) {
  std::atomic_ref<uint32_t> untouched(untouchedShare);
  const uint32_t share = kWholeShare - untouched.load(std::memory_order_relaxed);
  if (observed > share) {
    untouched.store(kWholeShare - observed, std::memory_order_relaxed);
  } else if (observed < share) {
    untouched.store(kWholeShare - (share - (share - observed + 3) / 4), std::memory_order_relaxed);
  }
}

void Learn(Lists& lists, size_t tailPages, size_t written) {
  if (tailPages == 0) return;
  const auto observed = static_cast<uint32_t>(written * kWholeShare / tailPages);
  Learn(lists.untouched, observed);
  std::atomic_ref<uint32_t> learnt(lists.learnt);
  if (learnt.load(std::memory_order_relaxed) == 0) learnt.store(1, std::memory_order_relaxed);
}

uint32_t LearntShare(Lists& lists) {
  if (std::atomic_ref<uint32_t>(lists.learnt).load(std::memory_order_relaxed) == 0) return 0;
  return kWholeShare - std::atomic_ref<uint32_t>(lists.untouched).load(std::memory_order_relaxed);
}

uint32_t TailShare(BlockCache* c, int cls, unsigned me) {
  Lists& own = ListsOf(c, cls, me);
  if (std::atomic_ref<uint32_t>(own.learnt).load(std::memory_order_relaxed) != 0) return LearntShare(own);
  return kWholeShare;
}

// Makes a block given back ready for its next user: the pages its user
// wrote past what was counted are kept to be cleared by hand (a few) or
// given back to the kernel (more), and what it still counts is what it
// keeps in memory.  `entries` are its pages' page-map entries from the
// first page counted as written, or nullptr when the page map could not be
// read.
void Settle(Heap* h, Lists& lists, ChunkHead* ch, SlotMeta& m, uint32_t slot, const uint64_t* entries) {
  const size_t page = PageSize();
  unsigned char* base = SlotOf(ch, slot);
  const size_t known = m.known;
  const size_t end = PagesSpanned(m);
  size_t dirty = known;
  if (entries == nullptr) {
    madvise(base, ch->slotSize, MADV_DONTNEED);
    dirty = 0;
  } else if (end > known) {
    size_t written = 0;
    size_t last = known;
    for (size_t i = known; i < end; ++i) {
      if ((entries[i - known] & (kPagePresent | kPageSwapped)) != 0) {
        ++written;
        last = i + 1;
      }
    }
    if (last - m.prefix <= kRetainPages) {
      dirty = last;
    } else {
      madvise(base + known * page, (end - known) * page, MADV_DONTNEED);
    }
    // Pages between the copy and what was counted as written were cleared
    // by hand for this user and are present whatever it did: only a block
    // that had none tells what its user wrote.
    if (known == m.prefix) Learn(lists, end - known, written);
  }
  const size_t counted = size_t{m.charge} * page;
  const size_t kept = dirty * page;
  if (counted > kept) {
    Unreserve(h, counted - kept);
  } else {
    h->inUse.fetch_add(kept - counted, std::memory_order_relaxed);
  }
  std::atomic_ref<uint16_t>(m.dirty).store(static_cast<uint16_t>(dirty), std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(m.state).store(kFree, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(lists.returnedPages).fetch_sub(m.charge, std::memory_order_relaxed);
}

// A read of the page map costs about a µs and some ns for each page it
// spans, and blocks come back scattered over their chunk: the more of a
// chunk's blocks one read covers, the less each pays (64 at a time gave
// about 12 blocks per read and 12 pages read per block; 256, 32 and 6).
constexpr size_t kBatch = 256;
constexpr size_t kMappedAtOnce = 512;  // page-map entries read at once

// Checks the blocks given back to a shard of a page class and puts them on
// its clean list.  Blocks of one chunk have their page-map entries read
// in one call.
void Settle(Heap* h, BlockCache* c, int cls, unsigned shard) {
  Lists& lists = ListsOf(c, cls, shard);
  uint32_t next = TakeAll(lists.returned);
  if (next == 0) return;
  std::atomic_ref<uint32_t>(lists.returnedCount).store(0, std::memory_order_relaxed);
  const size_t page = PageSize();
  uint64_t entries[kMappedAtOnce];
  while (next != 0) {
    uint32_t ids[kBatch];
    size_t n = 0;
    while (next != 0 && n < kBatch) {
      ids[n++] = next;
      next = std::atomic_ref<uint32_t>(MetaOfId(c, next).next).load(std::memory_order_relaxed);
    }
    std::sort(ids, ids + n);
    for (size_t a = 0; a < n;) {
      ChunkHead* ch = ChunkOf(c, ids[a]);
      const size_t slotPages = ch->slotSize / page;
      // The run of blocks of this chunk whose pages fit in one read.
      size_t b = a + 1;
      const size_t from = (ids[a] & 0xFFFF) * slotPages;
      while (b < n && (ids[b] >> 16) == (ids[a] >> 16) && ((ids[b] & 0xFFFF) + 1) * slotPages - from <= kMappedAtOnce) {
        ++b;
      }
      const size_t span = ((ids[b - 1] & 0xFFFF) + 1) * slotPages - from;
      const bool read = span <= kMappedAtOnce && ReadPagemap(h->pagemap, SlotOf(ch, ids[a] & 0xFFFF), span, entries);
      uint32_t kept = 0;
      for (size_t i = a; i < b; ++i) {
        const uint32_t slot = ids[i] & 0xFFFF;
        SlotMeta& m = MetaAt(ch, slot);
        uint64_t single[kLargestPageSlot];
        const uint64_t* mine = nullptr;
        if (read) {
          mine = entries + (slot * slotPages - from) + m.known;
        } else if (ReadPagemap(h->pagemap, SlotOf(ch, slot) + size_t{m.known} * page, PagesSpanned(m) - m.known,
                               single)) {
          mine = single;  // (a run too long for one read)
        }
        Settle(h, lists, ch, m, slot, mine);
        kept += m.dirty;
        if (i + 1 < b) std::atomic_ref<uint32_t>(m.next).store(ids[i + 1], std::memory_order_relaxed);
      }
      // Each run is there for the shard's other takers as soon as it is
      // checked, not once the whole batch is.
      std::atomic_ref<uint32_t>(lists.keptPages).fetch_add(kept, std::memory_order_relaxed);
      PushChain(c, lists.clean, ids[a], ids[b - 1]);
      a = b;
    }
  }
}

// A clean page block taken from a shard's list no longer keeps its pages
// for the list.
uint32_t PopPages(BlockCache* c, Lists& lists) {
  const uint32_t id = Pop(c, lists.clean);
  if (id != 0) {
    const uint16_t dirty = std::atomic_ref<uint16_t>(MetaOfId(c, id).dirty).load(std::memory_order_relaxed);
    if (dirty != 0) std::atomic_ref<uint32_t>(lists.keptPages).fetch_sub(dirty, std::memory_order_relaxed);
  }
  return id;
}

// At the maximum: checks every block given back; then, while the free
// blocks keep more than a share of the maximum in memory, gives the kernel
// their pages until `need` more bytes fit.  Pages a free block keeps save
// its next user the page faults; at the maximum a few of them are worth
// keeping, but not at the cost of a system call for every block taken.
constexpr size_t kKeptShare = 8;  // at most 1/8 of the maximum kept at the maximum

bool MakeRoom(Heap* h, BlockCache* c, size_t need) {
  size_t keptPages = 0;
  for (int cls = kByteClasses; cls < kClasses; ++cls) {
    if (!ClassUsed(c, cls)) continue;
    for (unsigned s = 0; s < c->shards; ++s) {
      Settle(h, c, cls, s);
      keptPages += std::atomic_ref<uint32_t>(ListsOf(c, cls, s).keptPages).load(std::memory_order_relaxed);
    }
  }
  if (Reserve(h, need)) return true;
  const size_t page = PageSize();
  const size_t allowed = h->maximum / kKeptShare / page;
  for (int cls = kByteClasses; cls < kClasses && keptPages > allowed; ++cls) {
    if (!ClassUsed(c, cls)) continue;
    for (unsigned s = 0; s < c->shards && keptPages > allowed; ++s) {
      Lists& lists = ListsOf(c, cls, s);
      while (keptPages > allowed) {
        const uint32_t id = PopPages(c, lists);
        if (id == 0) break;
        SlotMeta& m = MetaOfId(c, id);
        const size_t dirty = m.dirty;
        if (dirty != 0) {
          madvise(SlotOf(ChunkOf(c, id), id & 0xFFFF), dirty * page, MADV_DONTNEED);
          std::atomic_ref<uint16_t>(m.dirty).store(0, std::memory_order_relaxed);
          Unreserve(h, dirty * page);
          keptPages -= std::min(keptPages, dirty);
        }
        // Taken last, so that blocks that keep their pages go first.
        Push(c, lists.cold, id);
        if (dirty != 0 && Reserve(h, need)) return true;
      }
    }
  }
  return Reserve(h, need);
}

// A free slot of the page class, its pages checked: the thread's own shard
// first, then what came back to it, then the other shards, then one that
// keeps no pages, then a new one.
// Blocks given back are checked this many at a time: with fewer, a slot
// never used is cheaper than a read of the page map for each block, as
// long as the heap is less than half full.
constexpr uint32_t kSettleAtOnce = 8;

uint32_t TakePages(Heap* h, BlockCache* c, int cls, unsigned me) {
  Lists& own = ListsOf(c, cls, me);
  if (uint32_t id = PopPages(c, own); id != 0) return id;
  if (std::atomic_ref<uint32_t>(own.returnedCount).load(std::memory_order_relaxed) < kSettleAtOnce &&
      (h->maximum == 0 || h->inUse.load(std::memory_order_relaxed) < h->maximum / 2)) {
    if (uint32_t id = Carve(c, cls); id != 0) return id;
  }
  for (unsigned n = 0; n < c->shards; ++n) {
    const unsigned s = (me + n) & (c->shards - 1);
    if (n != 0) {
      if (uint32_t id = PopPages(c, ListsOf(c, cls, s)); id != 0) return id;
    }
    Settle(h, c, cls, s);
    if (uint32_t id = PopPages(c, ListsOf(c, cls, s)); id != 0) return id;
  }
  for (unsigned n = 0; n < c->shards; ++n) {
    if (uint32_t id = Pop(c, ListsOf(c, cls, (me + n) & (c->shards - 1)).cold); id != 0) return id;
  }
  return Carve(c, cls);
}

}  // namespace

BlockCache* CacheCreate(unsigned shards, size_t maximum) {
  auto* c = new (std::nothrow) BlockCache;
  if (c == nullptr) return nullptr;
  c->shards = shards;
  // A bounded heap needs no more chunks than one per class and what its
  // maximum fills, so that a small heap's tables fit in one page.
  c->maxChunks = maximum == 0 ? kMaxChunks
                              : static_cast<uint32_t>(std::min<size_t>(kMaxChunks, kClasses + maximum / kChunkBytes + 1));
  c->setSize = 1;
  while (c->setSize < 2 * c->maxChunks) c->setSize *= 2;
  // The chunk tables first, then the lists: a heap that uses a few small
  // classes touches one page of them.
  const size_t chunkBytes = sizeof(uintptr_t) * (c->maxChunks + c->setSize);
  const size_t listsAt = (chunkBytes + sizeof(Lists) - 1) / sizeof(Lists) * sizeof(Lists);
  const size_t bytes = listsAt + sizeof(Lists) * kClasses * shards;
  c->tableBytes = (bytes + PageSize() - 1) / PageSize() * PageSize();
  c->table = TakePooledTable(c->tableBytes);
  if (c->table == nullptr) {
    c->table = mmap(nullptr, c->tableBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  if (c->table == MAP_FAILED) {
    delete c;
    return nullptr;
  }
  auto* t = static_cast<unsigned char*>(c->table);
  c->chunks = reinterpret_cast<uintptr_t*>(t);
  c->set = c->chunks + c->maxChunks;
  c->lists = reinterpret_cast<Lists*>(t + listsAt);
  for (auto& cur : c->current) cur.store(0, std::memory_order_relaxed);
  return c;
}

namespace {

// Keeps the cache's table for the next cache when it is small and there is
// room; false: unmap it.  What the cache wrote of it is zeroed first: its
// chunk lists and the lists of the classes it used (no other class's lists
// are written), so that pages it never touched stay untouched.
bool PoolTable(BlockCache* c) {
  if (c->tableBytes > kPooledTableBytes) return false;
  std::memset(c->chunks, 0, sizeof(uintptr_t) * (c->maxChunks + c->setSize));
  for (int cls = 0; cls < kClasses; ++cls) {
    if (ClassUsed(c, cls)) std::memset(&ListsOf(c, cls, 0), 0, sizeof(Lists) * c->shards);
  }
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.lock);
  if (pool.tableCount == kPooledTables) return false;
  pool.tables[pool.tableCount] = c->table;
  pool.tableBytes[pool.tableCount] = c->tableBytes;
  ++pool.tableCount;
  return true;
}

}  // namespace

void CacheDestroy(BlockCache* c) {
  if (c == nullptr) return;
  const uint32_t count = c->chunkCount.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count; ++i) {
    auto* ch = reinterpret_cast<ChunkHead*>(c->chunks[i]);
    if (PoolChunk(ch)) continue;
    Unpoison(ch, kChunkBytes);
    munmap(ch, kChunkBytes);
  }
  if (!PoolTable(c)) munmap(c->table, c->tableBytes);
  delete c;
}

void* CacheAlloc(Heap* h, size_t bytes, bool zero, bool* served) {
  const size_t need = bytes + kHeapBlockOverhead;
  *served = false;
  if (need >= kCachedUpTo) return nullptr;
  BlockCache* c = h->cache;
  const int cls = ByteClassOf(need);
  const unsigned me = ThreadShard(c->shards);
  bool fresh = false;
  uint32_t id = TakeClean(c, cls, me);
  if (id == 0) {
    id = Carve(c, cls);
    fresh = id != 0 && ChunkOf(c, id)->reused == 0;
  }
  if (id == 0) return nullptr;  // no chunk to be had: the caller's other kinds of block
  *served = true;
  ChunkHead* ch = ChunkOf(c, id);
  SlotMeta& m = MetaAt(ch, id & 0xFFFF);
  m.bytes = static_cast<uint32_t>(bytes);
  m.home = static_cast<uint16_t>(me);
  std::atomic_ref<uint32_t>(m.state).store(kLive, std::memory_order_relaxed);
  unsigned char* p = SlotOf(ch, id & 0xFFFF) + sizeof(SlotMeta);
  Unpoison(p, bytes);
  Poison(p + bytes, ch->slotSize - sizeof(SlotMeta) - bytes);
  if (zero && !fresh) std::memset(p, 0, bytes);  // a slot never used of a new mapping reads as zero
  return p;
}

namespace {

// Clears the few bytes between a copy and the page boundary after it.  Not
// with memset: asked for none at the start of an untouched page (the
// tail's, untouched on purpose), it still stores a masked vector there,
// which costs the processor a slow assist each time.
void ClearPad(unsigned char* at, size_t n) {
  if (n > 16) {
    std::memset(at, 0, n);
    return;
  }
  static constexpr unsigned char kZeros[16] = {};
  if (n >= 8) {
    std::memcpy(at, kZeros, 8);
    std::memcpy(at + n - 8, kZeros, 8);
  } else if (n >= 4) {
    std::memcpy(at, kZeros, 4);
    std::memcpy(at + n - 4, kZeros, 4);
  } else {
    // Stores the compiler does not turn back into a memset call.
    for (size_t i = 0; i < n; ++i) std::atomic_ref<unsigned char>(at[i]).store(0, std::memory_order_relaxed);
  }
}

}  // namespace

void* CacheAllocCopy(Heap* h, size_t bytes, const void* source, size_t copied, bool* served) {
  *served = false;
  if (!PagemapOurs(h->pagemap)) return nullptr;
  BlockCache* c = h->cache;
  const size_t page = PageSize();
  // The copy ends on a page boundary (give or take the alignment), so that
  // the pages after it are the tail's own.
  const size_t prefix = (copied + kHeapBlockOverhead + page - 1) / page;
  const size_t offset = (prefix * page - copied) & ~size_t{15};
  if (bytes > SIZE_MAX - offset - page) return nullptr;
  const size_t end = (offset + bytes + page - 1) / page;
  if (end > kLargestPageSlot) return nullptr;
  int cls = kByteClasses;
  while ((size_t{1} << (cls - kByteClasses)) < end) ++cls;
  const unsigned me = ThreadShard(c->shards);
  const uint32_t id = TakePages(h, c, cls, me);
  if (id == 0) return nullptr;  // no chunk to be had
  *served = true;
  ChunkHead* ch = ChunkOf(c, id);
  const uint32_t slot = id & 0xFFFF;
  SlotMeta& m = MetaAt(ch, slot);
  const size_t dirty = m.dirty;
  const size_t known = std::max(prefix, dirty);
  const size_t tail = end > known ? end - known : 0;
  const size_t share = TailShare(c, cls, me);
  const size_t pages = known + (tail * share + kWholeShare - 1) / kWholeShare;
  // The pages it keeps from its last user are counted already.
  const size_t more = (pages - dirty) * page;
  if (!Reserve(h, more) && !MakeRoom(h, c, more)) {
    Lists& lists = ListsOf(c, cls, m.home);
    if (dirty == 0) {
      Push(c, lists.cold, id);
    } else {
      std::atomic_ref<uint32_t>(lists.keptPages).fetch_add(static_cast<uint32_t>(dirty), std::memory_order_relaxed);
      Push(c, lists.clean, id);
    }
    return nullptr;
  }
  std::atomic_ref<uint32_t>(m.offset).store(static_cast<uint32_t>(offset), std::memory_order_relaxed);
  m.bytes = static_cast<uint32_t>(bytes);
  m.prefix = static_cast<uint16_t>(prefix);
  m.known = static_cast<uint16_t>(known);
  m.home = static_cast<uint16_t>(me);
  std::atomic_ref<uint32_t>(m.charge).store(static_cast<uint32_t>(pages), std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(m.state).store(kLive, std::memory_order_relaxed);
  unsigned char* base = SlotOf(ch, slot);
  unsigned char* block = base + offset;
  Unpoison(block, bytes);
  if (copied != 0) std::memcpy(block, source, copied);
  unsigned char* const blockEnd = block + bytes;
  // The alignment's few bytes after the copy, then what the last users
  // left past this copy's pages.
  unsigned char* const pad = std::min(base + prefix * page, blockEnd);
  ClearPad(block + copied, static_cast<size_t>(pad - (block + copied)));
  if (dirty > prefix) {
    unsigned char* const stale = std::min(base + dirty * page, blockEnd);
    if (stale > pad) std::memset(pad, 0, static_cast<size_t>(stale - pad));
  }
  return block;
}

int CacheFree(Heap* h, void* block) {
  BlockCache* c = h->cache;
  const auto p = reinterpret_cast<uintptr_t>(block);
  const uintptr_t base = p & ~(kChunkBytes - 1);
  if (!IsChunk(c, base)) return -1;
  auto* ch = reinterpret_cast<ChunkHead*>(base);
  if (p < base + ch->firstSlot) return 0;
  const size_t slot = (p - base - ch->firstSlot) / ch->slotSize;
  if (slot >= Carved(ch)) return 0;
  SlotMeta& m = MetaAt(ch, slot);
  const bool pages = IsPageClass(static_cast<int>(ch->cls));
  unsigned char* start = SlotOf(ch, static_cast<uint32_t>(slot));
  start += pages ? std::atomic_ref<uint32_t>(m.offset).load(std::memory_order_relaxed) : sizeof(SlotMeta);
  if (reinterpret_cast<unsigned char*>(block) != start) return 0;
  uint32_t live = kLive;
  if (!std::atomic_ref<uint32_t>(m.state).compare_exchange_strong(live, pages ? kReturned : kFree,
                                                                   std::memory_order_acq_rel)) {
    return 0;  // given back already
  }
  const uint32_t id = IdOf(ch, static_cast<uint32_t>(slot));
  Lists& lists = ListsOf(c, static_cast<int>(ch->cls), m.home);
  Poison(start, m.bytes);
  if (pages) {
    // Still counted: its pages are checked by the next thread that needs one.
    std::atomic_ref<uint32_t>(lists.returnedPages).fetch_add(m.charge, std::memory_order_relaxed);
    Push(c, lists.returned, id);
    std::atomic_ref<uint32_t>(lists.returnedCount).fetch_add(1, std::memory_order_relaxed);
  } else {
    const size_t need = size_t{m.bytes} + kHeapBlockOverhead;
    Push(c, lists.returned, id);
    Unreserve(h, need);
  }
  return 1;
}

bool CacheMakeRoom(Heap* h, size_t need) { return MakeRoom(h, h->cache, need); }

// What the free page blocks keep and the returned ones are still counted
// for, from each list's own counts: a look costs no walk of the slots, so
// that it may be made at every give-back.
size_t CacheKeptBytes(Heap* h) {
  BlockCache* c = h->cache;
  size_t pages = 0;
  for (int cls = kByteClasses; cls < kClasses; ++cls) {
    if (!ClassUsed(c, cls)) continue;
    for (unsigned s = 0; s < c->shards; ++s) {
      Lists& lists = ListsOf(c, cls, s);
      pages += std::atomic_ref<uint32_t>(lists.keptPages).load(std::memory_order_relaxed);
      pages += std::atomic_ref<uint32_t>(lists.returnedPages).load(std::memory_order_relaxed);
    }
  }
  return pages * PageSize();
}

}  // namespace tvx::plat::heap

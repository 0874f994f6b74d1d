// Bounded private heaps.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace tvx::plat {
namespace {

class HeapTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void TearDown() override { ClearFaults(); }
};

TEST_P(HeapTest, MaximumBoundsBlocksAndBookkeeping) {
  constexpr size_t kMax = 2200000;
  constexpr size_t kBlock = 324086;  // six fit with their bookkeeping, seven do not
  Heap* h = HeapCreate(GetParam(), 0, kMax);
  ASSERT_NE(h, nullptr);
  void* blocks[6];
  for (int i = 0; i < 6; ++i) {
    blocks[i] = HeapAlloc(h, kBlock, false);
    ASSERT_NE(blocks[i], nullptr) << "block " << i;
    std::memset(blocks[i], i, kBlock);  // the whole block is usable
  }
  EXPECT_EQ(HeapBytesInUse(h), 6 * (kBlock + kHeapBlockOverhead));
  EXPECT_EQ(HeapAlloc(h, kBlock, false), nullptr);
  EXPECT_EQ(HeapBytesInUse(h), 6 * (kBlock + kHeapBlockOverhead)) << "a failed allocation costs nothing";
  // What is left is usable down to the last byte of bookkeeping.
  const size_t rest = kMax - 6 * (kBlock + kHeapBlockOverhead) - kHeapBlockOverhead;
  EXPECT_EQ(HeapAlloc(h, rest + 1, false), nullptr);
  void* last = HeapAlloc(h, rest, false);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(HeapBytesInUse(h), kMax);
  EXPECT_EQ(HeapAlloc(h, 0, false), nullptr) << "even an empty block needs bookkeeping";
  HeapFree(h, last);
  HeapFree(h, blocks[2]);
  void* again = HeapAlloc(h, kBlock, true);
  ASSERT_NE(again, nullptr) << "a free makes room";
  for (int i = 0; i < 6; ++i) {
    if (i == 2) continue;
    const unsigned char* p = static_cast<const unsigned char*>(blocks[i]);
    ASSERT_TRUE(p[0] == i && p[kBlock - 1] == i) << "block " << i << " was disturbed";
    HeapFree(h, blocks[i]);
  }
  HeapFree(h, again);
  EXPECT_EQ(HeapBytesInUse(h), 0u);
  HeapDestroy(h);
}

// Blocks taken several at a time are counted exactly as single ones: as
// many as fit, the bookkeeping of each included, whether the lot fits at
// once, only in part, or the blocks are too large for the cache.
TEST_P(HeapTest, BlocksTakenSeveralAtATimeCountAsSingleOnes) {
  for (size_t size : {size_t{1500}, size_t{100000}}) {
    SCOPED_TRACE(size);
    const size_t each = size + kHeapBlockOverhead;
    const size_t kMax = 20 * each + each / 2;  // room for 20 and a half
    Heap* h = HeapCreate(GetParam(), 0, kMax);
    ASSERT_NE(h, nullptr);
    void* blocks[32] = {};
    EXPECT_EQ(HeapAllocMany(h, size, 0, blocks), 0);
    EXPECT_EQ(HeapAllocMany(nullptr, size, 4, blocks), 0);
    ASSERT_EQ(HeapAllocMany(h, size, 8, blocks), 8);                 // fits at once
    ASSERT_EQ(HeapAllocMany(h, size, 16, blocks + 8), 12) << "as many as fit";
    EXPECT_EQ(HeapBytesInUse(h), 20 * each);
    EXPECT_EQ(HeapAlloc(h, size, false), nullptr);
    for (int i = 0; i < 20; ++i) std::memset(blocks[i], i, size);  // each whole and its own
    for (int i = 0; i < 20; ++i) {
      const auto* p = static_cast<const unsigned char*>(blocks[i]);
      ASSERT_TRUE(p[0] == i && p[size - 1] == i) << "block " << i << " overlaps another";
    }
    HeapFree(h, blocks[3]);
    HeapFree(h, blocks[11]);
    void* more[4] = {};
    EXPECT_EQ(HeapAllocMany(h, size, 4, more), 2) << "a give-back makes room";
    EXPECT_EQ(HeapBytesInUse(h), 20 * each);
    blocks[3] = more[0];
    blocks[11] = more[1];
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(HeapFree(h, blocks[i])) << i;
    EXPECT_EQ(HeapBytesInUse(h), 0u);
    HeapDestroy(h);
  }
}

TEST_P(HeapTest, BlocksAreAlignedAndZeroedOnRequest) {
  Heap* h = HeapCreate(GetParam(), 4096, 0);
  ASSERT_NE(h, nullptr);
  for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{33}, size_t{64}, size_t{1000}}) {
    void* dirty = HeapAlloc(h, size, false);
    ASSERT_NE(dirty, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(dirty) % 16, 0u) << size;
    std::memset(dirty, 0xAB, size);
    HeapFree(h, dirty);
    // Likely the same memory again: it must come back cleared.
    unsigned char* clean = static_cast<unsigned char*>(HeapAlloc(h, size, true));
    ASSERT_NE(clean, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(clean) % 16, 0u) << size;
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(clean[i], 0) << "size " << size << " byte " << i;
    HeapFree(h, clean);
  }
  HeapFree(h, nullptr);
  EXPECT_EQ(HeapBytesInUse(h), 0u);
  HeapDestroy(h);
}

TEST_P(HeapTest, SizesThatWouldWrapFail) {
  constexpr size_t kMaxSize = std::numeric_limits<size_t>::max();
  Heap* unbounded = HeapCreate(GetParam(), 0, 0);
  Heap* bounded = HeapCreate(GetParam(), 0, 1 << 20);
  ASSERT_TRUE(unbounded && bounded);
  // Sizes whose bookkeeping would wrap round to a small request.
  for (size_t size : {kMaxSize, kMaxSize - 1, kMaxSize - kHeapBlockOverhead + 1, kMaxSize - kHeapBlockOverhead,
                      kMaxSize / 2 + 1}) {
    EXPECT_EQ(HeapAlloc(unbounded, size, false), nullptr) << size;
    EXPECT_EQ(HeapAlloc(bounded, size, true), nullptr) << size;
  }
  // On a bounded heap with room in use, the sum with what is in use must not wrap either.
  void* b = HeapAlloc(bounded, 1000, false);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(HeapAlloc(bounded, kMaxSize - 2 * kHeapBlockOverhead - 500, false), nullptr);
  EXPECT_EQ(HeapBytesInUse(bounded), 1000 + kHeapBlockOverhead);
  EXPECT_EQ(HeapBytesInUse(unbounded), 0u);
  HeapFree(bounded, b);
  HeapDestroy(bounded);
  HeapDestroy(unbounded);
}

TEST_P(HeapTest, DestroyReleasesLiveBlocks) {
  Heap* h = HeapCreate(GetParam(), 0, 0);
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_NE(HeapAlloc(h, 100 + i, i % 2 == 0), nullptr);
  EXPECT_GT(HeapBytesInUse(h), 0u);
  HeapDestroy(h);  // the leak checker fails the test if a block stays behind
}

// Sizes on both sides of the point where blocks become mappings of their
// own (64 KiB with the bookkeeping), up to the largest framed buffer.
constexpr size_t kBoundSizes[] = {0, 1, 100, 4064, 65535 - kHeapBlockOverhead, 65536 - kHeapBlockOverhead,
                                  65536, 324086, 659446};

TEST_P(HeapTest, EveryBlockAndItsBookkeepingCountExactly) {
  constexpr size_t kMax = 2200000;
  for (size_t size : kBoundSizes) {
    SCOPED_TRACE(size);
    Heap* h = HeapCreate(GetParam(), 0, kMax);
    ASSERT_NE(h, nullptr);
    const size_t need = size + kHeapBlockOverhead;
    const size_t fits = kMax / need;
    std::vector<void*> blocks;
    for (size_t i = 0; i < fits; ++i) {
      void* b = HeapAlloc(h, size, i % 2 == 0);
      ASSERT_NE(b, nullptr) << "block " << i << " of " << fits;
      blocks.push_back(b);
    }
    EXPECT_EQ(HeapBytesInUse(h), fits * need);
    EXPECT_EQ(HeapAlloc(h, size, true), nullptr) << "one more would pass the maximum";
    EXPECT_EQ(HeapAlloc(h, kMax - fits * need - kHeapBlockOverhead + 1, false), nullptr);
    if (kMax - fits * need >= kHeapBlockOverhead) {
      void* rest = HeapAlloc(h, kMax - fits * need - kHeapBlockOverhead, false);
      ASSERT_NE(rest, nullptr) << "the rest is usable to the last byte";
      EXPECT_EQ(HeapBytesInUse(h), kMax);
      HeapFree(h, rest);
    }
    HeapFree(h, blocks.back());
    blocks.pop_back();
    EXPECT_EQ(HeapBytesInUse(h), (fits - 1) * need) << "a block given back is not in use, kept or not";
    void* again = HeapAlloc(h, size, true);
    ASSERT_NE(again, nullptr) << "a free makes room";
    blocks.push_back(again);
    for (void* b : blocks) HeapFree(h, b);
    EXPECT_EQ(HeapBytesInUse(h), 0u);
    HeapDestroy(h);
  }
}

// How a user dirties a block before giving it back.
struct Dirtying {
  const char* name;
  size_t from;  // bytes from the block's start
  size_t count;
  size_t skipTo;  // a second run from here to the end (0: none)
};

TEST_P(HeapTest, ZeroedBlocksReadAsZeroAfterTheirMemoryWasDirtied) {
  constexpr size_t kFramed = 31999 * 10 + 4096;
  const Dirtying kWays[] = {
      {"whole block", 0, kFramed, 0},
      {"payload only", 0, 31999, 0},
      {"one byte at the start", 0, 1, 0},
      {"the last byte", kFramed - 1, 1, 0},
      {"the start and the end, untouched pages between", 0, 5000, kFramed - 3000},
      {"beyond the pages cleared by hand", 0, 200000, 0},
      {"a page in the middle", 150000, 4096, 0},
  };
  for (size_t size : {size_t{100}, size_t{4000}, size_t{65504}, size_t{70000}, kFramed, size_t{659446}}) {
    for (const Dirtying& way : kWays) {
      SCOPED_TRACE(std::to_string(size) + ", " + way.name);
      Heap* h = HeapCreate(GetParam(), 0, 2200000);
      ASSERT_NE(h, nullptr);
      auto* dirty = static_cast<unsigned char*>(HeapAlloc(h, size, false));
      ASSERT_NE(dirty, nullptr);
      // A user may also read the untouched rest before writing.
      volatile unsigned char sink = dirty[size - 1];
      (void)sink;
      const size_t from = way.from < size ? way.from : 0;
      std::memset(dirty + from, 0xC3, way.count < size - from ? way.count : size - from);
      if (way.skipTo != 0 && way.skipTo < size) std::memset(dirty + way.skipTo, 0x3C, size - way.skipTo);
      HeapFree(h, dirty);
      auto* clean = static_cast<unsigned char*>(HeapAlloc(h, size, true));
      ASSERT_NE(clean, nullptr);
      if (size + kHeapBlockOverhead >= 65536) {
        EXPECT_EQ(clean, dirty) << "a large block given back is reused";
      }
      size_t firstDirty = size;
      for (size_t i = 0; i < size && firstDirty == size; ++i) {
        if (clean[i] != 0) firstDirty = i;
      }
      EXPECT_EQ(firstDirty, size) << "a nonzero byte in a zeroed block";
      HeapFree(h, clean);
      HeapDestroy(h);
    }
  }
}

TEST_P(HeapTest, ABlockGivenBackTwiceIsIgnored) {
  // Large blocks kept for reuse, large ones unmapped because more are given
  // back than are kept, and small ones: each given back twice.
  for (size_t size : {size_t{100}, size_t{31999}, size_t{65536}, size_t{324086}}) {
    SCOPED_TRACE(size);
    Heap* h = HeapCreate(GetParam(), 0, 0);
    ASSERT_NE(h, nullptr);
    constexpr int kCount = 20;  // more than a heap keeps
    void* first[kCount];
    for (void*& b : first) ASSERT_NE(b = HeapAlloc(h, size, true), nullptr);
    for (void* b : first) EXPECT_TRUE(HeapFree(h, b));
    for (void* b : first) EXPECT_FALSE(HeapFree(h, b)) << "the second time changes nothing";
    EXPECT_EQ(HeapBytesInUse(h), 0u) << "counted off once";
    // Were a block listed twice, two of these would share memory.
    void* second[kCount];
    for (int i = 0; i < kCount; ++i) {
      second[i] = HeapAlloc(h, size, true);
      ASSERT_NE(second[i], nullptr);
      std::memset(second[i], i + 1, size);
    }
    for (int i = 0; i < kCount; ++i) {
      const auto* p = static_cast<const unsigned char*>(second[i]);
      ASSERT_TRUE(p[0] == i + 1 && p[size - 1] == i + 1) << "block " << i << " is shared";
      for (int j = 0; j < i; ++j) ASSERT_NE(second[i], second[j]);
    }
    EXPECT_EQ(HeapBytesInUse(h), kCount * (size + kHeapBlockOverhead));
    EXPECT_FALSE(HeapFree(h, reinterpret_cast<unsigned char*>(second[0]) + 16)) << "not a block: ignored too";
    EXPECT_EQ(HeapBytesInUse(h), kCount * (size + kHeapBlockOverhead));
    for (void* b : second) HeapFree(h, b);
    EXPECT_EQ(HeapBytesInUse(h), 0u);
    HeapDestroy(h);
  }
}

TEST_P(HeapTest, EveryLiveBlockIsFoundWhateverTheOrderOfGivingBack) {
  Heap* h = HeapCreate(GetParam(), 0, 0);
  ASSERT_NE(h, nullptr);
  for (int round = 0; round < 2; ++round) {  // the second round after the heap's lists shrank again
    constexpr size_t kCount = 20000;
    std::vector<void*> blocks;
    for (size_t i = 0; i < kCount; ++i) {
      void* b = HeapAlloc(h, 16 + i % 200, false);
      ASSERT_NE(b, nullptr);
      blocks.push_back(b);
    }
    // A fixed scramble: every block once, far from the order of allocation.
    for (size_t k = 0; k < kCount; ++k) {
      const size_t i = (k * 7919) % kCount;
      ASSERT_TRUE(HeapFree(h, blocks[i])) << "round " << round << " block " << i << " was lost";
      if (k % 3 == 0) {
        ASSERT_FALSE(HeapFree(h, blocks[i])) << "round " << round << " block " << i;
      }
    }
    EXPECT_EQ(HeapBytesInUse(h), 0u);
    for (void* b : blocks) ASSERT_FALSE(HeapFree(h, b));
  }
  HeapDestroy(h);
}

// A process made by fork has pages of its own: what tells the heap which
// pages of a block were written must be the child's, not its parent's.
TEST_P(HeapTest, ZeroedBlocksReadAsZeroInAForkedChild) {
  constexpr size_t kFramed = 31999 * 10 + 4096;
  Heap* h = HeapCreate(GetParam(), 0, 0);
  ASSERT_NE(h, nullptr);
  // The parent has used the heap: a kept mapping with a few pages written.
  void* warm = HeapAlloc(h, kFramed, true);
  ASSERT_NE(warm, nullptr);
  std::memset(warm, 0x42, 31999);
  HeapFree(h, warm);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    for (int round = 0; round < 3; ++round) {
      auto* b = static_cast<unsigned char*>(HeapAlloc(h, kFramed, true));
      if (b == nullptr) _exit(100);
      for (size_t i = 0; i < kFramed; ++i) failures += b[i] != 0;
      std::memset(b, 0x5A, kFramed);  // every page, the parent's untouched ones too
      HeapFree(h, b);
    }
    _exit(failures == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child found a nonzero byte in a zeroed block (100: no block)";
  HeapDestroy(h);
}

// Whether any part of [begin, begin + bytes) is still mapped in this process.
bool AnyPartMapped(const void* begin, size_t bytes) {
  const auto lo = reinterpret_cast<uintptr_t>(begin);
  const uintptr_t hi = lo + bytes;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    uintptr_t start = 0, end = 0;
    char dash = 0;
    in >> std::hex >> start >> dash >> end;
    if (start < hi && lo < end) return true;
  }
  return false;
}

TEST_P(HeapTest, DestroyReleasesLargeBlocksLiveAndKept) {
  constexpr size_t kLarge = 324086;
  Heap* h = HeapCreate(GetParam(), 0, 0);
  ASSERT_NE(h, nullptr);
  std::vector<void*> blocks;
  for (int i = 0; i < 12; ++i) {
    void* b = HeapAlloc(h, kLarge + static_cast<size_t>(i) * 70000, i % 2 == 0);
    ASSERT_NE(b, nullptr);
    std::memset(b, 0x77, kLarge);
    blocks.push_back(b);
  }
  for (int i = 0; i < 6; ++i) HeapFree(h, blocks[static_cast<size_t>(i)]);  // kept, or unmapped
  for (int i = 0; i < 50; ++i) ASSERT_NE(HeapAlloc(h, 1000, false), nullptr);
  ASSERT_TRUE(AnyPartMapped(blocks.back(), kLarge));
  HeapDestroy(h);  // the leak checker sees the small blocks; the maps show the large ones
  for (size_t i = 0; i < blocks.size(); ++i) EXPECT_FALSE(AnyPartMapped(blocks[i], kLarge)) << "block " << i;
}

// A heap whose large blocks were all of one size keeps serving well once
// its users ask for another: what it kept of the old size makes way.
TEST_P(HeapTest, KeptLargeBlocksFollowTheSizesInUse) {
  Heap* h = HeapCreate(GetParam(), 0, 0);
  ASSERT_NE(h, nullptr);
  std::vector<void*> small;
  for (int i = 0; i < 16; ++i) {
    void* b = HeapAlloc(h, 16000 * 10 + 4096, true);
    ASSERT_NE(b, nullptr);
    small.push_back(b);
  }
  for (void* b : small) HeapFree(h, b);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    void* large = HeapAlloc(h, 31999 * 10 + 4096, true);
    ASSERT_NE(large, nullptr);
    std::memset(large, 0x11, 31999);
    HeapFree(h, large);
    EXPECT_TRUE(AnyPartMapped(large, 1)) << "a large block given back is kept";
    EXPECT_EQ(HeapAlloc(h, 31999 * 10 + 4096, true), large) << "and reused";
    HeapFree(h, large);
  }
  HeapDestroy(h);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Large blocks are mappings of the heap's own, which the address sanitizer
// does not watch by itself: the heap marks what is not to be touched.
// Blocks given back on another thread, as a host gives back a worker's
// buffers, are what the taker gets next: none is lost on the way back, so
// the heap does not grow into new memory while the same few blocks cycle.
TEST_P(HeapTest, BlocksGivenBackOnAnotherThreadAreTakenAgainFirst) {
  Heap* h = HeapCreate(GetParam(), 0, 2200000);
  ASSERT_NE(h, nullptr);
  constexpr size_t kBlocks = 300;
  std::vector<void*> first(kBlocks);
  for (auto& b : first) {
    b = HeapAlloc(h, 1500, false);
    ASSERT_NE(b, nullptr);
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Given back in two runs, the taker coming back between them.
    std::thread([&] {
      for (size_t i = 0; i < kBlocks / 2; ++i) HeapFree(h, first[i]);
    }).join();
    std::vector<void*> again;
    for (size_t i = 0; i < kBlocks / 4; ++i) again.push_back(HeapAlloc(h, 1500, false));
    std::thread([&] {
      for (size_t i = kBlocks / 2; i < kBlocks; ++i) HeapFree(h, first[i]);
    }).join();
    for (size_t i = kBlocks / 4; i < kBlocks; ++i) again.push_back(HeapAlloc(h, 1500, false));
    std::vector<void*> a = first, b = again;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    ASSERT_EQ(a, b) << "a block given back was not taken again";
    first = again;
  }
  for (void* b : first) HeapFree(h, b);
  EXPECT_EQ(HeapBytesInUse(h), 0u);
  HeapDestroy(h);
}

TEST_P(HeapTest, TheAddressSanitizerCatchesMisuseOfLargeBlocks) {
  if (!kAddressSanitizer) GTEST_SKIP() << "only the address-sanitizer build can see this";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr size_t kFramed = 31999 * 10 + 4096;
  auto writePastTheEnd = [&] {
    Heap* h = HeapCreate(GetParam(), 0, 0);
    auto* b = static_cast<volatile unsigned char*>(HeapAlloc(h, kFramed, true));
    b[kFramed] = 1;
  };
  auto writeAfterGivingBack = [&] {
    Heap* h = HeapCreate(GetParam(), 0, 0);
    auto* b = static_cast<volatile unsigned char*>(HeapAlloc(h, kFramed, true));
    HeapFree(h, const_cast<unsigned char*>(b));
    b[100] = 1;
  };
  EXPECT_DEATH(writePastTheEnd(), "use-after-poison");
  EXPECT_DEATH(writeAfterGivingBack(), "use-after-poison");
}

// Heaps made after others were destroyed may be given what those touched:
// a zeroed block still reads as zero, whatever the last heap left there.
TEST_P(HeapTest, ZeroedBlocksOfAHeapMadeAfterOthersWereDestroyedReadAsZero) {
  // Sizes of a send queue's nodes, and one of every few byte classes.
  const size_t kSizes[] = {16, 48, 100, 300, 1000, 4000, 12000, 30000, 60000};
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Heap* h = HeapCreate(GetParam(), 0, 604096);
    ASSERT_NE(h, nullptr);
    std::vector<std::pair<unsigned char*, size_t>> blocks;
    for (size_t size : kSizes) {
      for (int i = 0; i < 3; ++i) {
        auto* b = static_cast<unsigned char*>(HeapAlloc(h, size, true));
        ASSERT_NE(b, nullptr) << size;
        EXPECT_EQ(std::count(b, b + size, 0), static_cast<std::ptrdiff_t>(size)) << "a nonzero byte, size " << size;
        blocks.emplace_back(b, size);
      }
    }
    // Dirtied, and only some given back: the heap's end takes the rest.
    for (size_t i = 0; i < blocks.size(); ++i) {
      std::memset(blocks[i].first, 0xA5, blocks[i].second);
      if (i % 2 == 0) HeapFree(h, blocks[i].first);
    }
    HeapDestroy(h);
  }
}

INSTANTIATE_TEST_SUITE_P(Serialized, HeapTest, ::testing::Values(0u, uint32_t{kHeapNoSerialize}),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return info.param == kHeapNoSerialize ? "NoSerialize" : "Locked";
                         });

TEST(HeapCreateTest, FaultInjectionFailsCreate) {
  InjectFault(Fault::kHeapCreate, 1);
  EXPECT_EQ(HeapCreate(0, 0, 0), nullptr);
  Heap* h = HeapCreate(0, 0, 0);
  EXPECT_NE(h, nullptr);
  HeapDestroy(h);
  ClearFaults();
}

TEST(HeapConcurrencyTest, ManyThreadsShareOneBoundedHeap) {
  constexpr size_t kMax = 64 * 1024;
  Heap* h = HeapCreate(0, 0, kMax);
  ASSERT_NE(h, nullptr);
  std::atomic<bool> broken{false};  // over the bound, or a block shared by two owners
  std::vector<std::thread> threads;
  for (int id = 0; id < 6; ++id) {
    threads.emplace_back([&, id] {
      void* live[8] = {};
      for (int k = 0; k < 3000; ++k) {
        const int slot = k % 8;
        if (live[slot]) {
          unsigned char* p = static_cast<unsigned char*>(live[slot]);
          if (p[0] != static_cast<unsigned char>(id)) broken = true;  // someone else wrote here
          HeapFree(h, live[slot]);
          live[slot] = nullptr;
        } else {
          const size_t size = 64 + static_cast<size_t>((k * 37 + id * 11) % 2048);
          live[slot] = HeapAlloc(h, size, (k & 1) != 0);  // may be refused at the bound
          if (live[slot]) std::memset(live[slot], id, size);
        }
        if (HeapBytesInUse(h) > kMax) broken = true;
      }
      for (void* p : live) HeapFree(h, p);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(broken);
  EXPECT_EQ(HeapBytesInUse(h), 0u);
  HeapDestroy(h);
}

// Threads that race to fill a bounded heap get exactly as many blocks as
// fit, no more and no fewer, small or large; then they churn against the
// maximum with frees from other threads than the allocating ones.
TEST(HeapConcurrencyTest, TheMaximumHoldsExactlyUnderRacingThreads) {
  constexpr size_t kMax = 2200000;
  constexpr int kThreads = 16;
  for (size_t size : {size_t{968}, size_t{324086}}) {
    SCOPED_TRACE(size);
    Heap* h = HeapCreate(0, 0, kMax);
    ASSERT_NE(h, nullptr);
    std::atomic<int> ready{0};
    std::vector<std::vector<void*>> held(kThreads);
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) {
      threads.emplace_back([&, id] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();  // all start at once
        while (void* b = HeapAlloc(h, size, true)) held[static_cast<size_t>(id)].push_back(b);
      });
    }
    for (auto& t : threads) t.join();
    threads.clear();
    size_t total = 0;
    for (const auto& v : held) total += v.size();
    EXPECT_EQ(total, kMax / (size + kHeapBlockOverhead));
    EXPECT_EQ(HeapBytesInUse(h), total * (size + kHeapBlockOverhead));
    // Each thread gives back another thread's blocks while allocating its own.
    std::atomic<bool> broken{false};
    for (int id = 0; id < kThreads; ++id) {
      threads.emplace_back([&, id] {
        std::vector<void*> mine = std::move(held[static_cast<size_t>((id + 1) % kThreads)]);
        std::vector<void*> own;
        for (int k = 0; k < 400; ++k) {
          if (!mine.empty()) {
            HeapFree(h, mine.back());
            mine.pop_back();
          }
          if (own.size() < 2 && k % 5 == 0) {
            // Several at once, racing the others' single blocks and frees.
            void* got[3];
            const int n = HeapAllocMany(h, size, 3, got);
            for (int i = 0; i < n; ++i) {
              static_cast<unsigned char*>(got[i])[0] = static_cast<unsigned char>(id);
              own.push_back(got[i]);
            }
            if (n > 0) continue;
          }
          if (own.size() < 4) {
            const size_t n = k % 3 == 0 ? 100 : size;
            auto* b = static_cast<unsigned char*>(HeapAlloc(h, n, k % 2 == 0));
            if (b != nullptr) {
              if (k % 2 == 0 && (b[0] != 0 || b[n - 1] != 0)) broken = true;
              b[0] = b[n - 1] = static_cast<unsigned char>(id);
              own.push_back(b);
              continue;
            }
          }
          if (!own.empty()) {
            auto* b = static_cast<unsigned char*>(own.front());
            if (b[0] != static_cast<unsigned char>(id)) broken = true;  // someone else wrote here
            HeapFree(h, b);
            own.erase(own.begin());
          }
          if (HeapBytesInUse(h) > kMax) broken = true;
        }
        for (void* b : own) HeapFree(h, b);
        for (void* b : mine) HeapFree(h, b);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(broken);
    EXPECT_EQ(HeapBytesInUse(h), 0u);
    HeapDestroy(h);
  }
}

// Channels start and end on threads of their own, each with a heap: what
// one heap's end leaves for the next is handed over whole.
TEST(HeapConcurrencyTest, HeapsMadeAndDestroyedOnManyThreadsAtOnce) {
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int id = 0; id < 8; ++id) {
    threads.emplace_back([&, id] {
      for (int round = 0; round < 150 && !broken.load(); ++round) {
        Heap* h = HeapCreate(kHeapNoSerialize, 0, 604096);
        if (h == nullptr) {
          broken.store(true);
          return;
        }
        std::vector<std::pair<unsigned char*, size_t>> blocks;
        for (size_t size : {size_t{40}, size_t{100}, size_t{1000}, size_t{4024}}) {
          for (int i = 0; i < 4; ++i) {
            auto* b = static_cast<unsigned char*>(HeapAlloc(h, size, true));
            if (b == nullptr || std::count(b, b + size, 0) != static_cast<std::ptrdiff_t>(size)) broken.store(true);
            if (b == nullptr) continue;
            std::memset(b, id + 1, size);
            blocks.emplace_back(b, size);
          }
        }
        for (const auto& [b, size] : blocks) {
          if (std::count(b, b + size, static_cast<unsigned char>(id + 1)) != static_cast<std::ptrdiff_t>(size)) {
            broken.store(true);  // another thread wrote into this heap's block
          }
        }
        HeapDestroy(h);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(broken.load());
}

// What destroyed heaps leave for the next is shared by the whole process: a
// fork while another thread makes and destroys heaps must leave the child
// able to make heaps of its own.
TEST(HeapConcurrencyTest, AChildForkedWhileHeapsAreMadeAndDestroyedMakesHeaps) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "this address sanitizer does not hold its allocator across fork: a child forked while another "
                    "thread allocates may hang in malloc, whatever the heap does";
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&] {
      for (int i = 0; i < 10000000 && !stop.load(); ++i) {
        Heap* h = HeapCreate(kHeapNoSerialize, 0, 604096);
        if (h == nullptr) continue;
        HeapFree(h, HeapAlloc(h, 100, false));
        HeapDestroy(h);
      }
    });
  }
  // The first child that failed, and how; the threads are joined either way.
  std::string failure;
  for (int round = 0; round < 200 && failure.empty(); ++round) {
    const pid_t child = fork();
    if (child < 0) {
      failure = "fork failed";
      break;
    }
    if (child == 0) {
      Heap* h = HeapCreate(kHeapNoSerialize, 0, 604096);
      auto* b = h != nullptr ? static_cast<unsigned char*>(HeapAlloc(h, 100, true)) : nullptr;
      const bool good = b != nullptr && std::count(b, b + 100, 0) == 100;
      if (h != nullptr) HeapDestroy(h);
      _exit(good ? 0 : 1);
    }
    // The child's end, with a deadline: a child stuck on a lock never ends.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    pollfd ended{pidfd, POLLIN, 0};
    const bool done = pidfd >= 0 && poll(&ended, 1, 10000) == 1;
    if (pidfd >= 0) close(pidfd);
    if (!done) kill(child, SIGKILL);
    int status = 0;
    const bool reaped = waitpid(child, &status, 0) == child;
    if (!done) {
      failure = "round " + std::to_string(round) + ": the child hung";
    } else if (!reaped || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failure = "round " + std::to_string(round) + ": the child failed";
    }
  }
  stop.store(true);
  for (std::thread& t : churn) t.join();
  EXPECT_EQ(failure, "");
}

// Two threads giving back the same block at once: one of them counts.
TEST(HeapConcurrencyTest, ABlockGivenBackTwiceAtOnceIsCountedOffOnce) {
  Heap* h = HeapCreate(0, 0, 0);
  ASSERT_NE(h, nullptr);
  for (int round = 0; round < 200; ++round) {
    const size_t size = round % 2 == 0 ? 324086 : 500;
    void* b = HeapAlloc(h, size, true);
    ASSERT_NE(b, nullptr);
    std::atomic<int> ready{0};
    std::atomic<int> taken{0};
    auto giveBack = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      if (HeapFree(h, b)) taken.fetch_add(1);
    };
    std::thread a(giveBack), c(giveBack);
    a.join();
    c.join();
    ASSERT_EQ(taken.load(), 1) << "round " << round;
    ASSERT_EQ(HeapBytesInUse(h), 0u) << "round " << round;
    void* x = HeapAlloc(h, size, false);
    void* y = HeapAlloc(h, size, false);
    ASSERT_TRUE(x && y && x != y) << "round " << round;
    HeapFree(h, x);
    HeapFree(h, y);
  }
  HeapDestroy(h);
}

}  // namespace
}  // namespace tvx::plat

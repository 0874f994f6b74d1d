// Bounded private heaps.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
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

}  // namespace
}  // namespace tvx::plat

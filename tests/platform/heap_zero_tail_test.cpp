// Zero-tailed blocks (HeapAllocCopy) and cached blocks shared by threads.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace tvx::plat {
namespace {

constexpr size_t kMax = 2200000;
const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

size_t Framed(size_t payload) { return payload * 10 + 4096; }

std::vector<unsigned char> Payload(size_t n, unsigned char seed) {
  std::vector<unsigned char> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(seed + i * 7);
  return p;
}

// Where a block breaks its contract: the index of the first byte that is
// not the copy or not zero after it, or `bytes` when there is none.
size_t FirstWrongByte(const unsigned char* b, size_t bytes, const std::vector<unsigned char>& copy) {
  for (size_t i = 0; i < copy.size(); ++i) {
    if (b[i] != copy[i]) return i;
  }
  for (size_t i = copy.size(); i < bytes; ++i) {
    if (b[i] != 0) return i;
  }
  return bytes;
}

// How a host treats a buffer it holds.
enum class Host { kLeavesTheTail, kReadsAll, kWritesAll, kWritesZerosOverAll, kWritesThePayloadPage, kWritesTheEnd };

void Use(Host how, unsigned char* b, size_t bytes, size_t payload) {
  switch (how) {
    case Host::kLeavesTheTail:
      break;
    case Host::kReadsAll: {
      unsigned sum = 0;
      for (size_t i = 0; i < bytes; ++i) sum += b[i];
      volatile unsigned sink = sum;
      (void)sink;
      break;
    }
    case Host::kWritesAll:
      std::memset(b, 0x5A, bytes);
      break;
    case Host::kWritesZerosOverAll:
      std::memset(b, 0, bytes);
      break;
    case Host::kWritesThePayloadPage:
      std::memset(b, 0x33, std::min(bytes, payload + 64));
      break;
    case Host::kWritesTheEnd:
      std::memset(b + bytes - 3000, 0x77, 3000);
      break;
  }
}

const char* Name(Host how) {
  switch (how) {
    case Host::kLeavesTheTail:
      return "leaves the tail";
    case Host::kReadsAll:
      return "reads all";
    case Host::kWritesAll:
      return "writes all";
    case Host::kWritesZerosOverAll:
      return "writes zeros over all";
    case Host::kWritesThePayloadPage:
      return "writes past the payload";
    case Host::kWritesTheEnd:
      return "writes the end";
  }
  return "?";
}

constexpr Host kHosts[] = {Host::kLeavesTheTail,      Host::kReadsAll,
                           Host::kWritesAll,          Host::kWritesZerosOverAll,
                           Host::kWritesThePayloadPage, Host::kWritesTheEnd};

// A block given back, whatever its user did with it, is the copy and zeros
// for its next user, with a copy longer, as long or shorter than the last.
TEST(HeapZeroTail, EveryBlockIsTheCopyAndZerosWhateverItsLastUserDid) {
  // Between a copy and its page's end lie (-payload mod 16) bytes, cleared
  // by hand: 0, 15, 2, 5, 12, 8, 0, 15, 8 and 1 of them here.
  const size_t kPayloads[] = {0, 1, 14, 27, 100, 1000, 4064, 4065, 9000, 31999};
  for (size_t first : kPayloads) {
    for (Host how : kHosts) {
      SCOPED_TRACE(std::to_string(first) + ", " + Name(how));
      Heap* h = HeapCreate(0, 0, kMax);
      ASSERT_NE(h, nullptr);
      // Several rounds, so that blocks come back to users of each length;
      // enough small blocks at a time that given-back ones are taken again
      // rather than slots never used (as many large ones would not fit).
      constexpr int kAtOnce = 12;
      for (int round = 0; round < 3; ++round) {
        for (size_t next : kPayloads) {
          const size_t payload = round == 0 ? first : next;
          const std::vector<unsigned char> copy = Payload(payload, static_cast<unsigned char>(round + 1));
          unsigned char* blocks[kAtOnce] = {};
          const int count = Framed(payload) <= 64 * 1024 ? kAtOnce : 2;
          for (int i = 0; i < count; ++i) {
            unsigned char*& b = blocks[i];
            b = static_cast<unsigned char*>(HeapAllocCopy(h, Framed(payload), copy.data(), payload));
            ASSERT_NE(b, nullptr) << payload;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
            ASSERT_EQ(FirstWrongByte(b, Framed(payload), copy), Framed(payload)) << "round " << round << " " << payload;
            Use(how, b, Framed(payload), payload);
          }
          for (int i = 0; i < count; ++i) {
            unsigned char* b = blocks[i];
            EXPECT_TRUE(HeapFree(h, b));
            EXPECT_FALSE(HeapFree(h, b)) << "given back twice";
          }
          if (round == 0) break;
        }
      }
      EXPECT_EQ(HeapBytesInUse(h), 0u);
      HeapDestroy(h);
    }
  }
}

// Pages of this process's memory in [begin, end) that are resident.
size_t ResidentPages(uintptr_t begin, uintptr_t end) {
  std::vector<unsigned char> v((end - begin) / kPage);
  if (mincore(reinterpret_cast<void*>(begin), end - begin, v.data()) != 0) {
    size_t n = 0;  // partly unmapped: page by page
    for (uintptr_t p = begin; p < end; p += kPage) {
      unsigned char one = 0;
      if (mincore(reinterpret_cast<void*>(p), kPage, &one) == 0) n += one & 1;
    }
    return n;
  }
  size_t n = 0;
  for (unsigned char c : v) n += c & 1;
  return n;
}

// FirstWrongByte without reading a page that is not in memory (which would
// map it, and tell the heap that its user touched it): such a page of an
// anonymous mapping reads as zero.
size_t FirstWrongResidentByte(const unsigned char* b, size_t bytes, const std::vector<unsigned char>& copy) {
  for (size_t i = 0; i < copy.size(); ++i) {
    if (b[i] != copy[i]) return i;
  }
  const auto start = reinterpret_cast<uintptr_t>(b);
  for (uintptr_t page = (start + copy.size()) / kPage * kPage; page < start + bytes; page += kPage) {
    if (ResidentPages(page, page + kPage) == 0) continue;
    const size_t from = std::max<uintptr_t>(page, start + copy.size()) - start;
    const size_t to = std::min<uintptr_t>(page + kPage, start + bytes) - start;
    for (size_t i = from; i < to; ++i) {
      if (b[i] != 0) return i;
    }
  }
  return bytes;
}

// The resident memory of every page that any block of the heap ever
// covered: the blocks live now and those kept for their next user.
size_t ResidentBytes(const std::set<uintptr_t>& pages) {
  size_t resident = 0;
  for (auto it = pages.begin(); it != pages.end();) {
    const uintptr_t begin = *it;
    uintptr_t end = begin + kPage;
    for (++it; it != pages.end() && *it == end; ++it) end += kPage;
    resident += ResidentPages(begin, end);
  }
  return resident * kPage;
}

// The bound is on memory: whatever the hosts do with their buffers, the
// pages the heap's blocks hold, live or kept, stay within the maximum.  A
// host that leaves its buffers' tails alone lets more of them fit than
// their sizes would.
TEST(HeapZeroTail, ResidentMemoryStaysWithinTheMaximumWhateverTheHostsDo) {
  constexpr int kThreads = 8;
  constexpr size_t kHeld = 96;  // per thread, at most
  constexpr int kRounds = 16;
  struct Case {
    const char* name;
    Host even, odd;  // what the threads of even and odd numbers do
  };
  const Case kCases[] = {
      {"every host leaves the tail", Host::kLeavesTheTail, Host::kLeavesTheTail},
      {"every host reads all", Host::kReadsAll, Host::kReadsAll},
      {"every host writes all", Host::kWritesAll, Host::kWritesAll},
      {"every host writes zeros over all", Host::kWritesZerosOverAll, Host::kWritesZerosOverAll},
      {"every host writes past the payload", Host::kWritesThePayloadPage, Host::kWritesThePayloadPage},
      {"half the hosts write all", Host::kLeavesTheTail, Host::kWritesAll},
      {"half the hosts write the end", Host::kWritesTheEnd, Host::kLeavesTheTail},
  };
  for (size_t payload : {size_t{100}, size_t{1000}, size_t{4000}, size_t{31999}}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::to_string(payload) + ", " + c.name);
      Heap* h = HeapCreate(0, 0, kMax);
      ASSERT_NE(h, nullptr);
      const size_t bytes = Framed(payload);
      const std::vector<unsigned char> copy = Payload(payload, 9);
      std::vector<std::vector<unsigned char*>> held(kThreads);
      std::vector<std::set<uintptr_t>> seen(kThreads);
      std::atomic<bool> wrong{false};
      std::atomic<bool> refused{false};
      std::mutex m;
      std::condition_variable cv;
      int round = 0;  // the round the threads may do, under m
      int done = 0;   // threads done with it, under m
      // Each thread's blocks count whole until some of its own came back
      // untouched, and a thread that got few may hold such a block for many
      // rounds.  The floor below is for hosts that have been seen: where it
      // is claimed, each thread in turn first takes and gives back blocks
      // alone.
      const bool warm = c.even == Host::kLeavesTheTail && c.odd == Host::kLeavesTheTail;
      int warmed = warm ? 0 : kThreads;  // threads that have done so, under m
      std::vector<std::thread> threads;
      for (int id = 0; id < kThreads; ++id) {
        threads.emplace_back([&, id] {
          const Host how = id % 2 == 0 ? c.even : c.odd;
          auto& mine = held[static_cast<size_t>(id)];
          if (warm) {
            {
              std::unique_lock<std::mutex> lock(m);
              cv.wait(lock, [&] { return warmed == id; });
            }
            for (int i = 0; i < 64; ++i) {
              void* b = HeapAllocCopy(h, bytes, copy.data(), payload);
              if (b == nullptr) {
                refused = true;
                break;
              }
              Use(how, static_cast<unsigned char*>(b), bytes, payload);
              HeapFree(h, b);
            }
            std::lock_guard<std::mutex> lock(m);
            ++warmed;
            cv.notify_all();
          }
          for (int r = 1; r <= kRounds; ++r) {
            {
              std::unique_lock<std::mutex> lock(m);
              cv.wait(lock, [&] { return round >= r; });
            }
            // Gives back its oldest half, then takes what it may.
            const size_t keep = mine.size() / 2;
            for (size_t i = 0; i < mine.size() - keep; ++i) HeapFree(h, mine[i]);
            mine.erase(mine.begin(), mine.end() - static_cast<ptrdiff_t>(keep));
            while (mine.size() < kHeld) {
              auto* b = static_cast<unsigned char*>(HeapAllocCopy(h, bytes, copy.data(), payload));
              if (b == nullptr) break;
              if (FirstWrongResidentByte(b, bytes, copy) != bytes) wrong = true;
              Use(how, b, bytes, payload);
              const auto first = reinterpret_cast<uintptr_t>(b) / kPage * kPage;
              for (uintptr_t p = first; p < reinterpret_cast<uintptr_t>(b) + bytes; p += kPage) {
                seen[static_cast<size_t>(id)].insert(p);
              }
              mine.push_back(b);
            }
            std::lock_guard<std::mutex> lock(m);
            ++done;
            cv.notify_all();
          }
          std::unique_lock<std::mutex> lock(m);
          cv.wait(lock, [&] { return round > kRounds; });
          lock.unlock();
          for (unsigned char* b : mine) HeapFree(h, b);
        });
      }
      size_t lastLive = 0;
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return warmed == kThreads; });
      }
      for (int r = 1; r <= kRounds; ++r) {
        std::unique_lock<std::mutex> lock(m);
        round = r;
        cv.notify_all();
        cv.wait(lock, [&] { return done == r * kThreads; });
        // Every thread holds what it got and has done with it what its host does.
        std::set<uintptr_t> pages;
        for (const auto& s : seen) pages.insert(s.begin(), s.end());
        const size_t resident = ResidentBytes(pages);
        EXPECT_LE(resident, kMax) << "round " << r;
        EXPECT_LE(HeapBytesInUse(h), kMax) << "round " << r;
        lastLive = 0;
        for (const auto& v : held) lastLive += v.size();
      }
      {
        std::lock_guard<std::mutex> lock(m);
        round = kRounds + 1;
        cv.notify_all();
      }
      for (auto& t : threads) t.join();
      EXPECT_FALSE(wrong) << "a block that was not its copy and zeros";
      EXPECT_FALSE(refused) << "a block refused to a thread alone";
      EXPECT_EQ(HeapBytesInUse(h), 0u);
      const size_t byReservation = kMax / (bytes + kHeapBlockOverhead);
      const size_t pages = (bytes + 2 * kPage - 1) / kPage;
      if (c.even == Host::kLeavesTheTail && c.odd == Host::kLeavesTheTail) {
        // One page per buffer, or the copy's pages, rather than its size.
        const size_t copyPages = (payload + kHeapBlockOverhead + kPage - 1) / kPage;
        EXPECT_GE(lastLive, std::min<size_t>(kThreads * kHeld, kMax / ((copyPages + 2) * kPage)));
        EXPECT_GT(lastLive, byReservation);
      }
      if (c.even == Host::kWritesAll) {
        EXPECT_LE(lastLive, kMax / ((pages - 2) * kPage)) << "whole buffers count whole";
      }
      HeapDestroy(h);
    }
  }
}

// A zero-tailed block of a freshly made heap counts its whole size, as long
// as no block came back to say what its users write; once blocks come back
// untouched, it counts the pages of its copy.
TEST(HeapZeroTail, WhatABlockCountsFollowsWhatItsUsersWrote) {
  Heap* h = HeapCreate(0, 0, kMax);
  ASSERT_NE(h, nullptr);
  const std::vector<unsigned char> copy = Payload(1000, 1);
  const size_t bytes = Framed(1000);
  auto counted = [&] {
    void* b = HeapAllocCopy(h, bytes, copy.data(), copy.size());
    const size_t n = HeapBytesInUse(h);
    HeapFree(h, b);
    return n;
  };
  EXPECT_GE(counted(), bytes) << "nothing learnt yet: the whole block";
  size_t last = 0;
  for (int i = 0; i < 200; ++i) last = counted();
  EXPECT_EQ(last, kPage) << "tails left alone: the copy's one page";
  // Users that write their blocks' tails are counted for them as soon as
  // the blocks they gave back are checked, a few blocks later.
  size_t most = 0;
  for (int i = 0; i < 32 && most < bytes; ++i) {
    void* b = HeapAllocCopy(h, bytes, copy.data(), copy.size());
    most = std::max(most, HeapBytesInUse(h));
    std::memset(b, 1, bytes);
    HeapFree(h, b);
  }
  EXPECT_GE(most, bytes);
  EXPECT_GE(counted(), bytes);
  EXPECT_EQ(HeapBytesInUse(h), 0u);
  HeapDestroy(h);
}

// Buffers taken by one thread and given back by another, as the workers
// and the host do: the contract holds, the count comes back to 0, and a
// block is never anyone else's.
TEST(HeapZeroTail, BlocksTakenAndGivenBackByDifferentThreads) {
  constexpr int kPairs = 4;
  constexpr int kEach = 3000;
  Heap* h = HeapCreate(0, 0, kMax);
  ASSERT_NE(h, nullptr);
  struct Handoff {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<unsigned char*, size_t>> queue;
    bool ended = false;
  };
  std::vector<Handoff> handoffs(kPairs);
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int id = 0; id < kPairs; ++id) {
    threads.emplace_back([&, id] {  // the worker: takes buffers, copies into them, hands them on
      Handoff& q = handoffs[static_cast<size_t>(id)];
      for (int k = 0; k < kEach; ++k) {
        const size_t payload = static_cast<size_t>((k * 131 + id * 17) % 1500);
        const std::vector<unsigned char> copy = Payload(payload, static_cast<unsigned char>(id));
        unsigned char* b = nullptr;
        // Small blocks and nodes as well, like frame bodies and queue nodes.
        void* node = HeapAlloc(h, 64 + payload, k % 2 == 0);
        if (node != nullptr) std::memset(node, id, 64 + payload);
        for (int tries = 0; b == nullptr && tries < 100000; ++tries) {
          b = static_cast<unsigned char*>(HeapAllocCopy(h, Framed(payload), copy.data(), payload));
          if (b == nullptr) std::this_thread::yield();  // the host gives back what it holds
        }
        if (node != nullptr) {
          if (static_cast<unsigned char*>(node)[63 + payload] != static_cast<unsigned char>(id)) wrong = true;
          HeapFree(h, node);
        }
        if (b == nullptr) {
          wrong = true;
          break;
        }
        if (FirstWrongByte(b, Framed(payload), copy) != Framed(payload)) wrong = true;
        std::lock_guard<std::mutex> lock(q.m);
        q.queue.emplace_back(b, payload);
        q.cv.notify_one();
      }
      std::lock_guard<std::mutex> lock(q.m);
      q.ended = true;
      q.cv.notify_one();
    });
    threads.emplace_back([&, id] {  // the host: reads, sometimes writes, gives back
      Handoff& q = handoffs[static_cast<size_t>(id)];
      for (int n = 0;; ++n) {
        std::unique_lock<std::mutex> lock(q.m);
        q.cv.wait(lock, [&] { return !q.queue.empty() || q.ended; });
        if (q.queue.empty()) return;
        auto [b, payload] = q.queue.front();
        q.queue.pop_front();
        lock.unlock();
        const std::vector<unsigned char> copy = Payload(payload, static_cast<unsigned char>(id));
        if (payload != 0 && std::memcmp(b, copy.data(), payload) != 0) wrong = true;
        if (n % 7 == 0) std::memset(b, 0xEE, Framed(payload));
        if (!HeapFree(h, b)) wrong = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(wrong);
  EXPECT_EQ(HeapBytesInUse(h), 0u);
  HeapDestroy(h);
}

// Two threads giving back the same zero-tailed block at once: one counts.
TEST(HeapZeroTail, ABlockGivenBackTwiceAtOnceIsCountedOffOnce) {
  Heap* h = HeapCreate(0, 0, kMax);
  ASSERT_NE(h, nullptr);
  const std::vector<unsigned char> copy = Payload(1000, 3);
  for (int round = 0; round < 200; ++round) {
    void* b = HeapAllocCopy(h, Framed(1000), copy.data(), copy.size());
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(HeapFree(h, static_cast<unsigned char*>(b) + 16)) << "not a block";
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
  }
  HeapDestroy(h);
}

// A child made by fork cannot read its parent's page map: its blocks are
// still the copy and zeros, its parent's kept blocks included.
TEST(HeapZeroTail, BlocksAreTheCopyAndZerosInAForkedChild) {
  Heap* h = HeapCreate(0, 0, kMax);
  ASSERT_NE(h, nullptr);
  const std::vector<unsigned char> copy = Payload(1000, 5);
  for (int i = 0; i < 4; ++i) {
    auto* b = static_cast<unsigned char*>(HeapAllocCopy(h, Framed(1000), copy.data(), copy.size()));
    ASSERT_NE(b, nullptr);
    std::memset(b, 0x42, Framed(1000));
    HeapFree(h, b);
  }
  void* live = HeapAllocCopy(h, Framed(1000), copy.data(), copy.size());
  ASSERT_NE(live, nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    std::memset(live, 0x24, Framed(1000));
    if (!HeapFree(h, live)) _exit(101);
    for (int round = 0; round < 20; ++round) {
      auto* b = static_cast<unsigned char*>(HeapAllocCopy(h, Framed(1000), copy.data(), copy.size()));
      if (b == nullptr) _exit(100);
      failures += FirstWrongByte(b, Framed(1000), copy) != Framed(1000);
      std::memset(b, 0x5A, Framed(1000));
      HeapFree(h, b);
    }
    _exit(failures == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a block that was not its copy and zeros; 100: no block";
  HeapFree(h, live);
  HeapDestroy(h);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Cached blocks live in the heap's own mappings: the heap tells the address
// sanitizer what is not to be touched, as malloc does for its own.
TEST(HeapZeroTail, TheAddressSanitizerCatchesMisuseOfCachedBlocks) {
  if (!kAddressSanitizer) GTEST_SKIP() << "only the address-sanitizer build can see this";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<unsigned char> copy = Payload(100, 1);
  auto pastTheEndOfACopy = [&] {
    Heap* h = HeapCreate(0, 0, kMax);
    auto* b = static_cast<volatile unsigned char*>(HeapAllocCopy(h, Framed(100), copy.data(), 100));
    b[Framed(100)] = 1;
  };
  auto aCopyGivenBack = [&] {
    Heap* h = HeapCreate(0, 0, kMax);
    auto* b = static_cast<volatile unsigned char*>(HeapAllocCopy(h, Framed(100), copy.data(), 100));
    HeapFree(h, const_cast<unsigned char*>(b));
    b[10] = 1;
  };
  auto pastTheEndOfASmallBlock = [&] {
    Heap* h = HeapCreate(kHeapNoSerialize, 0, 0);
    auto* b = static_cast<volatile unsigned char*>(HeapAlloc(h, 100, false));
    b[100] = 1;
  };
  auto aSmallBlockGivenBack = [&] {
    Heap* h = HeapCreate(0, 0, 0);
    auto* b = static_cast<volatile unsigned char*>(HeapAlloc(h, 100, false));
    HeapFree(h, const_cast<unsigned char*>(b));
    b[0] = 1;
  };
  EXPECT_DEATH(pastTheEndOfACopy(), "use-after-poison");
  EXPECT_DEATH(aCopyGivenBack(), "use-after-poison");
  EXPECT_DEATH(pastTheEndOfASmallBlock(), "use-after-poison");
  EXPECT_DEATH(aSmallBlockGivenBack(), "use-after-poison");
}

// A heap without a maximum serves small blocks and copies from the cache
// to the end; a heap under its caller's lock has no page map and gives
// copies as zeroed blocks counted whole.
TEST(HeapZeroTail, CopiesFromEveryKindOfHeap) {
  for (uint32_t flags : {0u, uint32_t{kHeapNoSerialize}}) {
    SCOPED_TRACE(flags);
    Heap* h = HeapCreate(flags, 0, 0);
    ASSERT_NE(h, nullptr);
    for (size_t payload : {size_t{0}, size_t{20}, size_t{1500}, size_t{31999}, size_t{65535}}) {
      const std::vector<unsigned char> copy = Payload(payload, 2);
      auto* b = static_cast<unsigned char*>(HeapAllocCopy(h, Framed(payload), copy.data(), payload));
      ASSERT_NE(b, nullptr) << payload;
      EXPECT_EQ(FirstWrongByte(b, Framed(payload), copy), Framed(payload)) << payload;
      if (flags == kHeapNoSerialize) {
        EXPECT_EQ(HeapBytesInUse(h), Framed(payload) + kHeapBlockOverhead);
      }
      EXPECT_TRUE(HeapFree(h, b));
    }
    EXPECT_EQ(HeapAllocCopy(h, 10, nullptr, 11), nullptr) << "a copy longer than its block";
    EXPECT_EQ(HeapAllocCopy(nullptr, 10, nullptr, 0), nullptr);
    EXPECT_EQ(HeapBytesInUse(h), 0u);
    HeapDestroy(h);
  }
}

}  // namespace
}  // namespace tvx::plat

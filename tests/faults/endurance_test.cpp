// Endurance: many thousands of open/send/close cycles through every slot,
// from several threads at once, and driver start/end cycles.  Afterwards the
// descriptors, the threads and the memory of the process are back where
// they started and the host holds no buffer.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/channel_table.h"
#include "core/driver_state.h"
#include "core/notifications.h"
#include "platform/platform.h"
#include "support/driver_fixture.h"

namespace tvx::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

int ThreadCount() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) count += e->d_name[0] != '.';
    closedir(d);
  }
  return count;
}

long ResidentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Takes and gives back every notification of a window on its own thread.
class Drain {
 public:
  explicit Drain(VekWindow w) : window_(w), thread_([this] { Run(); }) {}
  ~Drain() {
    stop_.store(true);
    thread_.join();
  }
  uint64_t data() const { return data_.load(); }

 private:
  void Run() {
    while (!stop_.load()) {
      Note n;
      if (!NextNote(window_, &n, 20)) continue;
      if (n.message == MSG_DATA) data_.fetch_add(1);
      FreeNote(n);
    }
    Note n;
    while (NextNote(window_, &n, 0)) FreeNote(n);
  }
  VekWindow window_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> data_{0};
  std::thread thread_;
};

class Endurance : public DriverTest {};

struct Baseline {
  int descriptors, threads;
  long residentKiB;
};

Baseline Measure() { return {OpenDescriptorCount(), ThreadCount(), ResidentKiB()}; }

TEST_F(Endurance, TwentyThousandOpenSendCloseCycles) {
  constexpr int kThreads = 4;
  constexpr int kBatch = 24;  // channels a thread holds at once: 4 x 24 x 2 ends plus listeners fill the table
  constexpr int kCycles = 20000;
  VekWindow serverWindow = NewWindow();
  std::vector<VekWindow> clientWindows;
  for (int t = 0; t < kThreads; ++t) clientWindows.push_back(NewWindow());

  auto run = [&](int cycles) {
    uint16_t framedPort = 0, rawPort = 0;
    std::string framedName = ListenerName("endure", &framedPort);
    std::string rawName = ListenerName("endure", &rawPort);
    uint8_t framedListener = NB3K_RegisterAsServer(serverWindow, framedName.c_str(), 0);
    uint8_t rawListener = NB3K_RegisterAsServer(serverWindow, rawName.c_str(), OPT_RAW);
    EXPECT_NE(framedListener, 0);
    EXPECT_NE(rawListener, 0);
    Drain serverDrain(serverWindow);
    std::atomic<int> opened{0}, refused{0}, sent{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Drain drain(clientWindows[t]);
        std::vector<uint8_t> channels;
        // Bounded: every attempt either opens a channel or counts a refusal.
        for (int attempt = 0; attempt < cycles && opened.load() < cycles; attempt += kBatch) {
          channels.clear();
          for (int i = 0; i < kBatch; ++i) {
            bool raw = (i % 3) == 2;
            uint8_t ch = raw ? NB3K_IpConnectToServer(clientWindows[t], "endure", "127.0.0.1", rawPort, "rawc",
                                                      OPT_RAW | OPT_ASYNC)
                             : NB3K_IpConnectToServer(clientWindows[t], "endure", "127.0.0.1", framedPort, "framed", 0);
            if (ch == 0) {
              refused.fetch_add(1);
              continue;
            }
            opened.fetch_add(1);
            channels.push_back(ch);
          }
          for (uint8_t ch : channels) sent.fetch_add(NB3K_SendPacket(ch, 16, "0123456789abcdef"));
          // Every other batch, one thread also brings up and ends a listener
          // of its own, so listeners come and go while clients do.
          if (t == 0 && (attempt / kBatch) % 2 == 0) {
            std::string own = ListenerName("own");
            uint8_t l = NB3K_RegisterAsServer(clientWindows[t], own.c_str(), 0);
            if (l != 0) NB3K_EndTCP(l);
          }
          for (uint8_t ch : channels) NB3K_EndTCP(ch);
        }
      });
    }
    for (auto& th : threads) th.join();
    NB3K_EndTCP(framedListener);
    NB3K_EndTCP(rawListener);
    return std::make_tuple(opened.load(), refused.load(), sent.load());
  };

  // A first round brings every lazily made structure into being.
  run(kThreads * kBatch);
  Baseline before = Measure();
  auto [opened, refused, sent] = run(kCycles);
  EXPECT_GE(opened, kCycles);
  // The table is full now and then, while accepted ends still finish.
  EXPECT_LT(refused, opened / 20) << "too many openings refused";
  EXPECT_EQ(sent, opened) << "a packet was refused on an open channel";

  // Every thread has ended, every slot is free, every buffer is back.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before.threads; })) << ThreadCount() << " threads";
  for (int ch = 1; ch <= 254; ++ch) EXPECT_EQ(Slot(static_cast<uint8_t>(ch)).inUse.load(), 0u) << ch;
  EXPECT_EQ(OutstandingBytes(), 0u);
  // A thread's record, and its descriptor, goes a moment after the thread
  // was seen to end.
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() <= before.descriptors; }))
      << OpenDescriptorCount() << " descriptors, " << before.descriptors << " before";
  EXPECT_EQ(plat::HeapBytesInUse(Driver().receiveHeap), 0u);
  if (!kSanitized) {
    EXPECT_LT(ResidentKiB() - before.residentKiB, 16 * 1024) << "resident memory grew";
  }
  std::printf("endurance: %d channels opened, %d refused (table full), %d packets\n", opened, refused, sent);
}

TEST_F(Endurance, DriverStartEndCycles) {
  VekWindow server = NewWindow();
  VekWindow client = NewWindow();
  EndDriver();
  auto cycle = [&] {
    StartDriver();
    Pair p = Connect(server, client, 0, "cycle");
    EXPECT_EQ(NB3K_SendPacket(p.client, 3, "abc"), 1);
    Note n;
    EXPECT_TRUE(WaitNote(server, MSG_DATA, &n));
    FreeNote(n);
    EndDriver();
    while (NextNote(server, &n, 0)) FreeNote(n);
    while (NextNote(client, &n, 0)) FreeNote(n);
  };
  cycle();
  Baseline before = Measure();
  for (int i = 0; i < 100; ++i) cycle();
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before.threads; })) << ThreadCount() << " threads";
  // A thread's record, and its descriptor, goes a moment after the thread
  // was seen to end.
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() <= before.descriptors; }))
      << OpenDescriptorCount() << " descriptors, " << before.descriptors << " before";
  if (!kSanitized) {
    EXPECT_LT(ResidentKiB() - before.residentKiB, 8 * 1024) << "resident memory grew";
  }
  StartDriver();
}

}  // namespace
}  // namespace tvx::test

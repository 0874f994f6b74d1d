// A host waiting on an empty window reads its channel's socket itself: what
// it reads reaches it exactly as the worker's reads would, in order and
// whole also when a frame is split between the two readers, and a close on
// either side is not held up by the host's wait on the socket.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/channel_table.h"
#include "platform/platform.h"
#include "support/wire_fixture.h"

namespace tvx::test {
namespace {

// Takers sleep at once: spinning would catch the worker's posts first.
class SpinOff {
 public:
  SpinOff() { plat::SetSpinAllowed(false); }
  ~SpinOff() { plat::SetSpinAllowed(true); }
  SpinOff(const SpinOff&) = delete;
  SpinOff& operator=(const SpinOff&) = delete;
};

// Collects `size` bytes of MSG_DATA (raw pieces may come split or joined).
bool TakeBytes(VekWindow w, size_t size, Bytes* out) {
  out->clear();
  while (out->size() < size) {
    Note n;
    if (!WaitNote(w, MSG_DATA, &n)) return false;
    out->insert(out->end(), n.bytes(), n.bytes() + n.length());
    FreeNote(n);
  }
  return out->size() == size;
}

class HostRead : public DriverTest {};

struct TripCase {
  const char* name;
  int32_t options;
  bool watchFails;  // every watch fails: the worker alone reads
};

// Round trips between two library ends, each host sleeping on its window
// between packets: every echo comes back whole, and the hosts' threads read
// some of them themselves (none once watching fails).
TEST_F(HostRead, RoundTripsAreReadByTheWaitingHost) {
  const TripCase cases[] = {{"framed", 0, false}, {"raw", OPT_RAW, false}, {"framed, watch fails", 0, true}};
  for (const TripCase& c : cases) {
    SCOPED_TRACE(c.name);
    SpinOff spinOff;
    VekWindow server = NewWindow();
    VekWindow client = NewWindow();
    Pair p = Connect(server, client, c.options);
    if (c.options & OPT_RAW) {
      ASSERT_TRUE(WaitUntil([&] { return Slot(p.client).linkState.load() == LINK_UP; }));
    }
    if (c.watchFails) plat::InjectFault(plat::Fault::kWindowWatch, 1 << 30);
    const uint64_t before = plat::WindowWatchServes();
    // Bounded: enough trips for the hosts to read some, however the races go.
    int trips = 0;
    for (; trips < 2000 && (trips < 100 || (!c.watchFails && plat::WindowWatchServes() - before < 20)); ++trips) {
      Bytes ask = Pattern(60 + trips % 90, static_cast<uint32_t>(trips));
      ASSERT_EQ(NB3K_SendPacket(p.client, static_cast<int32_t>(ask.size()), ask.data()), 1);
      Bytes got;
      ASSERT_TRUE(TakeBytes(server, ask.size(), &got)) << "trip " << trips;
      ASSERT_EQ(got, ask) << "trip " << trips;
      std::reverse(got.begin(), got.end());
      ASSERT_EQ(NB3K_SendPacket(p.accepted, static_cast<int32_t>(got.size()), got.data()), 1);
      Bytes back;
      ASSERT_TRUE(TakeBytes(client, got.size(), &back)) << "trip " << trips;
      ASSERT_EQ(back, got) << "trip " << trips;
    }
    const uint64_t served = plat::WindowWatchServes() - before;
    plat::ClearFaults();
    if (c.watchFails) {
      EXPECT_EQ(served, 0u);
    } else {
      EXPECT_GE(served, 20u) << "after " << trips << " trips";
    }
    NB3K_EndTCP(p.client);
    NB3K_EndTCP(p.listener);
    ASSERT_TRUE(WaitUntil([&] { return Slot(p.accepted).inUse.load() == 0 && Slot(p.client).inUse.load() == 0; }));
  }
}

class HostReadWire : public WireTest {};

// A peer's stream of frames of many sizes, cut into pieces that end inside
// frames; after each piece the peer waits until the host has taken every
// frame it completed, so the host sleeps on its window as the next piece
// comes and reads it itself when it wins the race with the worker.  Every
// frame reaches the host whole and in order, whichever reader had its parts.
TEST_F(HostReadWire, FramesSplitBetweenTheHostAndTheWorkerArriveWhole) {
  SpinOff spinOff;
  VekWindow w = NewWindow();
  uint16_t port = 0;
  Listen(w, 0, &port);
  WirePeer peer;
  uint8_t ch = 0;
  ASSERT_TRUE(Join(peer, w, port, "splitter", &ch));

  std::mt19937 rng(20261226);
  std::vector<Bytes> bodies;
  std::vector<size_t> endsAt;  // where each frame ends in the stream
  Bytes stream;
  for (uint32_t i = 0; i < 600; ++i) {
    bodies.push_back(Pattern(1 + rng() % 3000, i));
    Bytes frame = DataFrame(bodies.back());
    stream.insert(stream.end(), frame.begin(), frame.end());
    endsAt.push_back(stream.size());
  }
  std::vector<Bytes> pieces;
  for (size_t at = 0; at < stream.size();) {
    size_t n = std::min<size_t>(1 + rng() % 4000, stream.size() - at);
    pieces.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
    at += n;
  }

  std::mutex lock;
  std::condition_variable taken;
  size_t framesTaken = 0;
  const uint64_t before = plat::WindowWatchServes();
  std::thread sender([&] {
    size_t sent = 0;
    for (const Bytes& piece : pieces) {
      ASSERT_TRUE(peer.Send(piece, kDeadlineMs));
      sent += piece.size();
      const size_t complete =
          static_cast<size_t>(std::upper_bound(endsAt.begin(), endsAt.end(), sent) - endsAt.begin());
      std::unique_lock<std::mutex> guard(lock);
      ASSERT_TRUE(taken.wait_for(guard, std::chrono::milliseconds(kDeadlineMs), [&] { return framesTaken >= complete; }));
    }
  });
  for (size_t i = 0; i < bodies.size(); ++i) {
    Note n;
    ASSERT_TRUE(WaitNote(w, MSG_DATA, &n)) << "frame " << i;
    EXPECT_EQ(Bytes(n.bytes(), n.bytes() + n.length()), bodies[i]) << "frame " << i;
    FreeNote(n);
    {
      std::lock_guard<std::mutex> guard(lock);
      ++framesTaken;
    }
    taken.notify_one();
  }
  sender.join();
  EXPECT_GT(plat::WindowWatchServes() - before, 0u);
}

// The host keeps every buffer until nothing more comes, so the channel is
// held over and over, also by the host's own reads (a worker that waits for
// the read lock meanwhile finds the channel held).  Every frame arrives in
// order, and afterwards the worker still reads by itself: a frame that comes
// while the host is not waiting is posted all the same.
TEST_F(HostReadWire, HoldsFromTheHostsReadsLeaveTheWorkerReading) {
  SpinOff spinOff;
  VekWindow w = NewWindow();
  uint16_t port = 0;
  Listen(w, 0, &port);
  WirePeer peer;
  uint8_t ch = 0;
  ASSERT_TRUE(Join(peer, w, port, "holder", &ch));
  // Small frames: a read of the socket holds hundreds, and the heap's
  // bound, not only the budget, holds the channel.
  constexpr uint32_t kFrames = 20000;
  constexpr uint32_t kSize = 100;
  Bytes stream;
  for (uint32_t i = 0; i < kFrames; ++i) {
    Bytes frame = DataFrame(Pattern(kSize, i));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  std::thread sender([&] { EXPECT_TRUE(peer.Send(stream, 60000)); });
  std::vector<Note> kept;
  uint32_t next = 0;
  while (next < kFrames) {
    // Nothing for a while: the channel is held (or the peer is slow); then
    // everything kept goes back.  The wait watches the channel's socket.
    Note n;
    if (!NextNote(w, &n, 20)) {
      for (const Note& k : kept) FreeNote(k);
      kept.clear();
      ASSERT_TRUE(NextNote(w, &n)) << "frame " << next;
    }
    ASSERT_EQ(n.message, static_cast<uint32_t>(MSG_DATA));
    ASSERT_EQ(Bytes(n.bytes(), n.bytes() + n.length()), Pattern(kSize, next)) << "frame " << next;
    kept.push_back(n);
    ++next;
  }
  for (const Note& k : kept) FreeNote(k);
  sender.join();
  const Bytes last = Pattern(500, 99);
  ASSERT_TRUE(peer.Send(DataFrame(last), kDeadlineMs));
  EXPECT_TRUE(WaitUntil([&] { return plat::WindowPending(w) > 0; })) << "the worker no longer reads";
  Note n;
  ASSERT_TRUE(NextNote(w, &n));
  EXPECT_EQ(Bytes(n.bytes(), n.bytes() + n.length()), last);
  FreeNote(n);
}

enum class CloseBy { kHost, kPeerAfterData, kPeerReset };

struct CloseCase {
  const char* name;
  CloseBy by;
};

// The host sleeps watching its channel's socket when the link ends.  A close
// by the host (from another thread) reaches the peer while that wait goes on:
// the wait lets go of the socket rather than keep it open.  A close by the
// peer, behind a last frame or as a reset, ends the host's wait with the
// frame and then MSG_LINK_LOST.
TEST_F(HostReadWire, LinkEndsWhileTheHostWatches) {
  const CloseCase cases[] = {{"host closes", CloseBy::kHost},
                             {"peer closes after data", CloseBy::kPeerAfterData},
                             {"peer resets", CloseBy::kPeerReset}};
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.name);
    SpinOff spinOff;
    VekWindow w = NewWindow();
    uint16_t port = 0;
    Listen(w, 0, &port);
    WirePeer peer;
    uint8_t ch = 0;
    ASSERT_TRUE(Join(peer, w, port, "closer", &ch));

    std::vector<Note> got;
    std::atomic<bool> hostDone{false};
    std::thread host([&] {
      // Long waits: only what the link does ends them within the test's deadlines.
      for (int i = 0; i < 2; ++i) {
        VekMessage m{};
        if (VekGetMessage(w, &m, 60000) != 1) break;
        got.push_back({m.message, m.wParam, static_cast<uintptr_t>(m.lParam)});
        if (m.message == MSG_LINK_LOST) break;
      }
      hostDone.store(true);
    });
    ASSERT_TRUE(WaitUntil([&] { return plat::WindowWatched(w); })) << "the host never watched its channel";
    const Bytes last = Pattern(300, 7);
    switch (c.by) {
      case CloseBy::kHost:
        NB3K_EndTCP(ch);
        EXPECT_NE(peer.WaitEnd(5000), ReadStatus::kTimeout) << "the close waited for the host's wait";
        EXPECT_FALSE(hostDone.load());
        VekDestroyWindow(w);  // ends the host's wait
        break;
      case CloseBy::kPeerAfterData:
        ASSERT_TRUE(peer.Send(DataFrame(last), kDeadlineMs));
        peer.Close();
        break;
      case CloseBy::kPeerReset:
        peer.Reset();
        break;
    }
    host.join();
    if (c.by == CloseBy::kPeerAfterData) {
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].message, static_cast<uint32_t>(MSG_DATA));
      EXPECT_EQ(Bytes(got[0].bytes(), got[0].bytes() + got[0].length()), last);
      EXPECT_EQ(got[1].message, static_cast<uint32_t>(MSG_LINK_LOST));
    } else if (c.by == CloseBy::kPeerReset) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].message, static_cast<uint32_t>(MSG_LINK_LOST));
    } else {
      EXPECT_TRUE(got.empty());
    }
    for (const Note& n : got) FreeNote(n);
    ASSERT_TRUE(WaitUntil([&] { return Slot(ch).inUse.load() == 0; }));
  }
}

}  // namespace
}  // namespace tvx::test

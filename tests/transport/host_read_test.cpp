// A host waiting on an empty window reads its channel's socket itself: what
// it reads reaches it exactly as the worker's reads would, in order and
// whole also when a frame is split between the two readers, and a close on
// either side is not held up by the host's wait on the socket.
#include <gtest/gtest.h>

#include <algorithm>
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

class HostRead : public DriverTest {
 protected:
  // One round trip of a packet of `size` bytes over the pair.
  static void RoundTrip(VekWindow server, VekWindow client, const Pair& p, size_t size, uint32_t seed) {
    Bytes ask = Pattern(size, seed);
    ASSERT_EQ(NB3K_SendPacket(p.client, static_cast<int32_t>(ask.size()), ask.data()), 1);
    Bytes got;
    ASSERT_TRUE(TakeBytes(server, ask.size(), &got)) << "trip " << seed;
    ASSERT_EQ(got, ask) << "trip " << seed;
    std::reverse(got.begin(), got.end());
    ASSERT_EQ(NB3K_SendPacket(p.accepted, static_cast<int32_t>(got.size()), got.data()), 1);
    Bytes back;
    ASSERT_TRUE(TakeBytes(client, got.size(), &back)) << "trip " << seed;
    ASSERT_EQ(back, got) << "trip " << seed;
  }
};

struct TripCase {
  const char* name;
  int32_t options;
  bool watchFails;  // every watch fails
  int otherPairs;   // framed pairs that make round trips too, before
  bool hostReads;   // whether the hosts' threads are to read some themselves
};


// Round trips between two library ends, each host sleeping on its window
// between packets: every echo comes back whole, and the hosts' threads read
// some of them themselves.  Not on raw channels (their reads cannot tell a
// request from a stream), nor once watching fails, nor while more than
// eight channels of the process are in round trips.
TEST_F(HostRead, RoundTripsAreReadByTheWaitingHost) {
  const TripCase cases[] = {{"framed", 0, false, 0, true},
                            {"raw", OPT_RAW, false, 0, false},
                            {"framed, watch fails", 0, true, 0, false},
                            {"framed, with five other pairs", 0, false, 5, false}};
  for (const TripCase& c : cases) {
    SCOPED_TRACE(c.name);
    SpinOff spinOff;
    VekWindow server = NewWindow();
    VekWindow client = NewWindow();
    Pair p = Connect(server, client, c.options);
    if (c.options & OPT_RAW) {
      ASSERT_TRUE(WaitUntil([&] { return Slot(p.client).linkState.load() == LINK_UP; }));
    }
    std::vector<Pair> others;
    for (int i = 0; i < c.otherPairs; ++i) {
      VekWindow s = NewWindow(), k = NewWindow();
      others.push_back(Connect(s, k, 0, "other" + std::to_string(i)));
      for (uint32_t trip = 0; trip < 12; ++trip) ASSERT_NO_FATAL_FAILURE(RoundTrip(s, k, others.back(), 80, trip));
    }
    if (c.watchFails) plat::InjectFault(plat::Fault::kWindowWatch, 1 << 30);
    // What the two hosts' threads read themselves.
    auto serves = [&] { return plat::WindowWatchServes(server) + plat::WindowWatchServes(client); };
    const uint64_t before = serves();
    // Bounded: enough trips for the hosts to read some, however the races go.
    int trips = 0;
    for (; trips < 2000 && (trips < 100 || (c.hostReads && serves() - before < 20)); ++trips) {
      ASSERT_NO_FATAL_FAILURE(RoundTrip(server, client, p, 60 + trips % 90, static_cast<uint32_t>(trips)));
    }
    const uint64_t served = serves() - before;
    plat::ClearFaults();
    if (c.hostReads) {
      EXPECT_GE(served, 20u) << "after " << trips << " trips";
    } else {
      EXPECT_EQ(served, 0u);
    }
    others.push_back(p);
    for (const Pair& o : others) {
      NB3K_EndTCP(o.client);
      NB3K_EndTCP(o.listener);
    }
    for (const Pair& o : others) {
      ASSERT_TRUE(WaitUntil([&] { return Slot(o.accepted).inUse.load() == 0 && Slot(o.client).inUse.load() == 0; }));
    }
  }
}

// A framed peer that sends a stream of frames in pieces: of at most 4000
// bytes, cut anywhere, also inside frames, or one frame each; no piece
// completes more than one frame, since the host reads only while packets
// come one at a time.  After each piece it waits until the host has taken
// the frame it completed (or the library has read it), so the host sleeps on
// its window as the next piece comes and reads it itself when it wins the
// race with the worker.
class HostReadWire : public WireTest {
 protected:
  void SetUp() override {
    WireTest::SetUp();
    w_ = NewWindow();
    uint16_t port = 0;
    Listen(w_, 0, &port);
    ASSERT_TRUE(Join(peer_, w_, port, "paced", &ch_));
  }

  enum class Cut { kAnywhere, kFrameByFrame };
  void SendInPieces(const std::vector<Bytes>& bodies, Cut cut, uint32_t seed = 0) {
    std::mt19937 rng(seed);
    Bytes stream;
    for (const Bytes& body : bodies) {
      Bytes frame = DataFrame(body);
      stream.insert(stream.end(), frame.begin(), frame.end());
      endsAt_.push_back(stream.size());
    }
    std::vector<Bytes> pieces;
    for (size_t at = 0; at < stream.size();) {
      // The first frame to end behind `at`: a piece may reach its end, never the next one's.
      const size_t first = static_cast<size_t>(std::upper_bound(endsAt_.begin(), endsAt_.end(), at) - endsAt_.begin());
      size_t n = endsAt_[first] - at;
      if (cut == Cut::kAnywhere) {
        const size_t limit = first + 1 < endsAt_.size() ? endsAt_[first + 1] - 1 - at : stream.size() - at;
        n = std::min<size_t>(1 + rng() % 4000, limit);
      }
      pieces.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
      at += n;
    }
    sender_ = std::thread([this, pieces] {
      size_t sent = 0;
      size_t completed = 0;
      for (const Bytes& piece : pieces) {
        ASSERT_TRUE(peer_.Send(piece, kDeadlineMs));
        sent += piece.size();
        const size_t complete =
            static_cast<size_t>(std::upper_bound(endsAt_.begin(), endsAt_.end(), sent) - endsAt_.begin());
        if (complete == completed) {
          // Nothing for the host to take: the next piece must not join this
          // one in a receive, where it could complete two frames.
          ASSERT_TRUE(peer_.WaitAcknowledged(kDeadlineMs));
          ASSERT_TRUE(WaitLibraryRead(ch_, kDeadlineMs));
          continue;
        }
        completed = complete;
        std::unique_lock<std::mutex> guard(lock_);
        ASSERT_TRUE(taken_.wait_for(guard, std::chrono::milliseconds(kDeadlineMs),
                                    [&] { return framesTaken_ >= complete; }));
      }
    });
  }

  void Took() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      ++framesTaken_;
    }
    taken_.notify_one();
  }

  void TearDown() override {
    if (sender_.joinable()) sender_.join();
    WireTest::TearDown();
  }

  SpinOff spinOff_;
  VekWindow w_ = 0;
  WirePeer peer_;
  uint8_t ch_ = 0;
  std::vector<size_t> endsAt_;  // where each frame ends in the stream
  std::mutex lock_;
  std::condition_variable taken_;
  size_t framesTaken_ = 0;
  std::thread sender_;
};

// Frames of many sizes reach the host whole and in order, whichever reader
// had their parts; the host read some of them.
TEST_F(HostReadWire, FramesSplitBetweenTheHostAndTheWorkerArriveWhole) {
  std::mt19937 rng(20261226);
  std::vector<Bytes> bodies;
  for (uint32_t i = 0; i < 600; ++i) bodies.push_back(Pattern(1 + rng() % 3000, i));
  const uint64_t before = plat::WindowWatchServes(w_);
  SendInPieces(bodies, Cut::kAnywhere, 7);
  for (size_t i = 0; i < bodies.size(); ++i) {
    Note n;
    ASSERT_TRUE(WaitNote(w_, MSG_DATA, &n)) << "frame " << i;
    EXPECT_EQ(Bytes(n.bytes(), n.bytes() + n.length()), bodies[i]) << "frame " << i;
    FreeNote(n);
    Took();
  }
  sender_.join();
  EXPECT_GT(plat::WindowWatchServes(w_) - before, 0u);
}

// The host keeps every buffer until nothing more comes, so the receive heap
// holds the channel over and over, also in the host's own reads (a worker
// that waits for the read lock meanwhile finds the channel held).  Every
// frame arrives in order, and afterwards the worker still reads by itself:
// a frame that comes while the host is not waiting is posted all the same.
TEST_F(HostReadWire, HoldsFromTheHostsReadsLeaveTheWorkerReading) {
  constexpr uint32_t kFrames = 10000;
  constexpr uint32_t kSize = 100;
  std::vector<Bytes> bodies;
  for (uint32_t i = 0; i < kFrames; ++i) bodies.push_back(Pattern(kSize, i));
  SendInPieces(bodies, Cut::kFrameByFrame);
  std::vector<Note> kept;
  for (uint32_t i = 0; i < kFrames; ++i) {
    // Nothing for a while: the channel is held (or the peer is slow); then
    // everything kept goes back.  The wait watches the channel's socket.
    Note n;
    if (!NextNote(w_, &n, 20)) {
      for (const Note& k : kept) FreeNote(k);
      kept.clear();
      ASSERT_TRUE(NextNote(w_, &n)) << "frame " << i;
    }
    ASSERT_EQ(n.message, static_cast<uint32_t>(MSG_DATA));
    ASSERT_EQ(Bytes(n.bytes(), n.bytes() + n.length()), bodies[i]) << "frame " << i;
    kept.push_back(n);
    Took();
  }
  for (const Note& k : kept) FreeNote(k);
  sender_.join();
  const Bytes last = Pattern(500, 99);
  ASSERT_TRUE(peer_.Send(DataFrame(last), kDeadlineMs));
  EXPECT_TRUE(WaitUntil([&] { return plat::WindowPending(w_) > 0; })) << "the worker no longer reads";
  Note n;
  ASSERT_TRUE(NextNote(w_, &n));
  EXPECT_EQ(Bytes(n.bytes(), n.bytes() + n.length()), last);
  FreeNote(n);
}

// The close cases need a fresh channel each.
class HostReadClose : public WireTest {};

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
TEST_F(HostReadClose, LinkEndsWhileTheHostWatches) {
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
    // Packets one at a time: the host may read the channel from now on.
    for (uint32_t i = 0; i < 10; ++i) {
      ASSERT_TRUE(peer.Send(DataFrame(Pattern(50, i)), kDeadlineMs));
      Note n;
      ASSERT_TRUE(WaitNote(w, MSG_DATA, &n));
      FreeNote(n);
    }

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

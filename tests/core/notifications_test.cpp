// Notifications, their buffers and the count of bytes the host holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/driver_state.h"
#include "core/notifications.h"
#include "platform/platform.h"
#include "support/driver_fixture.h"
#include "support/wire_peer.h"

namespace tvx::test {
namespace {

// Posts notifications to windows, takes them back as a host would and checks two totals shared by
// the whole driver: the bytes counted as outstanding and the bytes in use in the receive heap. A
// post copies the content or takes it over, NextNote hands out the message with its buffer, and
// FreeNote returns the buffer and lowers the count. The count follows the content's length and not
// the buffer's size, so a framed body of 31999 bytes counts 31999 while its buffer takes 324086.
class Notifications : public DriverTest {
 protected:
  // Asks the driver for its heap at each call, so after a restart it measures the new one.
  size_t HeapInUse() { return plat::HeapBytesInUse(Driver().receiveHeap); }
};

TEST_F(Notifications, WParamLayout) {
  // The channel 7 is the low byte, 3 the next one, and the length 20, or 0x14, the upper 16 bits.
  EXPECT_EQ(MakeWParam(7, 3, 20), 0x00140307u);
  VekWindow w = NewWindow();
  char peer[20] = "client";
  ASSERT_EQ(PostCopy(w, MSG_CLIENT_JOINED, 7, 3, 20, peer), 1);
  Note n;
  ASSERT_TRUE(NextNote(w, &n, 0));
  EXPECT_EQ(n.message, static_cast<uint32_t>(MSG_CLIENT_JOINED));
  EXPECT_EQ(n.wParam, 0x00140307u);
  EXPECT_EQ(n.text(), "client");
  EXPECT_NE(n.lParam, reinterpret_cast<uintptr_t>(peer));  // a copy
  EXPECT_EQ(OutstandingBytes(), 20u);
  FreeNote(n);
  EXPECT_EQ(OutstandingBytes(), 0u);
}

TEST_F(Notifications, NoBufferForEmptyContent) {
  VekWindow w = NewWindow();
  ASSERT_EQ(PostCopy(w, MSG_CONNECT_FAILED, 4, 0, 0, nullptr), 1);
  Note n;
  ASSERT_TRUE(NextNote(w, &n, 0));
  EXPECT_EQ(n.lParam, 0u);
  EXPECT_EQ(n.length(), 0);
  FreeNote(n);  // changes nothing
  EXPECT_EQ(OutstandingBytes(), 0u);
}

TEST_F(Notifications, FramedBufferIsPayloadThenZeros) {
  VekWindow w = NewWindow();
  struct Case {
    uint16_t length;
  } cases[] = {{0}, {1}, {100}, {31999}};
  for (const Case& c : cases) {
    void* payload = ReceiveAlloc(c.length + 10, false);
    ASSERT_NE(payload, nullptr);
    // The payload is ten bytes longer than the frame's length and filled throughout, so a copy
    // that ran on past the length would show as 0xAB where zeros belong.
    std::memset(payload, 0xAB, c.length + 10u);
    // Takes the payload over: the test does not free it, and the heap must be empty at the end.
    ASSERT_EQ(DeliverDataFrame(w, 2, 1, c.length, payload), 1);
    Note n;
    ASSERT_TRUE(NextNote(w, &n, 0));
    ASSERT_NE(n.lParam, 0u) << "an empty frame still has its zeroed buffer";
    EXPECT_EQ(n.length(), c.length);
    size_t size = static_cast<size_t>(c.length) * 10 + 4096;
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(n.bytes()[i], i < c.length ? 0xAB : 0) << c.length << "@" << i;
    FreeNote(n);
  }
  EXPECT_EQ(OutstandingBytes(), 0u);
  EXPECT_EQ(HeapInUse(), 0u);
}

// A host that gives a buffer back twice changes the count once: a second
// subtraction would wrap it and hold every channel against the budget.
TEST_F(Notifications, BufferGivenBackTwiceIsCountedOffOnce) {
  VekWindow w = NewWindow();
  for (uint16_t length : {uint16_t{100}, uint16_t{31999}}) {
    void* payload = ReceiveAlloc(length, false);
    ASSERT_NE(payload, nullptr);
    std::memset(payload, 0x5A, length);
    ASSERT_EQ(DeliverDataFrame(w, 2, 0, length, payload), 1);
    Note kept;
    ASSERT_TRUE(NextNote(w, &kept, 0));
    char name[20] = "other";
    // With 20 other bytes outstanding the count is not at zero, so a second subtraction for the
    // first buffer cannot hide behind a stop at zero.
    ASSERT_EQ(PostCopy(w, MSG_CLIENT_JOINED, 3, 0, 20, name), 1);
    Note other;
    ASSERT_TRUE(NextNote(w, &other, 0));
    FreeNote(kept);
    FreeNote(kept);
    EXPECT_EQ(OutstandingBytes(), 20u) << length;
    FreeNote(other);
    EXPECT_EQ(OutstandingBytes(), 0u) << length;
  }
  EXPECT_EQ(HeapInUse(), 0u);
}

TEST_F(Notifications, FailedPostGivesEverythingBack) {
  VekWindow gone = VekCreateWindow();
  VekDestroyWindow(gone);
  VekWindow full = NewWindow();
  // The fillers carry no buffer, so the queue is full while the outstanding count is still zero.
  for (int i = 0; i < plat::kWindowQueueLimit; ++i) ASSERT_EQ(PostCopy(full, MSG_CONNECT_FAILED, 1, 0, 0, nullptr), 1);
  char bytes[20] = "x";
  for (VekWindow w : {gone, full, static_cast<VekWindow>(0)}) {
    size_t heapBefore = HeapInUse();
    EXPECT_EQ(PostCopy(w, MSG_DATA, 1, 0, 20, bytes), 0);
    void* payload = ReceiveAlloc(50, false);
    // A refused delivery still disposes of the payload; the caller must not free it again.
    EXPECT_EQ(DeliverDataFrame(w, 1, 0, 50, payload), 0);
    EXPECT_EQ(OutstandingBytes(), 0u);
    EXPECT_EQ(HeapInUse(), heapBefore);
  }
}

// The pieces of one raw read go in as one operation: another poster's
// messages never come between them; each is a MSG_DATA with a copy of
// exactly its bytes.  A window with room for only some takes whole pieces
// from the front, and what it could not take is given back as a failed post
// would be; a window that is gone takes none.
TEST_F(Notifications, RawPiecesGoInAsOneOperation) {
  constexpr uint32_t kPiece = 1500, kLength = 7 * kPiece + 700;  // 8 pieces
  Bytes bytes = Pattern(kLength, 4);
  {
    SCOPED_TRACE("another poster at the same time");
    VekWindow w = NewWindow();
    constexpr int kReads = 100;  // 1.2 MB: within the receive heap
    std::atomic<bool> done{false};
    std::thread other([&] {
      for (int i = 0; i < 4 * kReads && !done.load(); ++i) PostCopy(w, MSG_CONNECT_FAILED, 9, 0, 0, nullptr);
    });
    int refused = 0;
    // Nobody reads during these posts, so everything has to fit: 100 reads of 8 pieces and at most
    // 400 other messages make 1200, under the window's limit.
    for (int i = 0; i < kReads; ++i) {
      uint32_t taken = 0;
      if (TryPostPieces(w, 3, 1, bytes.data(), kLength, kPiece, &taken) != kDelivered) ++refused;
      EXPECT_EQ(taken, kLength);
    }
    done = true;
    other.join();
    EXPECT_EQ(refused, 0);
    int runs = 0;
    uint32_t at = 0;  // where in its read the next piece must start
    Note n;
    while (NextNote(w, &n, 0)) {
      if (n.message == static_cast<uint32_t>(MSG_DATA)) {
        EXPECT_EQ(n.wParam & 0xFFFF, 0x0103u);
        ASSERT_EQ(n.length(), std::min(kPiece, kLength - at));
        EXPECT_EQ(Bytes(n.bytes(), n.bytes() + n.length()), Bytes(bytes.begin() + at, bytes.begin() + at + n.length()));
        at += n.length();
        // Pieces are 1500 bytes seven times and then 700; at 11200 the read is whole and the next
        // piece must start a new one.
        if (at == kLength) {
          at = 0;
          ++runs;
        }
      } else {
        EXPECT_EQ(at, 0u) << "another poster's message came between the pieces of one read";
      }
      FreeNote(n);
    }
    EXPECT_EQ(runs, kReads);
    EXPECT_EQ(OutstandingBytes(), 0u);
    EXPECT_EQ(HeapInUse(), 0u);
  }
  struct Case {
    const char* name;
    int room;  // messages the window still takes; -1: a window that is gone
    DeliverOutcome outcome;
  } cases[] = {{"room for all", 8, kDelivered}, {"room for three", 3, kWindowFull},
               {"no room", 0, kWindowFull}, {"gone", -1, kWindowGone}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VekWindow w = c.room < 0 ? VekCreateWindow() : NewWindow();
    if (c.room < 0) VekDestroyWindow(w);
    // Leaves exactly the wanted room: for three messages, the limit less three fillers are posted.
    for (int i = 0; c.room >= 0 && i < plat::kWindowQueueLimit - c.room; ++i)
      ASSERT_EQ(PostCopy(w, MSG_CONNECT_FAILED, 1, 0, 0, nullptr), 1);
    // A start value that no case expects, so the cases that take nothing show that zero is really
    // written.
    uint32_t taken = 12345;
    EXPECT_EQ(TryPostPieces(w, 3, 1, bytes.data(), kLength, kPiece, &taken), c.outcome);
    // Room for three gives 4500 bytes; room for eight would allow 12000, so the length of 11200 is
    // the cap. A partial take reports a full window too, and only the taken bytes tell how far it
    // went.
    uint32_t posted = c.room < 0 ? 0 : std::min(kLength, static_cast<uint32_t>(c.room) * kPiece);
    EXPECT_EQ(taken, posted);
    EXPECT_EQ(OutstandingBytes(), posted) << "only what was posted counts";
    Bytes got;
    Note n;
    while (c.room >= 0 && NextNote(w, &n, 0)) {
      if (n.message == static_cast<uint32_t>(MSG_DATA)) got.insert(got.end(), n.bytes(), n.bytes() + n.length());
      FreeNote(n);
    }
    EXPECT_TRUE(got == Bytes(bytes.begin(), bytes.begin() + posted)) << got.size();
    EXPECT_EQ(OutstandingBytes(), 0u);
    EXPECT_EQ(HeapInUse(), 0u) << "a piece that was not posted kept its buffer";
  }
}

// The worker's form for a body that stays in its own read buffer: one
// buffer of payload x 10 + 4096 bytes, the payload then zeros, the caller's
// bytes untouched; a refusal says why and leaves nothing behind.
TEST_F(Notifications, DeliverBodyCopiesOnceAndLeavesTheBodyToTheCaller) {
  VekWindow w = NewWindow();
  for (uint16_t length : {uint16_t{0}, uint16_t{1}, uint16_t{4096}, uint16_t{31999}, uint16_t{65529}}) {
    // One byte more than the length: the extra 0xCD must not reach the buffer, and an empty body
    // still has an address to pass.
    std::vector<uint8_t> body(length + 1u, 0xCD);
    ASSERT_EQ(TryDeliverBody(w, 3, 2, length, body.data()), kDelivered) << length;
    EXPECT_EQ(body, std::vector<uint8_t>(length + 1u, 0xCD));
    Note n;
    ASSERT_TRUE(NextNote(w, &n, 0));
    EXPECT_EQ(n.wParam, MakeWParam(3, 2, length));
    ASSERT_NE(n.lParam, 0u);
    size_t size = static_cast<size_t>(length) * 10 + 4096;
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(n.bytes()[i], i < length ? 0xCD : 0) << length << "@" << i;
    EXPECT_EQ(OutstandingBytes(), length);
    FreeNote(n);
    EXPECT_EQ(OutstandingBytes(), 0u);
    EXPECT_EQ(HeapInUse(), 0u);
  }
  VekWindow gone = VekCreateWindow();
  VekDestroyWindow(gone);
  VekWindow full = NewWindow();
  for (int i = 0; i < plat::kWindowQueueLimit; ++i) ASSERT_EQ(PostCopy(full, MSG_CONNECT_FAILED, 1, 0, 0, nullptr), 1);
  std::vector<uint8_t> body(100, 1);
  EXPECT_EQ(TryDeliverBody(gone, 1, 0, 100, body.data()), kWindowGone);
  EXPECT_EQ(TryDeliverBody(full, 1, 0, 100, body.data()), kWindowFull);
  EXPECT_EQ(OutstandingBytes(), 0u);
  EXPECT_EQ(HeapInUse(), 0u);
  // A heap too full for the buffer: no buffer, nothing posted.
  std::vector<void*> fill;
  // Takes blocks until one of 300000 is refused; the 324086 bytes that the body needs then cannot
  // fit either.
  for (void* b = ReceiveAlloc(300000, false); b != nullptr; b = ReceiveAlloc(300000, false)) fill.push_back(b);
  body.resize(31999);
  EXPECT_EQ(TryDeliverBody(w, 1, 0, 31999, body.data()), kNoBuffer);
  EXPECT_EQ(OutstandingBytes(), 0u);
  Note n;
  EXPECT_FALSE(NextNote(w, &n, 0));
  // These blocks never went into a message, so the test returns them itself.
  for (void* b : fill) ReceiveFree(b);
}

TEST_F(Notifications, ReceiveHeapHoldsSixLargestFramedBuffers) {
  VekWindow w = NewWindow();
  int posted = 0;
  for (int i = 0; i < 7; ++i) {
    // Six buffers take 1944516 bytes, which leaves about 255000 less the heap's own overhead:
    // enough for the seventh payload of 32009 bytes, but not for the buffer it is to be delivered
    // in.
    void* payload = ReceiveAlloc(31999 + 10, false);
    if (payload == nullptr) break;
    posted += DeliverDataFrame(w, 1, 0, 31999, payload);
  }
  EXPECT_EQ(posted, 6) << "the 2,200,000-byte heap must refuse the seventh 324,086-byte buffer";
  EXPECT_EQ(OutstandingBytes(), 6u * 31999u);
  Note n;
  while (NextNote(w, &n, 0)) FreeNote(n);
  EXPECT_EQ(OutstandingBytes(), 0u);
}

TEST_F(Notifications, DestroyedWindowGivesBackWhatWaited) {
  VekWindow w = VekCreateWindow();
  char bytes[20] = "abc";
  for (int i = 0; i < 5; ++i) ASSERT_EQ(PostCopy(w, MSG_DATA, 1, 0, 20, bytes), 1);
  // A message without a buffer waits among the others, so the clean-up has to cope with a zero
  // lParam.
  ASSERT_EQ(PostCopy(w, MSG_CONNECT_FAILED, 1, 0, 0, nullptr), 1);
  EXPECT_EQ(OutstandingBytes(), 100u);
  VekDestroyWindow(w);
  EXPECT_EQ(OutstandingBytes(), 0u);
  EXPECT_EQ(HeapInUse(), 0u);
}

TEST_F(Notifications, WindowOutlivingTheDriverTouchesNoStaleBuffer) {
  VekWindow w = VekCreateWindow();
  char bytes[20] = "abc";
  ASSERT_EQ(PostCopy(w, MSG_DATA, 1, 0, 20, bytes), 1);
  EndDriver();
  StartDriver();  // a new receive heap: the old buffer is not of it
  // The old message still names 20 bytes of the former heap; taking them off the new count of zero
  // would wrap it.
  VekDestroyWindow(w);
  EXPECT_EQ(OutstandingBytes(), 0u);
  EXPECT_EQ(HeapInUse(), 0u);
}

TEST_F(Notifications, ConcurrentPostersAndOneHost) {
  VekWindow w = NewWindow();
  constexpr int kThreads = 6, kEach = 400;
  static_assert(kThreads * kEach < plat::kWindowQueueLimit, "every post must fit");
  std::atomic<int> refused{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([w, t, &refused] {
      uint8_t bytes[64];
      // Thread t posts as channel t + 1 with every byte set to t, so each message shows by itself
      // whether content and channel belong together.
      std::memset(bytes, t, sizeof bytes);
      for (int i = 0; i < kEach; ++i) {
        if (PostCopy(w, MSG_DATA, static_cast<uint8_t>(t + 1), 0, 64, bytes) != 1) refused.fetch_add(1);
      }
    });
  }
  int taken = 0;
  std::vector<int> perChannel(kThreads + 1, 0);
  // Refused posts are taken off the goal, since no message will come for them.
  while (taken < kThreads * kEach - refused.load()) {
    Note n;
    ASSERT_TRUE(NextNote(w, &n)) << "after " << taken;
    ASSERT_EQ(n.length(), 64);
    ASSERT_EQ(n.bytes()[63], n.channel() - 1);
    ++perChannel[n.channel()];
    FreeNote(n);
    ++taken;
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(refused.load(), 0);
  for (int t = 1; t <= kThreads; ++t) EXPECT_EQ(perChannel[t], kEach);
  EXPECT_EQ(OutstandingBytes(), 0u);
}

}  // namespace
}  // namespace tvx::test

/*
 * Tests here speak the wire protocol by hand: a WirePeer stands at one end and the library at the
 * other. Join plays the client of the hello exchange and ConnectToPeer the server, each in strict
 * order on the calling thread. A failed step returns false, so the caller must check before using
 * the channel. SetUp gives each test a profile directory of its own, and LogTexts reads the
 * diagnostic log back through the profile functions.
 */
#include "support/wire_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "core/channel_table.h"
#include "core/diagnostic_log.h"
#include "platform/platform.h"
#include "transport/wire_format.h"

namespace tvx::test {

void WireTest::SetUp() {
  // The environment is changed before any thread of the library runs.
  char pattern[] = "/tmp/tamvex-wire-XXXXXX";
  // mkdtemp writes the final name over the X's, so the pattern has to be a writable array.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  profileDir_ = pattern;
  setenv("TAMVEX_PROFILE_DIR", profileDir_.c_str(), 1);
  DriverTest::SetUp();
  // A skip inside the base SetUp returns only from that function, so it has to be asked for here
  // before the driver is started.
  if (IsSkipped()) return;
  StartDriver(IdleIntervalMs());
}

void WireTest::TearDown() {
  // The driver ends first, while its profile directory and the variable naming it are still there.
  DriverTest::TearDown();
  unsetenv("TAMVEX_PROFILE_DIR");
  std::error_code ignored;
  // The overload with an error code does not throw, so a failed removal cannot disturb the test's
  // result.
  std::filesystem::remove_all(profileDir_, ignored);
}

uint8_t WireTest::Listen(VekWindow w, int32_t options, uint16_t* port, const std::string& stem) {
  std::string name = ListenerName(stem, port);
  uint8_t listener = NB3K_RegisterAsServer(w, name.c_str(), options);
  // A failure is recorded without stopping the test, and the caller gets 0.
  EXPECT_NE(listener, 0) << "cannot listen as " << name;
  return listener;
}

bool WireTest::Join(WirePeer& peer, VekWindow w, uint16_t port, const std::string& name, uint8_t* channel,
                    Frame* ack) {
  if (!peer.Connect(port, kDeadlineMs)) {
    ADD_FAILURE() << "the peer cannot connect to port " << port;
    return false;
  }
  if (!peer.Send(ControlPacket(CTRL_HELLO, name), kDeadlineMs)) {
    ADD_FAILURE() << "the peer cannot send its hello";
    return false;
  }
  Frame reply;
  ReadStatus s = peer.ReadFrame(&reply, kDeadlineMs);
  if (s != ReadStatus::kOk || reply.type() != CTRL_HELLO_ACK) {
    ADD_FAILURE() << "no hello-ack (" << ToString(s) << "): " << Hex(reply.bytes);
    return false;
  }
  if (ack != nullptr) *ack = reply;
  Note joined;
  // The joined message is awaited only after the ack was read, and *channel is written only when
  // it came.
  if (!WaitNote(w, MSG_CLIENT_JOINED, &joined)) {
    ADD_FAILURE() << "no MSG_CLIENT_JOINED";
    return false;
  }
  *channel = joined.channel();
  FreeNote(joined);
  return true;
}

// The connect has to be asynchronous, because this same thread must go on to accept it and answer
// the hello. *channel is set from the start, even if a later step fails.
bool WireTest::ConnectToPeer(WirePeer& peer, VekWindow w, const std::string& name, const std::string& ackName,
                             uint8_t* channel, Frame* hello, std::string* doneText) {
  *channel = NB3K_IpConnectToServer(w, "peer-text", "127.0.0.1", peer.ListenPort(), name.c_str(), OPT_ASYNC);
  if (*channel == 0) {
    ADD_FAILURE() << "the asynchronous connect was refused at once";
    return false;
  }
  if (!peer.Accept(kDeadlineMs)) {
    ADD_FAILURE() << "the library never connected";
    return false;
  }
  Frame h;
  ReadStatus s = peer.ReadFrame(&h, kDeadlineMs);
  if (s != ReadStatus::kOk || h.type() != CTRL_HELLO) {
    ADD_FAILURE() << "no hello (" << ToString(s) << "): " << Hex(h.bytes);
    return false;
  }
  if (hello != nullptr) *hello = h;
  if (!peer.Send(ControlPacket(CTRL_HELLO_ACK, ackName), kDeadlineMs)) {
    ADD_FAILURE() << "the peer cannot answer the hello";
    return false;
  }
  Note done;
  if (!WaitNote(w, MSG_CONNECT_DONE, &done)) {
    ADD_FAILURE() << "no MSG_CONNECT_DONE";
    return false;
  }
  // A wrong channel marks the test as failed, but the note is still read and freed.
  if (done.channel() != *channel) ADD_FAILURE() << "MSG_CONNECT_DONE of channel " << int(done.channel());
  if (doneText != nullptr) *doneText = done.text();
  FreeNote(done);
  return true;
}

std::vector<std::string> WireTest::LogTexts() const {
  std::vector<std::string> texts;
  // Entries are numbered from 0: a count of 2 means Log0 and Log1. One that cannot be read is
  // passed over, so the result may be shorter than the count.
  int count = plat::ProfileGetInt("Total", "Count", 0, kLogFileName);
  for (int key = 0; key < count; ++key) {
    std::string entry;
    if (!plat::ProfileGetString("Log", ("Log" + std::to_string(key)).c_str(), &entry, kLogFileName)) continue;
    size_t arrow = entry.find("-->");
    // Keeps what follows the first arrow, 3 being its length: "a-->b" gives "b". An entry without
    // an arrow is kept whole.
    texts.push_back(arrow == std::string::npos ? entry : entry.substr(arrow + 3));
  }
  return texts;
}

bool WireTest::AcceptedChannel(VekWindow w, bool raw, WirePeer& peer, uint8_t* channel) {
  uint16_t port = 0;
  if (!raw) {
    Listen(w, 0, &port);
    return Join(peer, w, port, "client", channel);
  }
  Listen(w, OPT_RAW, &port, "raw");
  Note accepted;
  if (!peer.Connect(port, kDeadlineMs) || !WaitNote(w, MSG_RAW_ACCEPTED, &accepted)) return false;
  *channel = accepted.channel();
  FreeNote(accepted);
  const uint8_t ch = *channel;
  // A raw channel has no hello exchange to wait for, so the slot itself is watched until its
  // access is open.
  return WaitUntil([ch] { return Slot(ch).access.load() == ACCESS_OPEN; });
}

}  // namespace tvx::test

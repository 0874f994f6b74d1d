// A started driver facing WirePeers: the handshake in both roles done by
// the peer byte for byte, and the diagnostic log kept in a directory of the
// test's own.
#pragma once

#include <string>
#include <vector>

#include "support/driver_fixture.h"
#include "support/wire_peer.h"

namespace tvx::test {

// So long that no keep-alive ping comes in the middle of a byte-exact
// exchange: once a link is up and its queue empty, the next idle tick is a
// minute of scaled time away.
constexpr int32_t kQuietIdleMs = 600000;

class WireTest : public DriverTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  bool StartDriverInSetUp() const override { return false; }
  virtual int32_t IdleIntervalMs() const { return kQuietIdleMs; }

  // A listening channel of the library on a free port.
  uint8_t Listen(VekWindow w, int32_t options, uint16_t* port, const std::string& stem = "srv");

  // The peer connects to a framed listener and says hello as `name`; on
  // success `channel` is the accepted channel (announced with
  // MSG_CLIENT_JOINED) and `ack` its hello-ack as read from the wire.
  bool Join(WirePeer& peer, VekWindow w, uint16_t port, const std::string& name, uint8_t* channel,
            Frame* ack = nullptr);
  // The library connects to a listening peer with OPT_ASYNC as `name`; the
  // peer reads the hello and answers it as `ackName`.  On success the
  // channel is up and MSG_CONNECT_DONE has come.
  bool ConnectToPeer(WirePeer& peer, VekWindow w, const std::string& name, const std::string& ackName,
                     uint8_t* channel, Frame* hello = nullptr, std::string* doneText = nullptr);
  // A listener of the library, raw or framed, and the channel it accepts
  // from the peer: a framed one once joined, a raw one once its thread runs
  // (MSG_RAW_ACCEPTED may come before that, and tests reach into the slot).
  bool AcceptedChannel(VekWindow w, bool raw, WirePeer& peer, uint8_t* channel);

  // The texts of the diagnostic log's entries, oldest first, without their
  // time stamps.
  std::vector<std::string> LogTexts() const;

  std::string profileDir_;
};

}  // namespace tvx::test

// tvcat listen: a listening channel that prints, and may echo, what arrives.
#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "tvcat.h"

namespace tvcat {
namespace {

// What tvcat knows of one accepted channel, by channel number.  A number
// is used again only after its channel has ended.
struct Connection {
  bool seen = false;      // any notification of this connection
  bool joined = false;    // CLIENT_JOINED or RAW_ACCEPTED
  bool hinted = false;    // the "may be raw" word was said
  bool echoGone = false;  // an echo found the channel closed: said once
  bool sendGone = false;  // the input is no more sent to it: said once
};

// What the summary tells, kept where the signal-watching thread may read it
// when tvcat leaves after the close deadline.
struct Tally {
  std::atomic<uint64_t> joined{0}, endedByPeer{0}, withoutHandshake{0};
  std::atomic<uint64_t> packets{0}, bytes{0}, echoed{0}, echoRefused{0};
  std::atomic<uint64_t> sent{0}, sentBytes{0}, skippedLines{0};
  std::atomic<bool> echo{false};
};
Tally gTally;

std::string Summary() {
  const Tally& t = gTally;
  uint64_t joined = t.joined.load(), endedByPeer = t.endedByPeer.load();
  std::string line = "tvcat listen: closed; ";
  if (joined == 0) {
    line += "no connection came up";
  } else {
    uint64_t open = joined - endedByPeer;
    line += Count(joined, "connection") + " (";
    if (endedByPeer != 0) line += std::to_string(endedByPeer) + " ended by the client or lost";
    if (endedByPeer != 0 && open != 0) line += ", ";
    if (open != 0) line += std::to_string(open) + " still open, closed now";
    line += ")";
  }
  line += "; received " + Totals(t.packets.load(), t.bytes.load());
  if (t.echo.load()) line += ", echoed " + std::to_string(t.echoed.load());
  if (uint64_t refused = t.echoRefused.load(); refused != 0) line += ", " + std::to_string(refused) + " not echoed";
  if (uint64_t without = t.withoutHandshake.load(); without != 0)
    line += "; " + Count(without, "connection") + " ended before the handshake";
  if (uint64_t sent = t.sent.load(); sent != 0) line += "; sent " + Totals(sent, t.sentBytes.load());
  if (uint64_t skipped = t.skippedLines.load(); skipped != 0)
    line += "; " + Count(skipped, "line") + " not sent (too long)";
  return line;
}

struct Listener {
  const Options& o;
  uint8_t channel = 0;
  Connection connections[256];
  Tally& t = gTally;
  bool outputClosed = false;

  explicit Listener(const Options& options) : o(options) {}

  void Handle(const VekMessage& m) {
    uint8_t ch = ChannelOf(m.wParam);
    bool ours = OwnerOf(m.wParam) == channel && ch != 0;
    if (o.data) {
      Err(Describe(m, o.hex, "", false));
      if (ours && m.message == MSG_DATA && !outputClosed && !WriteData(BytesOf(m), LengthOf(m.wParam))) {
        outputClosed = true;
        Err("tvcat listen: standard output was closed; stopping");
        NoteFailure();
      }
    } else {
      Out(Describe(m, o.hex));
    }
    if (!ours) return;
    Connection& c = connections[ch];
    c.seen = true;
    switch (m.message) {
      case MSG_CLIENT_JOINED:
      case MSG_RAW_ACCEPTED:
        // A second hello repeats CLIENT_JOINED on the same connection.
        if (!c.joined) t.joined.fetch_add(1);
        c.joined = true;
        break;
      case MSG_DATA:
        OnData(m, ch, c);
        break;
      case MSG_LINK_LOST:
        if (c.joined) {
          t.endedByPeer.fetch_add(1);
        } else {
          t.withoutHandshake.fetch_add(1);
          if (!c.hinted)
            Err("tvcat listen: channel " + std::to_string(ch) +
                " ended before its client sent the handshake: the client may be a raw one (for raw clients, "
                "listen with --raw)");
        }
        c = Connection{};
        break;
      default:
        break;
    }
  }

  void OnData(const VekMessage& m, uint8_t ch, Connection& c) {
    uint16_t length = LengthOf(m.wParam);
    t.packets.fetch_add(1);
    t.bytes.fetch_add(length);
    if (!c.joined && !c.hinted) {
      // A framed client says hello first; a raw one never does.
      c.hinted = true;
      Err("tvcat listen: channel " + std::to_string(ch) +
          " received data before its handshake: the client may be a raw one (for raw clients, listen with --raw)");
    }
    // A raw channel has no empty packets to give back; a framed one does.
    if (!o.echo || (o.raw && length == 0)) return;
    if (length > kMaxPacket) {
      t.echoRefused.fetch_add(1);
      Err("tvcat listen: the echo on channel " + std::to_string(ch) + " was not sent: " + Count(length, "byte") +
          " is too long (at most " + std::to_string(kMaxPacket) + " bytes)");
      return;
    }
    if (c.echoGone) {
      t.echoRefused.fetch_add(1);
      return;
    }
    int32_t sent;
    auto started = std::chrono::steady_clock::now();
    {
      SlowCall slow("echo on channel " + std::to_string(ch), ch);
      sent = NB3K_SendPacket(ch, length, BytesOf(m));
    }
    if (sent == 1) {
      t.echoed.fetch_add(1);
      return;
    }
    t.echoRefused.fetch_add(1);
    if (Interrupted()) return;
    // A closed channel refuses at once; a full one after its 10 s.
    if (std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) {
      c.echoGone = true;
      Err("tvcat listen: channel " + std::to_string(ch) +
          " closed before its data could be echoed (a client that half-closes its side, as `nc -q1` does, "
          "ends the channel; the echoes of what is left are dropped)");
    } else {
      Err("tvcat listen: the echo on channel " + std::to_string(ch) +
          " was refused: the channel stayed full for 10 s (the client is not reading)");
    }
  }

  // Whether standard input has anywhere to go.
  bool AnyoneToSendTo() const {
    for (const Connection& c : connections)
      if (c.joined && !c.sendGone) return true;
    return false;
  }

  // Sends one packet of the input to every connected client; false only
  // when the user asked to stop.
  bool SendToAll(const char* data, size_t length) {
    for (int ch = 1; ch < 255; ++ch) {
      Connection& c = connections[ch];
      if (!c.joined || c.sendGone) continue;
      int32_t sent;
      auto started = std::chrono::steady_clock::now();
      {
        SlowCall slow("sending on channel " + std::to_string(ch), ch);
        sent = NB3K_SendPacket(ch, static_cast<int32_t>(length), data);
        if (sent == 1) slow.Succeeded();
      }
      if (sent == 1) {
        t.sent.fetch_add(1);
        t.sentBytes.fetch_add(length);
        continue;
      }
      if (Interrupted()) return false;
      c.sendGone = true;
      // A closed channel refuses at once: its client left, which is no
      // failure of tvcat's; a full one after its 10 s.
      if (std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) {
        Err("tvcat listen: channel " + std::to_string(ch) + " closed; it gets no more of the input");
      } else {
        Err("tvcat listen: the input for channel " + std::to_string(ch) +
            " was refused: the channel stayed full for 10 s (the client is not reading); it gets no more of it");
        NoteFailure();
      }
    }
    return true;
  }

  void Drain(VekWindow window) {
    VekMessage m;
    while (VekGetMessage(window, &m, 0) == 1) {
      Handle(m);
      Release(m);
    }
  }
};

}  // namespace

int RunListen(const Options& o) {
  if (!StartDriver(o.idleMs)) return kExitFailure;
  VekWindow window = VekCreateWindow();
  if (window == 0) {
    Err("tvcat listen: could not create a host window");
    DriverEnd();
    return kExitFailure;
  }
  int port = ListenPort(o.target);
  Listener l(o);
  l.channel = NB3K_RegisterAsServer(window, o.target.c_str(), o.raw ? OPT_RAW : 0);
  if (l.channel == 0) {
    Err("tvcat listen: cannot listen on port " + std::to_string(port) + " (from the name '" + Escape(o.target) +
        "'): another socket holds the port, or this process may not bind it");
    VekDestroyWindow(window);
    DriverEnd();
    return kExitFailure;
  }
  CloseOnInterrupt(l.channel);
  gTally.echo.store(o.echo);
  SetSummary(Summary);
  Err("tvcat listen: listening as '" + Escape(o.target) + "' on port " + std::to_string(port) + " (channel " +
      std::to_string(l.channel) + ", " + (o.raw ? "raw" : "framed") + (o.echo ? ", echoing" : "") +
      (o.data ? ", received bytes to standard output" : "") + "); Ctrl-C stops");

  // Standard input goes to the clients, once there is one (as netcat's
  // listener reads it only once connected); a listener in the background
  // of a terminal leaves the terminal alone.
  InputCutter input(o.raw, o.chunk, "tvcat listen");
  bool inputOpen = true;
  char buffer[65536];
  size_t readSize = o.raw && o.chunk == 0 ? static_cast<size_t>(kMaxPacket) : sizeof buffer;
  for (;;) {
    bool inBackground = isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) != getpgrp();
    bool reading = inputOpen && !inBackground && l.AnyoneToSendTo();
    int ready = WaitReady(window, reading ? STDIN_FILENO : -1, -1);
    if (ready & kReadyWindow) l.Drain(window);
    if (ready & kReadyInterrupt) break;
    if (l.outputClosed) break;
    if (!reading || (ready & kReadyOther) == 0) continue;
    ssize_t n = read(STDIN_FILENO, buffer, readSize);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      if (n < 0) Err("tvcat listen: reading standard input failed; no more of it is sent");
      inputOpen = false;
    }
    bool going = input.Take(buffer, n > 0 ? static_cast<size_t>(n) : 0, !inputOpen,
                            [&l](const char* data, size_t length) { return l.SendToAll(data, length); });
    gTally.skippedLines.store(input.SkippedLines());
    if (!going) break;
  }
  // Closing the listener closes every channel it accepted.
  NB3K_EndTCP(l.channel);
  l.Drain(window);
  // Messages still waiting are given back with the window.
  VekDestroyWindow(window);
  AwaitInterruptClose();
  DriverEnd();
  PrintSummary();
  return Failed() ? kExitFailure : kExitOk;
}

}  // namespace tvcat

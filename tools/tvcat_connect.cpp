// tvcat connect: opens a channel, sends standard input, prints what arrives.
#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tvcat.h"

namespace tvcat {
namespace {

constexpr int kDrainPollMs = 20;      // how often the end of input checks the queue
constexpr int kDrainLimitMs = 60000;  // then the channel is closed all the same
constexpr int kProgressMs = 3000;     // a word while an asynchronous connect runs
// A framed link not up by then is likely waiting for a handshake that a raw
// server never sends.  A synchronous connect spends up to 3.5 s on the ICMP
// echo first.
constexpr int kRawHintAsyncMs = 3000;
constexpr int kRawHintSyncMs = 4000;

struct Session {
  const Options& o;
  VekWindow window = 0;
  uint8_t channel = 0;
  std::string server;
  bool connected = false;  // the asynchronous outcome has come
  bool lost = false;
  bool failed = false;
  uint64_t sent = 0, sentBytes = 0, received = 0, receivedBytes = 0;

  // Input not yet sent: a partial line, or less than a chunk.
  std::string pending;
  bool skippingLongLine = false;
  uint64_t lineNumber = 0;

  explicit Session(const Options& options) : o(options) {}

  void Handle(const VekMessage& m) {
    Out(Describe(m, o.hex));
    if (ChannelOf(m.wParam) != channel) return;
    switch (m.message) {
      case MSG_DATA:
        ++received;
        receivedBytes += LengthOf(m.wParam);
        break;
      case MSG_CONNECT_DONE:
        connected = true;
        break;
      case MSG_CONNECT_FAILED:
        failed = true;
        lost = true;
        break;
      case MSG_LINK_LOST:
        lost = true;
        break;
      default:
        break;
    }
  }

  void Drain() {
    VekMessage m;
    while (VekGetMessage(window, &m, 0) == 1) {
      Handle(m);
      Release(m);
    }
  }

  // False when the packet was refused, which ends the session.
  bool Send(const char* data, size_t length) {
    int32_t ok;
    {
      SlowCall slow("sending on channel " + std::to_string(channel), channel);
      ok = NB3K_SendPacket(channel, static_cast<int32_t>(length), data);
    }
    if (ok != 1) {
      // Closed on the user's request: nothing went wrong.
      if (Interrupted()) return false;
      Drain();  // a LINK_LOST waiting tells why
      Err(lost ? "tvcat connect: the packet was refused: the link was lost"
          : IdleBuffer(channel) <= kIdleBufferEmpty - 400000
              ? "tvcat connect: the packet was refused: the channel stayed full for 10 s (the peer is not reading)"
              : "tvcat connect: the packet was refused: the channel has closed");
      failed = true;
      NoteFailure();
      return false;
    }
    ++sent;
    sentBytes += length;
    return true;
  }

  // Sends what `pending` holds complete; at the end of input, the rest too.
  bool SendPending(bool endOfInput) {
    if (o.chunk > 0) {
      size_t chunk = static_cast<size_t>(o.chunk);
      size_t at = 0;
      for (; pending.size() - at >= chunk; at += chunk) {
        if (!Send(pending.data() + at, chunk)) return false;
      }
      if (endOfInput && at < pending.size()) {
        if (!Send(pending.data() + at, pending.size() - at)) return false;
        at = pending.size();
      }
      pending.erase(0, at);
      return true;
    }
    size_t start = 0;
    for (;;) {
      size_t newline = pending.find('\n', start);
      if (newline == std::string::npos) break;
      if (!SendLine(start, newline - start)) return false;
      start = newline + 1;
    }
    pending.erase(0, start);
    if (endOfInput && !pending.empty()) {
      if (!SendLine(0, pending.size())) return false;
      pending.clear();
    } else if (pending.size() > static_cast<size_t>(kMaxPacket)) {
      // No line break in sight: what is held can only become too long.
      if (!skippingLongLine) ReportLongLine(lineNumber + 1);
      skippingLongLine = true;
      pending.clear();
    }
    return true;
  }

  bool SendLine(size_t start, size_t length) {
    ++lineNumber;
    if (skippingLongLine) {
      skippingLongLine = false;  // the end of the line that was too long
      return true;
    }
    if (length > static_cast<size_t>(kMaxPacket)) {
      ReportLongLine(lineNumber);
      return true;
    }
    if (length == 0 && o.raw) return true;  // nothing to send as raw bytes
    return Send(pending.data() + start, length);
  }

  void ReportLongLine(uint64_t line) {
    Err("tvcat connect: line " + std::to_string(line) + " was not sent: too long (at most " +
        std::to_string(kMaxPacket) + " bytes; use --chunk N for such input)");
    failed = true;
    NoteFailure();
  }
};

std::string Mode(const Options& o) { return o.raw ? "raw" : "framed"; }

// Waits for the asynchronous outcome; false when the channel did not come up.
bool AwaitAsyncOutcome(Session& s) {
  auto started = std::chrono::steady_clock::now();
  auto next = started + std::chrono::milliseconds(s.o.raw ? kProgressMs : kRawHintAsyncMs);
  bool hinted = s.o.raw;
  while (!s.connected && !s.lost) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
    int ready = WaitReady(s.window, -1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready & kReadyWindow) s.Drain();
    if (ready & kReadyInterrupt) return false;
    if (ready != 0 || s.connected || s.lost) continue;
    if (!hinted) {
      hinted = true;
      Err("tvcat connect: the link to " + Escape(s.server) + " is not up after " +
          std::to_string(kRawHintAsyncMs / 1000) +
          " s: if it is a raw TCP server rather than a tamvex listener, it never answers the handshake; "
          "connect with --raw");
    } else {
      auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
      Err("tvcat connect: still connecting to " + Escape(s.server) + " (" + std::to_string(waited.count()) +
          " s so far)...");
    }
    next += std::chrono::milliseconds(kProgressMs);
  }
  return s.connected;
}

// The host part of a server text as the library reads it: the first 30
// characters, up to the last '.' after the first character.
std::string HostPart(const std::string& server) {
  std::string text = server.substr(0, 30);
  size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0) return text;
  return text.substr(0, dot);
}

bool Resolves(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  freeaddrinfo(found);
  return true;
}

// Why a connect failed, as far as the outcome and the time it took tell.
std::string WhyNotConnected(const Session& s, double seconds) {
  const Options& o = s.o;
  if (o.address.empty() && s.channel == 0 && !Resolves(HostPart(o.target)))
    return "the name '" + Escape(HostPart(o.target)) + "' does not resolve to an IPv4 address";
  if (o.async) {
    if (s.channel == 0) return "no channel could be opened (all 254 in use?)";
    if (s.failed) {
      return seconds < 11.0 ? "the connection was refused (nothing listens on the port?)"
                            : "the connection was not made within 12 s (the address does not answer)";
    }
    return o.raw ? "the link was lost" : "the link was lost before the handshake finished (a raw server? try --raw)";
  }
  // A synchronous connect: up to 3.5 s for the ICMP echo, then up to 12 s
  // for the TCP connect, within 15 s for the link.
  if (seconds < 2.5) return "the connection was refused (nothing listens on the port?)";
  if (seconds < 5.0)
    return "its host did not answer the ICMP echo within 3 s (for a host that does not answer ping, try --async)";
  if (seconds < 14.5) return "the connection was not made within 12 s (the address does not answer)";
  return o.raw ? "the link did not come up within 15 s"
               : "no handshake within 15 s: the server may be a raw one (try --raw)";
}

}  // namespace

int RunConnect(const Options& o) {
  if (!StartDriver(o.idleMs)) return kExitFailure;
  Session s(o);
  s.window = VekCreateWindow();
  if (s.window == 0) {
    Err("tvcat connect: could not create a host window");
    DriverEnd();
    return kExitFailure;
  }
  bool byAddress = !o.address.empty();
  s.server = byAddress ? o.address + "." + std::to_string(o.port) : o.target;
  int32_t options = (o.raw ? OPT_RAW : 0) | (o.async ? OPT_ASYNC : 0);

  if (o.async) {
    Err("tvcat connect: connecting to " + Escape(s.server) + " as '" + Escape(o.name) + "' (" + Mode(o) +
        ", asynchronous)...");
  } else {
    Err("tvcat connect: connecting to " + Escape(s.server) + " as '" + Escape(o.name) + "' (" + Mode(o) +
        "): waiting up to 3 s for its host to answer an ICMP echo, then up to 15 s for the link...");
  }
  auto started = std::chrono::steady_clock::now();
  ConnectPending(true);
  if (Interrupted()) {  // while the driver started
    Err("tvcat connect: interrupted before the channel came up");
    return kExitFailure;
  }
  {
    std::string hint;
    if (!o.async && !o.raw)
      hint = "tvcat connect: no handshake from " + Escape(s.server) + " after " +
             std::to_string(kRawHintSyncMs / 1000) +
             " s: if it is a raw TCP server rather than a tamvex listener, it never answers; connect with --raw";
    SlowCall slow("connecting to " + Escape(s.server), 0, hint, kRawHintSyncMs);
    s.channel = byAddress ? NB3K_IpConnectToServer(s.window, s.server.c_str(), o.address.c_str(), o.port,
                                                   o.name.c_str(), options)
                          : NB3K_ConnectToServer(s.window, o.target.c_str(), o.name.c_str(), options);
  }
  bool up = s.channel != 0;
  if (up && o.async) up = AwaitAsyncOutcome(s);
  if (up) CloseOnInterrupt(s.channel);
  // An interrupt that came while the connect was pending leaves on its own.
  if (!up && Interrupted()) return kExitFailure;
  ConnectPending(false);
  if (!up) {
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    Err("tvcat connect: could not connect to " + Escape(s.server) + ": " + WhyNotConnected(s, seconds));
    NoteFailure();
    if (s.channel != 0) NB3K_EndTCP(s.channel);
    s.Drain();
    VekDestroyWindow(s.window);
    DriverEnd();
    return kExitFailure;
  }
  Err("tvcat connect: connected on channel " + std::to_string(s.channel) + " (" + Mode(o) + "); " +
      (o.chunk > 0 ? "sending standard input in packets of " + std::to_string(o.chunk) + " bytes"
                   : std::string("each line of input is one packet")) +
      "; end of input or Ctrl-C closes");

  bool inputOpen = true;
  bool interrupted = false;
  std::optional<SlowCall> draining;
  auto drainStarted = std::chrono::steady_clock::now();
  char buffer[65536];
  for (;;) {
    if (!inputOpen) {
      // Closing now would drop what is still queued: wait until it has left.
      if (IdleBuffer(s.channel) >= kIdleBufferEmpty) break;
      if (!draining) {
        draining.emplace("end of input", s.channel);
        drainStarted = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - drainStarted > std::chrono::milliseconds(kDrainLimitMs)) {
        Err("tvcat connect: the queued packets did not leave within 60 s; closing all the same");
        s.failed = true;
        NoteFailure();
        break;
      }
    }
    int ready = WaitReady(s.window, inputOpen ? STDIN_FILENO : -1, inputOpen ? -1 : kDrainPollMs);
    if (ready & kReadyWindow) s.Drain();
    if (ready & kReadyInterrupt) {
      interrupted = true;
      break;
    }
    if (s.lost) break;
    if (inputOpen && (ready & kReadyOther)) {
      ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) {
        s.pending.append(buffer, static_cast<size_t>(n));
      } else {
        if (n < 0) Err("tvcat connect: reading standard input failed; closing");
        inputOpen = false;
      }
      if (!s.SendPending(!inputOpen)) break;
    }
  }
  draining.reset();
  interrupted = interrupted || Interrupted();
  if (!inputOpen && !s.lost && !interrupted && o.waitMs > 0) {
    // Answers to the last packets may still be on their way.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.waitMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      int ready = WaitReady(s.window, -1, static_cast<int>(left.count()));
      if (ready & kReadyWindow) s.Drain();
      if (ready & kReadyInterrupt) interrupted = true;
      if (interrupted || s.lost) break;
    }
  }

  if (!s.lost) NB3K_EndTCP(s.channel);
  s.Drain();
  VekDestroyWindow(s.window);
  AwaitInterruptClose();
  DriverEnd();
  std::string how = s.lost        ? "the link was lost: the server closed it, or it failed"
                    : interrupted ? "interrupted"
                                  : "end of input";
  Err("tvcat connect: closed channel " + std::to_string(s.channel) + " (" + how + "); sent " + Count(s.sent, "packet") +
      " of " + Count(s.sentBytes, "byte") + ", received " + Count(s.received, "packet") + " of " +
      Count(s.receivedBytes, "byte"));
  if (s.lost) NoteFailure();
  if (s.lost || s.failed) return kExitFailure;
  return kExitOk;
}

}  // namespace tvcat

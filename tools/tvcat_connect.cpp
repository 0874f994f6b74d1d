// tvcat connect: opens a channel, sends standard input, prints what arrives.
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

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

// How the session ended, for the summary and the exit status.
enum End : int {
  kEndNone,
  kEndOfInput,         // all input sent; tvcat closed
  kEndPeerClosed,      // all input sent; then the server closed the link
  kEndPeerClosedOpen,  // the server closed the link with nothing of the input left to send
  kEndInterrupted,
  kEndLostEarly,       // the link ended with input still to send
  kEndLostQueued,      // the link ended with packets still queued
  kEndRefused,         // a packet was refused
  kEndDrainTimeout,
  kEndInputFailed,
  kEndOutputClosed,    // --data and standard output went away
};

// What the summary tells, kept where the signal-watching thread may read it
// when tvcat leaves after the close deadline.
struct Tally {
  std::atomic<uint64_t> sent{0}, sentBytes{0}, received{0}, receivedBytes{0}, skippedLines{0};
  std::atomic<int> channel{0};
  std::atomic<int> end{kEndNone};
  std::atomic<uint32_t> queuedAtEnd{0};
};
Tally gTally;

std::string Summary() {
  std::string how;
  switch (gTally.end.load()) {
    case kEndOfInput: how = "end of input"; break;
    case kEndPeerClosed: how = "end of input; then the server closed the link"; break;
    case kEndPeerClosedOpen: how = "the server closed the link"; break;
    case kEndLostEarly: how = "the link was lost before all input was sent: the server closed it, or it failed"; break;
    case kEndLostQueued:
      how = "the link was lost with " + Count(gTally.queuedAtEnd.load(), "byte") +
            " still queued: the server closed it, or it failed";
      break;
    case kEndRefused: how = "a packet was refused"; break;
    case kEndDrainTimeout: how = "the queued packets did not leave within 60 s"; break;
    case kEndInputFailed: how = "reading standard input failed"; break;
    case kEndOutputClosed: how = "standard output was closed"; break;
    default: how = "interrupted"; break;
  }
  std::string line = "tvcat connect: closed channel " + std::to_string(gTally.channel.load()) + " (" + how +
                     "); sent " + Totals(gTally.sent.load(), gTally.sentBytes.load()) + "; received " +
                     Totals(gTally.received.load(), gTally.receivedBytes.load());
  if (uint64_t skipped = gTally.skippedLines.load(); skipped != 0)
    line += "; " + Count(skipped, "line") + " not sent (too long)";
  return line;
}

bool EndIsFailure(int end) {
  return end != kEndOfInput && end != kEndPeerClosed && end != kEndPeerClosedOpen && end != kEndInterrupted;
}

// What standard input holds that tvcat has not read yet.  A byte read here
// is not sent: the link is gone.
enum InputLeft { kInputNothingYet, kInputEnded, kInputMore };
InputLeft LookAtInput() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return kInputNothingYet;
  char byte;
  ssize_t n = read(STDIN_FILENO, &byte, 1);
  return n > 0 ? kInputMore : n == 0 ? kInputEnded : kInputNothingYet;
}

// What the kernel shows of this process's TCP connection to the server while
// a connect runs: whether it ever stood tells a server that does not answer
// the handshake from a connect that nothing answers.
enum TcpSeen : int { kTcpNone, kTcpConnecting, kTcpEstablished };

struct ServerAddress {
  std::vector<uint32_t> addresses;  // network order
  uint16_t port = 0;
};

TcpSeen LookAtTcp(const ServerAddress& server) {
  // Sockets of this process, by inode.
  std::vector<unsigned long> ours;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(fds)) {
      char path[300], link[64];
      std::snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
      ssize_t n = readlink(path, link, sizeof link - 1);
      if (n <= 0) continue;
      link[n] = '\0';
      unsigned long inode = 0;
      if (std::sscanf(link, "socket:[%lu]", &inode) == 1) ours.push_back(inode);
    }
    closedir(fds);
  }
  TcpSeen seen = kTcpNone;
  FILE* table = std::fopen("/proc/self/net/tcp", "r");
  if (table == nullptr) return seen;
  char line[512];
  if (std::fgets(line, sizeof line, table) == nullptr) {  // the heading
    std::fclose(table);
    return seen;
  }
  while (std::fgets(line, sizeof line, table) != nullptr) {
    unsigned int remote = 0, remotePort = 0, state = 0;
    unsigned long inode = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line, " %*d: %*x:%*x %x:%x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", &remote, &remotePort, &state,
                    &inode) != 4)
      continue;
    if (remotePort != server.port) continue;
    bool known = false;
    for (uint32_t a : server.addresses) known = known || a == remote;
    bool mine = false;
    for (unsigned long i : ours) mine = mine || i == inode;
    if (!known || !mine) continue;
    if (state == 1) return kTcpEstablished;  // TCP_ESTABLISHED
    if (state == 2) seen = kTcpConnecting;   // TCP_SYN_SENT
  }
  std::fclose(table);
  return seen;
}

struct Session {
  const Options& o;
  VekWindow window = 0;
  uint8_t channel = 0;
  std::string server;
  bool connected = false;  // the asynchronous outcome has come
  bool lost = false;
  bool failed = false;
  bool helloEchoed = false;
  int end = kEndNone;

  InputCutter input;

  explicit Session(const Options& options) : o(options), input(options.raw, options.chunk, "tvcat connect") {}

  void Handle(const VekMessage& m) {
    bool ours = ChannelOf(m.wParam) == channel && channel != 0;
    if (o.data) {
      Err(Describe(m, o.hex, "", false));
      if (ours && m.message == MSG_DATA && end != kEndOutputClosed &&
          !WriteData(BytesOf(m), LengthOf(m.wParam))) {
        Err("tvcat connect: standard output was closed; closing");
        end = kEndOutputClosed;
        failed = true;
        NoteFailure();
      }
    } else {
      Out(Describe(m, o.hex));
    }
    if (!ours) return;
    switch (m.message) {
      case MSG_DATA:
        gTally.received.fetch_add(1);
        gTally.receivedBytes.fetch_add(LengthOf(m.wParam));
        break;
      case MSG_CLIENT_JOINED:
        // A hello on an outgoing channel: the server sent ours back.  The
        // protocol answers it and takes the link as up.
        if (!helloEchoed)
          Err("tvcat connect: the server answered with a hello of its own, not a hello-ack: it may be echoing "
              "what it receives (a raw echo server? then connect with --raw)");
        helloEchoed = true;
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
    auto started = std::chrono::steady_clock::now();
    {
      SlowCall slow("sending on channel " + std::to_string(channel), channel);
      ok = NB3K_SendPacket(channel, static_cast<int32_t>(length), data);
      if (ok == 1) slow.Succeeded();
    }
    if (ok != 1) {
      // Closed on the user's request: nothing went wrong.
      if (Interrupted()) return false;
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      Drain();  // a LINK_LOST waiting tells why
      char after[32];
      std::snprintf(after, sizeof after, " after %.1f s", seconds);
      Err(std::string("tvcat connect: the packet was refused") + (seconds >= 1.0 ? after : "") +
          (lost ? ": the link was lost"
           : IdleBuffer(channel) <= kIdleBufferEmpty - 400000
               ? ": the channel stayed full for 10 s (the peer is not reading)"
               : ": the channel has closed"));
      failed = true;
      end = kEndRefused;
      NoteFailure();
      return false;
    }
    gTally.sent.fetch_add(1);
    gTally.sentBytes.fetch_add(length);
    return true;
  }

  // Sends what the input holds complete; at the end of input, the rest too.
  bool SendInput(const char* bytes, size_t n, bool endOfInput) {
    bool ok = input.Take(bytes, n, endOfInput, [this](const char* data, size_t length) { return Send(data, length); });
    gTally.skippedLines.store(input.SkippedLines());
    return ok;
  }
};

std::string Mode(const Options& o) { return o.raw ? "raw" : "framed"; }

// The most that any look at the connection showed (a TcpSeen), written by
// the slow-call helper thread and read after the connect.
std::atomic<int> gTcpSeen{kTcpNone};

void NoteTcp(const ServerAddress& server) {
  int seen = LookAtTcp(server);
  int was = gTcpSeen.load();
  while (seen > was && !gTcpSeen.compare_exchange_weak(was, seen)) {
  }
}

// What a connect that is taking long is waiting for, as far as the kernel
// tells; empty when it tells nothing.
std::string SlowConnectHint(const Session& s, const ServerAddress& server, int afterMs) {
  NoteTcp(server);
  std::string after = std::to_string(afterMs / 1000) + " s";
  switch (gTcpSeen.load()) {
    case kTcpEstablished:
      if (s.o.raw) return "";
      return "tvcat connect: no handshake from " + Escape(s.server) + " after " + after +
             ": if it is a raw TCP server rather than a tamvex listener, it never answers; connect with --raw";
    case kTcpConnecting:
      return "tvcat connect: the TCP connection to " + Escape(s.server) + " is not made after " + after +
             ": nothing answers the connect (a firewall that drops it, or no host at the address?)";
    default:
      return "";
  }
}

// Waits for the asynchronous outcome; false when the channel did not come up.
bool AwaitAsyncOutcome(Session& s, const ServerAddress& server) {
  auto started = std::chrono::steady_clock::now();
  auto next = started + std::chrono::milliseconds(kRawHintAsyncMs);
  bool hinted = false;
  while (!s.connected && !s.lost) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
    int ready = WaitReady(s.window, -1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready & kReadyWindow) s.Drain();
    if (ready & kReadyInterrupt) return false;
    if (ready != 0 || s.connected || s.lost) continue;
    std::string hint = hinted ? "" : SlowConnectHint(s, server, kRawHintAsyncMs);
    if (!hint.empty()) {
      Err(hint);
    } else {
      NoteTcp(server);
      auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
      Err("tvcat connect: still connecting to " + Escape(s.server) + " (" + std::to_string(waited.count()) +
          " s so far)...");
    }
    hinted = true;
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

// The addresses a server text names, as the library will try them.
bool Resolve(const std::string& host, ServerAddress* out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next)
    out->addresses.push_back(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(found);
  return true;
}

ServerAddress AddressOf(const Options& o) {
  ServerAddress server;
  if (!o.address.empty()) {
    in_addr a{};
    if (inet_pton(AF_INET, o.address.c_str(), &a) == 1) server.addresses.push_back(a.s_addr);
    server.port = static_cast<uint16_t>(o.port);
    return server;
  }
  std::string text = o.target.substr(0, 30);
  server.port = static_cast<uint16_t>(std::atoi(text.c_str() + text.rfind('.') + 1));
  Resolve(HostPart(o.target), &server);
  return server;
}

// Why a connect failed, as far as the outcome, the time it took and what
// the kernel showed of the connection tell.
std::string WhyNotConnected(const Session& s, double seconds) {
  const Options& o = s.o;
  ServerAddress ignored;
  if (o.address.empty() && s.channel == 0 && !Resolve(HostPart(o.target), &ignored))
    return "the name '" + Escape(HostPart(o.target)) + "' does not resolve to an IPv4 address";
  int seen = gTcpSeen.load();
  if (o.async) {
    if (s.channel == 0) return "no channel could be opened (all 254 in use?)";
    if (s.failed) {
      return seconds < 11.0 ? "the connection was refused (nothing listens on the port?)"
                            : "the connection was not made within 12 s (the address does not answer)";
    }
    if (o.raw) return "the link was lost";
    return seen == kTcpEstablished
               ? "the link was lost before the handshake finished, though the TCP connection stood (a raw server? "
                 "try --raw)"
               : "the link was lost before the handshake finished";
  }
  // A synchronous connect: up to 3.5 s for the ICMP echo, then up to 12 s
  // for the TCP connect, within 15 s for the link.
  if (seen == kTcpEstablished)
    return o.raw ? "the link did not come up within 15 s"
                 : "no handshake within 15 s, though the TCP connection stood: the server may be a raw one (try "
                   "--raw)";
  if (seen == kTcpConnecting)
    return "the TCP connection was not made: nothing answered it (a firewall that drops it, or no host at the "
           "address?)";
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
  ServerAddress server = AddressOf(o);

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
    std::function<std::string()> hint;
    if (!o.async) hint = [&s, &server] { return SlowConnectHint(s, server, kRawHintSyncMs); };
    SlowCall slow("connecting to " + Escape(s.server), 0, hint, kRawHintSyncMs, [&server] { NoteTcp(server); });
    s.channel = byAddress ? NB3K_IpConnectToServer(s.window, s.server.c_str(), o.address.c_str(), o.port,
                                                   o.name.c_str(), options)
                          : NB3K_ConnectToServer(s.window, o.target.c_str(), o.name.c_str(), options);
    if (s.channel != 0 && !o.async) slow.Succeeded();
  }
  bool up = s.channel != 0;
  if (up && o.async) up = AwaitAsyncOutcome(s, server);
  if (up) CloseOnInterrupt(s.channel);
  // An interrupt that came while the connect was pending leaves on its own.
  if (!up && Interrupted()) return kExitFailure;
  ConnectPending(false);
  if (!up) {
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char after[32] = "";
    if (seconds >= 1.0) std::snprintf(after, sizeof after, " after %.1f s", seconds);
    Err("tvcat connect: could not connect to " + Escape(s.server) + after + ": " + WhyNotConnected(s, seconds));
    NoteFailure();
    if (s.channel != 0) NB3K_EndTCP(s.channel);
    s.Drain();
    VekDestroyWindow(s.window);
    DriverEnd();
    return kExitFailure;
  }
  gTally.channel.store(s.channel);
  SetSummary(Summary);
  // A synchronous connect's notifications (an echoed hello among them) wait
  // in the window: they come before the word that the channel is up.
  s.Drain();
  std::string how = o.chunk > 0 ? "sending standard input in packets of " + std::to_string(o.chunk) + " bytes"
                    : o.raw     ? std::string("sending standard input as it comes, each read one packet")
                                : std::string("each line of input is one packet");
  Err("tvcat connect: connected on channel " + std::to_string(s.channel) + " (" + Mode(o) + "); " + how +
      "; end of input or Ctrl-C closes");

  bool inputOpen = true;
  bool inputFailed = false;
  bool interrupted = false;
  std::optional<SlowCall> draining;
  auto drainStarted = std::chrono::steady_clock::now();
  char buffer[65536];
  // A raw read is one packet as it is, so it must fit one.
  size_t readSize = o.raw && o.chunk == 0 ? static_cast<size_t>(kMaxPacket) : sizeof buffer;
  for (;;) {
    if (!inputOpen) {
      // Closing now would drop what is still queued: wait until it has left.
      if (IdleBuffer(s.channel) >= kIdleBufferEmpty) {
        if (draining) draining->Succeeded();
        break;
      }
      if (!draining) {
        draining.emplace("end of input", s.channel);
        drainStarted = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - drainStarted > std::chrono::milliseconds(kDrainLimitMs)) {
        draining.reset();
        Err("tvcat connect: the queued packets did not leave within 60 s; closing all the same");
        s.end = kEndDrainTimeout;
        break;
      }
    }
    int ready = WaitReady(s.window, inputOpen ? STDIN_FILENO : -1, inputOpen ? -1 : kDrainPollMs);
    if (ready & kReadyWindow) s.Drain();
    if (ready & kReadyInterrupt) {
      interrupted = true;
      break;
    }
    if (s.end != kEndNone) break;  // standard output closed
    if (s.lost) {
      // After the end of input the server may close once it has what it
      // wanted; that is an ordinary end unless packets were still queued.
      uint32_t room = IdleBuffer(s.channel);
      uint32_t queued = room < kIdleBufferEmpty ? kIdleBufferEmpty - room : 0;
      if (inputOpen) {
        // Everything read so far had gone and nothing more waits: the
        // server ended an exchange that was complete, as far as tvcat knows.
        InputLeft left = queued != 0 || s.input.Holding() ? kInputMore : LookAtInput();
        s.end = left == kInputMore ? kEndLostEarly : left == kInputEnded ? kEndPeerClosed : kEndPeerClosedOpen;
      } else if (queued != 0) {
        s.end = kEndLostQueued;
        gTally.queuedAtEnd.store(queued);
      } else {
        s.end = kEndPeerClosed;
      }
      break;
    }
    if (inputOpen && (ready & kReadyOther)) {
      ssize_t n = read(STDIN_FILENO, buffer, readSize);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        if (n < 0) {
          Err("tvcat connect: reading standard input failed; closing");
          inputFailed = true;
        }
        inputOpen = false;
      }
      if (!s.SendInput(buffer, n > 0 ? static_cast<size_t>(n) : 0, !inputOpen)) break;
    }
  }
  draining.reset();
  interrupted = interrupted || Interrupted();
  if (s.end == kEndNone && !inputOpen && !interrupted && o.waitMs > 0) {
    // Answers to the last packets may still be on their way.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.waitMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      int ready = WaitReady(s.window, -1, static_cast<int>(left.count()));
      if (ready & kReadyWindow) s.Drain();
      if (ready & kReadyInterrupt) interrupted = true;
      if (s.lost) s.end = kEndPeerClosed;
      if (interrupted || s.end != kEndNone) break;
    }
  }

  if (!s.lost) NB3K_EndTCP(s.channel);
  s.Drain();
  VekDestroyWindow(s.window);
  AwaitInterruptClose();
  DriverEnd();
  if (s.end == kEndNone) s.end = interrupted ? kEndInterrupted : kEndOfInput;
  if (inputFailed && !EndIsFailure(s.end)) s.end = kEndInputFailed;
  gTally.end.store(s.end);
  PrintSummary();
  if (EndIsFailure(s.end)) NoteFailure();
  if (s.failed || EndIsFailure(s.end) || Failed()) return kExitFailure;
  return kExitOk;
}

}  // namespace tvcat

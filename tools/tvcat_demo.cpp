// tvcat demo: both ends of framed and raw channels in one process, over
// loopback, with every notification printed as it arrives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tvcat.h"

namespace tvcat {
namespace {

using SteadyClock = std::chrono::steady_clock;
// Each wait for an event gets this limit, not a whole step: a step that waits for several events
// starts the 5 s afresh for each one.
constexpr auto kStepDeadline = std::chrono::seconds(5);

// Converting to a double duration keeps the fraction, so 1500 microseconds come out as 1.5 rather
// than 1.
double Ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string FormatMs(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f ms", ms);
  return text;
}

// A port on 127.0.0.1 that the system just handed out, so the demo never
// collides with a server already running here.
int FreeLoopbackPort() {
  // The port in the address stays 0, which asks bind for a free port, and getsockname then reads
  // the number back. The result is 0 when a call fails, and Script treats 0 as no port found.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof sa;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size) == 0)
    port = ntohs(sa.sin_port);
  // The socket is gone before the number is returned, so that the listener can bind it. It also
  // means that a second call may get the same number again.
  close(fd);
  return port;
}

// A notification as the demo's script sees it: its buffer was copied and
// given back the moment it was taken.
struct Event {
  // True when the server's window took the notification, false for the client's. Both windows feed
  // one queue, so this flag is what tells their events apart.
  bool server = false;
  uint32_t message = 0;
  uint32_t wParam = 0;
  std::string bytes;
  // Set on the pump's thread as the message is taken. Times measured against it leave out how long
  // the script needed to wake up.
  SteadyClock::time_point at;
  uint8_t channel() const { return ChannelOf(wParam); }
};

// Packets and payload bytes of one direction. Pump's own counts change under its lock; Demo's are
// touched by the script's thread alone.
struct SideCounts {
  uint64_t packets = 0, bytes = 0;
};

// Takes the notifications of both windows on a thread of its own, so that
// they are printed as they happen even while the script is inside a
// blocking call.  The server's host echoes every packet it receives.
class Pump {
 public:
  // The windows are borrowed: Demo creates them and destroys them after Stop, since the thread
  // goes on polling them until then.
  Pump(VekWindow server, VekWindow client) : server_(server), client_(client) {}
  ~Pump() { Stop(); }

  // The pipe has to exist before the thread, because Run polls its read end from the first pass.
  // If the pipe cannot be made, no thread starts and a later Stop finds nothing to do.
  bool Start() {
    if (pipe2(stop_, O_CLOEXEC) != 0) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() {
    // A thread that was not started or was already joined is not joinable. That makes a second
    // call harmless, as when the destructor runs after Finish.
    if (!thread_.joinable()) return;
    char c = 1;
    ssize_t ignored = write(stop_[1], &c, 1);
    (void)ignored;
    // The pipe ends are closed after the join, because the thread may still be polling the read
    // end until it returns.
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
  }

  // Takes the first event that matches, waiting for it up to the deadline.
  std::optional<Event> Wait(const std::function<bool(const Event&)>& match) {
    std::unique_lock<std::mutex> hold(lock_);
    // A fixed point in time, so wake-ups for events that do not match do not stretch the wait
    // beyond 5 s.
    auto deadline = SteadyClock::now() + kStepDeadline;
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (match(*it)) {
          Event e = std::move(*it);
          events_.erase(it);
          return e;
        }
      }
      // The lock is released while waiting, which lets Drain add events. After any wake-up, a
      // spurious one included, the whole queue is searched again.
      if (arrived_.wait_until(hold, deadline) == std::cv_status::timeout) {
        // One last look: an event may have come with the time-out.
        for (auto it = events_.begin(); it != events_.end(); ++it) {
          if (match(*it)) {
            Event e = std::move(*it);
            events_.erase(it);
            return e;
          }
        }
        return std::nullopt;
      }
    }
  }

  // Matches by side, message and, if given, channel. The default of -1 accepts every channel, for
  // when the script does not know the number yet, as with CLIENT_JOINED.
  std::optional<Event> Wait(bool server, uint32_t message, int channel = -1) {
    return Wait([=](const Event& e) {
      return e.server == server && e.message == message && (channel < 0 || e.channel() == channel);
    });
  }

  // The lock is needed because Drain may be counting on the other thread. The copy returned is one
  // consistent pair of packets and bytes.
  SideCounts Received(bool server) {
    std::lock_guard<std::mutex> hold(lock_);
    return server ? serverReceived_ : clientReceived_;
  }
  SideCounts Echoed() {
    std::lock_guard<std::mutex> hold(lock_);
    return echoed_;
  }
  uint64_t Notifications() {
    std::lock_guard<std::mutex> hold(lock_);
    return notifications_;
  }

 private:
  void Run() {
    for (;;) {
      // Entry 0 is the stop pipe, 1 the server's window, 2 the client's. The time-out of -1 lets
      // the thread sleep until one of them has something.
      pollfd fds[3] = {{stop_[0], POLLIN, 0}, {VekWindowFd(server_), POLLIN, 0}, {VekWindowFd(client_), POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) continue;
      // The stop byte is looked at first and is not read. Messages still in the windows at that
      // moment are left there, and Finish gives them back by destroying the windows.
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) Drain(server_, true);
      if (fds[2].revents != 0) Drain(client_, false);
    }
  }

  // Empties one window, until VekGetMessage returns something other than 1. Each message is
  // copied, echoed if it is server data, printed, released, counted and queued, in that order.
  void Drain(VekWindow window, bool server) {
    VekMessage m;
    while (VekGetMessage(window, &m, 0) == 1) {
      Event e;
      e.at = SteadyClock::now();
      e.server = server;
      e.message = m.message;
      e.wParam = m.wParam;
      uint16_t length = LengthOf(m.wParam);
      // A message without a buffer has lParam 0 and leaves bytes empty. The copy is what lets the
      // buffer be released before the script sees the event.
      if (m.lParam != 0) e.bytes.assign(BytesOf(m), length);
      bool echoed = false;
      // Empty data is not echoed. The echo goes out on the channel the packet came in on, framed
      // or raw alike, and is counted further down if it was accepted.
      if (server && m.message == MSG_DATA && length > 0) {
        echoed = NB3K_SendPacket(ChannelOf(m.wParam), length, BytesOf(m)) == 1;
      }
      Out(Describe(m, false, server ? "  [server] " : "  [client] "));
      // Describe and the echo both read the message's buffer, so the release has to follow them.
      // From here on the code uses the copied event and length.
      Release(m);
      {
        // The lock covers the counting and queueing, not the echo or the printing, so a slow send
        // here does not block a script thread that wants the lock.
        std::lock_guard<std::mutex> hold(lock_);
        ++notifications_;
        if (m.message == MSG_DATA) {
          SideCounts& c = server ? serverReceived_ : clientReceived_;
          ++c.packets;
          c.bytes += length;
        }
        if (echoed) {
          ++echoed_.packets;
          echoed_.bytes += length;
        }
        events_.push_back(std::move(e));
      }
      arrived_.notify_all();
    }
  }

  VekWindow server_, client_;
  // Read end, then write end. A byte written by Stop wakes the thread out of its endless poll.
  int stop_[2] = {-1, -1};
  std::thread thread_;
  // Guards events_, the three SideCounts and notifications_, which both threads use.
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<Event> events_;
  SideCounts serverReceived_, clientReceived_, echoed_;
  uint64_t notifications_ = 0;
};

class Demo {
 public:
  explicit Demo(const Options& o) : o_(o) {}

  // Finish runs whether the script succeeded or not, and before Summary, which prints the totals
  // Finish copies from the pump. If the driver does not start, nothing has been opened yet and the
  // method returns at once.
  int Run() {
    Out("tvcat demo: a server and two clients in this one process, talking over loopback.");
    Out("Lines marked [server] and [client] are notifications, printed as each window receives them.");
    if (!StartDriver(o_.idleMs)) return kExitFailure;
    bool ok = Script();
    Finish();
    if (!ok) {
      Out("demo failed: " + failure_);
      return kExitFailure;
    }
    Summary();
    return kExitOk;
  }

 private:
  // Keeps the reason for Run to print after the clean-up. It returns false so that a step can fail
  // with a single return statement.
  bool Fail(const std::string& why) {
    failure_ = why;
    return false;
  }

  void Step(const std::string& text) {
    Out("");
    Out("* " + text);
  }

  bool Script() {
    server_ = VekCreateWindow();
    client_ = VekCreateWindow();
    if (server_ == 0 || client_ == 0) return Fail("could not create the host windows");
    // Built here rather than with Demo because the pump needs both window handles first.
    pump_.emplace(server_, client_);
    if (!pump_->Start()) return Fail("could not start the notification thread");

    int framedPort = FreeLoopbackPort();
    int rawPort = FreeLoopbackPort();
    // Two equal numbers are possible because the first port was given up before the second was
    // asked for. Up to 8 more tries look for a different one.
    for (int tries = 0; tries < 8 && rawPort == framedPort; ++tries) rawPort = FreeLoopbackPort();
    if (framedPort == 0 || rawPort == 0 || rawPort == framedPort) return Fail("found no free port on 127.0.0.1");
    // The port travels in the name, after the last dot: for port 40001 the framed listener is
    // called "demo.40001".
    std::string framedName = "demo." + std::to_string(framedPort);
    std::string rawName = "demoraw." + std::to_string(rawPort);
    Step("The server registers a framed listener '" + framedName + "' and a raw listener '" + rawName + "'.");
    framedListener_ = NB3K_RegisterAsServer(server_, framedName.c_str(), 0);
    rawListener_ = NB3K_RegisterAsServer(server_, rawName.c_str(), OPT_RAW);
    if (framedListener_ == 0 || rawListener_ == 0) return Fail("a listener could not be registered");
    Out("  listening: framed on channel " + std::to_string(framedListener_) + ", raw on channel " +
        std::to_string(rawListener_));

    if (!FramedPart(framedPort)) return false;
    if (!RawPart(rawPort)) return false;
    return Closing();
  }

  bool FramedPart(int port) {
    std::string server = "localhost." + std::to_string(port);
    Step("A framed client 'alpha' connects synchronously to " + server +
         ": the call waits for the ICMP echo reply of the server's host, the TCP connect and the handshake...");
    auto t0 = SteadyClock::now();
    framedClient_ = NB3K_ConnectToServer(client_, server.c_str(), "alpha", 0);
    handshakeMs_ = Ms(SteadyClock::now() - t0);
    if (framedClient_ == 0) return Fail("the framed client could not connect to " + server);
    Out("  NB3K_ConnectToServer returned channel " + std::to_string(framedClient_) + " after " +
        FormatMs(handshakeMs_));
    // The number the server uses for this connection is known from this event alone. The server's
    // own packet and the LINK_LOST check in Closing depend on it.
    std::optional<Event> joined = pump_->Wait(true, MSG_CLIENT_JOINED);
    if (!joined) return Fail("the server was not told that the client joined");
    framedAccepted_ = joined->channel();

    Step("The client sends three packets; the server's host echoes each one back.");
    const char* packets[] = {"hello, server", "a framed channel keeps packet boundaries", "third and last"};
    for (const char* text : packets) {
      std::string packet = text;
      auto sentAt = SteadyClock::now();
      if (!SendFrom(false, framedClient_, packet)) return Fail("a packet was refused on the framed client");
      // Waiting for the echo before the next send keeps one packet under way at a time, so each
      // round trip is measured on its own and can be compared with the text just sent.
      std::optional<Event> back = pump_->Wait(false, MSG_DATA, framedClient_);
      if (!back) return Fail("an echo did not come back on the framed channel");
      if (back->bytes != packet) return Fail("the echo differs from the packet sent");
      framedRtts_.push_back(Ms(back->at - sentAt));
    }

    Step("The server sends a packet of its own to the client.");
    std::string welcome = "welcome, alpha";
    if (!SendFrom(true, framedAccepted_, welcome)) return Fail("the server's packet was refused");
    std::optional<Event> got = pump_->Wait(false, MSG_DATA, framedClient_);
    if (!got || got->bytes != welcome) return Fail("the client did not receive the server's packet");
    return true;
  }

  bool RawPart(int port) {
    std::string server = "127.0.0.1." + std::to_string(port);
    Step("A raw client 'beta' connects asynchronously to " + server +
         ": the call returns at once; CONNECT_DONE tells when the connection stands.");
    auto t0 = SteadyClock::now();
    rawClient_ = NB3K_ConnectToServer(client_, server.c_str(), "beta", OPT_RAW | OPT_ASYNC);
    double callMs = Ms(SteadyClock::now() - t0);
    if (rawClient_ == 0) return Fail("the raw client could not open its channel");
    Out("  NB3K_ConnectToServer returned channel " + std::to_string(rawClient_) + " after " + FormatMs(callMs));
    // Accepts the failure message too, so that a refused connection ends the demo at once instead
    // of after the 5 s deadline.
    std::optional<Event> done = pump_->Wait([this](const Event& e) {
      return !e.server && e.channel() == rawClient_ && (e.message == MSG_CONNECT_DONE || e.message == MSG_CONNECT_FAILED);
    });
    if (!done || done->message != MSG_CONNECT_DONE) return Fail("the raw connect did not complete");
    // Counted from before the call, so it includes the call's own time, printed separately above.
    asyncConnectMs_ = Ms(done->at - t0);
    std::optional<Event> accepted = pump_->Wait(true, MSG_RAW_ACCEPTED);
    if (!accepted) return Fail("the server was not told of the raw connection");
    rawAccepted_ = accepted->channel();

    Step("The raw client sends bytes; the server's host echoes them (raw bytes may arrive merged or split).");
    std::string packet = "raw bytes travel as they are";
    auto sentAt = SteadyClock::now();
    if (!SendFrom(false, rawClient_, packet)) return Fail("a packet was refused on the raw client");
    std::string echoed;
    // The 28 bytes may come back as, say, 10 and then 18, so pieces are joined until the length is
    // reached. The time is overwritten with each piece and ends up being that of the last one.
    while (echoed.size() < packet.size()) {
      std::optional<Event> back = pump_->Wait(false, MSG_DATA, rawClient_);
      if (!back) return Fail("the raw echo did not come back");
      echoed += back->bytes;
      rawRttMs_ = Ms(back->at - sentAt);
    }
    if (echoed != packet) return Fail("the raw echo differs from what was sent");

    Step("The server sends control bytes; they are shown escaped, never passed to the terminal.");
    std::string control = "tab\t bell\a escape\x1b[31m end";
    if (!SendFrom(true, rawAccepted_, control)) return Fail("the server's raw packet was refused");
    std::string got;
    while (got.size() < control.size()) {
      std::optional<Event> e = pump_->Wait(false, MSG_DATA, rawClient_);
      if (!e) return Fail("the client did not receive the server's raw bytes");
      got += e->bytes;
    }
    if (got != control) return Fail("the raw bytes arrived changed");
    return true;
  }

  bool Closing() {
    Step("The framed client closes its channel; the server hears LINK_LOST for the accepted channel.");
    // The member is set to 0 after the close so that Finish does not end the channel a second
    // time. The listeners below are handled the same way.
    NB3K_EndTCP(framedClient_);
    framedClient_ = 0;
    if (!pump_->Wait(true, MSG_LINK_LOST, framedAccepted_)) return Fail("the server was not told of the close");

    Step("The server closes the raw listener, which closes the channel it accepted; the client hears LINK_LOST.");
    NB3K_EndTCP(rawListener_);
    rawListener_ = 0;
    if (!pump_->Wait(false, MSG_LINK_LOST, rawClient_)) return Fail("the raw client was not told of the close");
    rawClient_ = 0;  // its thread has ended and given the channel back

    Step("The server closes the framed listener.");
    NB3K_EndTCP(framedListener_);
    framedListener_ = 0;
    return true;
  }

  // The flag picks the tally to add to; the channel alone decides where the packet goes. A refused
  // packet is not counted.
  bool SendFrom(bool server, int channel, const std::string& packet) {
    int32_t ok;
    {
      SlowCall slow("sending on channel " + std::to_string(channel), channel);
      ok = NB3K_SendPacket(channel, static_cast<int32_t>(packet.size()), packet.data());
    }
    if (ok != 1) return false;
    SideCounts& c = server ? serverSent_ : clientSent_;
    ++c.packets;
    c.bytes += packet.size();
    return true;
  }

  // Whatever the script reached, everything is closed and every buffer given
  // back before the driver ends.
  void Finish() {
    // Clients go before listeners, and channels that Closing already ended are 0 and skipped. The
    // accepted channels are not listed because ending their listener closes them.
    for (uint8_t* channel : {&framedClient_, &rawClient_, &rawListener_, &framedListener_}) {
      if (*channel != 0) NB3K_EndTCP(*channel);
      *channel = 0;
    }
    // There is no pump if the windows could not be created. Stop joins the thread first, so the
    // counts copied next are final and no thread uses the windows when they are destroyed.
    if (pump_) {
      pump_->Stop();
      received_[0] = pump_->Received(false);
      received_[1] = pump_->Received(true);
      echoed_ = pump_->Echoed();
      notifications_ = pump_->Notifications();
    }
    // Messages that nobody took are given back with their windows.
    if (server_ != 0) VekDestroyWindow(server_);
    if (client_ != 0) VekDestroyWindow(client_);
    DriverEnd();
  }

  void Summary() {
    // The minimum starts from the first sample, since starting at 0 would keep it at 0. Round
    // trips of 0.40, 0.30 and 0.50 ms give min 0.30 and mean 0.40.
    double min = framedRtts_.empty() ? 0 : framedRtts_[0], sum = 0;
    for (double r : framedRtts_) {
      min = r < min ? r : min;
      sum += r;
    }
    double mean = framedRtts_.empty() ? 0 : sum / static_cast<double>(framedRtts_.size());
    auto packets = [](const SideCounts& c) {
      return Count(c.packets, "packet") + ", " + Count(c.bytes, "byte");
    };
    Out("");
    Out("summary");
    Out("  client sent      " + packets(clientSent_));
    // The pump's echoes do not pass through SendFrom, so they are shown apart. In a full run the
    // client sends 4 packets with 95 bytes and the server 2 of its own with 40.
    Out("  server sent      " + packets(serverSent_) + " of its own, and echoed " + packets(echoed_));
    Out("  client received  " + packets(received_[0]) + " (DATA notifications)");
    Out("  server received  " + packets(received_[1]) + " (DATA notifications)");
    Out("  notifications    " + std::to_string(notifications_) + ", every buffer given back with VekFree");
    Out("  synchronous framed connect (ICMP echo check, TCP connect, handshake): " + FormatMs(handshakeMs_));
    Out("  asynchronous raw connect, until CONNECT_DONE:                         " + FormatMs(asyncConnectMs_));
    Out("  packet round trip, framed: min " + FormatMs(min) + ", mean " + FormatMs(mean) + " over " +
        std::to_string(framedRtts_.size()) + " packets");
    Out("  packet round trip, raw:    " + FormatMs(rawRttMs_));
    Out("demo finished: every step worked.");
  }

  // A reference, so the options must outlive the Demo; in RunDemo it is a temporary that ends with
  // the call.
  const Options& o_;
  std::string failure_;
  VekWindow server_ = 0, client_ = 0;
  std::optional<Pump> pump_;
  uint8_t framedListener_ = 0, rawListener_ = 0, framedClient_ = 0, rawClient_ = 0;
  uint8_t framedAccepted_ = 0, rawAccepted_ = 0;
  double handshakeMs_ = 0, asyncConnectMs_ = 0, rawRttMs_ = 0;
  std::vector<double> framedRtts_;
  // received_[0] is the client's count and received_[1] the server's, as Finish fills them.
  SideCounts clientSent_, serverSent_, received_[2], echoed_;
  uint64_t notifications_ = 0;
};

}  // namespace

int RunDemo(const Options& o) { return Demo(o).Run(); }

}  // namespace tvcat

// tamvex.hpp: a header-only C++20 layer over the C interface of tamvex.h.
//
// It adds ownership by type and nothing on the data path: a received payload
// is never copied, and a packet costs no allocation beyond the C path's.
//
//   Driver    DriverStart ... DriverEnd.  A start that fails throws
//             StartError, whose what() gives the reason.
//   Window    a host window, destroyed with the object; fd() for poll/epoll.
//   Buffer    a notification's buffer, given back with VekFree exactly once
//             when the object goes; movable, not copyable.
//   Channel   a channel this host opened, closed by close() or at the latest
//             by the destructor.
//   ChannelId a channel's number as the notifications name it: a copyable
//             value that owns nothing (accepted channels, peers).
//   Notification  std::variant of ClientJoined, Data, LinkLost, ConnectDone,
//             ConnectFailed and RawAccepted; raw() gives the VekMessage.
//
// Errors are exceptions derived from tamvex::Error throughout (a start that
// fails, a channel that cannot be opened, a refused packet, a window gone);
// try_send is the one form that reports a refusal by its result instead.
//
// Order of destruction.  Every Buffer, Channel and ChannelId remembers the
// Driver object that was running when it was made.  Once that Driver has
// ended, they do nothing: a Buffer is not given back (DriverEnd released it
// with the receive heap), a Channel is not closed (DriverEnd closed it), a
// send is refused.  So no destructor calls into a stopped driver, nor into a
// later one whose channel numbers mean other channels, whatever order the
// objects go in.  A Channel being closed on another thread while the Driver
// ends is waited for.  Giving buffers back while another thread ends the
// driver is a race the layer does not referee: end the driver after the
// threads that use it are done.  A Window may outlive a Driver: the
// messages that the Driver's channels left in it are dropped when it ends.
//
// The objects themselves are not synchronised (as std::string is not): use
// one from one thread at a time, or share ChannelId values, which any thread
// may send on.  Everything they call is safe from any thread.
#ifndef TAMVEX_HPP
#define TAMVEX_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tamvex.h"

namespace tamvex {

// The largest packet NB3K_SendPacket takes.
inline constexpr std::size_t max_packet = 31999;
// A time-out that waits without limit.
inline constexpr std::chrono::milliseconds forever{-1};

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The driver did not start; what() says why as far as can be told.
class StartError : public Error {
 public:
  using Error::Error;
};
// A channel could not be listened on or connected.
class OpenError : public Error {
 public:
  using Error::Error;
};
// A packet was refused: not queued, nothing sent.
class SendError : public Error {
 public:
  SendError(std::uint8_t channel, std::size_t size, const std::string& why)
      : Error(why), channel_(channel), size_(size) {}
  std::uint8_t channel() const noexcept { return channel_; }
  std::size_t size() const noexcept { return size_; }

 private:
  std::uint8_t channel_;
  std::size_t size_;
};

// For std::visit with one lambda per kind of notification.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

namespace detail {

struct Access;

// Odd while a Driver object runs; every object made meanwhile keeps the
// value and is live only while it is unchanged.  Process-wide, as the driver
// is: default visibility keeps one copy for all modules of the process.
struct Life {
  alignas(64) std::atomic<std::uint32_t> epoch{0};
  // Channel closes that saw their driver running and are not done yet.
  alignas(64) std::atomic<std::uint32_t> closing{0};
};
#if defined(__GNUC__)
__attribute__((visibility("default")))
#endif
inline constinit Life life{};

inline std::uint32_t Epoch() noexcept { return life.epoch.load(std::memory_order_acquire); }

inline std::int32_t Millis(std::chrono::milliseconds t) noexcept {
  if (t.count() < 0) return -1;
  return t.count() > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(t.count());
}

// The text of a name-carrying buffer: up to its first NUL, within length.
inline std::string_view Text(const VekMessage& m) noexcept {
  if (m.lParam == 0) return {};
  const char* p = reinterpret_cast<const char*>(m.lParam);
  std::size_t length = m.wParam >> 16;
  const void* nul = std::memchr(p, 0, length);
  return {p, nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : length};
}

}  // namespace detail

// A channel's number, tagged with the driver it belongs to.  Owns nothing:
// copy it freely, send on it from any thread.  An empty id (number 0) names
// no channel, as the owner of an outgoing channel's notifications does.
class ChannelId {
 public:
  constexpr ChannelId() noexcept = default;
  // A number the C interface gave, in the driver running now.
  explicit ChannelId(std::uint8_t number) noexcept : ChannelId(number, detail::Epoch()) {}

  std::uint8_t number() const noexcept { return number_; }
  explicit operator bool() const noexcept { return number_ != 0; }
  friend bool operator==(const ChannelId&, const ChannelId&) = default;

  // Queues one packet (copied; at most max_packet bytes).  May block up to
  // about 10 s under back-pressure, as NB3K_SendPacket does.  A refusal
  // throws SendError saying why; try_send returns false instead.
  void send(std::span<const std::byte> packet) const {
    if (!try_send(packet)) throw SendError(number_, packet.size(), Refusal(packet.size()));
  }
  void send(std::string_view text) const { send(std::as_bytes(std::span(text.data(), text.size()))); }
  [[nodiscard]] bool try_send(std::span<const std::byte> packet) const noexcept {
    if (number_ == 0 || !live() || packet.size() > INT32_MAX) return false;
    return NB3K_SendPacket(number_, static_cast<std::int32_t>(packet.size()), packet.data()) == 1;
  }
  [[nodiscard]] bool try_send(std::string_view text) const noexcept {
    return try_send(std::as_bytes(std::span(text.data(), text.size())));
  }
  // Room left before sending is held back (IdleBuffer).
  std::uint32_t idle_buffer() const noexcept { return live() ? IdleBuffer(number_) : 0; }

 private:
  friend struct detail::Access;
  ChannelId(std::uint8_t number, std::uint32_t epoch) noexcept : number_(number), epoch_(number != 0 ? epoch : 0) {}
  bool live() const noexcept { return epoch_ == detail::Epoch(); }

  std::string Refusal(std::size_t size) const {
    std::string channel = "channel " + std::to_string(number_);
    if (number_ == 0) return "no channel to send on (closed, released or never opened)";
    if (!live()) return channel + " refused the packet: the driver that opened it has ended";
    if (size > max_packet)
      return channel + " refused the packet: " + std::to_string(size) + " bytes, and a packet holds at most 31999";
    return channel + " refused the packet: it is not an open connection (closed, lost, or a listener), "
                     "or its queue stayed full for about 10 s";
  }

  std::uint8_t number_ = 0;
  std::uint32_t epoch_ = 0;
};

// A notification's buffer, with the message it came in.  Given back with
// VekFree exactly once: when the object is destroyed, reset or assigned
// over; a moved-from Buffer holds nothing.  bytes() views the content in
// place (no copy); it is valid as long as this object holds the buffer.
class Buffer {
 public:
  Buffer() noexcept = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& other) noexcept : message_(other.message_), epoch_(other.epoch_) { other.message_.lParam = 0; }
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      GiveBack();
      message_ = other.message_;
      epoch_ = other.epoch_;
      other.message_.lParam = 0;
    }
    return *this;
  }
  ~Buffer() { GiveBack(); }

  // The content: length bytes (a framed packet, raw bytes, or a name with
  // its NUL padding).  Empty when nothing is held.
  std::span<const std::byte> bytes() const noexcept {
    if (message_.lParam == 0) return {};
    return {reinterpret_cast<const std::byte*>(message_.lParam), size()};
  }
  std::string_view text() const noexcept {
    if (message_.lParam == 0) return {};
    return {reinterpret_cast<const char*>(message_.lParam), size()};
  }
  std::size_t size() const noexcept { return message_.lParam == 0 ? 0 : message_.wParam >> 16; }
  bool empty() const noexcept { return size() == 0; }
  explicit operator bool() const noexcept { return message_.lParam != 0; }

  // The message as VekGetMessage gave it (lParam 0 once nothing is held).
  const VekMessage& message() const noexcept { return message_; }
  // Gives the buffer back now.
  void reset() noexcept { GiveBack(); }
  // Hands the message to C code, which then owns it: VekFree(wParam, lParam)
  // exactly once.  This object holds nothing afterwards.
  VekMessage release() noexcept {
    VekMessage m = message_;
    message_.lParam = 0;
    return m;
  }

 private:
  friend struct detail::Access;
  Buffer(const VekMessage& m, std::uint32_t epoch) noexcept : message_(m), epoch_(epoch) {}

  void GiveBack() noexcept {
    if (message_.lParam != 0 && epoch_ == detail::Epoch())
      VekFree(message_.wParam, reinterpret_cast<void*>(message_.lParam));
    message_.lParam = 0;
  }

  VekMessage message_{};
  std::uint32_t epoch_ = 0;
};

namespace detail {

// What the layer's own classes may see of each other.
struct Access {
  static ChannelId Id(std::uint8_t number, std::uint32_t epoch) noexcept { return {number, epoch}; }
  static std::uint32_t EpochOf(const ChannelId& id) noexcept { return id.epoch_; }
  static std::uint32_t EpochOf(const Buffer& b) noexcept { return b.epoch_; }
  static Buffer Take(const VekMessage& m, std::uint32_t epoch) noexcept { return {m, epoch}; }
};

}  // namespace detail

// The notifications.  Each keeps its message's Buffer, so text fields view
// it in place and raw() reaches the VekMessage; all of it is given back when
// the notification goes.  Names and data come from the network: untrusted.

// A framed client finished its handshake on a listener.
struct ClientJoined {
  ChannelId channel;      // the new accepted channel
  ChannelId listener;
  std::string_view name;  // the client's channel name
  Buffer buffer;
  const VekMessage& raw() const noexcept { return buffer.message(); }
};
// A framed packet, or raw bytes (at most 1500 a piece), arrived.
struct Data {
  ChannelId channel;
  ChannelId owner;  // the listener of an accepted channel; empty for an outgoing one
  Buffer payload;   // payload.bytes(): exactly the packet, viewed in place
  const VekMessage& raw() const noexcept { return payload.message(); }
};
// The link failed; the channel is gone, or about to be.
struct LinkLost {
  ChannelId channel;
  ChannelId owner;
  std::string_view peer;  // framed: the peer channel's name; raw: the peer's address
  Buffer buffer;
  const VekMessage& raw() const noexcept { return buffer.message(); }
};
// An asynchronous connect is up (framed: the handshake finished).
struct ConnectDone {
  ChannelId channel;
  std::string_view server;  // framed: the server text given; raw: the server's address
  Buffer buffer;
  const VekMessage& raw() const noexcept { return buffer.message(); }
};
// An asynchronous connect failed; the channel is gone.
struct ConnectFailed {
  ChannelId channel;
  Buffer buffer;  // holds no buffer; keeps the message
  const VekMessage& raw() const noexcept { return buffer.message(); }
};
// A raw listener accepted a connection.
struct RawAccepted {
  ChannelId channel;      // the new accepted channel
  ChannelId listener;
  std::string_view address;  // the client's dotted IPv4 address
  Buffer buffer;
  const VekMessage& raw() const noexcept { return buffer.message(); }
};

using Notification = std::variant<ClientJoined, Data, LinkLost, ConnectDone, ConnectFailed, RawAccepted>;

inline const VekMessage& raw(const Notification& n) noexcept {
  return std::visit([](const auto& kind) -> const VekMessage& { return kind.raw(); }, n);
}

// A taken message as a notification, which takes over its buffer; nullopt,
// with the buffer given back, for a code that is none of the six.
inline std::optional<Notification> decode(Buffer&& buffer) {
  const VekMessage& m = buffer.message();
  std::uint32_t epoch = detail::Access::EpochOf(buffer);
  ChannelId channel = detail::Access::Id(static_cast<std::uint8_t>(m.wParam & 0xFF), epoch);
  ChannelId owner = detail::Access::Id(static_cast<std::uint8_t>((m.wParam >> 8) & 0xFF), epoch);
  switch (m.message) {
    case MSG_DATA:
      return Data{channel, owner, std::move(buffer)};
    case MSG_CLIENT_JOINED: {
      std::string_view name = detail::Text(m);
      return ClientJoined{channel, owner, name, std::move(buffer)};
    }
    case MSG_LINK_LOST: {
      std::string_view peer = detail::Text(m);
      return LinkLost{channel, owner, peer, std::move(buffer)};
    }
    case MSG_CONNECT_DONE: {
      std::string_view server = detail::Text(m);
      return ConnectDone{channel, server, std::move(buffer)};
    }
    case MSG_CONNECT_FAILED:
      return ConnectFailed{channel, std::move(buffer)};
    case MSG_RAW_ACCEPTED: {
      std::string_view address = detail::Text(m);
      return RawAccepted{channel, owner, address, std::move(buffer)};
    }
    default:
      buffer.reset();
      return std::nullopt;
  }
}

// A host window: a message queue for notifications, with a descriptor that
// is readable while messages wait.  Destroyed with the object; the buffers
// of messages still waiting are given back then.  Windows do not depend on
// the driver: one may be made before the Driver and outlive it.
class Window {
 public:
  Window() : handle_(VekCreateWindow()) {
    if (handle_ == 0) throw Error("VekCreateWindow failed: no window could be made");
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  Window(Window&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}
  Window& operator=(Window&& other) noexcept {
    if (this != &other) {
      if (handle_ != 0) VekDestroyWindow(handle_);
      handle_ = std::exchange(other.handle_, 0);
    }
    return *this;
  }
  ~Window() {
    if (handle_ != 0) VekDestroyWindow(handle_);
  }

  VekWindow handle() const noexcept { return handle_; }
  // For poll, select or epoll (level- or edge-triggered): readable exactly
  // while messages wait.  It belongs to the window: never read or close it.
  int fd() const noexcept { return VekWindowFd(handle_); }

  // The next notification, waiting up to the time-out (forever: without
  // limit; 0: not at all); nullopt when none came.  Throws Error when the
  // window was destroyed meanwhile.
  std::optional<Notification> get(std::chrono::milliseconds timeout = forever) {
    for (;;) {
      std::optional<Buffer> taken = get_raw(timeout);
      if (!taken) return std::nullopt;
      if (std::optional<Notification> n = decode(std::move(*taken))) return n;
    }
  }
  // What waits now, without waiting: drain with it after the descriptor
  // was readable.
  std::optional<Notification> try_get() { return get(std::chrono::milliseconds{0}); }
  // The message as it came, its buffer owned by the Buffer.
  std::optional<Buffer> get_raw(std::chrono::milliseconds timeout = forever) {
    VekMessage m{};
    std::int32_t got = VekGetMessage(handle_, &m, detail::Millis(timeout));
    // Tagged after the wait: the driver that posted it runs now.
    if (got == 1) return detail::Access::Take(m, detail::Epoch());
    if (got == 0) return std::nullopt;
    throw Error("the window no longer exists");
  }

 private:
  VekWindow handle_ = 0;
};

// How a channel is opened.
struct Options {
  bool raw = false;    // OPT_RAW: the bytes as they are, no framing
  bool async = false;  // OPT_ASYNC: return at once; ConnectDone or ConnectFailed follows
  std::int32_t bits() const noexcept { return (raw ? OPT_RAW : 0) | (async ? OPT_ASYNC : 0); }
};

// A channel this host opened (or adopted), owned by this object.  It is
// closed by close(), or else by the destructor: NB3K_EndTCP, which returns
// when the channel's thread has ended; packets still queued are not sent.
// Closing a listener also closes the channels it accepted.  release() hands
// the channel over without closing it.  A Channel whose Driver has ended
// does nothing: DriverEnd closed it.
class Channel {
 public:
  Channel() noexcept = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  Channel(Channel&& other) noexcept : id_(std::exchange(other.id_, ChannelId{})) {}
  Channel& operator=(Channel&& other) noexcept {
    if (this != &other) {
      close();
      id_ = std::exchange(other.id_, ChannelId{});
    }
    return *this;
  }
  ~Channel() { close(); }

  ChannelId id() const noexcept { return id_; }
  std::uint8_t number() const noexcept { return id_.number(); }
  explicit operator bool() const noexcept { return static_cast<bool>(id_); }

  void send(std::span<const std::byte> packet) const { id_.send(packet); }
  void send(std::string_view text) const { id_.send(text); }
  [[nodiscard]] bool try_send(std::span<const std::byte> packet) const noexcept { return id_.try_send(packet); }
  [[nodiscard]] bool try_send(std::string_view text) const noexcept { return id_.try_send(text); }
  std::uint32_t idle_buffer() const noexcept { return id_.idle_buffer(); }

  void close() noexcept {
    if (!id_) return;
    detail::Life& life = detail::life;
    // Counted before the driver is looked at, so that an ending Driver
    // either sees this close and waits for it, or this close sees it ended.
    life.closing.fetch_add(1);
    if (life.epoch.load() == detail::Access::EpochOf(id_)) NB3K_EndTCP(id_.number());
    if (life.closing.fetch_sub(1) == 1) life.closing.notify_all();
    id_ = ChannelId{};
  }
  ChannelId release() noexcept { return std::exchange(id_, ChannelId{}); }

 private:
  friend class Driver;
  explicit Channel(ChannelId id) noexcept : id_(id) {}
  ChannelId id_;
};

// Tag for a Driver over a driver that C code of the same process started.
struct already_started_t {
  explicit already_started_t() = default;
};
inline constexpr already_started_t already_started{};

// The driver, from DriverStart to DriverEnd.  One runs in a process at a
// time.  A start that fails throws StartError with the reason.  Its member
// functions may be called from any thread.  The destructor first makes every
// object of this Driver inert (see the top of this header), waits for
// Channel closes under way, calls DriverEnd, and then drops the messages
// still waiting in the windows its channels posted to: their buffers went
// with the driver's receive heap, so a window that lives on holds only what
// a later driver posts.
class Driver {
 public:
  // idle: the idle interval; 500 ms or less selects 2000 ms.
  explicit Driver(std::chrono::milliseconds idle = std::chrono::milliseconds{0}) {
    if (detail::Epoch() & 1) throw StartError("DriverStart: a tamvex::Driver is already running in this process");
    if (DriverStart(detail::Millis(idle < std::chrono::milliseconds{0} ? std::chrono::milliseconds{0} : idle)) != 1)
      throw StartError(
          "DriverStart failed: this process may not open an ICMP socket (run as root, grant CAP_NET_RAW with "
          "setcap cap_net_raw+ep, or allow ping sockets with sysctl net.ipv4.ping_group_range), or "
          "libtamvexd.so is not beside libtamvex.so, or the driver was already started with DriverStart");
    owns_ = true;
    Begin();
  }
  // Does not call DriverStart or DriverEnd: for C++ code in a host whose C
  // code runs the driver.  Objects made under it go inert when it ends.
  explicit Driver(already_started_t) {
    if (detail::Epoch() & 1) throw StartError("a tamvex::Driver is already running in this process");
    Begin();
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver() {
    detail::Life& life = detail::life;
    life.epoch.fetch_add(1);  // even: nothing made under this Driver calls in any more
    for (std::uint32_t n = life.closing.load(); n != 0; n = life.closing.load()) life.closing.wait(n);
    if (!owns_) return;
    DriverEnd();
    // No channel is left to post; a window already destroyed answers -1.
    for (VekWindow w : windows_) {
      VekMessage m{};
      while (VekGetMessage(w, &m, 0) == 1) {
      }
    }
  }

  // A listening channel on the port after the name's last '.'.
  Channel listen(const Window& window, std::string_view name, Options options = {}) {
    std::string text(name);
    Uses(window);
    std::uint8_t n = NB3K_RegisterAsServer(window.handle(), text.c_str(), options.bits());
    if (n == 0) throw OpenError("could not listen as " + text + ": the port is taken, or no channel is free");
    return Made(n);
  }
  // A channel to "host.port" (NB3K_ConnectToServer).  Without async it
  // returns once the link is up.
  Channel connect(const Window& window, std::string_view server, std::string_view channel_name,
                  Options options = {}) {
    std::string text(server), name(channel_name);
    Uses(window);
    std::uint8_t n = NB3K_ConnectToServer(window.handle(), text.c_str(), name.c_str(), options.bits());
    if (n == 0) throw OpenError(ConnectFailure(text, options));
    return Made(n);
  }
  // A channel to a dotted IPv4 address and port (NB3K_IpConnectToServer).
  Channel connect(const Window& window, std::string_view address, std::uint16_t port, std::string_view channel_name,
                  Options options = {}) {
    std::string text(address), name(channel_name);
    Uses(window);
    std::uint8_t n = NB3K_IpConnectToServer(window.handle(), text.c_str(), text.c_str(), port, name.c_str(),
                                            options.bits());
    if (n == 0) throw OpenError(ConnectFailure(text + " port " + std::to_string(port), options));
    return Made(n);
  }
  // Owns an accepted channel from now on, to close it on its own.
  Channel adopt(ChannelId id) noexcept { return Channel(id); }

 private:
  void Begin() noexcept {
    epoch_ = detail::life.epoch.fetch_add(1) + 1;  // odd: running
  }
  void Uses(const Window& window) {
    std::lock_guard<std::mutex> hold(windowsLock_);
    if (std::find(windows_.begin(), windows_.end(), window.handle()) == windows_.end())
      windows_.push_back(window.handle());
  }
  Channel Made(std::uint8_t number) const noexcept { return Channel(detail::Access::Id(number, epoch_)); }
  static std::string ConnectFailure(const std::string& server, Options options) {
    if (options.async) return "could not connect to " + server + ": the name does not resolve, or no channel is free";
    return "could not connect to " + server +
           ": the name does not resolve, its host did not answer the ICMP echo within 3 s, or the link was not "
           "up within 15 s (refused, or no handshake)";
  }

  bool owns_ = false;
  std::uint32_t epoch_ = 0;
  std::mutex windowsLock_;
  std::vector<VekWindow> windows_;  // every window named at an opening
};

}  // namespace tamvex

#endif  // TAMVEX_HPP

// tamvex.hpp as a host uses it, on the shared library: every type, the
// notifications with their fields, sends and refusals, closing, buffers
// given back exactly once however they are moved, and objects that outlive
// their Driver.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "give_back_log.h"
#include "tamvex.hpp"

namespace {

using namespace std::chrono_literals;

// A held buffer's give-backs from now on (an address is used again once its
// buffer has gone back, so counts start where they are).
struct Held {
  Held() = default;
  explicit Held(std::uintptr_t address) : at(address), base(tamvex_test::GiveBacks(address)) {}
  int GiveBacks() const { return tamvex_test::GiveBacks(at) - base; }
  std::uintptr_t at = 0;
  int base = 0;
};

constexpr auto kDeadline = 20s;

bool CanOpenIcmpSocket() {
  int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

uint16_t FreePort() {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof sa;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size) == 0)
    port = ntohs(sa.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

std::uintptr_t Address(const tamvex::Buffer& b) { return b.message().lParam; }

std::vector<std::byte> Bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// Takes notifications until one of kind T comes (the others go, and with
// them their buffers); nullopt at the deadline.
template <class T>
std::optional<T> Next(tamvex::Window& window, std::chrono::milliseconds deadline = kDeadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    std::optional<tamvex::Notification> n = window.get(std::max(left, 1ms));
    if (n && std::holds_alternative<T>(*n)) return std::get<T>(std::move(*n));
  }
  return std::nullopt;
}

class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanOpenIcmpSocket()) GTEST_SKIP() << "the driver needs an ICMP socket: run as root or with CAP_NET_RAW";
  }
};

// A framed listener on `server` and a client on `client`, both up; the
// accepted channel's id comes with the ClientJoined.
struct Pair {
  tamvex::Channel listener, client;
  tamvex::ChannelId accepted;
  uint16_t port = 0;
};

Pair Connect(tamvex::Driver& driver, tamvex::Window& server, tamvex::Window& client, const char* name = "alpha") {
  Pair p;
  p.port = FreePort();
  p.listener = driver.listen(server, "srv." + std::to_string(p.port));
  p.client = driver.connect(client, "localhost." + std::to_string(p.port), name);
  std::optional<tamvex::ClientJoined> joined = Next<tamvex::ClientJoined>(server);
  if (joined) p.accepted = joined->channel;
  return p;
}

TEST_F(Binding, StartFailureThrowsWithTheReason) {
  struct Case {
    const char* who;
    bool cxxDriver;  // else C code started the driver
    const char* said;
  };
  for (const Case& c : {Case{"a Driver object", true, "a tamvex::Driver is already running"},
                        Case{"C code", false, "already started with DriverStart"}}) {
    SCOPED_TRACE(c.who);
    std::optional<tamvex::Driver> first;
    if (c.cxxDriver) {
      first.emplace();
    } else {
      ASSERT_EQ(DriverStart(0), 1);
    }
    try {
      tamvex::Driver second;
      ADD_FAILURE() << "a second driver started";
    } catch (const tamvex::StartError& e) {
      EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
    }
    if (!c.cxxDriver) DriverEnd();
  }
  // Once ended, the driver starts again.
  EXPECT_NO_THROW(tamvex::Driver again{1000ms});
}

TEST_F(Binding, EveryNotificationWithItsFieldsAndItsRawMessage) {
  tamvex::Driver driver;
  tamvex::Window server, client;
  Pair p;
  p.port = FreePort();
  p.listener = driver.listen(server, "srv." + std::to_string(p.port));
  p.client = driver.connect(client, "localhost." + std::to_string(p.port), "alpha");

  std::optional<tamvex::ClientJoined> joined = Next<tamvex::ClientJoined>(server);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->name, "alpha");
  EXPECT_EQ(joined->listener, p.listener.id());
  EXPECT_TRUE(joined->channel);
  EXPECT_EQ(joined->raw().message, static_cast<uint32_t>(MSG_CLIENT_JOINED));
  EXPECT_EQ(joined->raw().wParam & 0xFF, joined->channel.number());
  EXPECT_EQ((joined->raw().wParam >> 8) & 0xFF, p.listener.number());
  tamvex::ChannelId accepted = joined->channel;

  std::vector<std::byte> packet = Bytes({0, 1, 0xFF, 0, 'x'});
  p.client.send(packet);
  std::optional<tamvex::Data> data = Next<tamvex::Data>(server);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->channel, accepted);
  EXPECT_EQ(data->owner, p.listener.id());
  ASSERT_EQ(data->payload.size(), packet.size());
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), data->payload.bytes().begin()));
  // The view is the library's buffer itself, not a copy.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data->payload.bytes().data()), data->raw().lParam);
  EXPECT_EQ(data->raw().message, static_cast<uint32_t>(MSG_DATA));

  accepted.send(std::string_view("back"));
  std::optional<tamvex::Data> answer = Next<tamvex::Data>(client);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->channel, p.client.id());
  EXPECT_FALSE(answer->owner);
  EXPECT_EQ(answer->payload.text(), "back");

  p.client.close();
  std::optional<tamvex::LinkLost> lost = Next<tamvex::LinkLost>(server);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->channel, accepted);
  EXPECT_EQ(lost->owner, p.listener.id());
  EXPECT_EQ(lost->peer, "alpha");
  EXPECT_EQ(lost->raw().message, static_cast<uint32_t>(MSG_LINK_LOST));

  // Raw, asynchronous: ConnectDone on the client's side, RawAccepted on the server's.
  uint16_t rawPort = FreePort();
  tamvex::Channel rawListener = driver.listen(server, "raw." + std::to_string(rawPort), {.raw = true});
  tamvex::Channel rawClient = driver.connect(client, "127.0.0.1", rawPort, "r", {.raw = true, .async = true});
  std::optional<tamvex::ConnectDone> done = Next<tamvex::ConnectDone>(client);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->channel, rawClient.id());
  EXPECT_EQ(done->server, "127.0.0.1");
  std::optional<tamvex::RawAccepted> rawAccepted = Next<tamvex::RawAccepted>(server);
  ASSERT_TRUE(rawAccepted);
  EXPECT_EQ(rawAccepted->listener, rawListener.id());
  EXPECT_EQ(rawAccepted->address, "127.0.0.1");
  EXPECT_EQ(rawAccepted->raw().message, static_cast<uint32_t>(MSG_RAW_ACCEPTED));

  // Nothing listens on a fresh port: the connect is refused at once.
  tamvex::Channel nowhere = driver.connect(client, "127.0.0.1", FreePort(), "n", {.async = true});
  std::optional<tamvex::ConnectFailed> failed = Next<tamvex::ConnectFailed>(client);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->channel, nowhere.id());
  EXPECT_EQ(failed->raw().lParam, 0u);
  EXPECT_FALSE(failed->buffer);

  // The variant's own accessor gives the same message.
  tamvex::Notification note = std::move(*rawAccepted);
  EXPECT_EQ(tamvex::raw(note).message, static_cast<uint32_t>(MSG_RAW_ACCEPTED));
}

TEST_F(Binding, BuffersAreGivenBackExactlyOnceHoweverTheyMove) {
  tamvex::Driver driver;
  tamvex::Window server, client;
  Pair p = Connect(driver, server, client);
  ASSERT_TRUE(p.accepted);
  constexpr int kHeld = 6;
  for (int i = 0; i < kHeld; ++i) p.client.send("packet " + std::to_string(i));

  // All held at once, so their addresses are distinct and none is reused.
  std::vector<tamvex::Buffer> held;
  while (static_cast<int>(held.size()) < kHeld) {
    std::optional<tamvex::Data> d = Next<tamvex::Data>(server);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->payload.text(), "packet " + std::to_string(held.size()));
    held.push_back(std::move(d->payload));
    EXPECT_FALSE(d->payload);  // moved from: holds nothing, gives nothing back
  }
  std::array<Held, kHeld> at{};
  std::set<std::uintptr_t> distinct;
  for (int i = 0; i < kHeld; ++i) {
    at[i] = Held(Address(held[i]));
    distinct.insert(at[i].at);
  }
  ASSERT_EQ(distinct.size(), static_cast<size_t>(kHeld));

  tamvex::Buffer moved = std::move(held[0]);  // move construction
  EXPECT_TRUE(held[0].bytes().empty());
  EXPECT_EQ(moved.text(), "packet 0");
  held[1] = std::move(held[2]);  // move assignment gives the old one back at once
  EXPECT_EQ(at[1].GiveBacks(), 1);
  EXPECT_EQ(at[2].GiveBacks(), 0);
  std::swap(held[3], held[4]);
  EXPECT_EQ(at[3].GiveBacks() + at[4].GiveBacks(), 0);
  VekMessage handed = held[5].release();  // C code owns it now
  EXPECT_EQ(handed.lParam, at[5].at);
  VekFree(handed.wParam, reinterpret_cast<void*>(handed.lParam));
  moved.reset();
  moved.reset();
  held.clear();  // destroys what is left, and the empty ones
  for (int i = 0; i < kHeld; ++i) EXPECT_EQ(at[i].GiveBacks(), 1) << "buffer " << i;
}

TEST_F(Binding, NotificationsGiveTheirBuffersBackWhenTheyGo) {
  tamvex::Driver driver;
  tamvex::Window server, client;
  uint16_t port = FreePort();
  tamvex::Channel listener = driver.listen(server, "srv." + std::to_string(port));
  tamvex::Channel c = driver.connect(client, "localhost." + std::to_string(port), "alpha");
  Held joinedAt;
  {
    std::optional<tamvex::ClientJoined> joined = Next<tamvex::ClientJoined>(server);
    ASSERT_TRUE(joined);
    joinedAt = Held(joined->raw().lParam);
    ASSERT_NE(joinedAt.at, 0u);
    std::optional<tamvex::ClientJoined> elsewhere = std::move(joined);  // the name still views the buffer
    EXPECT_EQ(elsewhere->name, "alpha");
    EXPECT_EQ(joinedAt.GiveBacks(), 0);
  }
  EXPECT_EQ(joinedAt.GiveBacks(), 1);
  // get_raw and decode: the same message, one give-back.
  c.send("raw");
  std::optional<tamvex::Buffer> taken;
  for (auto end = std::chrono::steady_clock::now() + kDeadline; std::chrono::steady_clock::now() < end;) {
    taken = server.get_raw(1s);
    if (taken && taken->message().message == MSG_DATA) break;
    taken.reset();
  }
  ASSERT_TRUE(taken);
  Held rawAt(Address(*taken));
  {
    std::optional<tamvex::Notification> decoded = tamvex::decode(std::move(*taken));
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(std::holds_alternative<tamvex::Data>(*decoded));
    EXPECT_EQ(std::get<tamvex::Data>(*decoded).payload.text(), "raw");
    EXPECT_EQ(rawAt.GiveBacks(), 0);
  }
  taken.reset();
  EXPECT_EQ(rawAt.GiveBacks(), 1);
}

// Per packet, sending, taking and giving back through the C++ layer
// allocate nothing beyond what the library itself does (which the count
// leaves out); the same loop on the C interface shows the count is sound.
TEST_F(Binding, APacketAllocatesNothingBeyondTheCPath) {
  tamvex::Driver driver;
  tamvex::Window server, client;
  Pair p = Connect(driver, server, client);
  ASSERT_TRUE(p.accepted);
  constexpr int kPackets = 200;
  const std::string text(100, 'p');
  std::span<const std::byte> packet = std::as_bytes(std::span(text));
  struct Way {
    size_t sending = 0, receiving = 0;
    int sent = 0, taken = 0;
  } viaC, viaCpp;
  for (bool cpp : {false, true}) {
    Way& way = cpp ? viaCpp : viaC;
    {
      tamvex_test::CountAllocations counting;
      for (int i = 0; i < kPackets; ++i) {
        bool ok = cpp ? p.client.try_send(packet)
                      : NB3K_SendPacket(p.client.number(), static_cast<int32_t>(text.size()), text.data()) == 1;
        way.sent += ok ? 1 : 0;
      }
      way.sending = counting.count();
    }
    tamvex_test::CountAllocations counting;
    for (int spins = 0; way.taken < way.sent && spins < 10 * kPackets; ++spins) {
      if (cpp) {
        std::optional<tamvex::Notification> n = server.get(20s);
        if (n && std::holds_alternative<tamvex::Data>(*n) && std::get<tamvex::Data>(*n).payload.size() == text.size())
          ++way.taken;
      } else {
        VekMessage m{};
        if (VekGetMessage(server.handle(), &m, 20000) == 1) {
          if (m.message == MSG_DATA && (m.wParam >> 16) == text.size()) ++way.taken;
          VekFree(m.wParam, reinterpret_cast<void*>(m.lParam));
        }
      }
    }
    way.receiving = counting.count();
  }
  EXPECT_EQ(viaC.sent, kPackets);
  EXPECT_EQ(viaCpp.sent, kPackets);
  EXPECT_EQ(viaC.taken, kPackets);
  EXPECT_EQ(viaCpp.taken, kPackets);
  EXPECT_EQ(viaC.sending + viaC.receiving, 0u);
  EXPECT_EQ(viaCpp.sending, 0u);
  EXPECT_EQ(viaCpp.receiving, 0u);
}

TEST_F(Binding, PacketsArriveByteExactFromSpansAndStringViews) {
  tamvex::Driver driver;
  tamvex::Window server, client;
  Pair p = Connect(driver, server, client);
  ASSERT_TRUE(p.accepted);
  std::vector<std::byte> largest(tamvex::max_packet);
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<std::byte>(i * 7 % 256);
  std::vector<std::vector<std::byte>> sent = {Bytes({0}), Bytes({0xFF, 0, 0x80, 10, 13}), largest};
  for (const auto& packet : sent) p.client.send(packet);
  p.client.send(std::string_view("text\0with a NUL", 15));
  for (const auto& packet : sent) {
    std::optional<tamvex::Data> d = Next<tamvex::Data>(server);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->payload.size(), packet.size());
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), d->payload.bytes().begin()));
  }
  std::optional<tamvex::Data> text = Next<tamvex::Data>(server);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->payload.text(), std::string_view("text\0with a NUL", 15));
}

TEST_F(Binding, RefusedPacketsAreReportedNeverSilent) {
  tamvex::Driver driver;
  tamvex::Window server, client;
  Pair p = Connect(driver, server, client);
  ASSERT_TRUE(p.accepted);
  tamvex::Channel closed = driver.connect(client, "localhost." + std::to_string(p.port), "beta");
  tamvex::ChannelId closedId = closed.id();
  closed.close();
  std::vector<std::byte> tooLong(tamvex::max_packet + 1);
  struct Case {
    const char* what;
    tamvex::ChannelId channel;
    std::span<const std::byte> packet;
    const char* said;
  };
  const Case cases[] = {
      {"too long", p.client.id(), tooLong, "at most 31999"},
      {"a listener", p.listener.id(), std::as_bytes(std::span("x", 1)), "not an open connection"},
      {"a closed channel", closedId, std::as_bytes(std::span("x", 1)), "not an open connection"},
      {"no channel", tamvex::ChannelId{}, std::as_bytes(std::span("x", 1)), "no channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.channel.try_send(c.packet));
    try {
      c.channel.send(c.packet);
      ADD_FAILURE() << "not refused";
    } catch (const tamvex::SendError& e) {
      EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
      EXPECT_EQ(e.channel(), c.channel.number());
      EXPECT_EQ(e.size(), c.packet.size());
    }
  }
  // A closed Channel object refuses too.
  EXPECT_THROW(closed.send("x"), tamvex::SendError);
  // And a channel that refused nothing still works.
  p.client.send("fine");
  std::optional<tamvex::Data> d = Next<tamvex::Data>(server);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload.text(), "fine");
}

TEST_F(Binding, ChannelsCloseExplicitlyOnDestructionOrNotAtAllWhenReleased) {
  tamvex::Driver driver;
  tamvex::Window server, client;
  uint16_t port = FreePort();
  tamvex::Channel listener = driver.listen(server, "srv." + std::to_string(port));
  std::string target = "localhost." + std::to_string(port);
  auto lostOnServer = [&](const char* name) {
    std::optional<tamvex::LinkLost> lost = Next<tamvex::LinkLost>(server);
    return lost && lost->peer == name;
  };

  tamvex::Channel a = driver.connect(client, target, "explicit");
  a.close();
  EXPECT_FALSE(a);
  a.close();  // twice is nothing
  EXPECT_TRUE(lostOnServer("explicit"));

  { tamvex::Channel b = driver.connect(client, target, "destroyed"); }
  EXPECT_TRUE(lostOnServer("destroyed"));

  // A moved-from Channel closes nothing; the moved-to one goes on.
  tamvex::Channel to;
  {
    tamvex::Channel from = driver.connect(client, target, "moved");
    to = std::move(from);
    EXPECT_FALSE(from);
  }
  to.send("still open");
  std::optional<tamvex::Data> d = Next<tamvex::Data>(server);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload.text(), "still open");

  // Released: the object goes, the channel stays open until C code closes it.
  tamvex::ChannelId released;
  {
    tamvex::Channel c = driver.connect(client, target, "released");
    released = c.release();
    EXPECT_FALSE(c);
  }
  released.send("after release");
  std::optional<tamvex::Data> later = Next<tamvex::Data>(server);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->payload.text(), "after release");
  NB3K_EndTCP(released.number());
  EXPECT_TRUE(lostOnServer("released"));

  // An adopted accepted channel closes with its object; the client hears it.
  to.send("who");
  std::optional<tamvex::Data> fromTo = Next<tamvex::Data>(server);
  ASSERT_TRUE(fromTo);
  { tamvex::Channel adopted = driver.adopt(fromTo->channel); }
  std::optional<tamvex::LinkLost> clientLost = Next<tamvex::LinkLost>(client);
  ASSERT_TRUE(clientLost);
  EXPECT_EQ(clientLost->channel, to.id());
}

TEST_F(Binding, ObjectsThatOutliveTheirDriverNeverCallIntoALaterOne) {
  tamvex::Window server, client;
  tamvex::Buffer heldBuffer;  // both have an empty state of their own
  tamvex::Channel oldListener;
  tamvex::ChannelId oldClient;
  Held heldAt;
  {
    std::optional<tamvex::Driver> first(std::in_place);
    Pair p = Connect(*first, server, client);
    ASSERT_TRUE(p.accepted);
    p.client.send("kept past the driver");
    std::optional<tamvex::Data> d = Next<tamvex::Data>(server);
    ASSERT_TRUE(d);
    heldAt = Held(Address(d->payload));
    heldBuffer = std::move(d->payload);
    oldListener = std::move(p.listener);
    oldClient = p.client.id();
    p.client.send("left waiting");
    ASSERT_TRUE(Readable(server.fd(), 20000));
    first.reset();  // ends before every object above: they must go inert
    EXPECT_EQ(heldAt.GiveBacks(), 0);
    // What waited pointed into the ended driver's heap: it was dropped.
    EXPECT_FALSE(server.try_get());
  }  // p's channels go here, after their driver
  tamvex::Driver second;
  uint16_t port = FreePort();
  tamvex::Channel listener = second.listen(server, "srv." + std::to_string(port));
  // The new listener has the old one's number: the lowest free slot.
  ASSERT_EQ(listener.number(), oldListener.number());
  EXPECT_NE(listener.id(), oldListener.id());

  size_t before = tamvex_test::AllGiveBacks();
  heldBuffer.reset();  // no VekFree into the new driver's heap
  oldListener = tamvex::Channel{};  // no NB3K_EndTCP of the new listener
  EXPECT_EQ(tamvex_test::AllGiveBacks(), before);
  EXPECT_EQ(heldAt.GiveBacks(), 0);
  try {
    oldClient.send("x");
    ADD_FAILURE() << "a channel of an ended driver took a packet";
  } catch (const tamvex::SendError& e) {
    EXPECT_NE(std::string(e.what()).find("has ended"), std::string::npos) << e.what();
  }

  // The new listener is still open: a client joins it.
  tamvex::Channel c = second.connect(client, "localhost." + std::to_string(port), "gamma");
  std::optional<tamvex::ClientJoined> joined = Next<tamvex::ClientJoined>(server);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->listener, listener.id());
  EXPECT_EQ(joined->name, "gamma");
}

TEST_F(Binding, AChannelClosingWhileTheDriverEndsIsWaitedFor) {
  tamvex::Window server, client;
  constexpr int kChannels = 16;
  std::optional<tamvex::Driver> first(std::in_place);
  uint16_t port = FreePort();
  tamvex::Channel listener = first->listen(server, "srv." + std::to_string(port));
  std::vector<tamvex::Channel> channels;
  for (int i = 0; i < kChannels; ++i)
    channels.push_back(first->connect(client, "localhost." + std::to_string(port), "c" + std::to_string(i)));
  std::thread closer([&] {
    for (tamvex::Channel& c : channels) c.close();
  });
  first.reset();  // races with the closer
  // The next driver's channels take the same numbers.
  tamvex::Driver second;
  uint16_t port2 = FreePort();
  tamvex::Channel listener2 = second.listen(server, "srv." + std::to_string(port2));
  closer.join();
  tamvex::Channel c = second.connect(client, "localhost." + std::to_string(port2), "after");
  std::optional<tamvex::ClientJoined> joined = Next<tamvex::ClientJoined>(server);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->listener, listener2.id());
  c.send("alive");
  std::optional<tamvex::Data> d = Next<tamvex::Data>(server);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload.text(), "alive");
}

TEST_F(Binding, TheWindowsDescriptorIsReadableExactlyWhileMessagesWait) {
  tamvex::Window server, client;
  EXPECT_FALSE(Readable(server.fd(), 0));
  tamvex::Driver driver;
  uint16_t port = FreePort();
  tamvex::Channel listener = driver.listen(server, "srv." + std::to_string(port));
  tamvex::Channel c = driver.connect(client, "localhost." + std::to_string(port), "alpha");
  ASSERT_TRUE(Readable(server.fd(), 20000));
  std::optional<tamvex::Notification> n = server.try_get();
  ASSERT_TRUE(n);
  EXPECT_TRUE(std::holds_alternative<tamvex::ClientJoined>(*n));
  EXPECT_FALSE(Readable(server.fd(), 0));
  EXPECT_FALSE(server.try_get());

  // The window ends with the object that holds it; a moved-from one holds none.
  VekWindow handle = server.handle();
  tamvex::Window moved = std::move(server);
  EXPECT_EQ(server.handle(), 0u);
  EXPECT_EQ(moved.handle(), handle);
  EXPECT_THROW(server.get(0ms), tamvex::Error);
  { tamvex::Window gone = std::move(moved); }
  VekMessage m{};
  EXPECT_EQ(VekGetMessage(handle, &m, 0), -1);
}

TEST_F(Binding, AChannelIdFromANumberBelongsToTheRunningDriver) {
  tamvex::Driver driver;
  tamvex::Window w;
  tamvex::Channel listener = driver.listen(w, "srv." + std::to_string(FreePort()));
  EXPECT_EQ(tamvex::ChannelId(listener.number()), listener.id());
  EXPECT_FALSE(tamvex::ChannelId(0));
  EXPECT_EQ(tamvex::ChannelId(0), tamvex::ChannelId{});
}

}  // namespace

// tvcat listen: a listening channel that prints, and may echo, what arrives.
#include <cstdint>

#include "tvcat.h"

namespace tvcat {
namespace {

struct ListenCounts {
  uint64_t joined = 0, packets = 0, bytes = 0, echoed = 0, lost = 0;
};

void Handle(const VekMessage& m, const Options& o, ListenCounts* counts) {
  Out(Describe(m, o.hex));
  uint16_t length = LengthOf(m.wParam);
  if (m.message == MSG_CLIENT_JOINED || m.message == MSG_RAW_ACCEPTED) ++counts->joined;
  if (m.message == MSG_LINK_LOST) ++counts->lost;
  if (m.message != MSG_DATA) return;
  ++counts->packets;
  counts->bytes += length;
  // A raw channel has no empty packets to give back; a framed one does.
  if (!o.echo || (o.raw && length == 0)) return;
  int channel = ChannelOf(m.wParam);
  int32_t sent;
  {
    SlowCall slow("echo on channel " + std::to_string(channel), channel);
    sent = NB3K_SendPacket(channel, length, BytesOf(m));
  }
  if (sent == 1) {
    ++counts->echoed;
  } else {
    Err("tvcat listen: the echo on channel " + std::to_string(channel) +
        " was refused: the channel has closed, or stayed full for 10 s");
  }
}

void Drain(VekWindow window, const Options& o, ListenCounts* counts) {
  VekMessage m;
  while (VekGetMessage(window, &m, 0) == 1) {
    Handle(m, o, counts);
    Release(m);
  }
}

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
  uint8_t listener = NB3K_RegisterAsServer(window, o.target.c_str(), o.raw ? OPT_RAW : 0);
  if (listener == 0) {
    Err("tvcat listen: cannot listen on port " + std::to_string(port) + " (from the name '" + Escape(o.target) +
        "'): another socket holds the port, or this process may not bind it");
    VekDestroyWindow(window);
    DriverEnd();
    return kExitFailure;
  }
  Err("tvcat listen: listening as '" + Escape(o.target) + "' on port " + std::to_string(port) + " (channel " +
      std::to_string(listener) + ", " + (o.raw ? "raw" : "framed") + (o.echo ? ", echoing" : "") +
      "); Ctrl-C stops");

  ListenCounts counts;
  for (;;) {
    int ready = WaitReady(window, -1, -1);
    if (ready & kReadyWindow) Drain(window, o, &counts);
    if (ready & kReadyInterrupt) break;
  }
  // Closing the listener closes every channel it accepted.
  NB3K_EndTCP(listener);
  Drain(window, o, &counts);
  // Messages still waiting are given back with the window.
  VekDestroyWindow(window);
  DriverEnd();
  Err("tvcat listen: closed; " + std::to_string(counts.joined) + " connection(s), " +
      std::to_string(counts.packets) + " packet(s) of " + std::to_string(counts.bytes) + " bytes received, " +
      std::to_string(counts.echoed) + " echoed, " + std::to_string(counts.lost) + " link(s) lost");
  return kExitOk;
}

}  // namespace tvcat

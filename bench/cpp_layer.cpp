// The unpaced one-way run through the C++ layer: the same shape, bounds and
// checks as LibraryUnpaced (unpaced.cpp), with tamvex::Driver, Window and
// Channel, the notification variant and Buffer's give-back instead of the C
// calls.  Runs alternate with the C interface's, so that both see the same
// machine; each side's median is reported, the median of the rounds' ratios,
// and as a control the same ratio between two runs of the C interface.
#include "cpp_layer.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runs.h"
#include "tamvex.hpp"

namespace bench {
namespace {

constexpr uint32_t kSize = 100;
using namespace std::chrono_literals;

struct Shared {
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> arrivedBytes{0};
  std::atomic<bool> senderDone{false};
  std::atomic<bool> stopReceiver{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> failed{false};
  std::atomic<double> lastArrival{0};
};

OneWayResult CppUnpaced(const Settings& s) {
  OneWayResult r;
  std::optional<tamvex::Driver> driver;
  try {
    driver.emplace(tamvex::already_started);
  } catch (const tamvex::Error& e) {
    r.error = e.what();
    return r;
  }
  tamvex::Window a, b;
  uint16_t port = FreeLoopbackPort();
  tamvex::Channel listener, client;
  try {
    listener = driver->listen(b, "bench." + std::to_string(port));
    client = driver->connect(a, "127.0.0.1", port, "tx");
  } catch (const tamvex::Error& e) {
    r.error = e.what();
    return r;
  }
  bool joined = false;
  for (double deadline = NowSeconds() + 10; !joined && NowSeconds() < deadline;) {
    std::optional<tamvex::Notification> n = b.get(100ms);
    joined = n && std::holds_alternative<tamvex::ClientJoined>(*n);
  }
  if (!joined) {
    r.error = "the server never heard of the client";
    return r;
  }

  Shared sh;
  tamvex::ChannelId tx = client.id();  // the sender's copy: the Channel object stays with this thread
  double start = NowSeconds();
  std::thread receiver([&] {
    uint64_t bytes = 0;
    double last = start;
    auto on = tamvex::overloaded{
        [&](const tamvex::Data& d) {
          std::span<const std::byte> p = d.payload.bytes();
          if (p.size() != kSize || p.front() != std::byte{PatternByte(bytes)} ||
              p.back() != std::byte{PatternByte(bytes + kSize - 1)}) {
            sh.failed.store(true);
            return;
          }
          bytes += kSize;
          double now = NowSeconds();
          r.longestGap = std::max(r.longestGap, now - last);
          last = now;
          sh.lastArrival.store(now);
          sh.arrivedBytes.store(bytes);
        },
        [&](const tamvex::LinkLost&) {
          if (!sh.closing.load()) sh.failed.store(true);
        },
        [](const auto&) {},
    };
    try {
      while (!sh.stopReceiver.load() && !sh.failed.load()) {
        if (std::optional<tamvex::Notification> n = b.get(20ms)) std::visit(on, *n);
      }
    } catch (const tamvex::Error&) {
      sh.failed.store(true);
    }
  });
  std::thread sender([&] {
    std::vector<uint8_t> pattern = PatternBuffer(kSize);
    std::span<const std::byte> all = std::as_bytes(std::span(pattern));
    for (uint64_t i = 0; i < s.runPackets && !sh.failed.load(); ++i) {
      double t0 = NowSeconds();
      if (t0 - start > s.runSeconds) break;
      bool ok = tx.try_send(all.subspan((i * kSize) % 251, kSize));
      double held = NowSeconds() - t0;
      r.longestSend = std::max(r.longestSend, held);
      if (!ok) {
        if (!sh.closing.load()) sh.failed.store(true);
        break;
      }
      sh.sent.store(i + 1);
    }
    sh.senderDone.store(true);
  });

  const double callsEnd = start + s.runSeconds;
  bool senderReturned = WaitUntil(callsEnd + s.drainSeconds, [&] { return sh.senderDone.load() || sh.failed.load(); });
  double drainDeadline = std::max(NowSeconds(), callsEnd) + s.drainSeconds;
  bool drained = senderReturned && WaitUntil(drainDeadline, [&] {
                   return sh.failed.load() || sh.arrivedBytes.load() >= sh.sent.load() * kSize;
                 });
  double end = NowSeconds();
  sh.closing.store(true);
  if (!senderReturned) client.close();  // a call still held: closing the channel ends it
  sh.stopReceiver.store(true);
  sender.join();
  receiver.join();

  uint64_t arrived = sh.arrivedBytes.load() / kSize;
  r.packets = arrived;
  r.complete = senderReturned && drained && arrived > 0;
  r.seconds = r.complete ? sh.lastArrival.load() - start : end - start;
  if (!r.complete) r.note = "incomplete: " + std::to_string(arrived) + " packets";
  r.ok = !sh.failed.load();
  if (!r.ok) r.error = "the C++ layer's run lost, damaged or refused a packet";
  return r;
}

double Median(std::vector<double> v) { return v.empty() ? 0 : Percentile(v, 50); }

}  // namespace

void CppLayerFigures(const Settings& s, Report& report) {
  const char* g = "the C++ layer (tamvex.hpp) against the C interface, unpaced framed 100-byte packets";
  // Each round runs the C interface, the C++ layer and the C interface once
  // more, in an order that turns from round to round, so that none gains
  // from its place.  The C figure of a round is the mean of its two C runs;
  // their ratio is the control, which shows how far two runs of the same
  // code differ on this machine.
  std::vector<double> c, cpp, ratios, control;
  std::string note;
  int rounds = s.quick ? 1 : 6;
  for (int i = 0; i < rounds; ++i) {
    Progress("unpaced, C interface against C++ layer, round " + std::to_string(i + 1));
    OneWayResult runs[3];  // C, C++, C again
    for (int k = 0; k < 3; ++k) {
      int which = (k + i) % 3;
      runs[which] = which == 1 ? CppUnpaced(s) : LibraryUnpaced(s, kSize, false);
      if (!runs[which].ok) {
        report.Fail(std::string(which == 1 ? "C++ layer" : "C interface") +
                    ", unpaced framed 100 bytes: " + runs[which].error);
        return;
      }
      if (!runs[which].complete) note = "a run was incomplete: " + runs[which].note;
    }
    double pps[3];
    for (int k = 0; k < 3; ++k) pps[k] = runs[k].seconds > 0 ? runs[k].packets / runs[k].seconds : 0;
    // The C++ run against both C runs of its round: a run's figure depends
    // on its neighbours too, which neither C run alone evens out.
    double bothC = (pps[0] + pps[2]) / 2;
    c.push_back(bothC);
    cpp.push_back(pps[1]);
    if (bothC > 0) ratios.push_back(pps[1] / bothC);
    if (pps[0] > 0) control.push_back(pps[2] / pps[0]);
  }
  report.Add({g, "cpp.unpaced.framed.100.c_pps", Median(c), "packets/s", 0, 0, true, ""});
  report.Add({g, "cpp.unpaced.framed.100.cpp_pps", Median(cpp), "packets/s", 0, 0, true, note});
  // Ratios of runs of one round, so that the machine's load, which drifts
  // over seconds, weighs on both sides alike.
  report.Add({g, "cpp.unpaced.framed.100.cpp_vs_c", Median(ratios), "times", 0, 0, true, ""});
  report.Add({g, "cpp.unpaced.framed.100.c_vs_c_control", Median(control), "times", 0, 0, true, ""});
}

}  // namespace bench

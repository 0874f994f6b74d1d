// The library's channel pairs in this process.
#include "lib_pair.h"

#include <set>
#include <string>
#include <thread>

namespace bench {
namespace {

constexpr int32_t kJoinWaitMs = 10000;

// Which of the two new worker threads serves which end: the accepted
// channel's socket has the listener's port as its own.
void TellWorkersApart(LibPair& p, const std::set<pid_t>& workers, uint16_t listenerPort) {
  if (workers.size() != 2) return;
  for (int attempt = 0; attempt < 400; ++attempt) {
    pid_t accepted = 0, client = 0;
    for (pid_t tid : workers) {
      int port = PollSocketPort(tid);
      if (port == listenerPort) {
        accepted = tid;
      } else if (port > 0) {
        client = tid;
      }
    }
    if (accepted != 0 && client != 0) {
      p.sendWorker = client;
      p.recvWorker = accepted;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // both must be back in their wait
  }
}

}  // namespace

// Takes messages from a window until one with the code comes; false when
// none came in time.  Other messages are given back.
bool WaitFor(VekWindow w, uint32_t code, VekMessage* out, int32_t timeoutMs) {
  double deadline = NowSeconds() + timeoutMs / 1000.0;
  for (;;) {
    double left = deadline - NowSeconds();
    if (left <= 0) return false;
    VekMessage m{};
    if (VekGetMessage(w, &m, static_cast<int32_t>(left * 1000) + 1) != 1) return false;
    if (m.message == code) {
      *out = m;
      return true;
    }
    VekFree(m.wParam, reinterpret_cast<void*>(m.lParam));
  }
}

bool OpenPair(LibPair& p, bool raw, Report& report) {
  if (p.open) return true;
  p.raw = raw;
  p.a = VekCreateWindow();
  p.b = VekCreateWindow();
  uint16_t port = FreeLoopbackPort();
  std::string name = "bench." + std::to_string(port);
  std::set<pid_t> tids0 = TidsOf(ReadTasks());
  p.listener = NB3K_RegisterAsServer(p.b, name.c_str(), raw ? OPT_RAW : 0);
  if (p.listener == 0) {
    report.Fail("RegisterAsServer failed for " + name);
    p.open = true;
    ClosePair(p);
    return false;
  }
  std::set<pid_t> tids1 = TidsOf(ReadTasks());
  p.client = NB3K_IpConnectToServer(p.a, "bench", "127.0.0.1", port, raw ? "rawtx" : "tx", raw ? OPT_RAW : 0);
  if (p.client == 0) {
    report.Fail("IpConnectToServer failed to 127.0.0.1." + std::to_string(port));
    p.open = true;
    ClosePair(p);
    return false;
  }
  VekMessage m{};
  if (!WaitFor(p.b, raw ? MSG_RAW_ACCEPTED : MSG_CLIENT_JOINED, &m, kJoinWaitMs)) {
    report.Fail("the server never heard of the client");
    p.open = true;
    ClosePair(p);
    return false;
  }
  p.accepted = static_cast<uint8_t>(m.wParam & 0xFF);
  VekFree(m.wParam, reinterpret_cast<void*>(m.lParam));
  std::set<pid_t> workers;
  for (pid_t tid : TidsOf(ReadTasks())) {
    if (!tids0.count(tid) && !tids1.count(tid)) workers.insert(tid);
  }
  TellWorkersApart(p, workers, port);
  p.open = true;
  return true;
}

void ClosePair(LibPair& p) {
  if (!p.open) return;
  if (p.client != 0) NB3K_EndTCP(p.client);
  if (p.listener != 0) NB3K_EndTCP(p.listener);
  VekMessage m{};
  for (VekWindow w : {p.a, p.b}) {
    while (VekGetMessage(w, &m, 0) == 1) VekFree(m.wParam, reinterpret_cast<void*>(m.lParam));
    VekDestroyWindow(w);
  }
  p = LibPair{};
}

}  // namespace bench

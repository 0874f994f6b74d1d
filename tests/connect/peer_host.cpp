// A second host application for the two-process tests.  It serves or
// connects through the library as its arguments say and reports every
// notification as one line on standard output:
//
//   tamvex_peer_host server <listenerName> <options>
//     listening <ch>, then joined|accepted|data|lost <ch> <owner> ...; each
//     packet is answered with "ack:<length>"; after the first lost it ends.
//   tamvex_peer_host client <serverText> <channelName> <options>
//     connected <ch> [done <ch> <owner> <text>], sends 100 bytes, then
//     data|lost lines; after lost it ends.
//
// Every wait is bounded; the last line is "ended" (exit 0) or "timeout" /
// "failed" (exit 1).
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/tamvex.h"

namespace {

constexpr int32_t kWaitMs = 20000;

void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

unsigned Channel(const VekMessage& m) { return m.wParam & 0xFF; }
unsigned Owner(const VekMessage& m) { return (m.wParam >> 8) & 0xFF; }
unsigned Length(const VekMessage& m) { return m.wParam >> 16; }
std::string Text(const VekMessage& m) {
  if (m.lParam == 0) return std::string();
  const char* p = reinterpret_cast<const char*>(m.lParam);
  return std::string(p, strnlen(p, Length(m)));
}
uint32_t Sum(const VekMessage& m) {
  uint32_t sum = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(m.lParam);
  for (unsigned i = 0; i < Length(m); ++i) sum += p[i];
  return sum;
}

int End(int code, const char* last) {
  DriverEnd();
  Line("%s", last);
  return code;
}

bool Next(VekWindow w, VekMessage* m) { return VekGetMessage(w, m, kWaitMs) == 1; }

int Serve(VekWindow w, const char* listenerName, int32_t options) {
  uint8_t listener = NB3K_RegisterAsServer(w, listenerName, options);
  if (listener == 0) return End(1, "failed");
  Line("listening %u", listener);
  VekMessage m{};
  while (Next(w, &m)) {
    switch (m.message) {
      case MSG_CLIENT_JOINED:
        Line("joined %u %u %s", Channel(m), Owner(m), Text(m).c_str());
        break;
      case MSG_RAW_ACCEPTED:
        Line("accepted %u %u %s", Channel(m), Owner(m), Text(m).c_str());
        break;
      case MSG_DATA: {
        Line("data %u %u %u %u", Channel(m), Owner(m), Length(m), Sum(m));
        std::string ack = "ack:" + std::to_string(Length(m));
        NB3K_SendPacket(static_cast<int32_t>(Channel(m)), static_cast<int32_t>(ack.size()), ack.data());
        break;
      }
      case MSG_LINK_LOST: {
        Line("lost %u %u %s", Channel(m), Owner(m), Text(m).c_str());
        VekFree(m.wParam, reinterpret_cast<void*>(m.lParam));
        NB3K_EndTCP(listener);
        return End(0, "ended");
      }
      default:
        Line("other %u", m.message);
        break;
    }
    VekFree(m.wParam, reinterpret_cast<void*>(m.lParam));
  }
  return End(1, "timeout");
}

int Connect(VekWindow w, const char* serverText, const char* channelName, int32_t options) {
  uint8_t ch = NB3K_ConnectToServer(w, serverText, channelName, options);
  if (ch == 0) return End(1, "failed");
  Line("connected %u", ch);
  VekMessage m{};
  if (options & OPT_ASYNC) {
    if (!Next(w, &m)) return End(1, "timeout");
    if (m.message != MSG_CONNECT_DONE) return End(1, "failed");
    Line("done %u %u %s", Channel(m), Owner(m), Text(m).c_str());
    VekFree(m.wParam, reinterpret_cast<void*>(m.lParam));
  }
  uint8_t packet[100];
  uint32_t sum = 0;
  for (int i = 0; i < 100; ++i) {
    packet[i] = static_cast<uint8_t>(i * 7 + 3);
    sum += packet[i];
  }
  if (NB3K_SendPacket(ch, 100, packet) != 1) return End(1, "failed");
  Line("sent 100 %u", sum);
  while (Next(w, &m)) {
    if (m.message == MSG_DATA) {
      Line("data %u %u %s", Channel(m), Owner(m), std::string(reinterpret_cast<const char*>(m.lParam), Length(m)).c_str());
    } else if (m.message == MSG_LINK_LOST) {
      Line("lost %u %u %s", Channel(m), Owner(m), Text(m).c_str());
      VekFree(m.wParam, reinterpret_cast<void*>(m.lParam));
      return End(0, "ended");
    } else {
      Line("other %u", m.message);
    }
    VekFree(m.wParam, reinterpret_cast<void*>(m.lParam));
  }
  return End(1, "timeout");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string role = argv[1];
  if (DriverStart(0) != 1) {
    Line("failed");
    return 1;
  }
  VekWindow w = VekCreateWindow();
  int code = 2;
  if (role == "server" && argc == 4) {
    code = Serve(w, argv[2], std::atoi(argv[3]));
  } else if (role == "client" && argc == 5) {
    code = Connect(w, argv[2], argv[3], std::atoi(argv[4]));
  } else {
    DriverEnd();
  }
  VekDestroyWindow(w);
  return code;
}

// Printing notifications so that nothing from the network can reach the
// terminal as a control sequence.
#include <sys/time.h>
#include <time.h>

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "tvcat.h"

namespace tvcat {
namespace {

// Turns notifications and their payloads into printable text and writes lines to standard output
// and standard error. One process-wide mutex covers both streams, so lines from threads that take
// it stay whole; the urgent and raw data paths can go around it. Describe joins the clock, the
// event name and the fields packed in wParam, and passes the peer's bytes through Escape or Hex,
// which emit printable ASCII only.
std::mutex& OutputLock() {
  static std::mutex lock;
  return lock;
}

// The caller holds the output lock, because text and newline are separate stdio calls. The flush
// matters: the program may leave through _exit, which does not flush stdio buffers.
void WriteHeld(FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

void Write(FILE* stream, const std::string& line) {
  std::lock_guard<std::mutex> hold(OutputLock());
  WriteHeld(stream, line);
}

}  // namespace

void Out(const std::string& line) { Write(stdout, line); }
void Err(const std::string& line) { Write(stderr, line); }

void ErrUrgent(const std::string& line) {
  // Another thread may be stuck writing to an output nobody reads.
  // Tried for up to 100 ms, in steps of a millisecond (a plain mutex: the
  // sanitizers follow it where they do not follow timed locks).
  for (int tries = 0; tries < 100; ++tries) {
    // Each try makes a fresh guard, so the sleep below never happens with the lock held.
    std::unique_lock<std::mutex> hold(OutputLock(), std::try_to_lock);
    if (hold.owns_lock()) {
      WriteHeld(stderr, line);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Past the lock and stdio, this may land inside another thread's line, but it cannot wait on
  // either lock. Text and newline go in one call to stay together.
  std::string whole = line + "\n";
  ssize_t ignored = write(STDERR_FILENO, whole.data(), whole.size());
  (void)ignored;
}

std::string Count(uint64_t n, const std::string& word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string Totals(uint64_t packets, uint64_t bytes) {
  return Count(packets, "packet") + ", " + Count(bytes, "byte") + " in all";
}

bool WriteData(const char* bytes, size_t length) {
  // Only the thread that takes notifications writes here, and nothing else
  // goes to standard output in this mode: no lock, no stdio buffer.
  while (length > 0) {
    ssize_t n = write(STDOUT_FILENO, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, or the loop could spin without progress.
    if (n <= 0) return false;
    // After a short write the rest follows: 4 of 10 bytes taken leaves 6, starting at the fifth.
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

std::string Clock() {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(now.tv_usec / 1000));
  return text;
}

std::string Escape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  for (char c : bytes) {
    // Plain char may be signed: 0xE9 would then be widened to a negative int and print as
    // ffffffe9.
    unsigned char b = static_cast<unsigned char>(c);
    switch (b) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // UTF-8 text is escaped byte by byte, so an e with an acute accent becomes \xc3\xa9.
        if (b >= 0x20 && b < 0x7F) {
          out += c;
        } else {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\x%02x", b);
          out += esc;
        }
    }
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(bytes[i]));
    if (i != 0) out += ' ';
    out += pair;
  }
  return out;
}

std::string PeerText(const VekMessage& m) {
  if (m.lParam == 0) return "";
  const char* text = BytesOf(m);
  size_t length = LengthOf(m.wParam);
  // The length from wParam bounds the search for a terminator, so a name without one is not read
  // past its end.
  return Escape(std::string_view(text, strnlen(text, length)));
}

const char* EventName(uint32_t code) {
  switch (code) {
    case MSG_CLIENT_JOINED: return "CLIENT_JOINED";
    case MSG_DATA: return "DATA";
    case MSG_LINK_LOST: return "LINK_LOST";
    case MSG_CONNECT_DONE: return "CONNECT_DONE";
    case MSG_CONNECT_FAILED: return "CONNECT_FAILED";
    case MSG_RAW_ACCEPTED: return "RAW_ACCEPTED";
    default: return "UNKNOWN";
  }
}

std::string Describe(const VekMessage& m, bool hex, const std::string& prefix, bool withBytes) {
  char head[96];
  // The longest name, CONNECT_FAILED, fills the 14 columns exactly, which keeps the fields
  // aligned.
  std::snprintf(head, sizeof head, "%s  %-14s ch %-3u owner %-3u ", Clock().c_str(), EventName(m.message),
                ChannelOf(m.wParam), OwnerOf(m.wParam));
  std::string line = prefix + head;
  switch (m.message) {
    case MSG_DATA: {
      uint16_t length = LengthOf(m.wParam);
      line += std::to_string(length) + (length == 1 ? " byte" : " bytes");
      if (withBytes && length != 0 && m.lParam != 0) {
        // The view borrows the message's buffer, which must stay valid until the text is built.
        std::string_view bytes(BytesOf(m), length);
        line += hex ? "  " + Hex(bytes) : "  \"" + Escape(bytes) + "\"";
      }
      break;
    }
    case MSG_CONNECT_FAILED:
      line += "the connection could not be made";
      break;
    case MSG_CLIENT_JOINED:
    case MSG_LINK_LOST:
    case MSG_CONNECT_DONE:
    case MSG_RAW_ACCEPTED:
      line += "peer \"" + PeerText(m) + "\"";
      break;
    default:
      line += "code " + std::to_string(m.message) + ", length " + std::to_string(LengthOf(m.wParam));
  }
  return line;
}

}  // namespace tvcat

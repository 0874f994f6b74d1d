// tvcat: the netcat of tamvex channels.  Everything here is built on the
// public header alone, as any host program would be.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "tamvex.h"

namespace tvcat {

// Exit status: 0 when the command did what it was asked (for connect: all
// input sent, whether tvcat or the server then closed), 1 when it failed at
// run time, 2 for a mistake on the command line.  A first Ctrl-C (or
// SIGTERM) closes and leaves with the status the run had reached (0, or 1
// when something had failed or the connection was not up yet); a second
// one leaves at once with 130.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitQuitNow = 130;
// After the first Ctrl-C, the longest tvcat waits for the library to close.
constexpr int kCloseDeadlineMs = 1000;

// The largest packet NB3K_SendPacket takes.
constexpr int kMaxPacket = 31999;
// IdleBuffer of a channel with nothing queued.
constexpr uint32_t kIdleBufferEmpty = 600000;

// ---------------------------------------------------------------------------
// Command line.

struct Options {
  std::string command;     // listen, connect, demo
  std::string target;      // NAME (listen) or SERVER (connect)
  std::string name = "tvcat";
  std::string address;     // --address
  int port = -1;           // --port
  bool raw = false;
  bool async = false;
  bool echo = false;
  bool hex = false;
  bool data = false;       // --data: received bytes to stdout, lines to stderr
  int chunk = 0;           // 0: lines (framed) or reads as they come (raw)
  int waitMs = 0;          // --wait: what may still arrive after the end of input
  int32_t idleMs = 0;      // 0: the library's default
  bool help = false;
};

// Parses argv; on a mistake prints it (and where to find help) to stderr and
// returns false with *status set.
bool ParseOptions(int argc, char** argv, Options* out, int* status);
void PrintHelp(const std::string& command);

// ---------------------------------------------------------------------------
// Output.  Every line goes out whole, under one lock, so that lines from the
// notification loop and from the helper threads never interleave.

void Out(const std::string& line);  // standard output
void Err(const std::string& line);  // standard error
// For the signal-watching thread: waits only briefly for a line in progress
// elsewhere, then writes all the same.
void ErrUrgent(const std::string& line);
// "1 packet", "2 packets", "0 bytes": `word` is the singular.
std::string Count(uint64_t n, const std::string& word);
// Local time of day as HH:MM:SS.mmm.
std::string Clock();
// Bytes as the terminal may see them: printable ASCII as it is, a backslash
// and a double quote escaped, everything else as \n, \r, \t or \xNN.  Bytes
// from the network never reach the terminal unescaped.
std::string Escape(std::string_view bytes);
// Bytes as hexadecimal pairs separated by blanks.
std::string Hex(std::string_view bytes);
// The 20-byte peer text of a notification, up to its first NUL, escaped.
std::string PeerText(const VekMessage& m);
const char* EventName(uint32_t code);
// One line for a notification: time, event, channel, owner, and the peer or
// the length and, unless `withBytes` is false, a rendering of the data.
std::string Describe(const VekMessage& m, bool hex, const std::string& prefix = "", bool withBytes = true);
// Writes bytes to standard output as they are; false when it is closed.
bool WriteData(const char* bytes, size_t length);
// "3 packets, 1200 bytes in all".
std::string Totals(uint64_t packets, uint64_t bytes);

inline uint8_t ChannelOf(uint32_t wParam) { return static_cast<uint8_t>(wParam & 0xFF); }
inline uint8_t OwnerOf(uint32_t wParam) { return static_cast<uint8_t>((wParam >> 8) & 0xFF); }
inline uint16_t LengthOf(uint32_t wParam) { return static_cast<uint16_t>(wParam >> 16); }
inline const char* BytesOf(const VekMessage& m) { return reinterpret_cast<const char*>(m.lParam); }
// Gives a notification's buffer back; every message taken goes through here.
inline void Release(const VekMessage& m) { VekFree(m.wParam, reinterpret_cast<void*>(m.lParam)); }

// ---------------------------------------------------------------------------
// Running: start-up, interruption, visible waits.

// DriverStart with the user's idle interval; on failure tells the user why,
// in one sentence with the fix, and returns false.
bool StartDriver(int32_t idleMs);

// Runs a command on a thread of its own while the calling thread watches
// Ctrl-C and SIGTERM (blocked in every other thread).  The first signal is
// acknowledged at once, wakes the command (InterruptFd becomes readable,
// Interrupted() true) and closes the channel named by CloseOnInterrupt, so
// that a send held by back-pressure ends too; when the command has not
// returned within kCloseDeadlineMs the program prints the command's summary
// and leaves without waiting for the library, and so it does at once while
// a connect is pending.  A second signal leaves at once with kExitQuitNow.
int RunInterruptible(int (*command)(const Options&), const Options& o);
int InterruptFd();
bool Interrupted();
// The channel the first signal closes (0: none).
void CloseOnInterrupt(int channel);
// While a connect is pending the first signal leaves at once: there is no
// channel to close yet, and the connect call may hold its thread for 15 s.
void ConnectPending(bool pending);
// Returns once the close that the first signal began has returned; called
// before DriverEnd, which must not run beside it.
void AwaitInterruptClose();
// The run has failed: whenever it ends, its status is kExitFailure.
void NoteFailure();
bool Failed();
// The command's closing summary.  `summary` must be callable from the
// signal-watching thread at any time (it reads only atomics), so that a
// program leaving after the close deadline still prints it.  PrintSummary
// prints it once, whoever asks first.
void SetSummary(std::string (*summary)());
void PrintSummary();

// Waits until the window or, when given, another descriptor is readable, or
// the program is interrupted; a negative timeout waits without limit.
// Returns a bit set of kReady* values, 0 on time-out.
enum : int { kReadyWindow = 1, kReadyOther = 2, kReadyInterrupt = 4 };
int WaitReady(VekWindow window, int otherFd, int timeoutMs);

// Marks a call that may block (a send held back by a full channel, a
// connect): when it lasts longer than a second, a helper thread says so on
// standard error, and keeps saying so every few seconds until it ends.
// Only a call marked Succeeded() ends with "... done after N s": the
// caller tells a failure itself, so nothing claims it done before that.
class SlowCall {
 public:
  // `what` is printed; for a send the channel's free room is added.  The
  // `hint`, when given, is asked once the call has lasted `hintAfterMs` and
  // its text (when not empty) printed; `sample` is called at each progress
  // line, on the helper thread.
  SlowCall(const std::string& what, int channel = 0, std::function<std::string()> hint = {}, int hintAfterMs = 0,
           std::function<void()> sample = {});
  ~SlowCall();
  void Succeeded() { ok_ = true; }
  SlowCall(const SlowCall&) = delete;
  SlowCall& operator=(const SlowCall&) = delete;

 private:
  bool ok_ = false;
};

// Cuts standard input into packets: on a framed channel each line without
// its line break (a line longer than a packet is reported and skipped), on
// a raw one each read as it came, and with --chunk pieces of that size.
class InputCutter {
 public:
  using SendFn = std::function<bool(const char*, size_t)>;
  InputCutter(bool raw, int chunk, std::string who) : raw_(raw), chunk_(chunk), who_(std::move(who)) {}
  // Takes what one read gave (nothing at the end of input, `end` set) and
  // hands every packet that is complete to `send`; false as soon as `send`
  // refuses one.
  bool Take(const char* bytes, size_t n, bool end, const SendFn& send);
  // Input read but not sent yet: a partial line, or less than a chunk.
  bool Holding() const { return !pending_.empty(); }
  // Lines skipped for their length; may be read from any thread.
  uint64_t SkippedLines() const { return skippedLines_.load(); }

 private:
  bool Line(size_t start, size_t length, const SendFn& send);
  void TooLong(uint64_t line);

  bool raw_;
  int chunk_;
  std::string who_;
  std::string pending_;
  bool skippingLongLine_ = false;
  uint64_t lineNumber_ = 0;
  std::atomic<uint64_t> skippedLines_{0};
};

// The port the library listens on for a channel name: the number after the
// name's last '.', 6666 when there is none or it is 0; low 16 bits.
int ListenPort(const std::string& name);

int RunListen(const Options& o);
int RunConnect(const Options& o);
int RunDemo(const Options& o);

}  // namespace tvcat

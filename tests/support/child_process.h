// Programs of the build run as child processes: their input is fed and
// their output collected by one poll loop, and every wait has a deadline.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct pollfd;

namespace tvx::test {

// The directory of the running test program, where the build puts its other
// programs and libraries too.
std::string ProgramDirectory();

// Whether this process may open an ICMP socket (raw, or a ping socket), as
// the driver needs.
bool CanOpenIcmpSocket();

class ChildProcess {
 public:
  struct Options {
    bool pipeInput = true;    // false: standard input is /dev/null
    bool dropNetRaw = false;  // start without CAP_NET_RAW (needs root)
  };

  ChildProcess() = default;
  ~ChildProcess();  // a child still running is killed and reaped
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Start(const std::vector<std::string>& argv, const Options& options);
  bool Start(const std::vector<std::string>& argv) { return Start(argv, Options{}); }

  // Queues bytes for the child's input; they are written as it reads.
  void Feed(const std::string& bytes);
  // Closes the input once everything fed has been written.
  void CloseInput();

  // Pumps until the output (or error output) holds `text`; false at the
  // deadline or when the stream ended without it.
  bool WaitForOutput(const std::string& text, int timeoutMs);
  bool WaitForError(const std::string& text, int timeoutMs);
  // Pumps until the output holds at least `size` bytes; false at the
  // deadline or when the stream ended shorter.
  bool WaitForOutputSize(size_t size, int timeoutMs);
  // Pumps until the child has ended and its streams are closed; its exit
  // status, 128 + the signal for a killed child, -1 at the deadline.
  int Wait(int timeoutMs);
  void Signal(int signal);
  // Pumps several children at once (one feeding another through the
  // network, say) until `done` holds; false at the deadline, or when
  // nothing more can happen and it still does not hold.
  static bool PumpAll(const std::vector<ChildProcess*>& children, const std::function<bool()>& done,
                      int timeoutMs);

  const std::string& output() const { return out_; }
  const std::string& error() const { return err_; }
  size_t InputLeft() const { return in_.size() - inWritten_; }

 private:
  // One round of the poll loop; false when nothing more can happen.
  bool PumpOnce(int timeoutMs);
  // The descriptors to wait on (at most 4), and serving those that are ready.
  int Watch(pollfd* fds);
  void Serve(const pollfd* fds);
  bool PumpUntil(const std::string& text, const std::string& stream, int timeoutMs);
  void CloseInputNow();

  pid_t pid_ = -1;
  int pidFd_ = -1;
  int inFd_ = -1, outFd_ = -1, errFd_ = -1;
  std::string in_;
  size_t inWritten_ = 0;
  bool closeInputWhenDone_ = false;
  std::string out_, err_;
  bool exited_ = false;
  int outAt_ = -1, errAt_ = -1, inAt_ = -1, pidAt_ = -1;
  int status_ = -1;
};

}  // namespace tvx::test

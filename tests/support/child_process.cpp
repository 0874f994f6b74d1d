/*
 * Start forks a program with its streams on pipes and keeps the parent's ends, but nothing moves
 * through them until one of the waiting calls pumps. In a round, Watch lists the live descriptors,
 * poll waits on them, and Serve reads, writes or reaps. Serve finds its entries by the indexes
 * Watch left in the object, so it must follow the Watch that filled the same array. Feed only
 * queues bytes, and a closed stream is marked by a descriptor of -1. The waits turn their time-out
 * into a deadline and give each round what is left of it.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace tvx::test {
namespace {

constexpr int kCapNetRaw = 13;  // CAP_NET_RAW in <linux/capability.h>

// Monotonic, so that setting the system clock cannot stretch or cut a deadline. 2 s and 345678901
// ns give 2345.
int64_t NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Appends what the descriptor holds; closes it at its end.
void ReadInto(int* fd, std::string* into) {
  // The descriptor must be non-blocking: EAGAIN is what ends the loop while the child still holds
  // its end open. End of file or another error sets the descriptor to -1, which the waits take as
  // the end of the stream.
  char buffer[65536];
  for (;;) {
    ssize_t n = read(*fd, buffer, sizeof buffer);
    if (n > 0) {
      into->append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    CloseFd(fd);
    return;
  }
}

}  // namespace

std::string ProgramDirectory() {
  char path[4096];
  // readlink adds no NUL, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

bool CanOpenIcmpSocket() {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  // A ping socket will do where raw sockets are refused.
  if (fd < 0) fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

ChildProcess::~ChildProcess() {
  // A reaped child is left alone, as its number may belong to another process by now.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  CloseFd(&inFd_);
  CloseFd(&outFd_);
  CloseFd(&errFd_);
  CloseFd(&pidFd_);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const Options& options) {
  // One object runs one child: pid_ stays set after the end, so a second Start is refused.
  if (argv.empty() || pid_ > 0) return false;
  // A child that stops reading must show as a failed write, not end the test.
  signal(SIGPIPE, SIG_IGN);
  // The array is built before the fork because allocating in the child is not async-signal-safe.
  // It borrows the strings of argv, which must stay unchanged until the exec.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other children, where a stray copy of a write end would
  // hold a stream open. The copies dup2 makes lack the flag, so the child's standard streams
  // survive the exec.
  bool piped = pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0;
  if (piped && options.pipeInput) piped = pipe2(in, O_CLOEXEC) == 0;
  int devNull = options.pipeInput ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (!piped || (!options.pipeInput && devNull < 0)) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], devNull})
      if (fd >= 0) close(fd);
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    dup2(options.pipeInput ? in[0] : devNull, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // Start has returned true by the time this or the exec fails; the failure shows only as status
    // 126 or 127 from Wait.
    if (options.dropNetRaw && prctl(PR_CAPBSET_DROP, kCapNetRaw, 0, 0, 0) != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent must give up the child's ends: while it held out[1] itself, reading out[0] would
  // never reach the end.
  for (int fd : {in[0], out[1], err[1], devNull})
    if (fd >= 0) close(fd);
  if (pid < 0) {
    for (int fd : {in[1], out[0], err[0]})
      if (fd >= 0) close(fd);
    return false;
  }
  pid_ = pid;
  inFd_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
  for (int fd : {inFd_, outFd_, errFd_})
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // A process descriptor turns readable when the child ends, which lets one poll cover the exit
  // and the streams. On failure it is -1 and PumpOnce falls back to waitpid.
  pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  return true;
}

void ChildProcess::Feed(const std::string& bytes) { in_ += bytes; }

void ChildProcess::CloseInput() {
  closeInputWhenDone_ = true;
  // With bytes still queued the closing is left to Serve, after the last write.
  if (InputLeft() == 0) CloseInputNow();
}

void ChildProcess::CloseInputNow() { CloseFd(&inFd_); }

void ChildProcess::Signal(int signal) {
  if (pid_ > 0 && !exited_) kill(pid_, signal);
}

int ChildProcess::Watch(pollfd* fds) {
  int n = 0;
  // The indexes hold for one round; -1 tells Serve that the descriptor was not listed.
  outAt_ = errAt_ = inAt_ = pidAt_ = -1;
  if (outFd_ >= 0) fds[outAt_ = n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[errAt_ = n++] = {errFd_, POLLIN, 0};
  // Input is listed only while bytes are queued. A pipe with room is always writable, so poll
  // would otherwise return at once and the loop would spin.
  if (inFd_ >= 0 && InputLeft() > 0) fds[inAt_ = n++] = {inFd_, POLLOUT, 0};
  if (!exited_ && pidFd_ >= 0) fds[pidAt_ = n++] = {pidFd_, POLLIN, 0};
  return n;
}

void ChildProcess::Serve(const pollfd* fds) {
  if (outAt_ >= 0 && fds[outAt_].revents != 0) ReadInto(&outFd_, &out_);
  if (errAt_ >= 0 && fds[errAt_].revents != 0) ReadInto(&errFd_, &err_);
  if (inAt_ >= 0 && fds[inAt_].revents != 0) {
    // A write may take only part: if 65536 of 100000 bytes go, InputLeft falls to 34464 and the
    // next round goes on from there.
    ssize_t w = write(inFd_, in_.data() + inWritten_, InputLeft());
    if (w > 0) inWritten_ += static_cast<size_t>(w);
    if (w < 0 && errno != EAGAIN && errno != EINTR) {
      inWritten_ = in_.size();  // the child closed its input
      CloseInputNow();
    }
    if (InputLeft() == 0 && closeInputWhenDone_) CloseInputNow();
  }
  if (pidAt_ >= 0 && fds[pidAt_].revents != 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
}

bool ChildProcess::PumpOnce(int timeoutMs) {
  pollfd fds[4];
  int n = Watch(fds);
  if (n == 0) {
    if (exited_) return false;
    // Without a process descriptor the end can only be waited for whole.
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return false;
  }
  int r = poll(fds, static_cast<nfds_t>(n), timeoutMs);
  // A time-out or an interrupted poll still counts as a round, and the caller checks its own
  // deadline.
  if (r < 0 && errno != EINTR) return false;
  if (r <= 0) return true;
  Serve(fds);
  return true;
}

bool ChildProcess::PumpAll(const std::vector<ChildProcess*>& children, const std::function<bool()>& done,
                           int timeoutMs) {
  int64_t deadline = NowMs() + timeoutMs;
  // Watch fills at most four entries per child. They are packed without gaps, and first[i] keeps
  // where child i begins.
  std::vector<pollfd> fds(children.size() * 4);
  std::vector<int> first(children.size());
  for (;;) {
    if (done()) return true;
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    int n = 0;
    for (size_t i = 0; i < children.size(); ++i) {
      first[i] = n;
      n += children[i]->Watch(fds.data() + n);
    }
    if (n == 0) return done();
    int r = poll(fds.data(), static_cast<nfds_t>(n), static_cast<int>(left));
    if (r < 0 && errno != EINTR) return done();
    if (r <= 0) continue;
    for (size_t i = 0; i < children.size(); ++i) children[i]->Serve(fds.data() + first[i]);
  }
}

bool ChildProcess::PumpUntil(const std::string& text, const std::string& stream, int timeoutMs) {
  int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    // Looked for before the deadline is checked, so text collected earlier is found even with a
    // time-out of 0.
    if (stream.find(text) != std::string::npos) return true;
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    if (!PumpOnce(static_cast<int>(left))) return stream.find(text) != std::string::npos;
    // Once the stream has ended nothing more will come.
    if ((&stream == &out_ ? outFd_ : errFd_) < 0) return stream.find(text) != std::string::npos;
  }
}

bool ChildProcess::WaitForOutput(const std::string& text, int timeoutMs) { return PumpUntil(text, out_, timeoutMs); }
bool ChildProcess::WaitForError(const std::string& text, int timeoutMs) { return PumpUntil(text, err_, timeoutMs); }

bool ChildProcess::WaitForOutputSize(size_t size, int timeoutMs) {
  int64_t deadline = NowMs() + timeoutMs;
  while (out_.size() < size) {
    int64_t left = deadline - NowMs();
    if (left <= 0 || outFd_ < 0) return false;
    if (!PumpOnce(static_cast<int>(left))) break;
  }
  return out_.size() >= size;
}

int ChildProcess::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  int64_t deadline = NowMs() + timeoutMs;
  // The exit alone is not enough, since the last output may still sit in the pipes.
  while (!(exited_ && outFd_ < 0 && errFd_ < 0)) {
    int64_t left = deadline - NowMs();
    if (left <= 0) return -1;
    if (!PumpOnce(static_cast<int>(left))) break;
  }
  return exited_ ? status_ : -1;
}

}  // namespace tvx::test

// Child processes: starting them and talking to them line by line.
#include "child.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bench.h"

// Runs a child process over two pipes tied to its standard input and output and exchanges text
// lines with it. Spawn comes first; Expect and Finish both read through ReadLine, which keeps
// bytes past a newline in pending for the next call. Finish closes the pipes and reaps the child.
// The two free functions pick values out of a line and a command line.
extern char** environ;

namespace bench {

bool Child::Spawn(const char* self, const std::vector<std::string>& args) {
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0) return false;
  if (pipe(fromChild) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  // If the child kept this write end, its standard input would never reach end of file when Finish
  // closes in.
  posix_spawn_file_actions_addclose(&actions, toChild[1]);
  posix_spawn_file_actions_addclose(&actions, fromChild[0]);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(self));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy of the write end closed, read on out can report the end once the
  // child's side is gone.
  close(toChild[0]);
  close(fromChild[1]);
  in = toChild[1];
  out = fromChild[0];
  if (rc != 0) pid = -1;
  return rc == 0;
}

// Buffered lines are served before the deadline is checked, so one is returned even with no time
// left. An empty result also stands for timeout or end of output.
std::string Child::ReadLine(double seconds) {
  double deadline = NowSeconds() + seconds;
  for (;;) {
    size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    double left = deadline - NowSeconds();
    if (left <= 0) return std::string();
    pollfd p{out, POLLIN, 0};
    // The added millisecond keeps a short remainder from becoming a zero timeout: 0.0004 s gives 0
    // + 1 = 1 ms.
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    char buf[512];
    ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) {
      ended = true;
      return std::string();
    }
    pending.append(buf, static_cast<size_t>(n));
  }
}

// One deadline covers all lines read; those not starting with word go to the error output.
std::string Child::Expect(const std::string& word, double seconds) {
  double deadline = NowSeconds() + seconds;
  for (;;) {
    std::string line = ReadLine(deadline - NowSeconds());
    if (line.empty()) return line;
    if (line.compare(0, word.size(), word) == 0) return line;
    std::fprintf(stderr, "child: %s\n", line.c_str());
  }
}

void Child::Say(const std::string& line) {
  if (in >= 0 && write(in, line.data(), line.size()) < 0) {
    // a child that is gone is noticed by its wait
  }
}

// Returns the raw waitpid status, or -1 after a kill at the deadline. Reading on while waiting
// keeps the child from blocking on a full pipe.
int Child::Finish(double seconds) {
  if (in >= 0) close(in);
  in = -1;
  int status = 0;
  double deadline = NowSeconds() + seconds;
  while (pid > 0) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (NowSeconds() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    // Its output closes as it exits; what it still says is passed on.
    if (ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::string line = ReadLine(0.05);
    if (!line.empty()) std::fprintf(stderr, "child: %s\n", line.c_str());
  }
  if (out >= 0) close(out);
  out = -1;
  pid = -1;
  return status;
}

double Field(const std::string& line, const char* key) {
  // The leading space makes the key match whole: "n" finds 7 in "x conn=5 n=7", not 5.
  std::string k = std::string(" ") + key + "=";
  size_t at = line.find(k);
  return at == std::string::npos ? -1 : std::strtod(line.c_str() + at + k.size(), nullptr);
}

std::string ChildArg(int argc, char** argv, const char* flag) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return argv[i + 1];
  }
  return std::string();
}

}  // namespace bench

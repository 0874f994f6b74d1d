#include "faults/netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tvx::test {

void ServeAgent(int fd);  // agent.cpp

namespace {

std::atomic<int> gPairs{0};

bool Shell(const std::string& command) {
  std::string quiet = command + " >/dev/null 2>&1";
  int rc = std::system(quiet.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Feeds a ruleset to nft inside the namespace.
bool Nft(const std::string& netns, const std::string& rules) {
  std::string command = "ip netns exec " + netns + " nft -f - >/dev/null 2>&1";
  FILE* p = popen(command.c_str(), "w");
  if (p == nullptr) return false;
  std::fputs(rules.c_str(), p);
  int rc = pclose(p);
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// A table of one fault with an input and an output chain on the veth.
std::string Table(const std::string& name, const std::string& rule) {
  return "table inet " + name + " {\n"
         "  chain in { type filter hook input priority 0; policy accept; iifname \"veth0\" " + rule + "; }\n"
         "  chain out { type filter hook output priority 0; policy accept; oifname \"veth0\" " + rule + "; }\n"
         "}\n";
}

int PidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Waits for the child to end within the time-out and reaps it.
bool Reap(pid_t pid, int32_t timeoutMs) {
  int pfd = PidFd(pid);
  if (pfd >= 0) {
    pollfd p{pfd, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    close(pfd);
    if (r <= 0) return false;
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid;
}

}  // namespace

bool HaveCommand(const char* name) { return Shell(std::string("command -v ") + name); }

std::unique_ptr<NetnsPair> NetnsPair::Create(std::string* why) {
  if (geteuid() != 0) {
    *why = "network namespaces need root";
    return nullptr;
  }
  if (!HaveCommand("ip")) {
    *why = "iproute2 (ip) is not installed";
    return nullptr;
  }
  std::unique_ptr<NetnsPair> pair(new NetnsPair());
  std::string stem = "tvfault" + std::to_string(getpid()) + "x" + std::to_string(gPairs.fetch_add(1));
  pair->names_[0] = stem + "a";
  pair->names_[1] = stem + "b";
  const std::string& a = pair->names_[0];
  const std::string& b = pair->names_[1];
  bool ok = Shell("ip netns add " + a) && Shell("ip netns add " + b) &&
            Shell("ip link add veth0 netns " + a + " type veth peer name veth0 netns " + b);
  for (int side = 0; ok && side < 2; ++side) {
    const std::string& n = pair->names_[side];
    ok = Shell("ip -n " + n + " addr add " + Address(side) + "/24 dev veth0") &&
         Shell("ip -n " + n + " link set veth0 up") && Shell("ip -n " + n + " link set lo up");
  }
  if (!ok) {
    *why = "could not create the namespaces and their veth pair";
    return nullptr;  // the destructor removes what was made
  }
  return pair;
}

NetnsPair::~NetnsPair() {
  for (const std::string& n : names_) {
    if (!n.empty()) Shell("ip netns del " + n);
  }
}

bool NetnsPair::Run(int side, const std::string& command) const {
  return Shell("ip netns exec " + names_[side] + " " + command);
}

bool NetnsPair::Partition(bool on) const {
  if (!on) return Nft(names_[1], "delete table inet tvpartition\n");
  return Nft(names_[1], Table("tvpartition", "counter drop"));
}

void NetnsPair::CapRetransmissionBackOff() const {
  // Under heavy loss TCP's retransmission back-off doubles up to two
  // minutes, and a few unlucky segments in a row stall a link for longer
  // than any test waits.  Kernels that can cap it (tcp_rto_max_ms) are told
  // to, in both namespaces.  A socket takes the cap when it is made (an
  // accepted one from its listener), so this comes before any of them.
  // Capped retries come quickly, so TCP would give up after about 15 s of
  // them: it is given twice as many, which a lossy link never uses up.
  for (int side = 0; side < 2; ++side) {
    Run(side, "sh -c 'test ! -e /proc/sys/net/ipv4/tcp_rto_max_ms || sysctl -qw net.ipv4.tcp_rto_max_ms=1000 "
              "net.ipv4.tcp_retries2=30'");
  }
}

bool NetnsPair::DropTcpPercent(int percent) const {
  if (percent <= 0) return Nft(names_[1], "delete table inet tvloss\n");
  return Nft(names_[1], Table("tvloss", "meta l4proto tcp numgen random mod 100 < " + std::to_string(percent) +
                                            " counter drop"));
}

bool NetnsPair::IgnoreEcho(bool on) const {
  return Run(1, std::string("sysctl -w net.ipv4.icmp_echo_ignore_all=") + (on ? "1" : "0"));
}

bool NetnsPair::CountSyns(uint16_t port) const {
  return Nft(names_[1], "table inet tvcount {\n  chain in { type filter hook input priority 0; policy accept; "
                        "tcp dport " + std::to_string(port) +
                        " tcp flags & (syn | ack) == syn counter; }\n}\n");
}

long NetnsPair::Counted(const std::string& table) const {
  std::string listing = Capture("ip netns exec " + names_[1] + " nft list table inet " + table + " 2>/dev/null");
  long total = -1;
  for (size_t at = listing.find("packets "); at != std::string::npos; at = listing.find("packets ", at + 8)) {
    total = (total < 0 ? 0 : total) + std::strtol(listing.c_str() + at + 8, nullptr, 10);
  }
  return total;
}

long NetnsPair::SynCount() const { return Counted("tvcount"); }
long NetnsPair::DroppedByPartition() const { return Counted("tvpartition"); }
long NetnsPair::DroppedByLoss() const { return Counted("tvloss"); }

std::unique_ptr<Agent> Agent::Spawn(const std::string& netns, std::string* why) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    *why = "socketpair failed";
    return nullptr;
  }
  int nsfd = -1;
  if (!netns.empty()) {
    nsfd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) {
      close(fds[0]);
      close(fds[1]);
      *why = "no namespace " + netns;
      return nullptr;
    }
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    if (nsfd >= 0) close(nsfd);
    *why = "fork failed";
    return nullptr;
  }
  if (pid == 0) {
    close(fds[0]);
    // The agent dies with the test, so no process outlives a crash.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (nsfd >= 0 && setns(nsfd, CLONE_NEWNET) != 0) _exit(3);
    if (nsfd >= 0) close(nsfd);
    ServeAgent(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  if (nsfd >= 0) close(nsfd);
  std::unique_ptr<Agent> a(new Agent());
  a->pid_ = pid;
  a->fd_ = fds[0];
  return a;
}

AgentReply Agent::Call(const AgentRequest& r, int32_t answerWithinMs) {
  AgentReply reply{};
  if (fd_ < 0) return reply;
  if (send(fd_, &r, sizeof r, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof r)) return reply;
  pollfd p{fd_, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, answerWithinMs);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return reply;
  AgentReply got{};
  if (recv(fd_, &got, sizeof got, 0) != static_cast<ssize_t>(sizeof got)) return reply;
  return got;
}

void Agent::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Reap(pid_, 30000);
  pid_ = -1;
}

Agent::~Agent() {
  if (pid_ > 0) {
    AgentRequest end;
    end.op = kAgentEnd;
    Call(end, 30000);
    if (!Reap(pid_, 30000)) Kill();
    pid_ = -1;
  }
  if (fd_ >= 0) close(fd_);
}

}  // namespace tvx::test

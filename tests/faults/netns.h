// Two network namespaces of the test's own, joined by a veth pair, and a
// process in each that runs the library and does what the test asks over a
// socket pair.  The namespaces go when the pair goes, also after a failure.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tvx::test {

class NetnsPair {
 public:
  // Side 0 gets 10.77.0.1, side 1 10.77.0.2 (nothing outside the pair can
  // reach them).  nullptr, with the reason, when the namespaces cannot be made.
  static std::unique_ptr<NetnsPair> Create(std::string* why);
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& Name(int side) const { return names_[side]; }
  static std::string Address(int side) { return side == 0 ? "10.77.0.1" : "10.77.0.2"; }
  // Runs a shell command inside the side's namespace; true on exit status 0.
  bool Run(int side, const std::string& command) const;

  // Faults, all made in side 1's namespace so that they act both ways.
  bool Partition(bool on) const;           // every packet dropped
  bool DropTcpPercent(int percent) const;  // that share of TCP segments dropped; 0 removes
  void CapRetransmissionBackOff() const;   // where the kernel can; before the sockets are made
  bool IgnoreEcho(bool on) const;          // the kernel stops answering ICMP echo
  // Counts TCP connection attempts to the port on side 1; -1 on failure.
  bool CountSyns(uint16_t port) const;
  long SynCount() const;
  // Packets the partition or the loss has dropped so far; -1 when not set.
  long DroppedByPartition() const;
  long DroppedByLoss() const;

 private:
  NetnsPair() = default;
  long Counted(const std::string& table) const;
  std::string names_[2];
};

// Requests to an agent process and its answers.
enum AgentOp : int32_t {
  kAgentStart = 1,   // count: time percent, size: idle interval
  kAgentListen,      // name, options -> channel
  kAgentConnect,     // address, port, name, options -> channel; value[0] ms taken
  kAgentWaitCode,    // code (count), channel (0: any), timeout -> ok, value[0] channel, value[1] ms waited,
                     // value[2..3] the monotonic time at which it came (high, low)
  kAgentWaitData,    // channel, count, timeout -> ok when that many packets or stream bytes arrived
  kAgentSend,        // channel, count packets of at most size bytes -> value[0] queued
  kAgentStartSender, // channel, size: packets until stopped
  kAgentStopSender,  // count 0: stop now; 1: until a packet is refused -> value[0] packets queued
  kAgentStats,       // channel -> ChannelLog figures and the process's resources
  kAgentPlainHalfFrame,  // address, port, name: a plain peer that stops mid-frame
  kAgentClose,       // channel: NB3K_EndTCP
  kAgentWaitSlots,   // count, timeout: until exactly that many slots are in use
  kAgentEnd,         // DriverEnd, then the process ends
};

struct AgentRequest {
  int32_t op = 0;
  int32_t channel = 0;
  int32_t options = 0;
  int32_t count = 0;
  int32_t size = 0;
  int32_t timeoutMs = 0;
  int32_t port = 0;
  char address[32] = {};
  char name[32] = {};
};

// Figures of kAgentStats, in value[].
enum : int {
  kStatPackets,
  kStatBad,
  kStatLost,
  kStatRawBytesLow,  // low 31 bits
  kStatSlotsInUse,
  kStatOutstanding,
  kStatReceiveHeap,
  kStatProblems,     // malformed notifications
  kStatDescriptors,
  kStatEmptyData,
  kStatCount
};

struct AgentReply {
  int32_t ok = 0;
  int32_t value[kStatCount] = {};
};

class Agent {
 public:
  // Forks a process that enters the namespace (empty: stays where it is)
  // and serves requests until told to end or the test goes away.
  static std::unique_ptr<Agent> Spawn(const std::string& netns, std::string* why);
  ~Agent();  // ends the process, by force when it does not end in time
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Sends a request and waits for its answer; ok 0 when none came in time.
  AgentReply Call(const AgentRequest& r, int32_t answerWithinMs = 60000);
  void Kill();  // SIGKILL, and the process is reaped
  pid_t pid() const { return pid_; }

 private:
  Agent() = default;
  pid_t pid_ = -1;
  int fd_ = -1;
};

bool HaveCommand(const char* name);

}  // namespace tvx::test

// tvcat: command line, help texts and dispatch.
#include <arpa/inet.h>
#include <stdio.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tvcat.h"

namespace tvcat {
namespace {

// Shown when no command is named. The exit statuses described here are a promise to scripts, so
// the text has to change together with the code that returns them.
const char* kMainHelp =
    "usage: tvcat COMMAND [OPTIONS]\n"
    "\n"
    "The netcat of tamvex channels.\n"
    "\n"
    "commands:\n"
    "  listen NAME      register a listening channel, print what arrives and send\n"
    "                   standard input to the clients\n"
    "  connect SERVER   open a channel, send standard input and print what arrives\n"
    "  demo             show the library at work in one process, over loopback\n"
    "  help [COMMAND]   this text, or the help of a command\n"
    "\n"
    "Every command takes --idle MS (the idle interval given to DriverStart) and\n"
    "--help.  Exit status: 0 on success (for connect: all input sent, whoever\n"
    "closed then), 1 on a failure, 2 for a bad command line.  Ctrl-C or SIGTERM\n"
    "closes the channels and exits within about a second, with 0, or 1 when\n"
    "something had failed or the connection was not up yet; a second Ctrl-C\n"
    "quits at once with status 130.\n"
    "The driver needs an ICMP socket: run as root, grant CAP_NET_RAW, or allow\n"
    "ping sockets with sysctl net.ipv4.ping_group_range=\"0 2147483647\".\n";

// The packet limit is written out as 31999 here and in the connect help, while ParseOptions checks
// against kMaxPacket. A change of the constant needs both texts changed too.
const char* kListenHelp =
    "usage: tvcat listen NAME [--raw] [--echo] [--chunk N] [--data] [--hex]\n"
    "                         [--idle MS]\n"
    "\n"
    "Registers a listening channel named NAME; the port is the number after the\n"
    "name's last '.' (srv.7000 listens on 7000; a name without one, on 6666).\n"
    "Prints one line per notification: time, event, channel, owner, and the\n"
    "peer or the length and the bytes.  Once a client is connected, standard\n"
    "input goes to every connected client: each line as one packet on a framed\n"
    "channel, the bytes as they come on a raw one.  Stops on Ctrl-C.\n"
    "\n"
    "  --raw       accept raw channels (bytes as they are, no framing)\n"
    "  --echo      send every packet that arrives back on its channel\n"
    "  --chunk N   send the input as it is, in packets of N bytes (1 to 31999)\n"
    "  --data      write the received bytes to standard output as they are, and\n"
    "              every notification line to standard error\n"
    "  --hex       show data as hexadecimal instead of escaped text\n"
    "  --idle MS   idle interval in milliseconds (500 or less: 2000)\n";

const char* kConnectHelp =
    "usage: tvcat connect SERVER [--name NAME] [--raw] [--async] [--chunk N]\n"
    "                            [--wait MS] [--data] [--hex] [--idle MS]\n"
    "       tvcat connect --address A --port P [same options]\n"
    "\n"
    "Opens a channel to SERVER, given as host.port (localhost.7000,\n"
    "127.0.0.1.7000), sends standard input and prints what arrives.  On a framed\n"
    "channel each line of input, without its line break, is one packet; on a raw\n"
    "one the bytes go as they are, each read of up to 31999 bytes one packet.\n"
    "At the end of input it waits until everything queued has been sent, and\n"
    "--wait MS longer for answers (less when the server closes first), then\n"
    "closes the channel; Ctrl-C closes it at once, without waiting for what is\n"
    "still queued.  A synchronous connect first waits up to 3 s for the server's\n"
    "host to answer an ICMP echo, then up to 15 s for the link.\n"
    "\n"
    "  --name NAME   this channel's name (default tvcat)\n"
    "  --address A   the server's dotted IPv4 address, instead of SERVER\n"
    "  --port P      the server's port, with --address\n"
    "  --raw         a raw channel: bytes as they are, no framing\n"
    "  --async       do not wait: the outcome arrives as CONNECT_DONE or\n"
    "                CONNECT_FAILED (no ICMP echo check)\n"
    "  --chunk N     send the input as it is, in packets of N bytes (1 to 31999)\n"
    "  --wait MS     after the end of input, go on receiving for MS milliseconds\n"
    "                before closing (default 0)\n"
    "  --data        write the received bytes to standard output as they are, and\n"
    "                every notification line to standard error\n"
    "  --hex         show data as hexadecimal instead of escaped text\n"
    "  --idle MS     idle interval in milliseconds (500 or less: 2000)\n";

const char* kDemoHelp =
    "usage: tvcat demo [--idle MS]\n"
    "\n"
    "Starts the driver, registers a framed and a raw listener on free loopback\n"
    "ports, connects a framed client synchronously and a raw client\n"
    "asynchronously, exchanges packets both ways, prints every notification as\n"
    "it happens, closes everything and prints a summary.  Takes a second or two.\n";

// Prints the message and a hint to standard error and sets the usage status. For the command
// "listen" the hint is "try 'tvcat listen --help'"; an empty command leaves just "tvcat". It
// returns false so that ParseOptions can pass the result straight on.
bool UsageError(const std::string& command, const std::string& message, int* status) {
  std::string where = command.empty() ? "tvcat" : "tvcat " + command;
  Err(where + ": " + message);
  Err("try '" + where + " --help'");
  *status = kExitUsage;
  return false;
}

// Reads a whole decimal number between low and high, both included. The output is written on
// success alone, so a caller's earlier value survives a failure.
bool ParseInt(const std::string& text, long low, long high, long* out) {
  if (text.empty()) return false;
  // strtol reports overflow through errno but does not clear it on success, so an old error would
  // otherwise look like a failure of this number.
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  // Refuses overflow, text without digits, anything left after the number, and values out of
  // range. With limits 1 and 65535, "7000" passes, while "70x", "abc" and "70000" do not.
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

// The library reads a server text as host and port split at the last '.'
// of its first 30 characters, and takes a text without a port as port 1 of
// a shorter address or as a service name: refused here, since that is never
// what the user meant.
bool ServerHasPort(const std::string& server, std::string* why) {
  // Cut to the length the library looks at, so the check below judges the same text that will be
  // split there.
  std::string text = server.substr(0, 30);
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) == 1) {
    *why = "is an address without a port";
    return false;
  }
  size_t dot = text.rfind('.');
  // "localhost" has no dot at all, and ".7000" has a port but no host; both are refused.
  if (dot == std::string::npos || dot == 0) {
    *why = "has no port";
    return false;
  }
  long port = 0;
  // When the text was cut, the message mentions the 30 characters, since the user may well have
  // typed a port that lies beyond them.
  if (!ParseInt(text.substr(dot + 1), 1, 65535, &port)) {
    *why = text.size() < server.size() ? "has no port from 1 to 65535 after the last '.' of its first 30 characters"
                                       : "has no port from 1 to 65535 after its last '.'";
    return false;
  }
  return true;
}

}  // namespace

// Starts from the general text and replaces it for a known command, so an empty command gets the
// general help. ParseOptions has already refused help for an unknown one.
void PrintHelp(const std::string& command) {
  const char* text = kMainHelp;
  if (command == "listen") text = kListenHelp;
  if (command == "connect") text = kConnectHelp;
  if (command == "demo") text = kDemoHelp;
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// Fills a local Options and copies it out on success, so on failure the caller's options stay
// untouched, a message has been printed and status holds the usage code. A request for help counts
// as success, and the caller must check the help flag before running the command.
bool ParseOptions(int argc, char** argv, Options* out, int* status) {
  Options o;
  if (argc < 2) return UsageError("", "missing command (listen, connect or demo)", status);
  o.command = argv[1];
  // Clearing the command makes PrintHelp choose the general text.
  if (o.command == "--help" || o.command == "-h") {
    o.command.clear();
    o.help = true;
    *out = o;
    return true;
  }
  if (o.command == "help") {
    // "tvcat help" alone leaves the command empty and shows the general text; words after the
    // command's name are not looked at.
    o.command = argc > 2 ? argv[2] : "";
    if (!o.command.empty() && o.command != "listen" && o.command != "connect" && o.command != "demo")
      return UsageError("", "no help for unknown command '" + o.command + "'", status);
    o.help = true;
    *out = o;
    return true;
  }
  if (o.command != "listen" && o.command != "connect" && o.command != "demo")
    return UsageError("", "unknown command '" + o.command + "'", status);
  const std::string& cmd = o.command;
  bool isListen = cmd == "listen", isConnect = cmd == "connect";

  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    // Splits "--name=x" into option and value at the first '=', so "--name=a=b" gives the value
    // "a=b". Arguments without the leading "--" are kept whole, so a NAME or SERVER may contain
    // '='.
    if (arg.rfind("--", 0) == 0) {
      size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasValue = true;
      }
    }
    // Takes the value from after the '=' if there was one, otherwise from the next argument, and
    // then moves i on so that the loop does not read it again. It fails when the command line ends
    // before a value.
    auto needValue = [&](std::string* v) {
      if (hasValue) {
        *v = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    // Lets the switches refuse a value: "--raw=1" matches none of the branches that call this and
    // ends as an unknown option.
    auto noValue = [&]() { return !hasValue; };
    long number = 0;
    if (arg == "--help" || arg == "-h") {
      // The loop goes on after this, so a bad option elsewhere on the line is still reported
      // instead of the help.
      o.help = true;
    } else if (arg == "--idle") {
      std::string v;
      if (!needValue(&v)) return UsageError(cmd, "--idle needs a number of milliseconds", status);
      // The upper limit is that of an int, so the cast below loses nothing.
      if (!ParseInt(v, 0, INT_MAX, &number))
        return UsageError(cmd, "--idle takes milliseconds from 0 to " + std::to_string(INT_MAX) + ", not '" + v + "'",
                          status);
      o.idleMs = static_cast<int32_t>(number);
    } else if (arg == "--raw" && (isListen || isConnect) && noValue()) {
      o.raw = true;
    } else if (arg == "--hex" && (isListen || isConnect) && noValue()) {
      o.hex = true;
    } else if (arg == "--data" && (isListen || isConnect) && noValue()) {
      o.data = true;
    } else if (arg == "--echo" && isListen && noValue()) {
      o.echo = true;
    } else if (arg == "--async" && isConnect && noValue()) {
      o.async = true;
    } else if (arg == "--name" && isConnect) {
      // The empty check catches "--name=" and an empty quoted argument, which needValue accepts as
      // values.
      if (!needValue(&o.name) || o.name.empty()) return UsageError(cmd, "--name needs a channel name", status);
    } else if (arg == "--address" && isConnect) {
      if (!needValue(&o.address)) return UsageError(cmd, "--address needs a dotted IPv4 address", status);
      in_addr parsed{};
      // The parsed form is used for the check alone, and the text is what is kept. An empty text
      // fails here, so a non-empty address later means that the option was given.
      if (inet_pton(AF_INET, o.address.c_str(), &parsed) != 1)
        return UsageError(cmd, "--address takes a dotted IPv4 address such as 127.0.0.1, not '" + o.address + "'",
                          status);
    } else if (arg == "--port" && isConnect) {
      std::string v;
      // Port 0 is refused, and the stored value is therefore positive. The check further down
      // relies on this when it takes a negative port to mean that none was given.
      if (!needValue(&v) || !ParseInt(v, 1, 65535, &number))
        return UsageError(cmd, "--port takes a port number from 1 to 65535", status);
      o.port = static_cast<int>(number);
    } else if (arg == "--chunk" && (isListen || isConnect)) {
      std::string v;
      std::string range = "--chunk takes a packet size from 1 to " + std::to_string(kMaxPacket);
      if (!needValue(&v)) return UsageError(cmd, range, status);
      // Tried first, with the range above the limit, to give a clearer message: 40000 is reported
      // as too long, while 0 or "abc" falls through to the plain range message. A number too big
      // for a long fails both checks and gets the plain message as well.
      if (ParseInt(v, kMaxPacket + 1L, LONG_MAX, &number))
        return UsageError(cmd, range + ": " + v + " is too long (at most " + std::to_string(kMaxPacket) + " bytes)",
                          status);
      if (!ParseInt(v, 1, kMaxPacket, &number)) return UsageError(cmd, range, status);
      o.chunk = static_cast<int>(number);
    } else if (arg == "--wait" && isConnect) {
      std::string v;
      if (!needValue(&v) || !ParseInt(v, 0, INT_MAX, &number))
        return UsageError(cmd, "--wait takes a number of milliseconds", status);
      o.waitMs = static_cast<int>(number);
    } else if (arg.size() > 1 && arg[0] == '-') {
      // Also reached by an option that belongs to another command, such as "connect --echo". The
      // original argument is printed because arg may have lost its '=' part. A lone "-" is too
      // short for this branch and counts as positional.
      return UsageError(cmd, "unknown option '" + std::string(argv[i]) + "'", status);
    } else {
      positional.push_back(arg);
    }
  }
  // Checked before the positional arguments, so "tvcat listen --help" works without a NAME.
  if (o.help) {
    *out = o;
    return true;
  }

  if (isListen) {
    if (positional.empty()) return UsageError(cmd, "missing the listening channel's NAME (for example srv.7000)", status);
    if (positional.size() > 1) return UsageError(cmd, "unexpected argument '" + positional[1] + "'", status);
    o.target = positional[0];
    if (o.target.empty()) return UsageError(cmd, "the channel name must not be empty", status);
  } else if (isConnect) {
    // Either option alone selects this form, so that giving just one of the two is reported as
    // such and not as a missing SERVER.
    bool byAddress = !o.address.empty() || o.port >= 0;
    if (byAddress) {
      if (o.address.empty() || o.port < 0) return UsageError(cmd, "--address and --port go together", status);
      if (!positional.empty()) return UsageError(cmd, "give either SERVER or --address and --port, not both", status);
    } else {
      if (positional.empty()) return UsageError(cmd, "missing SERVER (host.port, for example localhost.7000)", status);
      if (positional.size() > 1) return UsageError(cmd, "unexpected argument '" + positional[1] + "'", status);
      o.target = positional[0];
      if (o.target.empty()) return UsageError(cmd, "SERVER must not be empty", status);
      std::string why;
      // Checked here so that a server text without a usable port ends as a usage error, before the
      // driver is started.
      if (!ServerHasPort(o.target, &why))
        return UsageError(cmd, "SERVER is host.port, such as localhost.7000 or 127.0.0.1.7000: '" + o.target + "' " +
                                   why,
                          status);
    }
  } else if (!positional.empty()) {
    // The demo is the one command left at this point, and it takes no positional arguments.
    return UsageError(cmd, "unexpected argument '" + positional[0] + "'", status);
  }
  *out = o;
  return true;
}

}  // namespace tvcat

int main(int argc, char** argv) {
  // Lines reach a pipe as they are printed, not when a buffer fills.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  tvcat::Options options;
  int status = tvcat::kExitOk;
  // The message has already been printed, so the status is all that is left to pass on.
  if (!tvcat::ParseOptions(argc, argv, &options, &status)) return status;
  // Comes before the dispatch because after a help request the command may be empty, and required
  // arguments were not checked.
  if (options.help) {
    tvcat::PrintHelp(options.command);
    return tvcat::kExitOk;
  }
  // The demo lasts a second or two: Ctrl-C simply ends it.
  if (options.command == "demo") return tvcat::RunDemo(options);
  // Only listen and connect can get here, so whatever is not listen is connect. Both have the same
  // signature and run under the shared interrupt handling, which the demo does without.
  return tvcat::RunInterruptible(options.command == "listen" ? tvcat::RunListen : tvcat::RunConnect, options);
}

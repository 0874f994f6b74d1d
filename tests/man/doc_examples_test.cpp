// Every example of the manual pages and the guide, taken from the documents
// themselves and run as a user would run it, so that none can go stale.  A
// block of the guide or an example of a page that this file does not know
// fails the test: a new example needs a way to run it here.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/driver_fixture.h"

#ifndef TAMVEX_SOURCE_DIR
#error "TAMVEX_SOURCE_DIR names the source tree"
#endif
#ifndef TAMVEX_C_COMPILER
#define TAMVEX_C_COMPILER "cc"
#endif
#ifndef TAMVEX_SANITIZE
#define TAMVEX_SANITIZE ""
#endif
#ifndef TAMVEX_BINARY_DIR
#error "TAMVEX_BINARY_DIR names the build tree"
#endif
#ifndef TAMVEX_CMAKE_COMMAND
#define TAMVEX_CMAKE_COMMAND "cmake"
#endif

namespace tvx::test {
namespace {

constexpr int kWaitMs = 20000;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Replace(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
    text->replace(at, from.size(), to);
}

struct DocExample {
  std::string source;  // "tvcat.1", "guide.md"
  std::string text;    // as a reader sees it
};

// The literal displays of a page's EXAMPLES section, with the page's
// escapes read as mandoc renders them.
std::vector<DocExample> PageExamples(const std::string& page) {
  std::string roff = ReadFile(std::string(TAMVEX_SOURCE_DIR) + "/docs/man/" + page);
  std::vector<DocExample> found;
  size_t section = roff.find("\n.Sh EXAMPLES\n");
  if (section == std::string::npos) return found;
  size_t sectionEnd = roff.find("\n.Sh ", section + 1);
  for (size_t at = roff.find("\n.Bd -literal", section); at != std::string::npos && at < sectionEnd;
       at = roff.find("\n.Bd -literal", at + 1)) {
    size_t begin = roff.find('\n', at + 1) + 1;
    size_t end = roff.find("\n.Ed", begin);
    std::string text = roff.substr(begin, end - begin + 1);
    Replace(&text, "\\-", "-");
    Replace(&text, "\\e", "\\");
    Replace(&text, "\\&", "");
    found.push_back({page, text});
  }
  return found;
}

// Every fenced block of the guide, and the inline commands of its tvcat
// section.
std::vector<DocExample> GuideExamples() {
  std::string md = ReadFile(std::string(TAMVEX_SOURCE_DIR) + "/docs/guide.md");
  std::vector<DocExample> found;
  size_t at = 0;
  while ((at = md.find("\n```", at)) != std::string::npos) {
    size_t begin = md.find('\n', at + 1) + 1;
    size_t end = md.find("\n```", begin - 1);
    if (end == std::string::npos) break;
    found.push_back({"guide.md", md.substr(begin, end - begin + 1)});
    at = end + 4;
  }
  size_t section = md.find("\n## 14. tvcat\n");
  size_t sectionEnd = md.find("\n## ", section + 1);
  for (size_t tick = md.find('`', section); tick != std::string::npos && tick < sectionEnd;) {
    if (md.compare(tick, 3, "```") == 0) {
      tick = md.find("```", tick + 3);
      tick = tick == std::string::npos ? tick : md.find('`', tick + 3);
      continue;
    }
    size_t close = md.find('`', tick + 1);
    if (close == std::string::npos) break;
    // A span wrapped over lines reads as one line.
    std::string span;
    for (char c : md.substr(tick + 1, close - tick - 1)) {
      bool blank = c == '\n' || c == ' ';
      if (!blank || (!span.empty() && span.back() != ' ')) span += blank ? ' ' : c;
    }
    if (span.rfind("tvcat connect ", 0) == 0 || span.rfind("tvcat listen ", 0) == 0 || span == "tvcat demo")
      found.push_back({"guide.md inline", span + "\n"});
    tick = md.find('`', close + 1);
  }
  return found;
}

// The lines of a shell example: prompts dropped, continued lines joined.
std::vector<std::string> Commands(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    if (line.empty() && raw.rfind("$ ", 0) == 0) raw = raw.substr(2);
    if (!raw.empty() && raw.back() == '\\') {
      line += raw.substr(0, raw.size() - 1);
      continue;
    }
    line += raw;
    size_t first = line.find_first_not_of(' ');
    if (first != std::string::npos) lines.push_back(line.substr(first));
    line.clear();
  }
  return lines;
}

// A TCP server of the test's own that answers one request, as a web
// server does, and closes.
class OneShotServer {
 public:
  static constexpr const char* kAnswer = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\n\x01\x02\x00\r\nz";
  static constexpr size_t kAnswerSize = 44;

  OneShotServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof sa;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd_, 4) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &size) == 0)
      port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  // What the client sent, once the server has answered (or given up).
  std::string Request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }
  bool Answered() const { return answered_.load(); }

 private:
  void Serve() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    auto left = [&] {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      return ms.count() > 0 ? static_cast<int>(ms.count()) : 0;
    };
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, left()) != 1) return;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buffer[4096];
    // Up to the blank line that ends a request, or the client's close.
    while (request_.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, left()) != 1) break;
      ssize_t n = recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request_.append(buffer, static_cast<size_t>(n));
    }
    ssize_t ignored = send(c, kAnswer, kAnswerSize, MSG_NOSIGNAL);
    (void)ignored;
    close(c);
    answered_.store(true);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::string request_;
  std::atomic<bool> answered_{false};
  std::thread thread_;
};

// Where an example runs: a scratch directory with `build/bin` leading to
// the built programs, free ports in place of 7000 and 8080, and tvcat on
// the path.
class Scene {
 public:
  Scene() {
    char pattern[] = "/tmp/tvcat-doc-XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir_ = pattern;
    mkdir((dir_ + "/build").c_str(), 0700);
    ok_ = symlink(ProgramDirectory().c_str(), (dir_ + "/build/bin").c_str()) == 0;
    port_ = std::to_string(FreePort());
  }
  ~Scene() {
    ChildProcess rm;
    if (!dir_.empty() && rm.Start({"/bin/rm", "-rf", dir_}, {.pipeInput = false})) rm.Wait(kWaitMs);
  }
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }
  const std::string& port() const { return port_; }
  void UseWebPort(uint16_t port) { webPort_ = std::to_string(port); }

  std::string Local(std::string text) const {
    // Through marks, so that one port's digits never become the other's.
    Replace(&text, "7000", "\x01");
    Replace(&text, "8080", "\x02");
    Replace(&text, "\x01", port_);
    Replace(&text, "\x02", webPort_.empty() ? "8080" : webPort_);
    return text;
  }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  std::string Read(const std::string& name) const { return ReadFile(dir_ + "/" + name); }

  // Runs one command line of an example with the shell, in the scene; a
  // background one is the shell's last act, so that signals reach it.
  bool Start(ChildProcess* p, const std::string& line, bool pipeInput) const {
    std::string script = "cd \"$0\" && PATH=\"$1:$PATH\" && exec " + Local(line);
    return p->Start({"/bin/sh", "-c", script, dir_, ProgramDirectory()}, {.pipeInput = pipeInput});
  }
  int Run(const std::string& line, ChildProcess* p) const {
    std::string script = "cd \"$0\" && PATH=\"$1:$PATH\" && " + Local(line);
    if (!p->Start({"/bin/sh", "-c", script, dir_, ProgramDirectory()}, {.pipeInput = false})) return -1;
    return p->Wait(kWaitMs);
  }

  // The sanitizer the build uses, as compiler flags ("" for none).
  static std::string SanitizeFlags() {
    std::string sanitize = TAMVEX_SANITIZE;
    if (sanitize == "address") return "-fsanitize=address,undefined";
    if (sanitize == "thread") return "-fsanitize=thread";
    return "";
  }

  // Installs the build into a prefix of the scene, and puts a `cc` first on
  // the path that builds with the build's sanitizer; returns the prefix.
  std::string Install(std::string* why) const {
    std::string prefix = dir_ + "/prefix";
    ChildProcess install;
    if (!install.Start({TAMVEX_CMAKE_COMMAND, "--install", TAMVEX_BINARY_DIR, "--prefix", prefix},
                       {.pipeInput = false}) ||
        install.Wait(120000) != 0) {
      *why = install.output() + install.error();
      return "";
    }
    mkdir((dir_ + "/tools").c_str(), 0700);
    Write("tools/cc", "#!/bin/sh\nexec " + std::string(TAMVEX_C_COMPILER) + " \"$@\" " + SanitizeFlags() + "\n");
    chmod((dir_ + "/tools/cc").c_str(), 0700);
    return prefix;
  }

  // Runs a shell script in a directory of the scene, with the scene's tools
  // first on the path and more of the environment given as `env`.
  int RunIn(const std::string& subdir, const std::string& env, const std::string& script, ChildProcess* p,
            int timeoutMs = kWaitMs) const {
    std::string all = "cd \"$0\" && PATH=\"$1/tools:$PATH\" && " + env + " " + script;
    if (!p->Start({"/bin/sh", "-c", all, dir_ + "/" + subdir, dir_}, {.pipeInput = false})) return -1;
    return p->Wait(timeoutMs);
  }

  // Compiles a C example against the built library.
  bool Compile(const std::string& source, const std::string& program, std::string* why) const {
    Write(program + ".c", Local(source));
    std::vector<std::string> argv = {TAMVEX_C_COMPILER, "-std=c11", "-Wall", "-Wextra", "-Werror",
                                     "-I" + std::string(TAMVEX_SOURCE_DIR) + "/api", dir_ + "/" + program + ".c",
                                     "-o", dir_ + "/" + program, "-L" + ProgramDirectory(),
                                     "-Wl,-rpath," + ProgramDirectory(), "-ltamvex"};
    if (!SanitizeFlags().empty()) argv.push_back(SanitizeFlags());
    ChildProcess cc;
    if (!cc.Start(argv, {.pipeInput = false})) return false;
    int status = cc.Wait(60000);
    *why = cc.output() + cc.error();
    return status == 0;
  }

 private:
  std::string dir_;
  std::string port_;
  std::string webPort_;
  bool ok_ = false;
};

void WaitListening(ChildProcess* p) {
  ASSERT_TRUE(p->WaitForError("listening as", kWaitMs)) << p->error();
}
void Stop(ChildProcess* p) {
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(kWaitMs), 0) << p->error();
}

// The test's own framed echo listener, for examples that show only the client.
void StartEchoListener(const Scene& scene, ChildProcess* p) {
  ASSERT_TRUE(scene.Start(p, "tvcat listen srv.7000 --echo", false));
  ASSERT_NO_FATAL_FAILURE(WaitListening(p));
}

// Two terminals: an echo listener and a client that types a line.
void EchoListenerAndClient(const std::vector<std::string>& lines, Scene& scene) {
  ASSERT_EQ(lines.size(), 2u);
  ChildProcess listener, client;
  ASSERT_TRUE(scene.Start(&listener, lines[0], false));
  ASSERT_NO_FATAL_FAILURE(WaitListening(&listener));
  ASSERT_TRUE(scene.Start(&client, lines[1], true));
  ASSERT_TRUE(client.WaitForError("connected on channel", kWaitMs)) << client.error();
  client.Feed("hello, server\n");
  EXPECT_TRUE(client.WaitForOutput("13 bytes  \"hello, server\"", kWaitMs)) << client.output();
  client.CloseInput();
  EXPECT_EQ(client.Wait(kWaitMs), 0) << client.error();
  EXPECT_TRUE(listener.WaitForOutput("peer \"alpha\"", kWaitMs)) << listener.output();
  Stop(&listener);
}

// A listener writing what it receives to a file, a client sending one, and
// the hashes of both.
void FileThroughRawChannel(const std::vector<std::string>& lines, Scene& scene) {
  ASSERT_EQ(lines.size(), 3u);
  std::string data;
  for (int i = 0; i < 200000; ++i) data += static_cast<char>((i * 7919) >> 3);
  scene.Write("data.bin", data);
  ChildProcess listener, client, sums;
  ASSERT_TRUE(scene.Start(&listener, lines[0], false));
  ASSERT_NO_FATAL_FAILURE(WaitListening(&listener));
  EXPECT_EQ(scene.Run(lines[1], &client), 0) << client.error();
  // The client's close comes after all its bytes.
  ASSERT_TRUE(listener.WaitForError("LINK_LOST", kWaitMs)) << listener.error();
  Stop(&listener);
  EXPECT_EQ(scene.Run(lines[2], &sums), 0) << sums.error();
  std::vector<std::string> hashes = Commands(sums.output());
  ASSERT_EQ(hashes.size(), 2u) << sums.output();
  EXPECT_EQ(hashes[0].substr(0, 64), hashes[1].substr(0, 64)) << sums.output();
  EXPECT_EQ(scene.Read("received.bin").size(), data.size());
}

// A web request through a raw channel to the test's own server; `file` is
// where the answer lands, empty when tvcat prints it.
void WebRequest(const std::vector<std::string>& lines, Scene& scene, const std::string& file) {
  OneShotServer server;
  ASSERT_NE(server.port(), 0);
  scene.UseWebPort(server.port());
  ChildProcess p;
  std::string all;
  for (const std::string& line : lines) all += (all.empty() ? "" : " && ") + line;
  // The server answers and closes: an ordinary end.
  EXPECT_EQ(scene.Run(all, &p), 0) << p.error();
  EXPECT_EQ(server.Request(), "GET / HTTP/1.0\r\n\r\n");
  if (file.empty()) {
    EXPECT_NE(p.output().find("\"HTTP/1.0 200 OK\\r\\nContent-Length: 6\\r\\n\\r\\n\\x01\\x02\\x00\\r\\nz\""),
              std::string::npos)
        << p.output();
  } else {
    EXPECT_EQ(scene.Read(file), std::string(OneShotServer::kAnswer, OneShotServer::kAnswerSize));
  }
  // Whether tvcat has seen the end of its input by then or not, it had
  // nothing more to send.
  EXPECT_NE(p.error().find("the server closed the link); sent 1 packet, 18 bytes in all"), std::string::npos)
      << p.error();
}

void Demo(const std::vector<std::string>& lines, Scene& scene) {
  ASSERT_EQ(lines.size(), 1u);
  ChildProcess demo;
  EXPECT_EQ(scene.Run(lines[0], &demo), 0) << demo.error();
  EXPECT_NE(demo.output().find("demo finished"), std::string::npos) << demo.output();
}

using Runner = std::function<void(const std::vector<std::string>& lines, Scene& scene, const std::string& text)>;

// The guide's complete program (section 2), which section 13 builds.
std::string GuideProgram() {
  for (const DocExample& e : GuideExamples())
    if (e.text.rfind("#include", 0) == 0 && e.text.find("int main(void)") != std::string::npos) return e.text;
  return "";
}

struct Known {
  Runner run;          // empty: not run here, for `reason`
  const char* reason;  // why a block is no example to run here
};

std::map<std::string, Known> KnownExamples() {
  std::map<std::string, Known> known;
  auto add = [&](const std::string& text, Runner run) { known[text] = {std::move(run), ""}; };
  auto shown = [&](const std::string& firstLine, const char* reason) { known["@" + firstLine] = {{}, reason}; };

  // tvcat(1).
  add("$ tvcat listen srv.7000 --echo\n$ tvcat connect localhost.7000 --name alpha\n",
      [](const auto& lines, Scene& scene, const std::string&) { EchoListenerAndClient(lines, scene); });
  add("$ tvcat connect 127.0.0.1.7000 --chunk 1000 --wait 2000 --hex < data.bin\n",
      [](const auto& lines, Scene& scene, const std::string&) {
        ChildProcess listener, client;
        ASSERT_NO_FATAL_FAILURE(StartEchoListener(scene, &listener));
        std::string data(2500, '\x5a');
        data[1999] = '\n';
        scene.Write("data.bin", data);
        EXPECT_EQ(scene.Run(lines[0], &client), 0) << client.error();
        for (const char* seen : {"1000 bytes  5a 5a", "5a 0a\n", "500 bytes  5a"})
          EXPECT_NE(client.output().find(seen), std::string::npos) << seen << "\n" << client.output();
        EXPECT_NE(client.error().find("sent 3 packets, 2500 bytes in all; received 3 packets, 2500 bytes in all"),
                  std::string::npos)
            << client.error();
        Stop(&listener);
      });
  add("$ printf 'GET / HTTP/1.0\\r\\n\\r\\n' | tvcat connect --address 127.0.0.1 \\\n"
      "      --port 8080 --raw --async --wait 1000\n",
      [](const auto& lines, Scene& scene, const std::string&) { WebRequest(lines, scene, ""); });
  add("$ printf 'GET / HTTP/1.0\\r\\n\\r\\n' > request\n"
      "$ tvcat connect localhost.8080 --raw --data --wait 5000 < request > reply\n",
      [](const auto& lines, Scene& scene, const std::string&) { WebRequest(lines, scene, "reply"); });
  add("$ tvcat listen srv.7000 --raw --data > received.bin\n$ tvcat connect localhost.7000 --raw < data.bin\n"
      "$ sha256sum data.bin received.bin\n",
      [](const auto& lines, Scene& scene, const std::string&) { FileThroughRawChannel(lines, scene); });
  add("$ tvcat demo\n", [](const auto& lines, Scene& scene, const std::string&) { Demo(lines, scene); });

  // tamvex(3): the echo server, built and served a client.
  known["tamvex.3 echo"] = {[](const auto&, Scene& scene, const std::string& text) {
                              std::string why;
                              ASSERT_TRUE(scene.Compile(text, "echo", &why)) << why;
                              ChildProcess echo;
                              ASSERT_TRUE(echo.Start({scene.dir() + "/echo"}, {.pipeInput = false}));
                              // The server says nothing when it listens: a
                              // connect refused before then is tried again.
                              auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
                              std::unique_ptr<ChildProcess> client;
                              for (;;) {
                                client = std::make_unique<ChildProcess>();
                                ASSERT_TRUE(scene.Start(client.get(), "tvcat connect localhost.7000", true));
                                if (client->WaitForError("connected on channel", kWaitMs)) break;
                                ASSERT_NE(client->error().find("the connection was refused"), std::string::npos)
                                    << client->error();
                                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << client->error();
                                ASSERT_EQ(client->Wait(kWaitMs), 1);
                              }
                              client->Feed("ping\n");
                              EXPECT_TRUE(client->WaitForOutput("4 bytes  \"ping\"", kWaitMs)) << client->output();
                              client->CloseInput();
                              EXPECT_EQ(client->Wait(kWaitMs), 0) << client->error();
                              // It serves until stopped.
                              echo.Signal(SIGTERM);
                              EXPECT_EQ(echo.Wait(kWaitMs), 128 + SIGTERM) << echo.error();
                            },
                            ""};

  // The guide.
  known["guide.md program"] = {[](const auto&, Scene& scene, const std::string& text) {
                                 std::string why;
                                 ASSERT_TRUE(scene.Compile(text, "example", &why)) << why;
                                 ChildProcess p;
                                 ASSERT_TRUE(p.Start({scene.dir() + "/example"}, {.pipeInput = false}));
                                 EXPECT_EQ(p.Wait(kWaitMs), 0) << p.output() << p.error();
                                 EXPECT_NE(p.output().find("answer: hello\n"), std::string::npos) << p.output();
                                 EXPECT_NE(p.output().find("joined\n"), std::string::npos) << p.output();
                               },
                               ""};
  // The event-loop fragment: built inside a function that gives it what it
  // names; it loops for ever, so it is compiled, not run.
  known["guide.md epoll"] = {[](const auto&, Scene& scene, const std::string& text) {
                               std::string program =
                                   "#include <sys/epoll.h>\n#include \"tamvex.h\"\n"
                                   "static void handle(VekMessage *m) { (void)m; }\n"
                                   "void loop(int ep, VekWindow window);\n"
                                   "void loop(int ep, VekWindow window) {\n" +
                                   text + "}\nint main(void) { return 0; }\n";
                               std::string why;
                               EXPECT_TRUE(scene.Compile(program, "epoll_fragment", &why)) << why;
                             },
                             ""};
  add("build/bin/tvcat listen srv.7000 --echo\nbuild/bin/tvcat connect localhost.7000 --name alpha\n",
      [](const auto& lines, Scene& scene, const std::string&) { EchoListenerAndClient(lines, scene); });
  add("build/bin/tvcat listen srv.7000 --raw --data > received.bin\n"
      "build/bin/tvcat connect localhost.7000 --raw < data.bin\nsha256sum data.bin received.bin\n",
      [](const auto& lines, Scene& scene, const std::string&) { FileThroughRawChannel(lines, scene); });
  add("tvcat connect 127.0.0.1.8080 --raw\n", [](const auto& lines, Scene& scene, const std::string&) {
    OneShotServer server;
    ASSERT_NE(server.port(), 0);
    scene.UseWebPort(server.port());
    ChildProcess p;
    ASSERT_TRUE(scene.Start(&p, lines[0], true));
    ASSERT_TRUE(p.WaitForError("connected on channel", kWaitMs)) << p.error();
    p.Feed("GET / HTTP/1.0\r\n\r\n");
    // The answer is printed; the server's close, with nothing more to
    // send, is an ordinary end.
    EXPECT_TRUE(ChildProcess::PumpAll({&p}, [&] { return server.Answered(); }, kWaitMs)) << p.error();
    EXPECT_EQ(server.Request(), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(p.WaitForOutput("\"HTTP/1.0 200 OK\\r\\n", kWaitMs)) << p.output();
    EXPECT_EQ(p.Wait(kWaitMs), 0) << p.error();
    EXPECT_NE(p.error().find("(the server closed the link)"), std::string::npos) << p.error();
  });
  add("tvcat demo\n", [](const auto& lines, Scene& scene, const std::string&) { Demo(lines, scene); });

  shown("wParam:  bits 31..16", "a diagram of the notification's fields");
  shown("03:13:20.584  CLIENT_JOINED", "what tvcat prints, not a command");
  shown("tvcat listen NAME [--raw]", "the synopsis; tvcat(1) and `tvcat help` are checked against each other");
  shown("bin/tvcat", "a listing of the installed tree");
  shown("cmake -S . -B build", "the build's own steps, which the build and the README's test command perform");
  // Section 13: the guide's program built against an installed tree, as
  // the section says, with CMake and with pkg-config.
  known["guide.md find_package"] = {[](const auto&, Scene& scene, const std::string& text) {
                                      std::string why;
                                      std::string prefix = scene.Install(&why);
                                      ASSERT_FALSE(prefix.empty()) << why;
                                      mkdir((scene.dir() + "/host").c_str(), 0700);
                                      scene.Write("host/CMakeLists.txt", text);
                                      scene.Write("host/main.c", scene.Local(GuideProgram()));
                                      ChildProcess configure, build, run;
                                      ASSERT_EQ(scene.RunIn("host", "",
                                                            std::string(TAMVEX_CMAKE_COMMAND) +
                                                                " -S . -B build -DCMAKE_PREFIX_PATH=\"$1/prefix\" "
                                                                "-DCMAKE_C_COMPILER=\"$1/tools/cc\"",
                                                            &configure, 120000),
                                                0)
                                          << configure.output() << configure.error();
                                      ASSERT_EQ(scene.RunIn("host", "",
                                                            std::string(TAMVEX_CMAKE_COMMAND) + " --build build",
                                                            &build, 120000),
                                                0)
                                          << build.output() << build.error();
                                      EXPECT_EQ(scene.RunIn("host", "", "build/myhost", &run), 0) << run.error();
                                      EXPECT_NE(run.output().find("answer: hello\n"), std::string::npos)
                                          << run.output();
                                    },
                                    ""};
  known["guide.md pkg-config"] = {[](const auto& lines, Scene& scene, const std::string&) {
                                    ChildProcess which;
                                    if (scene.RunIn("", "", "command -v pkg-config", &which) != 0)
                                      GTEST_SKIP() << "pkg-config is not installed (apt-get install pkg-config)";
                                    std::string why;
                                    std::string prefix = scene.Install(&why);
                                    ASSERT_FALSE(prefix.empty()) << why;
                                    mkdir((scene.dir() + "/pc").c_str(), 0700);
                                    scene.Write("pc/main.c", scene.Local(GuideProgram()));
                                    // As the section says for a prefix that
                                    // is not searched.
                                    std::string env =
                                        "PKG_CONFIG_PATH=\"$(echo \"$1\"/prefix/lib*/pkgconfig "
                                        "\"$1\"/prefix/lib/*/pkgconfig | tr ' ' ':')\" && export PKG_CONFIG_PATH &&";
                                    ChildProcess build, run;
                                    ASSERT_EQ(lines.size(), 1u);
                                    ASSERT_EQ(scene.RunIn("pc", env, lines[0], &build, 120000), 0)
                                        << build.output() << build.error();
                                    EXPECT_EQ(scene.RunIn("pc", env,
                                                          "LD_LIBRARY_PATH=\"$(pkg-config --variable=libdir "
                                                          "tamvex)\" ./myhost",
                                                          &run),
                                              0)
                                        << run.output() << run.error();
                                    EXPECT_NE(run.output().find("answer: hello\n"), std::string::npos)
                                        << run.output();
                                  },
                                  ""};
  shown("build/bin/tamvex_bench", "the benchmarks; bench_smoke runs them");
  // The Wireshark section: each tshark line read against a capture of `tvcat
  // demo`, with the dissector as the installed plug-in would give it.
  Runner tshark = [](const auto& lines, Scene& scene, const std::string&) {
    ChildProcess which;
    if (scene.RunIn("", "", "command -v tshark", &which) != 0)
      GTEST_SKIP() << "tshark is not installed (apt-get install tshark)";
    mkdir((scene.dir() + "/tools").c_str(), 0700);
    std::string lua = std::string(TAMVEX_SOURCE_DIR) + "/tools/wireshark/tamvex.lua";
    std::string real = which.output().substr(0, which.output().find('\n'));
    // A line that loads the script itself is left as it is.
    scene.Write("tools/tshark", "#!/bin/sh\ncase \"$*\" in *lua_script:*) exec \"" + real + "\" \"$@\";; esac\n" +
                                    "exec \"" + real + "\" -X lua_script:" + lua + " \"$@\"\n");
    chmod((scene.dir() + "/tools/tshark").c_str(), 0700);
    scene.Write("capture.pcapng", ReadFile(std::string(TAMVEX_SOURCE_DIR) + "/tests/packaging/tvcat_demo.pcapng"));
    mkdir((scene.dir() + "/tools/wireshark").c_str(), 0700);
    scene.Write("tools/wireshark/tamvex.lua", ReadFile(lua));
    for (const std::string& line : lines) {
      ChildProcess run;
      ASSERT_EQ(scene.RunIn("", "", line, &run), 0) << line << "\n" << run.error();
      // Every line but the one for malformed input shows tamvex's frames.
      if (line.find("_ws.expert") != std::string::npos) continue;
      const char* seen = line.find("-T fields") != std::string::npos ? "alpha" : "TAMVEX";
      EXPECT_NE(run.output().find(seen), std::string::npos) << line << "\n" << run.output();
    }
  };
  known["@tshark -r capture.pcapng"] = {tshark, ""};
  known["@tshark -X lua_script"] = {tshark, ""};
  // The Python section: the examples are python/examples/ word for word,
  // which python.examples checks and runs.
  shown("\"\"\"A server and a client in one process", "python/examples/echo.py, run by python.examples");
  shown("\"\"\"The same with asyncio", "python/examples/async_echo.py, run by python.examples");
  // The C++ section: its programs are files of examples/ word for word,
  // which the examples tests check and run.
  shown("// The guide's C++ example", "examples/hello.cpp, run by GuideExample.HelloCppGetsItsAnswer");
  shown("// Standalone Asio glue", "examples/asio_window.hpp, run by GuideExample.AsioHostGetsEveryAnswer");
  shown("while (auto note = window.try_get())", "the drain of examples/epoll_host.cpp and asio_window.hpp");
  shown("/usr/bin/python3 -m venv", "python.wheel installs the package this way into a fresh environment");
  return known;
}

// What a document example is known as here: its text, or for the C
// programs a name (their text changes with every edit of the prose).
std::string KeyOf(const DocExample& e) {
  if (e.source == "guide.md" && e.text.find("find_package(tamvex") != std::string::npos) return "guide.md find_package";
  if (e.source == "guide.md" && e.text.rfind("cc main.c $(pkg-config", 0) == 0) return "guide.md pkg-config";
  if (e.source == "tamvex.3" && e.text.find("int main(void)") != std::string::npos) return "tamvex.3 echo";
  if (e.source == "guide.md" && e.text.rfind("#include", 0) == 0 && e.text.find("int main(void)") != std::string::npos)
    return "guide.md program";
  if (e.source == "guide.md" && e.text.find("epoll_wait(") != std::string::npos) return "guide.md epoll";
  return e.text;
}

const Known* Find(const std::map<std::string, Known>& known, const DocExample& e) {
  auto exact = known.find(KeyOf(e));
  if (exact != known.end()) return &exact->second;
  std::string first = e.text.substr(0, e.text.find('\n'));
  for (const auto& [key, k] : known)
    if (key[0] == '@' && first.rfind(key.substr(1), 0) == 0) return &k;
  return nullptr;
}

std::vector<DocExample> AllExamples() {
  std::vector<DocExample> all = GuideExamples();
  for (const char* page : {"tvcat.1", "tamvex.3"}) {
    std::vector<DocExample> more = PageExamples(page);
    all.insert(all.end(), more.begin(), more.end());
  }
  return all;
}

TEST(DocExamples, EveryExampleIsKnownHere) {
  std::vector<DocExample> all = AllExamples();
  std::map<std::string, Known> known = KnownExamples();
  ASSERT_GE(PageExamples("tvcat.1").size(), 5u);
  ASSERT_EQ(PageExamples("tamvex.3").size(), 1u);
  std::map<std::string, int> used;
  for (const DocExample& e : all) {
    if (Find(known, e) == nullptr)
      ADD_FAILURE() << e.source << " has an example this test does not know; give it a way to run in "
                    << "tests/man/doc_examples_test.cpp:\n"
                    << e.text;
    ++used[KeyOf(e)];
  }
  // And nothing known here that the documents no longer show.
  for (const auto& [key, k] : known) {
    if (key[0] == '@') continue;
    EXPECT_GT(used[key], 0) << "no document shows this example any more:\n" << key;
  }
}

// The places of the examples that run here.
std::vector<size_t> RunnableExamples() {
  std::vector<DocExample> all = AllExamples();
  std::map<std::string, Known> known = KnownExamples();
  std::vector<size_t> places;
  for (size_t i = 0; i < all.size(); ++i)
    if (const Known* k = Find(known, all[i]); k == nullptr || k->run) places.push_back(i);
  return places;
}

class DocExampleRun : public ::testing::TestWithParam<size_t> {};

TEST_P(DocExampleRun, RunsAsShown) {
  std::vector<DocExample> all = AllExamples();
  ASSERT_LT(GetParam(), all.size());
  const DocExample& e = all[GetParam()];
  std::map<std::string, Known> known = KnownExamples();
  const Known* k = Find(known, e);
  if (k == nullptr) GTEST_FAIL() << "unknown example (see EveryExampleIsKnownHere):\n" << e.text;
  ASSERT_TRUE(static_cast<bool>(k->run));
  if (!CanOpenIcmpSocket()) GTEST_SKIP() << "the driver needs an ICMP socket: run as root or with CAP_NET_RAW";
  Scene scene;
  ASSERT_TRUE(scene.ok());
  SCOPED_TRACE(e.source + ":\n" + e.text);
  k->run(Commands(e.text), scene, e.text);
}

// One test per example that runs, by its place in the documents: the
// guide's blocks, its inline commands, then the pages'.
INSTANTIATE_TEST_SUITE_P(Documents, DocExampleRun, ::testing::ValuesIn(RunnableExamples()),
                         [](const auto& info) {
                           std::vector<DocExample> all = AllExamples();
                           std::string name = all[info.param].source + "_" + std::to_string(info.param);
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace tvx::test

// The examples run as a user would run them: each in C and in C++ (on
// tamvex.hpp), which behave and print alike.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/child_process.h"
#include "support/driver_fixture.h"

namespace tvx::test {
namespace {

// Upper bound in milliseconds for each single wait, not for a whole test.
constexpr int kWaitMs = 20000;

// The language variant: "" for the C examples, "_cpp" for the C++ ones.
class Examples : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!CanOpenIcmpSocket())
      GTEST_SKIP() << "the driver needs an ICMP socket: run as root or with CAP_NET_RAW";
  }
  // With the parameter "_cpp", Example("client") ends in "/tamvex_example_client_cpp"; with "" it
  // ends in "/tamvex_example_client".
  std::string Example(const char* name) const {
    return ProgramDirectory() + "/tamvex_example_" + name + GetParam();
  }
};

TEST_P(Examples, ClientGetsItsPacketBackFromTheServer) {
  std::string port = std::to_string(FreePort());
  ChildProcess server;
  ASSERT_TRUE(server.Start({Example("server"), "srv." + port}, {.pipeInput = false}));
  // The client must not start before this line is seen: with no listener yet, its connect could
  // fail as in ClientFailsWhenNoServerListens.
  ASSERT_TRUE(server.WaitForOutput("listening as srv." + port, kWaitMs)) << server.output() << server.error();

  ChildProcess client;
  ASSERT_TRUE(client.Start({Example("client"), "localhost." + port, "hello from C"}, {.pipeInput = false}));
  EXPECT_EQ(client.Wait(kWaitMs), 0) << client.output() << client.error();
  // "hello from C" is 12 characters, hence 12 bytes. Both language variants are given this same
  // text, so the expected line does not depend on the parameter.
  EXPECT_NE(client.output().find("answer: 12 bytes: hello from C"), std::string::npos) << client.output();

  // The server ends by itself once its client has left.
  EXPECT_EQ(server.Wait(kWaitMs), 0) << server.output() << server.error();
  // Each text is searched for separately, so this proves that all four were printed, not in which
  // order.
  for (const char* seen : {"client 'example' joined", "12 bytes, sent back", "the client left", "served 1"})
    EXPECT_NE(server.output().find(seen), std::string::npos) << seen << "\n" << server.output();
}

TEST_P(Examples, ClientFailsWhenNoServerListens) {
  ChildProcess client;
  // FreePort closes its socket again before the number is used here, so the port has no listener
  // and the connect has nothing to reach.
  ASSERT_TRUE(client.Start({Example("client"), "localhost." + std::to_string(FreePort())}, {.pipeInput = false}));
  EXPECT_EQ(client.Wait(kWaitMs), 1);
  EXPECT_NE(client.error().find("could not connect"), std::string::npos) << client.error();
}

TEST_P(Examples, EpollHostGetsEveryAnswer) {
  ChildProcess host;
  ASSERT_TRUE(host.Start({Example("epoll")}, {.pipeInput = false}));
  EXPECT_EQ(host.Wait(kWaitMs), 0) << host.output() << host.error();
  for (int i = 1; i <= 5; ++i) {
    // The line break is part of the search: without it "tick 1" would also match "tick 10".
    std::string line = "answer " + std::to_string(i) + ": tick " + std::to_string(i) + "\n";
    EXPECT_NE(host.output().find(line), std::string::npos) << line << host.output();
  }
  EXPECT_NE(host.output().find("5 of 5 answers"), std::string::npos) << host.output();
}

INSTANTIATE_TEST_SUITE_P(Language, Examples, ::testing::Values("", "_cpp"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // GoogleTest does not accept an empty test name suffix, so the
                           // parameter "" cannot name itself. It becomes "C" and "_cpp" becomes
                           // "Cpp".
                           return std::string(info.param[0] == '\0' ? "C" : "Cpp");
                         });

// The guide's C++ example is examples/hello.cpp, word for word, and it runs.
std::string ReadFile(const std::string& path) {
  // A file that cannot be opened gives an empty string, not an error, so callers check for
  // emptiness themselves.
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(GuideExample, IsHelloCppWordForWord) {
  std::string guide = ReadFile(TAMVEX_SOURCE_DIR "/docs/guide.md");
  std::string hello = ReadFile(TAMVEX_SOURCE_DIR "/examples/hello.cpp");
  // An empty example would reduce the search to an empty cpp block and hide the real cause, a file
  // that was not read.
  ASSERT_FALSE(hello.empty());
  // The closing fence comes straight after the file's text, so the example must end in a line
  // break, and extra lines at the end of the guide's block fail the test.
  EXPECT_NE(guide.find("```cpp\n" + hello + "```\n"), std::string::npos)
      << "docs/guide.md must hold examples/hello.cpp whole, in a cpp block";
}

TEST(GuideExample, AsioGlueIsAsioWindowHppWordForWord) {
  std::string guide = ReadFile(TAMVEX_SOURCE_DIR "/docs/guide.md");
  std::string glue = ReadFile(TAMVEX_SOURCE_DIR "/examples/asio_window.hpp");
  ASSERT_FALSE(glue.empty());
  EXPECT_NE(guide.find("```cpp\n" + glue + "```\n"), std::string::npos)
      << "docs/guide.md must hold examples/asio_window.hpp whole, in a cpp block";
}

TEST(GuideExample, AsioHostGetsEveryAnswer) {
  std::string program = ProgramDirectory() + "/tamvex_example_asio_cpp";
  // This program is built only where Asio was found, so its absence skips the test instead of
  // failing it.
  if (access(program.c_str(), X_OK) != 0)
    GTEST_SKIP() << "standalone Asio (libasio-dev) was not found when the build was configured";
  if (!CanOpenIcmpSocket()) GTEST_SKIP() << "the driver needs an ICMP socket: run as root or with CAP_NET_RAW";
  ChildProcess host;
  // The port is picked here and passed as the program's argument, so that parallel runs are
  // unlikely to collide.
  ASSERT_TRUE(host.Start({program, std::to_string(FreePort())}, {.pipeInput = false}));
  EXPECT_EQ(host.Wait(kWaitMs), 0) << host.output() << host.error();
  for (int i = 1; i <= 3; ++i) {
    std::string line = "answer " + std::to_string(i) + ": ping " + std::to_string(i) + "\n";
    EXPECT_NE(host.output().find(line), std::string::npos) << line << host.output();
  }
}

TEST(GuideExample, HelloCppGetsItsAnswer) {
  if (!CanOpenIcmpSocket()) GTEST_SKIP() << "the driver needs an ICMP socket: run as root or with CAP_NET_RAW";
  ChildProcess host;
  ASSERT_TRUE(host.Start({ProgramDirectory() + "/tamvex_example_hello_cpp", std::to_string(FreePort())},
                         {.pipeInput = false}));
  EXPECT_EQ(host.Wait(kWaitMs), 0) << host.output() << host.error();
  // The leading space leaves the name before "joined" open; the line break pins the end of the
  // line.
  EXPECT_NE(host.output().find(" joined\n"), std::string::npos) << host.output();
  EXPECT_NE(host.output().find("answer: hello\n"), std::string::npos) << host.output();
}

}  // namespace
}  // namespace tvx::test

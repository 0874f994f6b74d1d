// The C examples run as a user would run them.
#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"
#include "support/driver_fixture.h"

namespace tvx::test {
namespace {

constexpr int kWaitMs = 20000;

std::string Example(const char* name) { return ProgramDirectory() + "/tamvex_example_" + name; }

class Examples : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanOpenIcmpSocket())
      GTEST_SKIP() << "the driver needs an ICMP socket: run as root or with CAP_NET_RAW";
  }
};

TEST_F(Examples, ClientGetsItsPacketBackFromTheServer) {
  std::string port = std::to_string(FreePort());
  ChildProcess server;
  ASSERT_TRUE(server.Start({Example("server"), "srv." + port}, {.pipeInput = false}));
  ASSERT_TRUE(server.WaitForOutput("listening as srv." + port, kWaitMs)) << server.output() << server.error();

  ChildProcess client;
  ASSERT_TRUE(client.Start({Example("client"), "localhost." + port, "hello from C"}, {.pipeInput = false}));
  EXPECT_EQ(client.Wait(kWaitMs), 0) << client.output() << client.error();
  EXPECT_NE(client.output().find("answer: 12 bytes: hello from C"), std::string::npos) << client.output();

  // The server ends by itself once its client has left.
  EXPECT_EQ(server.Wait(kWaitMs), 0) << server.output() << server.error();
  for (const char* seen : {"client 'example' joined", "12 bytes, sent back", "the client left", "served 1"})
    EXPECT_NE(server.output().find(seen), std::string::npos) << seen << "\n" << server.output();
}

TEST_F(Examples, ClientFailsWhenNoServerListens) {
  ChildProcess client;
  ASSERT_TRUE(client.Start({Example("client"), "localhost." + std::to_string(FreePort())}, {.pipeInput = false}));
  EXPECT_EQ(client.Wait(kWaitMs), 1);
  EXPECT_NE(client.error().find("could not connect"), std::string::npos) << client.error();
}

TEST_F(Examples, EpollHostGetsEveryAnswer) {
  ChildProcess host;
  ASSERT_TRUE(host.Start({Example("epoll")}, {.pipeInput = false}));
  EXPECT_EQ(host.Wait(kWaitMs), 0) << host.output() << host.error();
  for (int i = 1; i <= 5; ++i) {
    std::string line = "answer " + std::to_string(i) + ": tick " + std::to_string(i) + "\n";
    EXPECT_NE(host.output().find(line), std::string::npos) << line << host.output();
  }
  EXPECT_NE(host.output().find("5 of 5 answers"), std::string::npos) << host.output();
}

}  // namespace
}  // namespace tvx::test

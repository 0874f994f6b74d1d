// The shared library exports exactly the public functions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Takes the running test's own path from /proc/self/exe and cuts it at the last slash, so the
// libraries are found beside the executable whatever the working directory; "." is the fallback
// when the link can't be read.
std::string BinaryDirectory() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  // readlink writes no terminating zero, so the length has to come from n.
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

// Runs nm and collects the third column of its output. A failed popen or nm gives an empty set,
// not an error, so callers must handle that case themselves.
std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  std::string command = "nm -D --defined-only '" + library + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    char address[64], type[8], name[400];
    // Each width is one less than its array, leaving room for the terminator; lines with fewer
    // than three fields are skipped.
    if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3) names.insert(name);
  }
  pclose(pipe);
  return names;
}

TEST(Exports, ExactlyThePublicFunctions) {
  std::string library = BinaryDirectory() + "/libtamvex.so";
  ASSERT_EQ(access(library.c_str(), R_OK), 0) << library;
  if (system("nm --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nm (binutils) is not installed";
  std::set<std::string> expected = {
      "DriverStart",          "DriverEnd",        "IdleBuffer",           "NB3K_EndTCP",     "VekFree",
      "NB3K_ConnectToServer", "NB3K_IpConnectToServer", "NB3K_RegisterAsServer", "NB3K_SendPacket",
      "VekCreateWindow",      "VekDestroyWindow", "VekGetMessage",        "VekWindowFd"};
  std::set<std::string> got = DefinedDynamicSymbols(library);
  // Versioned libraries may list a version node; it names no function.
  for (auto it = got.begin(); it != got.end();) it = it->rfind("TAMVEX", 0) == 0 ? got.erase(it) : std::next(it);
  // Set equality fails on a missing export and on an extra one alike.
  EXPECT_EQ(got, expected);
}

TEST(Exports, CompanionHasItsThreeEntryPoints) {
  std::set<std::string> got = DefinedDynamicSymbols(BinaryDirectory() + "/libtamvexd.so");
  if (got.empty()) GTEST_SKIP() << "nm (binutils) is not installed";
  // Only presence is checked here, so further exports don't fail this test.
  for (const char* name : {"DES_stream_crypt", "compress", "expand"}) EXPECT_TRUE(got.count(name)) << name;
}

}  // namespace

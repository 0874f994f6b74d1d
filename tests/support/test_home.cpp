// Every test runs with a home directory of its own, in the build tree:
// whatever the library, the tools or the programs a test starts write under
// HOME or the XDG directories (the diagnostic log, profile files, tshark's
// settings) stays there, never in the home of whoever runs the tests.  The
// directory is emptied as the test starts, so no test sees what an earlier
// run left.  Linked into every test program (tests/CMakeLists.txt).
#include <errno.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tvx::test {
namespace {

namespace fs = std::filesystem;

std::string Safe(std::string name) {
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

class OwnHome : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    fs::path home = fs::path(TAMVEX_TEST_HOME_ROOT) / Safe(program_invocation_short_name) /
                    Safe(std::string(test.test_suite_name()) + "." + test.name());
    // A process that may not write there (a test re-run as another user)
    // keeps the path all the same: what it would write fails instead of
    // landing in a real home.
    std::error_code error;
    fs::remove_all(home, error);
    fs::create_directories(home / ".local" / "state", error);
    // Set before the test's own fixture runs, so before any thread of the
    // library exists.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_STATE_HOME", (home / ".local" / "state").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    unsetenv("TAMVEX_PROFILE_DIR");
  }
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new OwnHome);
  return true;
}();

}  // namespace
}  // namespace tvx::test

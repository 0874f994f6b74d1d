#include "core/diagnostic_log.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;

class DiagnosticLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tamvex-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    if (const char* old = std::getenv("TAMVEX_PROFILE_DIR")) old_ = old;
    ::setenv("TAMVEX_PROFILE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_.empty()) {
      ::unsetenv("TAMVEX_PROFILE_DIR");
    } else {
      ::setenv("TAMVEX_PROFILE_DIR", old_.c_str(), 1);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string LogPath() const { return dir_ + "/" + kLogFileName; }

  std::string FileContent() const {
    std::ifstream in(LogPath(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static int Count() { return plat::ProfileGetInt("Total", "Count", -1, kLogFileName); }

  static bool Entry(int key, std::string* value) {
    return plat::ProfileGetString("Log", ("Log" + std::to_string(key)).c_str(), value, kLogFileName);
  }

  std::string dir_;
  std::string old_;
};

// 2 March 2005, 09:05:07.250, a Wednesday.
constexpr plat::LocalTime kWhen{2005, 3, 3, 2, 9, 5, 7, 250};

TEST_F(DiagnosticLogTest, FirstEntryCreatesTheFile) {
  ASSERT_FALSE(fs::exists(LogPath()));
  WriteLogAt("x", kWhen);
  ASSERT_TRUE(fs::exists(LogPath()));
  std::string value;
  ASSERT_TRUE(Entry(0, &value));
  EXPECT_EQ(value, "Time:2005-3-2, 9:5:7-->x");
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(FileContent(), "[Log]\nLog0=Time:2005-3-2, 9:5:7-->x\n[Total]\nCount=1\n");
}

TEST_F(DiagnosticLogTest, CounterRunsAroundTheRing) {
  struct Case {
    const char* stored;  // nullptr: no counter in the file
    int key;
    int next;
  } cases[] = {
      {nullptr, 0, 1}, {"0", 0, 1}, {"1", 1, 2}, {"999", 999, 1000}, {"1000", 1000, 0}, {"5000", 5000, 0},
      {"garbage", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(no counter)");
    fs::remove(LogPath());
    if (c.stored) {
      ASSERT_TRUE(plat::ProfileWriteString("Total", "Count", c.stored, kLogFileName));
    }
    WriteLogAt("ring", kWhen);
    std::string value;
    ASSERT_TRUE(Entry(c.key, &value));
    EXPECT_EQ(value, "Time:2005-3-2, 9:5:7-->ring");
    EXPECT_EQ(Count(), c.next);
  }
}

TEST_F(DiagnosticLogTest, RingWrapsOverwritingTheOldestEntry) {
  ASSERT_TRUE(plat::ProfileWriteString("Log", "Log0", "oldest", kLogFileName));
  ASSERT_TRUE(plat::ProfileWriteString("Log", "Log1", "kept", kLogFileName));
  ASSERT_TRUE(plat::ProfileWriteString("Total", "Count", "1000", kLogFileName));
  WriteLogAt("last", kWhen);
  WriteLogAt("wrapped", kWhen);
  std::string value;
  ASSERT_TRUE(Entry(1000, &value));
  EXPECT_EQ(value, "Time:2005-3-2, 9:5:7-->last");
  ASSERT_TRUE(Entry(0, &value));
  EXPECT_EQ(value, "Time:2005-3-2, 9:5:7-->wrapped");
  ASSERT_TRUE(Entry(1, &value));
  EXPECT_EQ(value, "kept");
  EXPECT_EQ(Count(), 1);
}

TEST_F(DiagnosticLogTest, EntryFieldsHaveNoLeadingZeros) {
  struct Case {
    plat::LocalTime when;
    const char* text;
    const char* expected;
  } cases[] = {
      {kWhen, "x", "Time:2005-3-2, 9:5:7-->x"},
      {{2024, 12, 2, 31, 23, 59, 58, 999}, "late", "Time:2024-12-31, 23:59:58-->late"},
      {{2001, 1, 1, 1, 0, 0, 0, 0}, "", "Time:2001-1-1, 0:0:0-->"},
  };
  int key = 0;
  for (const Case& c : cases) {
    WriteLogAt(c.text, c.when);
    std::string value;
    ASSERT_TRUE(Entry(key++, &value));
    EXPECT_EQ(value, c.expected);
  }
}

TEST_F(DiagnosticLogTest, LineBreakAtTheEndIsKeptAndTheFileStaysOneLinePerKey) {
  WriteLogAt("refused packet\n", kWhen);
  WriteLogAt("second\n", kWhen);
  std::string value;
  ASSERT_TRUE(Entry(0, &value));
  EXPECT_EQ(value, "Time:2005-3-2, 9:5:7-->refused packet\n");
  ASSERT_TRUE(Entry(1, &value));
  EXPECT_EQ(value, "Time:2005-3-2, 9:5:7-->second\n");
  EXPECT_EQ(FileContent(),
            "[Log]\n"
            "Log0=Time:2005-3-2, 9:5:7-->refused packet\\n\n"
            "Log1=Time:2005-3-2, 9:5:7-->second\\n\n"
            "[Total]\n"
            "Count=2\n");
}

TEST_F(DiagnosticLogTest, LongTextIsCutToFitTheEntry) {
  const std::string prefix = "Time:2005-3-2, 9:5:7-->";
  const std::string text(5000, 'a');
  WriteLogAt(text.c_str(), kWhen);
  std::string value;
  ASSERT_TRUE(Entry(0, &value));
  EXPECT_EQ(value.size(), 399u) << "400 bytes with the terminating NUL";
  EXPECT_EQ(value, prefix + text.substr(0, 399 - prefix.size()));
  EXPECT_EQ(Count(), 1);
}

TEST_F(DiagnosticLogTest, OtherContentOfTheFileSurvives) {
  const std::string before =
      "; kept by an operator\n"
      "[Notes]\n"
      "Owner=ops\n"
      "\n"
      "[Log]\n"
      "Log0=Time:2000-1-1, 0:0:0-->earlier\n"
      "Custom=value\n"
      "[Total]\n"
      "Count=1\n";
  {
    std::ofstream out(LogPath(), std::ios::binary);
    out << before;
  }
  WriteLogAt("next", kWhen);
  const std::string expected =
      "; kept by an operator\n"
      "[Notes]\n"
      "Owner=ops\n"
      "\n"
      "[Log]\n"
      "Log0=Time:2000-1-1, 0:0:0-->earlier\n"
      "Custom=value\n"
      "Log1=Time:2005-3-2, 9:5:7-->next\n"
      "[Total]\n"
      "Count=2\n";
  EXPECT_EQ(FileContent(), expected);
}

TEST_F(DiagnosticLogTest, WriteLogStampsTheLocalClock) {
  plat::LocalTime before = plat::GetLocalTime();
  WriteLog("now");
  std::string value;
  ASSERT_TRUE(Entry(0, &value));
  std::string datePrefix = "Time:" + std::to_string(before.year) + "-" + std::to_string(before.month) + "-";
  EXPECT_EQ(value.rfind(datePrefix, 0), 0u) << value;
  EXPECT_EQ(value.substr(value.size() - 6), "-->now");
  EXPECT_EQ(Count(), 1);
}

// Every writer logs distinct texts; afterwards the counter must have moved by
// the number of writes and every text must sit under its own key.
void ExpectAllEntries(const std::set<std::string>& texts) {
  int count = plat::ProfileGetInt("Total", "Count", -1, kLogFileName);
  EXPECT_EQ(count, static_cast<int>(texts.size()));
  std::set<std::string> found;
  for (int key = 0; key < count; ++key) {
    std::string value;
    ASSERT_TRUE(plat::ProfileGetString("Log", ("Log" + std::to_string(key)).c_str(), &value, kLogFileName))
        << key;
    size_t arrow = value.find("-->");
    ASSERT_NE(arrow, std::string::npos);
    found.insert(value.substr(arrow + 3));
  }
  EXPECT_EQ(found, texts);
}

TEST_F(DiagnosticLogTest, ConcurrentThreadsLoseNoEntry) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) WriteLog(("thread " + std::to_string(t) + " #" + std::to_string(i)).c_str());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> texts;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) texts.insert("thread " + std::to_string(t) + " #" + std::to_string(i));
  }
  ExpectAllEntries(texts);
}

TEST_F(DiagnosticLogTest, ConcurrentProcessesLoseNoEntry) {
  constexpr int kChildren = 3, kEach = 40;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) WriteLog(("process " + std::to_string(c) + " #" + std::to_string(i)).c_str());
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (int i = 0; i < kEach; ++i) WriteLog(("parent #" + std::to_string(i)).c_str());
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> texts;
  for (int c = 0; c < kChildren; ++c) {
    for (int i = 0; i < kEach; ++i) texts.insert("process " + std::to_string(c) + " #" + std::to_string(i));
  }
  for (int i = 0; i < kEach; ++i) texts.insert("parent #" + std::to_string(i));
  ExpectAllEntries(texts);
}

}  // namespace
}  // namespace tvx

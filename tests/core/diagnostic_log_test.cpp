/*
 * Drives WriteLog and WriteLogAt against a real profile file in a temporary directory and checks
 * the file's bytes, its entries and its counter. An entry goes under key LogN of [Log], where N is
 * the Count of [Total]; the counter then moves on, and from 1000 it goes back to 0. WriteLogAt
 * takes the time from the caller, so tests can compare whole lines, while WriteLog stamps the
 * current time. The later tests put odd files, a held lock, forks and concurrent writers in the
 * way. Forked children report through pipes and exit statuses, because a gtest failure recorded in
 * a child would not reach the parent.
 */
#include "core/diagnostic_log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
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

// Gives each test an empty profile directory of its own, named to the code under test through
// TAMVEX_PROFILE_DIR. The variable belongs to the whole process, so tests of this fixture must not
// run in parallel threads of one process.
class DiagnosticLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/tamvex-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TAMVEX_PROFILE_DIR")) old_ = old;
    ::setenv("TAMVEX_PROFILE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_.empty()) {
      ::unsetenv("TAMVEX_PROFILE_DIR");
    } else {
      ::setenv("TAMVEX_PROFILE_DIR", old_.c_str(), 1);
    }
    // The overload with an error code keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string LogPath() const { return dir_ + "/" + kLogFileName; }

  // Reads the raw bytes past the profile functions, so tests also see quoting, section order and
  // stray lines. A file that cannot be opened gives an empty string.
  std::string FileContent() const {
    std::ifstream in(LogPath(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The default of -1 tells a missing counter from a stored 0, which is a regular value after the
  // ring has wrapped.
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
  // Comparing the whole file also shows that a new file gets [Log] before [Total].
  EXPECT_EQ(FileContent(), "[Log]\nLog0=Time:2005-3-2, 9:5:7-->x\n[Total]\nCount=1\n");
}

TEST_F(DiagnosticLogTest, CounterRunsAroundTheRing) {
  // The stored counter is the key of the next entry, not the number of entries. With "999" the
  // entry goes to Log999 and 1000 is stored; with "1000" it goes to Log1000 and 0 is stored, so
  // the ring has 1001 keys.
  struct Case {
    const char* stored;  // nullptr: no counter in the file
    int key;
    int next;
  } cases[] = {
      {nullptr, 0, 1},         {"0", 0, 1},       {"1", 1, 2},       {"999", 999, 1000},
      {"1000", 1000, 0},       {"garbage", 0, 1},
      // A counter outside the ring starts it again at its first key.
      {"1001", 0, 1},          {"5000", 0, 1},    {"99999999999", 0, 1}, {"-1", 0, 1},
      {"-2147483648", 0, 1},   {"-99999999999", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(no counter)");
    // Without this, the entries and the counter of the case before would still be in the file, and
    // the comparison of the whole content would fail.
    fs::remove(LogPath());
    if (c.stored) {
      ASSERT_TRUE(plat::ProfileWriteString("Total", "Count", c.stored, kLogFileName));
    }
    WriteLogAt("ring", kWhen);
    std::string value;
    ASSERT_TRUE(Entry(c.key, &value));
    EXPECT_EQ(value, "Time:2005-3-2, 9:5:7-->ring");
    EXPECT_EQ(Count(), c.next);
    // The file holds this one entry and the counter, nothing else.
    const std::string line = "Log" + std::to_string(c.key) + "=Time:2005-3-2, 9:5:7-->ring\n";
    const std::string counter = "Count=" + std::to_string(c.next) + "\n";
    // Section order follows which section came first: storing a counter beforehand creates [Total]
    // ahead of [Log], while a file made by the entry itself begins with [Log].
    EXPECT_EQ(FileContent(), c.stored ? "[Total]\n" + counter + "[Log]\n" + line
                                      : "[Log]\n" + line + "[Total]\n" + counter);
  }
}

// The first write finds the counter out of range and uses key 0, and the next four count on from
// there. So five writes give Log0 to Log4 and Count=5, and no key with a negative number.
TEST_F(DiagnosticLogTest, NegativeCounterKeepsTheFileWithinTheRing) {
  ASSERT_TRUE(plat::ProfileWriteString("Total", "Count", "-2147483648", kLogFileName));
  for (int i = 0; i < 5; ++i) WriteLogAt(("entry " + std::to_string(i)).c_str(), kWhen);
  EXPECT_EQ(FileContent(),
            "[Total]\n"
            "Count=5\n"
            "[Log]\n"
            "Log0=Time:2005-3-2, 9:5:7-->entry 0\n"
            "Log1=Time:2005-3-2, 9:5:7-->entry 1\n"
            "Log2=Time:2005-3-2, 9:5:7-->entry 2\n"
            "Log3=Time:2005-3-2, 9:5:7-->entry 3\n"
            "Log4=Time:2005-3-2, 9:5:7-->entry 4\n");
}

TEST_F(DiagnosticLogTest, RingWrapsOverwritingTheOldestEntry) {
  ASSERT_TRUE(plat::ProfileWriteString("Log", "Log0", "oldest", kLogFileName));
  ASSERT_TRUE(plat::ProfileWriteString("Log", "Log1", "kept", kLogFileName));
  ASSERT_TRUE(plat::ProfileWriteString("Total", "Count", "1000", kLogFileName));
  // With Count=1000 this entry goes to Log1000 and the counter becomes 0; the next one then
  // replaces Log0 and leaves 1. Log1 stays, because a wrap overwrites one key at a time and does
  // not clear the ring.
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
    // The third number of a LocalTime is the day of the week and the last the milliseconds.
    // Neither shows in an entry: {2024, 12, 2, 31, ...} gives 2024-12-31.
    plat::LocalTime when;
    const char* text;
    const char* expected;
  } cases[] = {
      {kWhen, "x", "Time:2005-3-2, 9:5:7-->x"},
      {{2024, 12, 2, 31, 23, 59, 58, 999}, "late", "Time:2024-12-31, 23:59:58-->late"},
      {{2001, 1, 1, 1, 0, 0, 0, 0}, "", "Time:2001-1-1, 0:0:0-->"},
  };
  // The file is kept between the cases, so their entries land under keys 0, 1 and 2.
  int key = 0;
  for (const Case& c : cases) {
    WriteLogAt(c.text, c.when);
    std::string value;
    ASSERT_TRUE(Entry(key++, &value));
    EXPECT_EQ(value, c.expected);
  }
}

// Each entry is one line "LogN=Time:...-->text": the final line break of the
// text is dropped, any other becomes a space, and nothing else is escaped.
TEST_F(DiagnosticLogTest, EveryTextIsOneLineOfTheFile) {
  // The stamp is 23 characters long. A value is cut at 399 characters with the stamp counted in,
  // which leaves 376 for the text in the over-long cases.
  const std::string stamp = "Time:2005-3-2, 9:5:7-->";
  // Holds a lone CR, a lone LF, a CRLF pair and then backslashes followed by letters. The pair
  // counts as one break and gives one space, so the result is "a b c d\e\n", where the last two
  // characters are a backslash and an n.
  const std::string channel = "a\rb\nc\r\nd\\e\\n";  // what a peer may name a channel
  const std::string refused = channel + " thread send too long packet, length = 32000\n";
  const std::string longText = std::string(500, 'a') + "\n";
  std::string longBreaks;
  for (int i = 0; i < 300; ++i) longBreaks += "x\r\n";
  struct Case {
    std::string name;
    std::string text;
    std::string line;  // the entry's line in the file, without its line feed
  } cases[] = {
      {"plain", "plain text", "Log0=" + stamp + "plain text"},
      {"final LF", "refused packet\n", "Log0=" + stamp + "refused packet"},
      {"final CRLF", "refused packet\r\n", "Log0=" + stamp + "refused packet"},
      {"final CR", "refused packet\r", "Log0=" + stamp + "refused packet"},
      {"LF inside", "one\ntwo\n", "Log0=" + stamp + "one two"},
      {"CRLF inside", "one\r\ntwo", "Log0=" + stamp + "one two"},
      {"CR inside", "one\rtwo", "Log0=" + stamp + "one two"},
      {"two breaks at the end: the first is inside", "end\n\n", "Log0=\"" + stamp + "end \""},
      {"only a break", "\n", "Log0=" + stamp},
      {"empty", "", "Log0=" + stamp},
      {"backslashes stay", "C:\\dir\\new \\n \\\\ \\", "Log0=" + stamp + "C:\\dir\\new \\n \\\\ \\"},
      {"a channel name with CR, LF and backslashes", refused,
       "Log0=" + stamp + "a b c d\\e\\n thread send too long packet, length = 32000"},
      {"over-long", longText, "Log0=" + stamp + std::string(399 - stamp.size(), 'a')},
      // Cut after a blank: the profile file quotes a value that ends in one.
      {"over-long with breaks", longBreaks, "Log0=\"" + stamp + [&] {
         // Builds the expected "x x x ..." by position: an x at even indexes, a space at odd ones.
         // The 376 characters end at index 375, which is odd, so the cut leaves a space at the end
         // and the value must be quoted.
         std::string s;
         while (s.size() < 399 - stamp.size()) s += s.size() % 2 ? ' ' : 'x';
         return s;
       }() + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file, so its entry is always Log0 and the counter ends at 1.
    fs::remove(LogPath());
    WriteLogAt(c.text.c_str(), kWhen);
    EXPECT_EQ(FileContent(), "[Log]\n" + c.line + "\n[Total]\nCount=1\n");
  }
}

TEST_F(DiagnosticLogTest, FileOfTheEarlierFormatIsReadAndContinued) {
  // Entries there end in an escaped line break; values were escaped.
  const std::string before =
      "[Log]\n"
      "Log0=Time:2026-12-22, 6:3:24-->drvlog thread send too long packet, length = 32000\\n\n"
      "Log1=Time:2026-12-22, 6:3:25-->c\\\\d\\r\\n thread send too many packet\\n\n"
      "[Total]\n"
      "Count=2\n";
  {
    // The inner scope closes the stream, so the bytes are in the file before the log reads it.
    std::ofstream out(LogPath(), std::ios::binary);
    out << before;
  }
  // Count=2 sends this entry to Log2. The two older lines must come back byte for byte: their
  // backslashes are neither decoded nor escaped a second time when the file is rewritten.
  WriteLogAt("drvlog thread send too many packet\n", kWhen);
  EXPECT_EQ(FileContent(),
            "[Log]\n"
            "Log0=Time:2026-12-22, 6:3:24-->drvlog thread send too long packet, length = 32000\\n\n"
            "Log1=Time:2026-12-22, 6:3:25-->c\\\\d\\r\\n thread send too many packet\\n\n"
            "Log2=Time:2005-3-2, 9:5:7-->drvlog thread send too many packet\n"
            "[Total]\n"
            "Count=3\n");

  // Round the ring: an old entry is replaced by one of the new form.
  ASSERT_TRUE(plat::ProfileWriteString("Total", "Count", "1000", kLogFileName));
  // Log1000 does not exist yet and is added at the end of [Log], after Log2. The following write
  // finds Log0 and replaces it where it stands, so the file is not sorted by key.
  WriteLogAt("last\n", kWhen);
  WriteLogAt("first again\n", kWhen);
  EXPECT_EQ(FileContent(),
            "[Log]\n"
            "Log0=Time:2005-3-2, 9:5:7-->first again\n"
            "Log1=Time:2026-12-22, 6:3:25-->c\\\\d\\r\\n thread send too many packet\\n\n"
            "Log2=Time:2005-3-2, 9:5:7-->drvlog thread send too many packet\n"
            "Log1000=Time:2005-3-2, 9:5:7-->last\n"
            "[Total]\n"
            "Count=1\n");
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
  // The new key goes in at the end of the existing [Log] section, after the unrelated Custom key
  // and before [Total]. The comment, the blank line and the other section keep their places.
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
  // Only the year and month are compared, since the day or time may move on between reading the
  // clock and writing the entry.
  std::string datePrefix = "Time:" + std::to_string(before.year) + "-" + std::to_string(before.month) + "-";
  // rfind with position 0 can match at the start only, so this tests for a prefix.
  EXPECT_EQ(value.rfind(datePrefix, 0), 0u) << value;
  EXPECT_EQ(value.substr(value.size() - 6), "-->now");
  EXPECT_EQ(Count(), 1);
}

// Runs `call` in a child process and tells whether it returned within the
// deadline (a call that hangs is killed with its child).
bool ReturnsWithin(const std::function<void()>& call, int deadlineMs) {
  // The child writes one byte here once the call has returned. The parent waits on the pipe
  // because waitpid has no time limit of its own.
  int done[2];
  if (::pipe(done) != 0) return false;
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::close(done[0]);
    call();
    // The child leaves by _exit, so it neither runs the parent's exit handlers nor flushes output
    // buffers copied by the fork.
    char c = 'R';
    ::_exit(::write(done[1], &c, 1) == 1 ? 0 : 1);
  }
  ::close(done[1]);
  // The parent has closed its own write end, so a child that dies before writing also wakes this
  // poll, by hanging up. That is why the exit status is checked as well below.
  pollfd p{done[0], POLLIN, 0};
  bool returned = ::poll(&p, 1, deadlineMs) == 1;
  // The kill has to come before waitpid, which would otherwise block for as long as the call
  // hangs.
  if (!returned) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(done[0]);
  return returned && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An upper limit for telling a hang from a slow machine, not an expected duration. The lock test
// allows half of it, 10 seconds.
constexpr int kGenerousMs = 20000;

std::string ContentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What is at the log's path, as lstat sees it, and the content of a regular
// file there.
struct PathState {
  bool exists;
  mode_t type;
  // Kept at 0 for anything but a regular file, so a directory's own size plays no part in the
  // comparison.
  off_t size;
  std::string content;
  bool operator==(const PathState&) const = default;
};

// lstat looks at a link itself instead of following it. Content is read from regular files only:
// opening a FIFO without a writer would block, and reading /dev/zero would never end.
PathState StateOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return PathState{false, 0, 0, {}};
  return PathState{true, static_cast<mode_t>(st.st_mode & S_IFMT), S_ISREG(st.st_mode) ? st.st_size : 0,
                   S_ISREG(st.st_mode) ? ContentOf(path) : std::string()};
}

TEST_F(DiagnosticLogTest, OddFileAtTheLogsPathIsLeftAlone) {
  const std::string target = dir_ + "/target.ini";
  const std::string targetContent = "[Total]\nCount=3\n";
  // Just above the bound, and a valid profile file otherwise.
  std::string huge = "[Total]\nCount=3\n[Notes]\n";
  while (huge.size() <= plat::kProfileFileMaxBytes) huge += "; filler filler filler filler filler filler\n";
  struct Case {
    const char* name;
    // An ASSERT inside one of these lambdas leaves only the lambda, so the case would still run on
    // after a failed setup.
    std::function<void(const std::string& path)> make;
  } cases[] = {
      {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"symbolic link to /dev/zero",
       [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }},
      {"symbolic link to a FIFO",
       [&](const std::string& path) {
         ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
       }},
      {"symbolic link to a regular file",
       [&](const std::string& path) {
         // The temporary stream is destroyed at the end of this statement, so the content is
         // written out before the link is made.
         std::ofstream(target, std::ios::binary) << targetContent;
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
       }},
      {"dangling symbolic link",
       [&](const std::string& path) { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); }},
      {"directory", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
      {"file above the size bound",
       [&](const std::string& path) {
         std::ofstream out(path, std::ios::binary);
         out << huge;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link and not what it points to, so the target left by the case before
    // needs a removal of its own.
    fs::remove_all(LogPath());
    fs::remove_all(target);
    c.make(LogPath());
    const PathState before = StateOf(LogPath());
    // For the dangling link this records that the target does not exist, so the later comparison
    // also catches a file created through the link.
    const PathState targetBefore = StateOf(target);
    // Run in a child because a blocked open or read would otherwise stop the whole test program.
    // What the call did is still visible here, through the file system.
    EXPECT_TRUE(ReturnsWithin([] { WriteLog("refused packet\n"); }, kGenerousMs)) << "the call hung";
    EXPECT_TRUE(StateOf(LogPath()) == before) << "the log's path was changed";
    EXPECT_TRUE(StateOf(target) == targetBefore) << "what the link names was changed";
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // The lock file is expected in every case: the log creates it beside its own file and leaves
    // it there, even when the entry is refused.
    std::vector<std::string> expected{kLogFileName, std::string(kLogFileName) + ".lock"};
    if (targetBefore.exists) expected.push_back("target.ini");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected) << "no temporary file is left";
  }
}

// Without a usable lock file the entry is dropped rather than written unlocked, so no log file may
// appear.
TEST_F(DiagnosticLogTest, OddLockFileSkipsTheEntry) {
  const std::string lock = LogPath() + ".lock";
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"symbolic link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", lock.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lock);
    c.make();
    EXPECT_TRUE(ReturnsWithin([] { WriteLog("refused packet\n"); }, kGenerousMs)) << "the call hung";
    EXPECT_FALSE(fs::exists(LogPath()));
  }
}

TEST_F(DiagnosticLogTest, FullRingFitsWithinTheSizeBound) {
  // Every key holds an entry of the greatest length, and the blanks at its
  // ends make it quoted: the largest ring the log itself writes.
  std::string content = "[Log]\n";
  // 397 letters and the two blanks around them make 399 characters, the greatest length of a
  // value. With the key, the quotes and the line feed, a line takes 407 to 410 bytes.
  const std::string longest(399 - 2, 'x');
  for (int key = 0; key <= 1000; ++key) {
    content += "Log" + std::to_string(key) + "=\" " + longest + " \"\n";
  }
  content += "[Total]\nCount=1000\n";
  // The 1001 entries and the counter add up to 409325 bytes here, so the bound has to be above
  // 818650.
  ASSERT_LT(content.size() * 2, plat::kProfileFileMaxBytes) << "the bound is comfortably above a full ring";
  {
    std::ofstream out(LogPath(), std::ios::binary);
    out << content;
  }
  // A file above the bound would be left alone, as an earlier test shows; an entry at key 1000 and
  // a counter of 0 prove that this one was read and rewritten.
  WriteLogAt("fits", kWhen);
  std::string value;
  ASSERT_TRUE(Entry(1000, &value));
  EXPECT_EQ(value, "Time:2005-3-2, 9:5:7-->fits");
  EXPECT_EQ(Count(), 0);
}

TEST_F(DiagnosticLogTest, EntryIsSkippedWhileAnotherProcessHoldsTheLock) {
  // The child takes the lock itself and holds it until told to let go.
  int held[2], release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  // A counter of 7 makes skipped entries visible: had one moved the counter, the entry written at
  // the end would not land at Log7.
  ASSERT_TRUE(plat::ProfileWriteString("Total", "Count", "7", kLogFileName));
  const std::string before = FileContent();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open((LogPath() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int rc = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 0 : 2;
    char c = 'L';
    // Sent even if taking the lock failed, so the parent does not wait in vain. The failure stays
    // in rc and shows in the exit status.
    if (::write(held[1], &c, 1) != 1) rc = 3;
    pollfd p{release[0], POLLIN, 0};
    // The 60 seconds are well above the parent's limit of 10, so a call that waited for the lock
    // without end would be measured as too slow.
    if (::poll(&p, 1, 60000) != 1) rc = 4;  // the parent went away
    ::_exit(rc);
  }
  pollfd childHolds{held[0], POLLIN, 0};
  ASSERT_EQ(::poll(&childHolds, 1, kGenerousMs), 1) << "the child never took the lock";

  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    WriteLogAt("skipped", kWhen);
    auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // A wait without limit would last until the child's own time-out.
    EXPECT_LT(tookMs, kGenerousMs / 2) << "the call waited for the lock";
    EXPECT_EQ(FileContent(), before) << "an entry was written without the lock";
  }
  // Callers of one process that queue behind each other give up as well.
  auto start = std::chrono::steady_clock::now();
  // The four calls share one limit of 10 seconds, so their waits must stay short even when they
  // are added up.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([] { WriteLog("skipped too"); });
  for (auto& t : threads) t.join();
  auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(tookMs, kGenerousMs / 2) << "the calls waited for the lock";
  EXPECT_EQ(FileContent(), before) << "an entry was written without the lock";

  char c = 'R';
  EXPECT_EQ(::write(release[1], &c, 1), 1);
  int status = 0;
  // The child's exit closes its descriptor and so releases the lock. Waiting for it here ensures
  // the lock is free before the next entry is tried.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Once the lock is free again the log takes entries again.
  WriteLogAt("written", kWhen);
  std::string value;
  ASSERT_TRUE(Entry(7, &value));
  EXPECT_EQ(value, "Time:2005-3-2, 9:5:7-->written");
  EXPECT_EQ(Count(), 8);
  for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);
}

// A thread of the parent is held inside a batch write as the process forks:
// once with the file's lock in hand, once while the test holds the lock, so
// that the write's helper still waits for it.  The child inherits neither
// the write under way nor a hold on the lock: once the parent has let go,
// the parent takes the lock again, and the child writes its own entry.
std::atomic<int> gInBatch{0};
std::atomic<int> gLetBatchGo{0};

// Runs on the thread that writes, as the batch observer: it reports that the batch has begun and
// then blocks. The loop rereads the flag after each wake, and a release that came before the wait
// is not missed, because wait returns at once when the value is no longer 0.
void HoldTheBatch() {
  gInBatch.store(1);
  gInBatch.notify_all();
  for (int g = gLetBatchGo.load(); g == 0; g = gLetBatchGo.load()) gLetBatchGo.wait(g);
}

TEST_F(DiagnosticLogTest, ChildForkedDuringABatchLogsAndKeepsNoLock) {
  for (bool testHoldsTheLock : {false, true}) {
    SCOPED_TRACE(testHoldsTheLock ? "the write's helper waits for the lock" : "the write holds the lock");
    int held = -1;
    if (testHoldsTheLock) {
      // flock belongs to the opened file and not to the process, so this lock also shuts out the
      // writer thread, although it runs in the same process.
      held = ::open((LogPath() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(held, 0);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    // Both flags are still 1 from the first round. They must be cleared before the writer starts,
    // or this round would fork too early and the batch would not be held.
    gInBatch.store(0);
    gLetBatchGo.store(0);
    SetLogBatchObserver(HoldTheBatch);
    std::thread writer([] { WriteLogAt("parent", kWhen); });
    for (int i = gInBatch.load(); i == 0; i = gInBatch.load()) gInBatch.wait(i);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child has its own copy of the flags, which nobody will set, so its own write would
      // block forever in the observer.
      SetLogBatchObserver(nullptr);
      // The forked descriptor shares the parent's lock, which lasts until the last copy is closed.
      // If the child kept its copy, the close in the parent would release nothing.
      if (held >= 0) ::close(held);  // the test's own lock is the parent's
      pollfd p{go[0], POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1) ::_exit(2);  // the parent went away
      // The key the child's entry will get. Count() gives -1 if no counter exists yet, and the
      // first entry then goes to key 0.
      const int key = std::max(Count(), 0);
      WriteLogAt("child", kWhen);
      std::string value;
      ::_exit(Entry(key, &value) && value == "Time:2005-3-2, 9:5:7-->child" ? 0 : 1);
    }
    SetLogBatchObserver(nullptr);
    gLetBatchGo.store(1);
    gLetBatchGo.notify_all();
    writer.join();
    if (held >= 0) ::close(held);  // the write's helper takes the lock, then lets go
    {
      // The child still waits on its pipe here, so a hold it had inherited would still be in force
      // and make this fail. The scope ends before the child is told to write, so that it does not
      // find the lock taken by this object.
      plat::ProfileFileLock again(kLogFileName, kGenerousMs);
      EXPECT_TRUE(again.held()) << "the child kept the parent's lock";
    }
    char c = 'G';
    EXPECT_EQ(::write(go[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's entry was not written: " << status;
    ::close(go[0]);
    ::close(go[1]);
  }
}

// Every writer logs distinct texts; afterwards the counter must have moved by
// the number of writes and every text must sit under its own key.
void ExpectAllEntries(const std::set<std::string>& texts) {
  // Keys are read from 0 up to the counter, so this holds only for a log that began empty and has
  // not wrapped, which means at most 1000 entries.
  int count = plat::ProfileGetInt("Total", "Count", -1, kLogFileName);
  EXPECT_EQ(count, static_cast<int>(texts.size()));
  std::set<std::string> found;
  for (int key = 0; key < count; ++key) {
    std::string value;
    ASSERT_TRUE(plat::ProfileGetString("Log", ("Log" + std::to_string(key)).c_str(), &value, kLogFileName))
        << key;
    size_t arrow = value.find("-->");
    ASSERT_NE(arrow, std::string::npos);
    // Skips the three characters of the arrow. The first arrow in the value is the one that ends
    // the stamp, so an arrow inside the text would do no harm.
    found.insert(value.substr(arrow + 3));
  }
  // With the counter equal to the number of distinct texts, equal sets mean that each text was
  // stored exactly once: a duplicate would leave another one missing.
  EXPECT_EQ(found, texts);
}

TEST_F(DiagnosticLogTest, ConcurrentThreadsLoseNoEntry) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, as the loop changes it while the threads are already running. The 8
    // times 25 writes make 200 entries, well within the ring.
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
  // The parent writes while the children do, so four processes compete and the log should end with
  // 3 times 40 plus 40, or 160 entries.
  for (int i = 0; i < kEach; ++i) WriteLog(("parent #" + std::to_string(i)).c_str());
  for (pid_t pid : children) {
    int status = 0;
    // All children must have ended before the file is checked, or entries still on their way would
    // count as lost.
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

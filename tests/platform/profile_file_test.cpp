/*
 * Runs the profile (INI) functions against real files and compares results byte by byte. The
 * fixture gives each test a new temporary directory and points TAMVEX_PROFILE_DIR at it, so a bare
 * name means the same file to the library calls and to the fixture's own helpers. Most tests go
 * through a table: put known bytes, call, then compare the whole file and the value read back.
 * Later tests add threads, and the lock tests fork a child and use pipes to fix the order of steps
 * between the two processes.
 */
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace tvx::plat {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the object (nullptr unsets).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty old_ means the variable was not set, which differs from set to an empty string, so
    // it is unset again. Objects for one variable may nest: they are destroyed in reverse order,
    // and each puts back what it found.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept and the destructor uses it again, so the name must outlive the
  // object; the callers here pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

class ProfileFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/tamvex-profile-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Built in place: ScopedEnv has a destructor but no move of its own, so a temporary copied
    // into env_ would restore the old environment as soon as it died.
    env_.emplace("TAMVEX_PROFILE_DIR", dir_.c_str());
  }
  void TearDown() override {
    env_.reset();
    // With an error_code, remove_all reports a failure there instead of throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string PathOf(const char* name) const { return dir_ + "/" + name; }

  // Writes exactly the given bytes in place of any earlier content. The assertion returns from Put
  // only, so after a failure the calling test runs on.
  void Put(const char* name, const std::string& content) const {
    std::ofstream out(PathOf(name), std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good());
  }

  // Returns the raw bytes of the file. A missing file gives an empty string, just as an empty file
  // does, so tests that care about existence use Entries or fs::exists.
  std::string Get(const char* name) const {
    std::ifstream in(PathOf(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // directory_iterator has no fixed order; sorting lets tests compare with a literal list.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  std::optional<ScopedEnv> env_;
};

constexpr const char* kFile = "test.ini";

TEST_F(ProfileFileTest, MissingFileSectionOrKeyGivesTheDefault) {
  EXPECT_EQ(ProfileGetInt("Total", "Count", 17, kFile), 17);
  // A failed read must leave the output alone, so the sentinel has to survive.
  std::string value = "untouched";
  EXPECT_FALSE(ProfileGetString("Total", "Count", &value, kFile));
  EXPECT_EQ(value, "untouched");

  // Count exists only under [Other]: a lookup that ignored sections would give 5 instead of the
  // default 17.
  Put(kFile, "[Other]\nCount=5\n[Total]\nNumber=6\n");
  EXPECT_EQ(ProfileGetInt("Missing", "Count", -3, kFile), -3);
  EXPECT_EQ(ProfileGetInt("Total", "Count", 17, kFile), 17) << "a key of another section does not count";
  EXPECT_FALSE(ProfileGetString("Total", "Count", &value, kFile));
  EXPECT_EQ(ProfileGetInt("Total", "Number", 17, kFile), 6);
}

// The number is read as optional blanks, an optional sign directly before the digits, then digits
// up to the first other character. So "12abc" gives 12, "0x10" stops at the x and gives 0, and "-
// 5" gives 0. Values out of range are clamped to INT_MAX or INT_MIN, and a surrounding pair of
// quotes is dropped first.
TEST_F(ProfileFileTest, IntegerValuesReadAsADecimalPrefix) {
  struct Case {
    const char* stored;
    int expected;
  } cases[] = {
      {"42", 42},          {"  -7", -7},           {"+3", 3},       {"12abc", 12},
      {"abc", 0},          {"", 0},                {"0x10", 0},     {"- 5", 0},
      {"007", 7},          {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
      {"\"17\"", 17},      {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
  };
  for (const Case& c : cases) {
    Put(kFile, std::string("[S]\nk=") + c.stored + "\n");
    // The default 99 is none of the expected results, so a 0 shows that the key was found but held
    // no number. A key that is present never falls back to the default.
    EXPECT_EQ(ProfileGetInt("S", "k", 99, kFile), c.expected) << "stored: \"" << c.stored << "\"";
  }
}

TEST_F(ProfileFileTest, NamesMatchWithoutRegardToCase) {
  Put(kFile, "[ToTaL]\r\n  cOuNt = 5 \r\n");
  EXPECT_EQ(ProfileGetInt("TOTAL", "count", 0, kFile), 5);
  EXPECT_EQ(ProfileGetInt("total", "COUNT", 0, kFile), 5);
  // The line is rebuilt as key, equals sign and value, so the indentation and the blanks around
  // the old text go away.
  ASSERT_TRUE(ProfileWriteString("total", "COUNT", "6", kFile));
  // The key keeps its spelling and its line its terminator; nothing is added.
  EXPECT_EQ(Get(kFile), "[ToTaL]\r\ncOuNt=6\r\n");
}

TEST_F(ProfileFileTest, UpdateChangesOnlyTheKeysLine) {
  // The text holds near misses: a Log1 in another section, a comment with an equals sign, lines
  // without one, and mixed line ends. All of them must survive both updates byte for byte.
  const std::string before =
      "; written by hand\n"
      "\n"
      "[Other]\n"
      "Log1=belongs to Other\n"
      "a line without equals sign\n"
      "   \t\n"
      "[Log]\r\n"
      "; a comment = with an equals sign\n"
      "Log1=old value\n"
      "Log2=two\n"
      "\n"
      "[Total]\n"
      "Count=3";  // no final line break
  Put(kFile, before);
  ASSERT_TRUE(ProfileWriteString("Log", "Log1", "new value", kFile));
  std::string expected = before;
  // 14 is the length of "Log1=old value". The search text includes the value, so it skips the Log1
  // line under [Other].
  expected.replace(expected.find("Log1=old value"), 14, "Log1=new value");
  EXPECT_EQ(Get(kFile), expected);

  // The last line has no line break, and updating it adds none. Adding a new key after such a line
  // does add one, as the next test's table shows.
  ASSERT_TRUE(ProfileWriteString("Total", "Count", "4", kFile));
  expected.replace(expected.find("Count=3"), 7, "Count=4");
  EXPECT_EQ(Get(kFile), expected);
  EXPECT_EQ(ProfileGetInt("Total", "Count", 0, kFile), 4);
}

// Each case writes k=v and gives the whole file expected afterwards. A null before means that
// there is no file, an empty one that the file exists with no bytes. A new key goes after the last
// line of its section that is not blank, and a new section goes at the end of the file. Section
// names match without regard to case, so with [A] and a later [a] the first one gets the key.
TEST_F(ProfileFileTest, NewKeysAndSectionsAreAddedAtTheirEnd) {
  struct Case {
    const char* name;
    const char* before;
    const char* section;
    const char* key;
    const char* after;
  } cases[] = {
      {"no file", nullptr, "S", "k", "[S]\nk=v\n"},
      {"empty file", "", "S", "k", "[S]\nk=v\n"},
      {"new key, blank lines stay before the next section", "[A]\nx=1\n\n[B]\ny=2\n", "A", "k",
       "[A]\nx=1\nk=v\n\n[B]\ny=2\n"},
      {"new key in the last section", "[A]\nx=1\n[B]\ny=2\n", "B", "k", "[A]\nx=1\n[B]\ny=2\nk=v\n"},
      {"new key, last line without a break", "[A]\nx=1", "A", "k", "[A]\nx=1\nk=v\n"},
      {"new key in an empty section", "[A]\n[B]\n", "A", "k", "[A]\nk=v\n[B]\n"},
      {"new section", "; c\n[A]\nx=1\n", "B", "k", "; c\n[A]\nx=1\n[B]\nk=v\n"},
      {"new section, last line without a break", "[A]\nx=1", "B", "k", "[A]\nx=1\n[B]\nk=v\n"},
      {"key of the same name in another section", "[A]\nk=1\n", "B", "k", "[A]\nk=1\n[B]\nk=v\n"},
      {"first of two sections of one name", "[A]\nx=1\n[B]\n[a]\ny=2\n", "A", "k",
       "[A]\nx=1\nk=v\n[B]\n[a]\ny=2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file of the previous case must go, or the "no file" state would depend on the order of
    // the table. Removing a missing file is no error.
    fs::remove(PathOf(kFile));
    if (c.before) Put(kFile, c.before);
    ASSERT_TRUE(ProfileWriteString(c.section, c.key, "v", kFile));
    EXPECT_EQ(Get(kFile), c.after);
    std::string value;
    EXPECT_TRUE(ProfileGetString(c.section, c.key, &value, kFile));
    EXPECT_EQ(value, "v");
  }
}

// A value gets an extra pair of double quotes when it begins or ends with a blank or tab, or is
// itself enclosed in a pair of quotes; reading strips one pair. So "quoted" with its quotes is
// stored as ""quoted"" and comes back with one pair left. A lone quote character is no pair and is
// stored bare. Backslashes are never escaped.
TEST_F(ProfileFileTest, EveryValueIsStoredAsGivenAndReadsBack) {
  struct Case {
    const char* value;
    const char* line;  // the key's line in the file
  } cases[] = {
      {"plain", "k=plain"},
      {"back\\slash", "k=back\\slash"},
      {"\\n is not a break", "k=\\n is not a break"},
      {"trailing\\", "k=trailing\\"},
      {"\\\\n\\r\\", "k=\\\\n\\r\\"},
      {" padded ", "k=\" padded \""},
      {"\ttab", "k=\"\ttab\""},
      {"\"quoted\"", "k=\"\"quoted\"\""},
      {"'single'", "k=\"'single'\""},
      {"\"", "k=\""},
      {"", "k="},
      {"a=b=c", "k=a=b=c"},
      {"; not a comment", "k=; not a comment"},
      {"[not a section]", "k=[not a section]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    fs::remove(PathOf(kFile));
    ASSERT_TRUE(ProfileWriteString("S", "k", c.value, kFile));
    EXPECT_EQ(Get(kFile), std::string("[S]\n") + c.line + "\n");
    std::string read;
    ASSERT_TRUE(ProfileGetString("S", "k", &read, kFile));
    EXPECT_EQ(read, c.value);
  }
}

TEST_F(ProfileFileTest, ValueWithALineBreakIsRefusedAndChangesNothing) {
  const std::string before = "[S]\nk=old\n";
  // A line break inside a value would end the key's line and turn the rest into a line of its own,
  // so CR and LF are refused wherever they stand, for an existing key and for a new one.
  for (const char* v : {"ends with a break\n", "two\nlines", "crlf\r\n", "cr\r", "\n"}) {
    SCOPED_TRACE(v);
    Put(kFile, before);
    EXPECT_FALSE(ProfileWriteString("S", "k", v, kFile));
    EXPECT_FALSE(ProfileWriteString("S", "new", v, kFile));
    EXPECT_EQ(Get(kFile), before);
  }
  // The first value is valid on its own; if the values were applied one by one, a=1 would show up
  // in the file.
  ProfileValue several[] = {{"S", "a", "1"}, {"S", "b", "two\nlines"}};
  EXPECT_FALSE(ProfileWriteStrings(several, 2, kFile)) << "all or nothing";
  EXPECT_EQ(Get(kFile), before);
}

TEST_F(ProfileFileTest, EscapesOfEarlierFilesReadAsTheCharactersStored) {
  // In the file, Log0 ends in a backslash and the letter n, followed by the real line break.
  // Reading must return those two characters undecoded, and adding Log2 must not rewrite the lines
  // that hold them.
  Put(kFile, "[Log]\nLog0=Time:2026-12-22, 6:3:24-->x\\n\nLog1=a\\\\b\\r\n");
  std::string value;
  ASSERT_TRUE(ProfileGetString("Log", "Log0", &value, kFile));
  EXPECT_EQ(value, "Time:2026-12-22, 6:3:24-->x\\n");
  ASSERT_TRUE(ProfileGetString("Log", "Log1", &value, kFile));
  EXPECT_EQ(value, "a\\\\b\\r");
  ASSERT_TRUE(ProfileWriteString("Log", "Log2", "new", kFile));
  EXPECT_EQ(Get(kFile), "[Log]\nLog0=Time:2026-12-22, 6:3:24-->x\\n\nLog1=a\\\\b\\r\nLog2=new\n");
}

TEST_F(ProfileFileTest, SeveralValuesAreWrittenInOneReplacement) {
  Put(kFile, "; kept\n[Total]\nCount=7\n");
  // The list mixes a missing section with an existing key. Count is changed where it stands, while
  // [Log] is added at the end by its first value and then found by the second, which keeps Log7
  // before Log8.
  ProfileValue values[] = {{"Log", "Log7", "seven"}, {"Log", "Log8", "eight"}, {"Total", "Count", "9"}};
  ASSERT_TRUE(ProfileWriteStrings(values, 3, kFile));
  EXPECT_EQ(Get(kFile), "; kept\n[Total]\nCount=9\n[Log]\nLog7=seven\nLog8=eight\n");
  // An empty list and a null list count as failures, not as writes with nothing to do.
  EXPECT_FALSE(ProfileWriteStrings(values, 0, kFile));
  EXPECT_FALSE(ProfileWriteStrings(nullptr, 1, kFile));
}

// What is at a path, as lstat sees it, and the content of a regular file.
struct PathState {
  bool exists;
  // Holds the file type bits without the permissions; 0 when nothing is at the path.
  mode_t type;
  std::string content;
  bool operator==(const PathState&) const = default;
};

// Does not follow a link, so a link and its target can be checked apart. Content is read from
// regular files only: opening a FIFO would block until a writer came, and reading /dev/zero would
// never end.
PathState StateOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return PathState{false, 0, {}};
  std::string content;
  if (S_ISREG(st.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    content = s.str();
  }
  return PathState{true, static_cast<mode_t>(st.st_mode & S_IFMT), content};
}

TEST_F(ProfileFileTest, OnlyARegularFileOfBoundedSizeIsReadOrWritten) {
  const std::string path = PathOf(kFile);
  const std::string target = PathOf("target.ini");
  const std::string valid = "[S]\nk=5\n";
  std::string atBound = valid;
  // The file is filled to exactly kProfileFileMaxBytes, with the key still in front. It can be
  // read, but replacing 5 by 66 makes it one byte longer, so that write is refused.
  atBound.resize(kProfileFileMaxBytes, ';');  // one long comment line after the key
  struct Case {
    const char* name;
    // Called inside the loop, after the cleanup, so each case builds its object on a free path. An
    // assertion that fails in it leaves the lambda, not the test.
    std::function<void()> make;
    bool readable;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, false},
      {"symbolic link to a regular file",
       [&] {
         // The temporary stream is closed at the end of the statement, so the content is on file
         // before the link is made. The target holds a valid k=5: a reader that followed the link
         // would return 5 instead of -1.
         std::ofstream(target, std::ios::binary) << valid;
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
       },
       false},
      {"symbolic link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }, false},
      {"dangling symbolic link", [&] { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); }, false},
      {"directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, false},
      {"one byte above the bound", [&] { Put(kFile, atBound + ";"); }, false},
      {"at the bound", [&] { Put(kFile, atBound); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself and not what it names, so /dev/zero stays untouched and the
    // target needs a removal of its own.
    fs::remove_all(path);
    fs::remove_all(target);
    c.make();
    const PathState before = StateOf(path);
    const PathState targetBefore = StateOf(target);
    std::string value = "untouched";
    EXPECT_EQ(ProfileGetString("S", "k", &value, kFile), c.readable);
    EXPECT_EQ(value, c.readable ? "5" : "untouched");
    EXPECT_EQ(ProfileGetInt("S", "k", -1, kFile), c.readable ? 5 : -1);
    // A write that would leave the file above the bound is refused too.
    EXPECT_FALSE(ProfileWriteString("S", "k", "66", kFile));
    EXPECT_TRUE(StateOf(path) == before) << "the path was changed";
    EXPECT_TRUE(StateOf(target) == targetBefore) << "what the link names was changed";
  }
  // With the two known paths gone, whatever is still listed must have been left behind by a
  // refused write.
  fs::remove_all(path);
  fs::remove_all(target);
  EXPECT_TRUE(Entries().empty()) << "no temporary file is left";
}

// Each name would be read back as something else: an equals sign ends the key early, a leading [
// or ; makes the line a header or a comment, a ] ends the section name, and a break splits the
// line. A blank key has nothing left to match. Null arguments are refused as well.
TEST_F(ProfileFileTest, NamesThatCannotBeReadBackAreRefused) {
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"S", "", "v"},   {"S", "   ", "v"},  {"S", "a=b", "v"}, {"S", "a\nb", "v"}, {"S", "[k", "v"},
      {"S", ";k", "v"}, {"a]b", "k", "v"}, {"a\nb", "k", "v"}, {nullptr, "k", "v"}, {"S", nullptr, "v"},
      {"S", "k", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ProfileWriteString(c.section, c.key, c.value, kFile))
        << (c.section ? c.section : "(null)") << " / " << (c.key ? c.key : "(null)");
  }
  // A refusal must come before anything is created, the profile file included.
  EXPECT_TRUE(Entries().empty());
}

TEST_F(ProfileFileTest, WritesLeaveNoTemporaryFileAndKeepPermissions) {
  ASSERT_TRUE(ProfileWriteString("S", "a", "1", kFile));
  // The mode is set once, after the file exists; the writes below must carry it over even when
  // they put a new file in place of the old one.
  ASSERT_EQ(::chmod(PathOf(kFile).c_str(), 0640), 0);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(ProfileWriteString("S", ("k" + std::to_string(i % 5)).c_str(), std::to_string(i).c_str(), kFile));
  }
  // A write without a caller's lock leaves no .lock file either.
  EXPECT_EQ(Entries(), std::vector<std::string>{kFile});
  struct stat st;
  ASSERT_EQ(::stat(PathOf(kFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // i % 5 is 4 for i = 4, 9, 14 and 19, so the last value written to k4 is 19. The key a, written
  // before the loop, must outlast all the updates.
  EXPECT_EQ(ProfileGetInt("S", "k4", 0, kFile), 19);
  EXPECT_EQ(ProfileGetInt("S", "a", 0, kFile), 1);
}

// The writer switches between a very long and a very short value while a thread keeps reading.
// Each read must give one of the two in full; a missing key or a shorter run of x counts as torn.
TEST_F(ProfileFileTest, ReadersNeverSeeAHalfWrittenFile) {
  const std::string big(200000, 'x');
  const std::string small = "s";
  // The key has to exist before the reader starts, because a failed read is counted as torn.
  ASSERT_TRUE(ProfileWriteString("S", "k", small.c_str(), kFile));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    // The reader stops at done or after 2000 reads, whichever comes first. It only counts, and the
    // main thread checks the total after the join.
    for (int i = 0; i < 2000 && !done.load(); ++i) {
      std::string v;
      if (!ProfileGetString("S", "k", &v, kFile) || (v != big && v != small)) torn++;
    }
  });
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(ProfileWriteString("S", "k", (i % 2 ? small : big).c_str(), kFile));
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

// Setting a key means reading the file, changing it and writing it back. If two threads started
// from the same content, the later write would drop the other's key. Four threads with 25 keys
// each make 100 distinct keys, and each value equals its key, so a mix-up shows too.
TEST_F(ProfileFileTest, ConcurrentWritersOfOneProcessLoseNoKey) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop changes it while the threads run.
    writers.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        std::string key = std::string("t").append(std::to_string(t)).append("i").append(std::to_string(i));
        ProfileWriteString("S", key.c_str(), key.c_str(), kFile);
      }
    });
  }
  for (auto& w : writers) w.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 25; ++i) {
      std::string key = std::string("t").append(std::to_string(t)).append("i").append(std::to_string(i));
      std::string value;
      EXPECT_TRUE(ProfileGetString("S", key.c_str(), &value, kFile)) << key;
      EXPECT_EQ(value, key);
    }
  }
}

TEST_F(ProfileFileTest, DirectoryFollowsTheEnvironment) {
  // All three candidates lie inside the fixture's directory, so TearDown removes whatever the
  // cases create.
  const std::string own = dir_ + "/own/nested";
  const std::string xdg = dir_ + "/xdg";
  const std::string home = dir_ + "/home";
  struct Case {
    const char* name;
    const char* profileDir;
    const char* stateHome;
    const char* homeDir;
    std::string expected;
  } cases[] = {
      {"own directory first", own.c_str(), xdg.c_str(), home.c_str(), own},
      {"then the state home", nullptr, xdg.c_str(), home.c_str(), xdg + "/tamvex"},
      {"an empty variable counts as unset", "", xdg.c_str(), home.c_str(), xdg + "/tamvex"},
      {"then the home directory", nullptr, nullptr, home.c_str(), home + "/.local/state/tamvex"},
      {"empty state home", nullptr, "", home.c_str(), home + "/.local/state/tamvex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directories are removed first, so that finding one afterwards proves the call created
    // it.
    fs::remove_all(own);
    fs::remove_all(xdg);
    fs::remove_all(home);
    // These override the fixture's setting for one turn of the loop and restore it at the end. The
    // cases share one process, so the directory must be worked out anew on each call and not
    // remembered.
    ScopedEnv a("TAMVEX_PROFILE_DIR", c.profileDir);
    ScopedEnv b("XDG_STATE_HOME", c.stateHome);
    ScopedEnv h("HOME", c.homeDir);
    EXPECT_EQ(ProfileDirectory(), c.expected);
    EXPECT_TRUE(fs::is_directory(c.expected)) << "created with its parents";
    EXPECT_EQ(ProfilePath("x.ini"), c.expected + "/x.ini");
    ASSERT_TRUE(ProfileWriteString("S", "k", "7", "x.ini"));
    EXPECT_TRUE(fs::exists(c.expected + "/x.ini"));
    EXPECT_EQ(ProfileGetInt("S", "k", 0, "x.ini"), 7);
  }
}

// A slash anywhere in the name, also in a relative one such as rel/a.ini, turns off the lookup in
// the profile directory. A bare name is joined to that directory, which here leads to the same
// file.
TEST_F(ProfileFileTest, ANameWithASlashIsUsedAsItIs) {
  const std::string path = dir_ + "/elsewhere.ini";
  EXPECT_EQ(ProfilePath(path.c_str()), path);
  EXPECT_EQ(ProfilePath("rel/a.ini"), "rel/a.ini");
  ASSERT_TRUE(ProfileWriteString("S", "k", "5", path.c_str()));
  EXPECT_EQ(ProfileGetInt("S", "k", 0, path.c_str()), 5);
  EXPECT_EQ(ProfileGetInt("S", "k", 0, "elsewhere.ini"), 5) << "the same file through the directory";
}

TEST_F(ProfileFileTest, FileLockExcludesOtherProcessesUntilReleased) {
  // The child holds the lock until told to let go.  (It takes the lock itself:
  // a child of fork gives up the descriptors of its parent's locks.)
  int held[2], release[2], acquired[2];
  // Each pipe carries one signal: held tells the parent that the child has the lock, release tells
  // the child to let go, and acquired tells the main thread that the waiter got in.
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  ASSERT_EQ(::pipe(acquired), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int rc = 0;
    {
      // The lock lives in an inner block so that its destructor runs before _exit, which runs
      // none. _exit also keeps the child out of the fixture's TearDown, which would delete the
      // directory the parent still uses.
      ProfileFileLock mine(kFile);
      char c = 'L';
      if (::write(held[1], &c, 1) != 1) rc = 2;
      pollfd p{release[0], POLLIN, 0};
      // The time limit is needed: the child itself has a write end of this pipe open, so the
      // parent's death would not show as a hang-up.
      if (::poll(&p, 1, 60000) != 1) rc = 3;  // the parent went away
    }
    ::_exit(rc);
  }
  pollfd childHolds{held[0], POLLIN, 0};
  // The waiter may start only after this signal; otherwise it could take the lock before the child
  // does.
  ASSERT_EQ(::poll(&childHolds, 1, 20000), 1) << "the child never took the lock";
  EXPECT_TRUE(fs::exists(PathOf(kFile) + ".lock"));

  // Blocks in the lock's constructor on a thread of its own, so that the main thread can watch for
  // a byte that must not come yet.
  std::thread waiter([&] {
    ProfileFileLock mine(kFile);
    char c = 'P';
    EXPECT_EQ(::write(acquired[1], &c, 1), 1);
  });
  pollfd parentHolds{acquired[0], POLLIN, 0};
  // No byte within 300 ms means the waiter is still blocked. The same pollfd is polled again after
  // the release, when the byte must arrive.
  EXPECT_EQ(::poll(&parentHolds, 1, 300), 0) << "the lock was taken while another process held it";
  char c = 'R';
  EXPECT_EQ(::write(release[1], &c, 1), 1);
  EXPECT_EQ(::poll(&parentHolds, 1, 20000), 1) << "the released lock was never taken";
  waiter.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child exits with 0 on success, 2 if it could not signal and 3 if it was never told to let
  // go.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {held[0], held[1], release[0], release[1], acquired[0], acquired[1]}) ::close(fd);
}

// Counts the entries of /proc/self/fd. The iterator's own descriptor is counted too, but in both
// calls, so it drops out of a comparison.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(ProfileFileTest, WriteUnderTheLockIsInPlaceAtOnceAndSyncedWhenLetGo) {
  // Taken before the lock exists, so the later count covers the lock's own descriptor as well as
  // any kept for a sync.
  const size_t before = OpenDescriptors();
  {
    ProfileFileLock lock(kFile, 0);
    ASSERT_TRUE(lock.held());
    ProfileValue first[] = {{"S", "a", "1"}};
    ASSERT_TRUE(ProfileWriteStrings(first, 1, kFile, &lock));
    EXPECT_EQ(Get(kFile), "[S]\na=1\n") << "readers see the write before the lock goes";
    ProfileValue second[] = {{"S", "b", "2"}};
    ASSERT_TRUE(ProfileWriteStrings(second, 1, kFile, &lock));
    EXPECT_EQ(Get(kFile), "[S]\na=1\nb=2\n");
    // A refused value must leave nothing behind for the lock to finish; the file and descriptor
    // checks after the block cover this case too.
    ProfileValue refused[] = {{"S", "c", "x\ny"}};
    EXPECT_FALSE(ProfileWriteStrings(refused, 1, kFile, &lock));
  }
  EXPECT_EQ(OpenDescriptors(), before) << "a put-off sync left a descriptor open";
  // The lock file stays after the release, beside the profile file.
  EXPECT_EQ(Entries(), (std::vector<std::string>{kFile, std::string(kFile) + ".lock"}));
  // Two lock objects exclude each other even within one process, so while holder lives, other
  // cannot be held.
  ProfileFileLock holder(kFile, 0);
  ASSERT_TRUE(holder.held());
  {
    // A lock that is not held does not take the syncs: the write is synced
    // at once, as without a lock.
    ProfileFileLock other(kFile, 0);
    ASSERT_FALSE(other.held());
    ProfileValue third[] = {{"S", "c", "3"}};
    ASSERT_TRUE(ProfileWriteStrings(third, 1, kFile, &other));
  }
  EXPECT_EQ(Get(kFile), "[S]\na=1\nb=2\nc=3\n");
}

TEST_F(ProfileFileTest, BoundedLockWaitGivesUpWhileAnotherProcessHolds) {
  int held[2], release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int rc = 0;
    {
      ProfileFileLock mine(kFile);
      if (!mine.held()) rc = 1;
      char c = 'L';
      if (::write(held[1], &c, 1) != 1) rc = 2;
      pollfd p{release[0], POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1) rc = 3;  // the parent went away
    }
    ::_exit(rc);
  }
  pollfd childHolds{held[0], POLLIN, 0};
  ASSERT_EQ(::poll(&childHolds, 1, 20000), 1) << "the child never took the lock";
  // Zero means a single try without waiting. The child holds the lock until the byte is sent
  // below, so every try must fail. The limit on the time taken is wide, to allow for a slow
  // machine, yet far below the child's 60 seconds.
  for (int32_t waitMs : {0, 1, 50}) {
    auto start = std::chrono::steady_clock::now();
    ProfileFileLock mine(kFile, waitMs);
    auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(mine.held()) << waitMs;
    // Without a limit it would wait for the child's own time-out.
    EXPECT_LT(tookMs, 10000) << waitMs;
  }
  char c = 'R';
  EXPECT_EQ(::write(release[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Free again: a bounded wait takes it (a helper left from above may still
  // hold it for a moment, so allow a generous wait).
  ProfileFileLock again(kFile, 20000);
  EXPECT_TRUE(again.held());
  for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);
}

TEST_F(ProfileFileTest, LockFileThatIsNotARegularFileIsNotLocked) {
  const std::string lock = PathOf(kFile) + ".lock";
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  // The lock is refused for what stands at its path, so the result is the same whatever the wait:
  // with 0 here and with -1 below. Opening a FIFO in the plain way could block without end.
  EXPECT_FALSE(ProfileFileLock(kFile, 0).held());
  EXPECT_FALSE(ProfileFileLock(kFile, -1).held()) << "no wait on a FIFO";
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", lock.c_str()), 0);
  EXPECT_FALSE(ProfileFileLock(kFile, -1).held());
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  // With the path free again, the constructor creates the lock file itself, which shows that the
  // refusals came from what stood there before.
  EXPECT_TRUE(ProfileFileLock(kFile, 0).held());
}

}  // namespace
}  // namespace tvx::plat

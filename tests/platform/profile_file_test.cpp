#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ProfileFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tamvex-profile-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    env_.emplace("TAMVEX_PROFILE_DIR", dir_.c_str());
  }
  void TearDown() override {
    env_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string PathOf(const char* name) const { return dir_ + "/" + name; }

  void Put(const char* name, const std::string& content) const {
    std::ofstream out(PathOf(name), std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good());
  }

  std::string Get(const char* name) const {
    std::ifstream in(PathOf(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  std::optional<ScopedEnv> env_;
};

constexpr const char* kFile = "test.ini";

TEST_F(ProfileFileTest, MissingFileSectionOrKeyGivesTheDefault) {
  EXPECT_EQ(ProfileGetInt("Total", "Count", 17, kFile), 17);
  std::string value = "untouched";
  EXPECT_FALSE(ProfileGetString("Total", "Count", &value, kFile));
  EXPECT_EQ(value, "untouched");

  Put(kFile, "[Other]\nCount=5\n[Total]\nNumber=6\n");
  EXPECT_EQ(ProfileGetInt("Missing", "Count", -3, kFile), -3);
  EXPECT_EQ(ProfileGetInt("Total", "Count", 17, kFile), 17) << "a key of another section does not count";
  EXPECT_FALSE(ProfileGetString("Total", "Count", &value, kFile));
  EXPECT_EQ(ProfileGetInt("Total", "Number", 17, kFile), 6);
}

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
    EXPECT_EQ(ProfileGetInt("S", "k", 99, kFile), c.expected) << "stored: \"" << c.stored << "\"";
  }
}

TEST_F(ProfileFileTest, NamesMatchWithoutRegardToCase) {
  Put(kFile, "[ToTaL]\r\n  cOuNt = 5 \r\n");
  EXPECT_EQ(ProfileGetInt("TOTAL", "count", 0, kFile), 5);
  EXPECT_EQ(ProfileGetInt("total", "COUNT", 0, kFile), 5);
  ASSERT_TRUE(ProfileWriteString("total", "COUNT", "6", kFile));
  // The key keeps its spelling and its line its terminator; nothing is added.
  EXPECT_EQ(Get(kFile), "[ToTaL]\r\ncOuNt=6\r\n");
}

TEST_F(ProfileFileTest, UpdateChangesOnlyTheKeysLine) {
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
  expected.replace(expected.find("Log1=old value"), 14, "Log1=new value");
  EXPECT_EQ(Get(kFile), expected);

  ASSERT_TRUE(ProfileWriteString("Total", "Count", "4", kFile));
  expected.replace(expected.find("Count=3"), 7, "Count=4");
  EXPECT_EQ(Get(kFile), expected);
  EXPECT_EQ(ProfileGetInt("Total", "Count", 0, kFile), 4);
}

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
    fs::remove(PathOf(kFile));
    if (c.before) Put(kFile, c.before);
    ASSERT_TRUE(ProfileWriteString(c.section, c.key, "v", kFile));
    EXPECT_EQ(Get(kFile), c.after);
    std::string value;
    EXPECT_TRUE(ProfileGetString(c.section, c.key, &value, kFile));
    EXPECT_EQ(value, "v");
  }
}

TEST_F(ProfileFileTest, EveryValueReadsBackAsWrittenOnOneLine) {
  const char* values[] = {
      "plain",          "ends with a break\n", "two\nlines",     "crlf\r\n",        "back\\slash",
      "\\n is not a break", "trailing\\",      " padded ",       "\ttab",           "\"quoted\"",
      "'single'",       "\"",                  "",               "a=b=c",           "; not a comment",
      "[not a section]", "\\\\n\n\\",
  };
  for (const char* v : values) {
    fs::remove(PathOf(kFile));
    ASSERT_TRUE(ProfileWriteString("S", "k", v, kFile)) << v;
    std::string read;
    ASSERT_TRUE(ProfileGetString("S", "k", &read, kFile));
    EXPECT_EQ(read, v);
    std::string content = Get(kFile);
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2) << "one line per key: " << content;
    EXPECT_EQ(content.find('\r'), std::string::npos);
  }
  // A line break is stored as backslash-n, so the file stays readable.
  ASSERT_TRUE(ProfileWriteString("S", "k", "x\n", kFile));
  EXPECT_EQ(Get(kFile), "[S]\nk=x\\n\n");
}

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
  EXPECT_TRUE(Entries().empty());
}

TEST_F(ProfileFileTest, WritesLeaveNoTemporaryFileAndKeepPermissions) {
  ASSERT_TRUE(ProfileWriteString("S", "a", "1", kFile));
  ASSERT_EQ(::chmod(PathOf(kFile).c_str(), 0640), 0);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(ProfileWriteString("S", ("k" + std::to_string(i % 5)).c_str(), std::to_string(i).c_str(), kFile));
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{kFile});
  struct stat st;
  ASSERT_EQ(::stat(PathOf(kFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ProfileGetInt("S", "k4", 0, kFile), 19);
  EXPECT_EQ(ProfileGetInt("S", "a", 0, kFile), 1);
}

TEST_F(ProfileFileTest, ReadersNeverSeeAHalfWrittenFile) {
  const std::string big(200000, 'x');
  const std::string small = "s";
  ASSERT_TRUE(ProfileWriteString("S", "k", small.c_str(), kFile));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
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

TEST_F(ProfileFileTest, ConcurrentWritersOfOneProcessLoseNoKey) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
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
    fs::remove_all(own);
    fs::remove_all(xdg);
    fs::remove_all(home);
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
  // a child forked while the parent holds it would share the parent's lock.)
  int held[2], release[2], acquired[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  ASSERT_EQ(::pipe(acquired), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int rc = 0;
    {
      ProfileFileLock mine(kFile);
      char c = 'L';
      if (::write(held[1], &c, 1) != 1) rc = 2;
      pollfd p{release[0], POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1) rc = 3;  // the parent went away
    }
    ::_exit(rc);
  }
  pollfd childHolds{held[0], POLLIN, 0};
  ASSERT_EQ(::poll(&childHolds, 1, 20000), 1) << "the child never took the lock";
  EXPECT_TRUE(fs::exists(PathOf(kFile) + ".lock"));

  std::thread waiter([&] {
    ProfileFileLock mine(kFile);
    char c = 'P';
    EXPECT_EQ(::write(acquired[1], &c, 1), 1);
  });
  pollfd parentHolds{acquired[0], POLLIN, 0};
  EXPECT_EQ(::poll(&parentHolds, 1, 300), 0) << "the lock was taken while another process held it";
  char c = 'R';
  EXPECT_EQ(::write(release[1], &c, 1), 1);
  EXPECT_EQ(::poll(&parentHolds, 1, 20000), 1) << "the released lock was never taken";
  waiter.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {held[0], held[1], release[0], release[1], acquired[0], acquired[1]}) ::close(fd);
}

}  // namespace
}  // namespace tvx::plat

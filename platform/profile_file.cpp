// Profile (INI) files: "[Section]" lines each followed by "key=value" lines.
//
// Reading follows the usual private-profile rules: names match without regard
// to (ASCII) case, the first section and the first key of a name win, blanks
// around names and values are ignored, a line whose first non-blank character
// is ';' is a comment, and one pair of surrounding quotes (' or ") is dropped
// from a value.
//
// Values are stored as they are given, on their key's one line, and read back
// exactly as they were given:
//   - there are no escapes: a backslash is a character like any other, so a
//     file reads the same to any other reader of this format;
//   - a value holding a line feed or a carriage return cannot stay on one
//     line and is refused (the caller decides what a line break becomes);
//   - a value with blanks at either end, or that is itself enclosed in
//     quotes, is written enclosed in double quotes.
// Files from older versions stored \n, \r and \\ for a line feed, a carriage
// return and a backslash; such values now read as the characters stored, and
// every line a write does not change stays as it was.
//
// A profile file is a regular file of at most kProfileFileMaxBytes, named by
// its path itself.  Anything else at the path (a symbolic link, a FIFO, a
// device, a directory, a larger file) reads as no file with no values and is
// never written nor replaced.  Opening never blocks (a FIFO is recognised
// without waiting for a writer) and what a file holds is checked on the
// opened descriptor, so no reader waits on, or reads without end from, an
// odd file.
//
// A write changes only the one line of its key (or adds lines), keeps every
// other byte of the file, and replaces the file atomically: the new content
// goes to a temporary file in the same directory, which is synced and then
// renamed over the old one, so a reader sees the old file or the new one and
// never a half-written one, and a crash leaves one of the two.
//
// A write made under the file's lock, given to it, is weaker after a crash.
// It is renamed before it is synced, and both syncs run only once the lock
// is let go: other processes wait for the lock and not for the disk as well
// (their waits are bounded, and a writer that waits too long gives its
// entries up).  Readers still see the old file or the new one, but a crash
// between the rename and the put-off sync can lose the file's newest state:
// where the file system does not write a renamed file's data before the
// rename, the file may then be found empty or cut short.
//
// Just before the rename the path must still name the very file that was
// read (or still nothing), so the rename never puts a regular file where a
// link or a FIFO has appeared meanwhile.

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace tvx::plat {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Value encoding (see the top of the file).

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The caller has refused values with line breaks.
std::string EncodeValue(std::string_view value) {
  bool quote = !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    quote = true;
  }
  return quote ? '"' + std::string(value) + '"' : std::string(value);
}

std::string DecodeValue(std::string_view stored) {
  stored = Trim(stored);
  if (stored.size() >= 2 && (stored.front() == '"' || stored.front() == '\'') &&
      stored.back() == stored.front()) {
    stored = stored.substr(1, stored.size() - 2);
  }
  return std::string(stored);
}

// ---------------------------------------------------------------------------
// Parsing.  A line keeps its terminator so that unchanged lines are written
// back byte for byte.

struct Line {
  size_t begin;  // offset in the file's content
  size_t end;    // one past the terminator
  enum Kind { kOther, kSection, kKey } kind;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // a key's stored value, untrimmed
};

std::vector<Line> Parse(const std::string& content) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    size_t end = nl == std::string::npos ? content.size() : nl + 1;
    std::string_view body(content.data() + pos, end - pos);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    Line line{pos, end, Line::kOther, {}, {}};
    std::string_view text = Trim(body);
    if (!text.empty() && text.front() == '[') {
      std::string_view inner = text.substr(1);
      size_t close = inner.find(']');
      if (close != std::string_view::npos) inner = inner.substr(0, close);
      line.kind = Line::kSection;
      line.name = Trim(inner);
    } else if (!text.empty() && text.front() != ';') {
      size_t eq = body.find('=');
      if (eq != std::string_view::npos) {
        line.kind = Line::kKey;
        line.name = Trim(body.substr(0, eq));
        line.value = body.substr(eq + 1);
      }
    }
    lines.push_back(line);
    pos = end;
  }
  return lines;
}

// Where a section's lines are: [header, end) as indexes into the lines.
struct SectionSpan {
  size_t header;
  size_t end;
};

std::optional<SectionSpan> FindSection(const std::vector<Line>& lines, std::string_view section) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind == Line::kSection && SameName(lines[i].name, section)) {
      size_t end = i + 1;
      while (end < lines.size() && lines[end].kind != Line::kSection) ++end;
      return SectionSpan{i, end};
    }
  }
  return std::nullopt;
}

std::optional<size_t> FindKey(const std::vector<Line>& lines, SectionSpan span, std::string_view key) {
  for (size_t i = span.header + 1; i < span.end; ++i) {
    if (lines[i].kind == Line::kKey && SameName(lines[i].name, key)) return i;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Files and directories.

enum class ReadResult { kOk, kMissing, kError };

// What a write must find again at the path just before its rename.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  mode_t mode;
};

// Opens without following a final symbolic link and without waiting (a FIFO
// opens at once and is then refused); only a regular file of bounded size is
// read, and never more than the bound even if it grows meanwhile.
ReadResult ReadFile(const std::string& path, std::string* content, FileIdentity* identity) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT ? ReadResult::kMissing : ReadResult::kError;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > kProfileFileMaxBytes) {
    ::close(fd);
    return ReadResult::kError;
  }
  if (identity) *identity = FileIdentity{st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & 07777)};
  content->clear();
  content->reserve(static_cast<size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || content->size() + static_cast<size_t>(n) > kProfileFileMaxBytes) {
      ::close(fd);
      return ReadResult::kError;
    }
    if (n == 0) break;
    content->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return ReadResult::kOk;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Whether the path still names the file that was read (or, when none was
// read, still names nothing).
bool PathUnchanged(const std::string& path, const std::optional<FileIdentity>& read) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return !read && errno == ENOENT;
  return read && S_ISREG(st.st_mode) && st.st_dev == read->device && st.st_ino == read->inode;
}

// Descriptors whose syncs were put off: the new file and its directory.
struct PutOffSync {
  int file = -1;
  int directory = -1;
};

// Replaces the file at `path` with `content`: temporary file beside it,
// fsync, rename, fsync of the directory.  An existing file's permissions are
// kept; a new one gets 0666 less the umask, as any newly created file.  With
// `putOff`, both syncs are left to the caller, after the rename.
bool ReplaceFile(const std::string& path, const std::string& content, const std::optional<FileIdentity>& read,
                 PutOffSync* putOff) {
  static std::atomic<unsigned> sequence{0};
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + base + ".tmp" +
           std::to_string(::getpid()) + "." + std::to_string(sequence.fetch_add(1));
    do {
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = (!read || ::fchmod(fd, read->mode) == 0) && WriteAll(fd, content) && (putOff || ::fsync(fd) == 0);
  if (ok) ok = PathUnchanged(path, read) && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable; best effort, the file is in place anyway.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (putOff) {
    if (putOff->file >= 0) ::close(putOff->file);  // replaced: only the newest content matters
    if (putOff->directory >= 0) ::close(putOff->directory);
    putOff->file = fd;
    putOff->directory = dfd;
    return true;
  }
  ::close(fd);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool MakeDirectories(const std::string& path) {
  if (path.empty()) return false;
  size_t pos = 0;
  for (;;) {
    size_t slash = path.find('/', pos);
    std::string part = path.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}

std::string HomeDirectory() {
  std::string home = NonEmptyEnv("HOME");
  if (!home.empty()) return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return std::string();
}

std::string DirectoryName() {
  std::string dir = NonEmptyEnv("TAMVEX_PROFILE_DIR");
  if (!dir.empty()) return dir;
  std::string state = NonEmptyEnv("XDG_STATE_HOME");
  if (!state.empty()) return state + "/tamvex";
  std::string home = HomeDirectory();
  if (!home.empty()) return home + "/.local/state/tamvex";
  return std::string();
}

// The path of a profile file; "" when there is none.  Readers do not create
// the directory: a missing one simply holds no file.
std::string ResolvePath(const char* fileName, bool createDirectory) {
  if (!fileName || !*fileName) return std::string();
  if (std::strchr(fileName, '/')) return fileName;
  std::string dir = DirectoryName();
  if (dir.empty()) return std::string();
  if (createDirectory && !MakeDirectories(dir)) return std::string();
  return dir + "/" + fileName;
}

std::optional<std::string> Lookup(const char* section, const char* key, const char* fileName) {
  if (!section || !key) return std::nullopt;
  std::string path = ResolvePath(fileName, false);
  if (path.empty()) return std::nullopt;
  std::string content;
  if (ReadFile(path, &content, nullptr) != ReadResult::kOk) return std::nullopt;
  std::vector<Line> lines = Parse(content);
  auto span = FindSection(lines, Trim(section));
  if (!span) return std::nullopt;
  auto at = FindKey(lines, *span, Trim(key));
  if (!at) return std::nullopt;
  return DecodeValue(lines[*at].value);
}

bool IsBlankLine(const std::string& content, const Line& line) {
  for (size_t i = line.begin; i < line.end; ++i) {
    char c = content[i];
    if (!IsBlank(c) && c != '\r' && c != '\n') return false;
  }
  return true;
}

// Serialises read-modify-write cycles of this process; other processes are
// kept out with ProfileFileLock by the callers that need it.
std::mutex gWriteMutex;

void WatchForksOnce();  // before the first write or lock (see AfterForkInChild)

}  // namespace

std::string ProfileDirectory() {
  try {
    std::string dir = DirectoryName();
    if (dir.empty() || !MakeDirectories(dir)) return std::string();
    return dir;
  } catch (...) {
    return std::string();
  }
}

std::string ProfilePath(const char* fileName) {
  try {
    return ResolvePath(fileName, true);
  } catch (...) {
    return std::string();
  }
}

int ProfileGetInt(const char* section, const char* key, int defaultValue, const char* fileName) {
  try {
    std::optional<std::string> value = Lookup(section, key, fileName);
    if (!value) return defaultValue;
    // A decimal prefix with optional sign; a value without digits reads 0.
    const char* p = value->c_str();
    while (IsBlank(*p)) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    long long n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      n = n * 10 + (*p - '0');
      if (n > static_cast<long long>(INT_MAX) + 1) n = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) n = -n;
    if (n > INT_MAX) n = INT_MAX;
    return static_cast<int>(n);
  } catch (...) {
    return defaultValue;
  }
}

bool ProfileGetString(const char* section, const char* key, std::string* value, const char* fileName) {
  try {
    std::optional<std::string> found = Lookup(section, key, fileName);
    if (!found) return false;
    if (value) *value = std::move(*found);
    return true;
  } catch (...) {
    return false;
  }
}

namespace {

// Sets one key in `content`; false for names or a value that could not be
// read back as written.
bool SetValue(std::string* content, const ProfileValue& v) {
  if (!v.section || !v.key || !v.value) return false;
  std::string_view sectionName = Trim(v.section);
  std::string_view keyName = Trim(v.key);
  if (HasLineBreak(sectionName) || sectionName.find(']') != std::string_view::npos) return false;
  if (keyName.empty() || HasLineBreak(keyName) || keyName.find('=') != std::string_view::npos ||
      keyName.front() == '[' || keyName.front() == ';') {
    return false;
  }
  if (HasLineBreak(v.value)) return false;  // a value lives on its key's one line
  std::vector<Line> lines = Parse(*content);
  std::string encoded = EncodeValue(v.value);

  std::string result;
  auto span = FindSection(lines, sectionName);
  std::optional<size_t> at = span ? FindKey(lines, *span, keyName) : std::nullopt;
  if (at) {
    // Only the value changes: the key keeps its spelling, the line its
    // terminator.
    const Line& line = lines[*at];
    std::string_view old(content->data() + line.begin, line.end - line.begin);
    size_t bodyLength = old.size();
    while (bodyLength > 0 && (old[bodyLength - 1] == '\n' || old[bodyLength - 1] == '\r')) --bodyLength;
    result.reserve(content->size() + encoded.size());
    result.append(*content, 0, line.begin);
    result.append(line.name).append("=").append(encoded);
    result.append(old.substr(bodyLength));
    result.append(*content, line.end, std::string::npos);
  } else if (span) {
    // After the section's last non-blank line, so that blank lines that
    // separate it from the next section stay where they are.
    size_t last = span->header;
    for (size_t i = span->header + 1; i < span->end; ++i) {
      if (!IsBlankLine(*content, lines[i])) last = i;
    }
    size_t cut = lines[last].end;
    result.append(*content, 0, cut);
    if (cut > 0 && (*content)[cut - 1] != '\n') result += '\n';
    result.append(keyName).append("=").append(encoded).append("\n");
    result.append(*content, cut, std::string::npos);
  } else {
    result = *content;
    if (!result.empty() && result.back() != '\n') result += '\n';
    result.append("[").append(sectionName).append("]\n").append(keyName).append("=").append(encoded).append("\n");
  }
  *content = std::move(result);
  return true;
}

}  // namespace

bool ProfileWriteStrings(const ProfileValue* values, size_t count, const char* fileName, ProfileFileLock* heldLock) {
  try {
    if (!values || count == 0) return false;
    std::string path = ResolvePath(fileName, true);
    if (path.empty()) return false;
    WatchForksOnce();
    std::lock_guard<std::mutex> guard(gWriteMutex);
    std::string content;
    FileIdentity identity{};
    ReadResult read = ReadFile(path, &content, &identity);
    if (read == ReadResult::kError) return false;
    for (size_t i = 0; i < count; ++i) {
      if (!SetValue(&content, values[i])) return false;
    }
    if (content.size() > kProfileFileMaxBytes) return false;  // it could not be read back
    std::optional<FileIdentity> wasRead;
    if (read == ReadResult::kOk) wasRead = identity;
    if (!heldLock || !heldLock->held()) return ReplaceFile(path, content, wasRead, nullptr);
    PutOffSync putOff{heldLock->syncFile_, heldLock->syncDirectory_};
    bool ok = ReplaceFile(path, content, wasRead, &putOff);
    heldLock->syncFile_ = putOff.file;
    heldLock->syncDirectory_ = putOff.directory;
    return ok;
  } catch (...) {
    return false;
  }
}

bool ProfileWriteString(const char* section, const char* key, const char* value, const char* fileName) {
  ProfileValue v{section, key, value};
  return ProfileWriteStrings(&v, 1, fileName, nullptr);
}

namespace {

// A bounded wait for the lock.  flock has no time-out, and polling it with
// LOCK_NB would starve a waiter whenever another process takes the lock again
// right after letting it go.  So a helper thread makes the blocking call on a
// duplicate of the descriptor (a lock belongs to the open file, which both
// share) while the caller waits for it with a deadline.  A caller that gives
// up closes its descriptor; the helper closes the duplicate when its call
// returns, which lets go of a lock taken too late.  At most one helper of a
// process waits at a time: a later caller first waits, within its own
// deadline, for an earlier one to finish.
struct LockHelpers {
  std::mutex mutex;
  std::condition_variable changed;
  pid_t waitingIn = 0;  // the process whose helper is waiting; a child of a fork has none
  // Where the lock descriptors open in this process are kept: the locks'
  // own and the helpers' duplicates.  Opened and closed under the mutex.
  std::vector<int*> descriptors;
};

LockHelpers& Helpers() {
  static LockHelpers* helpers = new LockHelpers;  // outlives a helper still blocked at exit
  return *helpers;
}

// A lock belongs to the open file, which a child of fork shares through
// every descriptor it inherits: a lock held or taken later in the parent
// would stay held, for every process, until the child closed them.  So
// the child closes them at once; a fork waits for the helpers' mutex, so
// none of them is open and unknown as it forks.  The child's one thread
// must not wait on a mutex or a condition that a thread of the parent held
// or waited on: it gets fresh ones.  (Strictly, a child of a multi-threaded
// process may make only async-signal-safe calls until it execs; this relies
// on the C library keeping its own state usable in the child, as glibc does.)
void BeforeFork() { Helpers().mutex.lock(); }
void AfterForkInParent() { Helpers().mutex.unlock(); }
void AfterForkInChild() {
  LockHelpers& h = Helpers();
  for (int* fd : h.descriptors) {
    ::close(*fd);
    *fd = -1;  // a lock of the forking thread's own is then not held
  }
  h.descriptors.clear();
  h.waitingIn = 0;
  new (&h.changed) std::condition_variable;  // not destroyed: it may count the parent's waiters
  new (&gWriteMutex) std::mutex;             // a writer of the parent may have held it
  h.mutex.unlock();
}

void WatchForksOnce() {
  static const bool watched = WatchForks(BeforeFork, AfterForkInParent, AfterForkInChild);
  (void)watched;
}

// Opens a lock file into *fd, and records where it is kept.
void OpenLockFile(const std::string& path, int* fd) {
  LockHelpers& h = Helpers();
  std::lock_guard<std::mutex> guard(h.mutex);
  h.descriptors.push_back(fd);  // first: if it throws, nothing is open
  do {
    *fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (*fd < 0 && errno == EINTR);
  if (*fd < 0) h.descriptors.pop_back();
}

// Closes a recorded descriptor (none when *fd is -1); h.mutex is held.
void CloseRecorded(LockHelpers& h, int* fd) {
  if (*fd < 0) return;
  ::close(*fd);
  *fd = -1;
  std::erase(h.descriptors, fd);
}

void CloseLockFile(int* fd) {
  LockHelpers& h = Helpers();
  std::lock_guard<std::mutex> guard(h.mutex);
  CloseRecorded(h, fd);
}

struct HelperCall {
  bool done = false;
  bool locked = false;
  int copy = -1;
};

bool TryLock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool LockWithin(int fd, int32_t waitMs) {
  if (TryLock(fd)) return true;
  if (errno != EWOULDBLOCK || waitMs == 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  LockHelpers& h = Helpers();
  const pid_t self = ::getpid();
  std::unique_lock<std::mutex> guard(h.mutex);
  if (!h.changed.wait_until(guard, deadline, [&] { return h.waitingIn != self; })) return false;
  if (TryLock(fd)) return true;
  auto call = std::make_shared<HelperCall>();
  h.descriptors.push_back(&call->copy);
  call->copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (call->copy < 0) {
    h.descriptors.pop_back();
    return false;
  }
  try {
    std::thread([call, self] {
      int rc;
      do {
        rc = ::flock(call->copy, LOCK_EX);
      } while (rc != 0 && errno == EINTR);
      LockHelpers& helpers = Helpers();
      std::lock_guard<std::mutex> done(helpers.mutex);
      CloseRecorded(helpers, &call->copy);
      call->done = true;
      call->locked = rc == 0;
      if (helpers.waitingIn == self) helpers.waitingIn = 0;
      helpers.changed.notify_all();
    }).detach();
  } catch (...) {
    CloseRecorded(h, &call->copy);
    return false;
  }
  h.waitingIn = self;
  h.changed.wait_until(guard, deadline, [&] { return call->done; });
  return call->done && call->locked;
}

}  // namespace

ProfileFileLock::ProfileFileLock(const char* fileName, int32_t waitMs) : fd_(-1) {
  try {
    std::string path = ResolvePath(fileName, true);
    if (path.empty()) return;
    path += ".lock";
    WatchForksOnce();
    // Kept in fd_ from the start, so that a fork while this waits finds it.
    OpenLockFile(path, &fd_);
    if (fd_ < 0) return;
    struct stat st;
    bool locked = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    if (locked && waitMs < 0) {
      int rc;
      do {
        rc = ::flock(fd_, LOCK_EX);
      } while (rc != 0 && errno == EINTR);
      locked = rc == 0;
    } else if (locked) {
      locked = LockWithin(fd_, waitMs);
    }
    if (!locked) CloseLockFile(&fd_);
  } catch (...) {
    CloseLockFile(&fd_);  // nothing throws once the lock is taken
  }
}

ProfileFileLock::~ProfileFileLock() {
  if (fd_ >= 0) CloseLockFile(&fd_);  // closing the descriptor releases the lock
  // Then the syncs of a write made under it: the new file's data before the
  // directory entry that names it.
  if (syncFile_ >= 0) {
    ::fsync(syncFile_);
    ::close(syncFile_);
  }
  if (syncDirectory_ >= 0) {
    ::fsync(syncDirectory_);
    ::close(syncDirectory_);
  }
}

}  // namespace tvx::plat

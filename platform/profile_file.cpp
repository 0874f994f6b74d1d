// Profile (INI) files: "[Section]" lines each followed by "key=value" lines.
//
// Reading follows the usual private-profile rules: names match without regard
// to (ASCII) case, the first section and the first key of a name win, blanks
// around names and values are ignored, a line whose first non-blank character
// is ';' is a comment, and one pair of surrounding quotes (' or ") is dropped
// from a value.
//
// Values are stored on one line, so that any value survives a write and reads
// back exactly as it was given:
//   - a line feed is written as the two characters \n, a carriage return as
//     \r and a backslash as \\ (a log entry normally ends with a line break;
//     written raw it would break the file into lines of no meaning);
//   - a value with blanks at either end, or that is itself enclosed in
//     quotes, is written enclosed in double quotes.
// A backslash before any other character reads as itself.
//
// A write changes only the one line of its key (or adds lines), keeps every
// other byte of the file, and replaces the file atomically: the new content
// goes to a temporary file in the same directory, which is synced and then
// renamed over the old one, so a reader sees the old file or the new one and
// never a half-written one.

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

std::string EncodeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  bool quote = !out.empty() && (IsBlank(out.front()) || IsBlank(out.back()));
  if (out.size() >= 2 && (out.front() == '"' || out.front() == '\'') && out.back() == out.front()) {
    quote = true;
  }
  if (quote) out = '"' + out + '"';
  return out;
}

std::string DecodeValue(std::string_view stored) {
  stored = Trim(stored);
  if (stored.size() >= 2 && (stored.front() == '"' || stored.front() == '\'') &&
      stored.back() == stored.front()) {
    stored = stored.substr(1, stored.size() - 2);
  }
  std::string out;
  out.reserve(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    char c = stored[i];
    if (c == '\\' && i + 1 < stored.size()) {
      char next = stored[i + 1];
      if (next == '\\' || next == 'n' || next == 'r') {
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : '\\';
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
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

ReadResult ReadFile(const std::string& path, std::string* content, mode_t* mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT ? ReadResult::kMissing : ReadResult::kError;
  struct stat st;
  if (::fstat(fd, &st) == 0 && mode) *mode = st.st_mode & 07777;
  content->clear();
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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

// Replaces the file at `path` with `content`: temporary file beside it,
// fsync, rename.  An existing file's permissions are kept; a new one gets
// 0666 less the umask, as any newly created file.
bool ReplaceFile(const std::string& path, const std::string& content, std::optional<mode_t> mode) {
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
  bool ok = (!mode || ::fchmod(fd, *mode) == 0) && WriteAll(fd, content) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable; best effort, the file is in place anyway.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Serialises read-modify-write cycles of this process; other processes are
// kept out with ProfileFileLock by the callers that need it.
std::mutex gWriteMutex;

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

bool ProfileWriteString(const char* section, const char* key, const char* value, const char* fileName) {
  try {
    if (!section || !key || !value) return false;
    std::string_view sectionName = Trim(section);
    std::string_view keyName = Trim(key);
    // Names that could not be read back as the same section or key.
    if (HasLineBreak(sectionName) || sectionName.find(']') != std::string_view::npos) return false;
    if (keyName.empty() || HasLineBreak(keyName) || keyName.find('=') != std::string_view::npos ||
        keyName.front() == '[' || keyName.front() == ';') {
      return false;
    }
    std::string path = ResolvePath(fileName, true);
    if (path.empty()) return false;

    std::lock_guard<std::mutex> guard(gWriteMutex);
    std::string content;
    mode_t mode = 0;
    ReadResult read = ReadFile(path, &content, &mode);
    if (read == ReadResult::kError) return false;
    std::vector<Line> lines = Parse(content);
    std::string entry = std::string(keyName) + "=" + EncodeValue(value);

    std::string result;
    auto span = FindSection(lines, sectionName);
    std::optional<size_t> at = span ? FindKey(lines, *span, keyName) : std::nullopt;
    if (at) {
      // Only the value changes: the key keeps its spelling, the line its
      // terminator.
      const Line& line = lines[*at];
      std::string_view old(content.data() + line.begin, line.end - line.begin);
      size_t bodyLength = old.size();
      while (bodyLength > 0 && (old[bodyLength - 1] == '\n' || old[bodyLength - 1] == '\r')) --bodyLength;
      result.reserve(content.size() + entry.size());
      result.append(content, 0, line.begin);
      result.append(line.name).append("=").append(EncodeValue(value));
      result.append(old.substr(bodyLength));
      result.append(content, line.end, std::string::npos);
    } else if (span) {
      // After the section's last non-blank line, so that blank lines that
      // separate it from the next section stay where they are.
      size_t last = span->header;
      for (size_t i = span->header + 1; i < span->end; ++i) {
        if (!IsBlankLine(content, lines[i])) last = i;
      }
      size_t cut = lines[last].end;
      result.append(content, 0, cut);
      if (cut > 0 && content[cut - 1] != '\n') result += '\n';
      result.append(entry).append("\n");
      result.append(content, cut, std::string::npos);
    } else {
      result = content;
      if (!result.empty() && result.back() != '\n') result += '\n';
      result.append("[").append(sectionName).append("]\n").append(entry).append("\n");
    }
    return ReplaceFile(path, result, read == ReadResult::kOk ? std::optional<mode_t>(mode) : std::nullopt);
  } catch (...) {
    return false;
  }
}

ProfileFileLock::ProfileFileLock(const char* fileName) : fd_(-1) {
  try {
    std::string path = ResolvePath(fileName, true);
    if (path.empty()) return;
    path += ".lock";
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      ::close(fd);
      return;
    }
    fd_ = fd;
  } catch (...) {
  }
}

ProfileFileLock::~ProfileFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

}  // namespace tvx::plat

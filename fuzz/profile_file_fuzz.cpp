// The profile-file reader and writer on arbitrary file contents.  Reading
// never fails badly; a value without a line break, once written, reads back
// as it was given, and the write leaves every other entry as it read before;
// a value with a line break is refused; a refused write leaves the file as
// it was, byte for byte.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/platform.h"

namespace {

// Both are set once in LLVMFuzzerInitialize, before the first input; every input then overwrites
// the same file.
std::string gDirectory;
std::string gPath;

// Runs at exit through std::atexit; the error_code overload keeps a failed removal from throwing
// there.
void RemoveDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(gDirectory, ignored);
}

[[noreturn]] void Broken(const char* why) {
  std::fprintf(stderr, "profile file: %s\n", why);
  std::abort();
}

// A file that cannot be opened reads as empty, so the comparisons built on this do not tell a
// missing file from an empty one.
std::string ReadBack() {
  std::string content;
  FILE* f = std::fopen(gPath.c_str(), "rb");
  if (f == nullptr) return content;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
  std::fclose(f);
  return content;
}

// Opening with "wb" drops what the previous input left. The result of fclose counts too, since
// buffered bytes may only reach the file there.
bool WriteFile(const std::string& content) {
  FILE* f = std::fopen(gPath.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  return std::fclose(f) == 0 && ok;
}

// Strips blanks and tabs at the ends only: for " a b\t", b is 1 and e is 3, which gives "a b".
std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Folds only ASCII letters, whatever the locale: " Key" and "kEY\t" are the same name.
bool SameName(const std::string& a, const std::string& b) {
  std::string x = Trimmed(a), y = Trimmed(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    char p = x[i], q = y[i];
    if (p >= 'A' && p <= 'Z') p = static_cast<char>(p - 'A' + 'a');
    if (q >= 'A' && q <= 'Z') q = static_cast<char>(q - 'A' + 'a');
    if (p != q) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A writable array, because mkdtemp replaces the X's in place.
  char dir[] = "/tmp/tvprofile-fuzzXXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  gDirectory = dir;
  gPath = gDirectory + "/fuzz.ini";
  std::atexit(RemoveDirectory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The c_str() round trip cuts each string at its first NUL, so the later comparisons use exactly
  // the text the profile calls receive.
  std::string section = in.ConsumeRandomLengthString(24).c_str();
  std::string key = in.ConsumeRandomLengthString(24).c_str();
  std::string otherSection = in.ConsumeRandomLengthString(24).c_str();
  std::string otherKey = in.ConsumeRandomLengthString(24).c_str();
  std::string value = in.ConsumeRandomLengthString(64).c_str();
  std::string content = in.ConsumeRemainingBytesAsString();
  if (!WriteFile(content)) return 0;

  std::string got;
  tvx::plat::ProfileGetString(section.c_str(), key.c_str(), &got, gPath.c_str());
  // The number is not checked; the call only has to survive the content.
  tvx::plat::ProfileGetInt(section.c_str(), key.c_str(), 7, gPath.c_str());
  std::string otherBefore;
  bool hadOther = tvx::plat::ProfileGetString(otherSection.c_str(), otherKey.c_str(), &otherBefore, gPath.c_str());

  // Taken after the reads and just before the write, so a difference can only come from the write.
  const std::string fileBefore = ReadBack();
  if (!tvx::plat::ProfileWriteString(section.c_str(), key.c_str(), value.c_str(), gPath.c_str())) {
    if (ReadBack() != fileBefore) Broken("a refused write changed the file");
    return 0;
  }
  if (value.find_first_of("\r\n") != std::string::npos) Broken("a value with a line break was written");
  std::string back;
  if (!tvx::plat::ProfileGetString(section.c_str(), key.c_str(), &back, gPath.c_str())) {
    Broken("a written entry is not found");
  }
  if (back != value) Broken("a written value reads back otherwise");
  // If both section and key match, the other entry is the written one and may change.
  if (!(SameName(section, otherSection) && SameName(key, otherKey))) {
    std::string otherAfter;
    bool hasOther = tvx::plat::ProfileGetString(otherSection.c_str(), otherKey.c_str(), &otherAfter, gPath.c_str());
    // Comparing the found flag as well catches an entry that appears or vanishes with an empty
    // value.
    if (hasOther != hadOther || otherAfter != otherBefore) Broken("a write changed another entry");
  }
  return 0;
}

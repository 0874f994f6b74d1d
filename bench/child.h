// Child processes of this program for the runs that need two tables of
// channels (the idle and aggregate runs): started with "--child ROLE ...",
// spoken to line by line over their standard input and output.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
  std::string pending;
  bool ended = false;  // its output reached its end

  bool Spawn(const char* self, const std::vector<std::string>& args);
  // The next line, within the time; empty on time-out or end.
  std::string ReadLine(double seconds);
  // The next line that starts with the word; others are passed on to our
  // error output.  Empty on time-out or when the child ended.
  std::string Expect(const std::string& word, double seconds);
  void Say(const std::string& line);
  // Closes its input, which ends it, and waits for it; killed after the time.
  int Finish(double seconds);
};

// The number after " key=" in a line, -1 when there is none.
double Field(const std::string& line, const char* key);

// The value that follows a flag ("--count 8") in a child's arguments.
std::string ChildArg(int argc, char** argv, const char* flag);

}  // namespace bench

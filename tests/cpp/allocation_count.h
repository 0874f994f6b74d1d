// Allocations by operator new on the calling thread, while counting is on:
// the program's own operator new stands in front of the standard one.  What
// the library allocates inside VekGetMessage, VekFree and NB3K_SendPacket is
// not counted (the program's own definitions of them stand in front of the
// library's and pause the count), so a count is what the caller's code
// allocated around those calls: through tamvex.hpp, the layer's own.
#pragma once

#include <cstddef>

namespace tamvex_test {

class CountAllocations {
 public:
  CountAllocations();
  ~CountAllocations();
  CountAllocations(const CountAllocations&) = delete;
  CountAllocations& operator=(const CountAllocations&) = delete;
  std::size_t count() const;

 private:
  std::size_t start_;
};

// Pauses the count of the calling thread for its lifetime.
class PauseCounting {
 public:
  PauseCounting();
  ~PauseCounting();
  PauseCounting(const PauseCounting&) = delete;
  PauseCounting& operator=(const PauseCounting&) = delete;

 private:
  bool was_;
};

}  // namespace tamvex_test

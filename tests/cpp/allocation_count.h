// Allocations by operator new on the calling thread, while counting is on:
// the program's own operator new stands in front of the standard one (the
// library's calls reach it too), so a test can compare what two ways of
// doing the same work allocate.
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

}  // namespace tamvex_test

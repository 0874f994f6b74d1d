// Every VekFree this test program makes, by buffer: the program's own
// definition of VekFree stands in front of the library's, counts the call and
// passes it on, so a test sees each buffer given back exactly once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamvex_test {

// How often the buffer has been given back so far.
int GiveBacks(std::uintptr_t buffer);
// Given back, all buffers together.
std::size_t AllGiveBacks();

}  // namespace tamvex_test

// Counts every allocation through the global operator new, so that a benchmark or a test can
// show that a path allocates nothing. Include it in exactly one file of a program (the
// benchmarks, and the muscle test program). CMake puts this directory on the include path of
// the test programs and the benchmarks.
#pragma once

#include <cstdlib>
#include <new>

namespace qiv3_support {
inline long allocations = 0;
}  // namespace qiv3_support

void* operator new(std::size_t size) {
    ++qiv3_support::allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The operator above allocates with malloc, so free is the matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

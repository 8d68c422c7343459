// Bytes the process holds through operator new right now, for tests that check what an idle
// connection keeps; and allocations made to fail, for tests of running out of memory. Linking
// tests/support/live_heap.cc replaces the global operator new and delete of the test binary with
// counting ones.
#pragma once

#include <cstddef>
#include <thread>

namespace testing_support {

[[nodiscard]] std::size_t LiveHeapBytes();

// Makes the n-th allocation from now on by the given thread fail as when memory runs out
// (std::bad_alloc, or null from the non-throwing forms); n = 0 disarms it.
void FailNthAllocation(std::thread::id thread, std::size_t n);

}  // namespace testing_support

// Bytes the process holds through operator new right now, for tests that check what an idle
// connection keeps. Linking tests/support/live_heap.cc replaces the global operator new and
// delete of the test binary with counting ones.
#pragma once

#include <cstddef>

namespace testing_support {

[[nodiscard]] std::size_t LiveHeapBytes();

}  // namespace testing_support

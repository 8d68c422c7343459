// The fuzz targets' invariant check. Invariants must hold in every build type, so no assert
// (NDEBUG would remove it); a broken one aborts, which libFuzzer and the corpus replay both
// report as a failure, with the invariant named.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace testing_support {

inline void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace testing_support

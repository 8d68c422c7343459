// The date every byte-level test and fuzz target gives a session, so reply bytes can be
// compared whole.
#pragma once

#include <string_view>

namespace testing_support {

inline constexpr std::string_view kFixedDate = "Tue, 15 Dec 2026 10:00:00 GMT";

inline std::string_view FixedDate() {
    return kFixedDate;
}

}  // namespace testing_support

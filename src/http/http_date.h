// The fixed-length HTTP date of RFC 9110 5.6.7 (IMF-fixdate), e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
#pragma once

#include <ctime>
#include <string_view>

namespace http {

inline constexpr std::size_t kHttpDateLength = 29;

// Formats t (seconds since the epoch, UTC) into out, which must hold kHttpDateLength bytes.
void FormatHttpDate(std::time_t t, char* out);

// The current date text. Formatted at most once a second per thread: each thread keeps its
// own copy, so no thread ever reads a buffer another one is rewriting. The view lives until
// the calling thread's next call.
[[nodiscard]] std::string_view CurrentHttpDate();

}  // namespace http

// The adder endpoint: POST /addierer adds the integer part of the body's "Wert" to the running
// total of the process and answers with what it added and the new total.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "http/handler.h"

namespace endpoints {

// The longest request body the adder reads. A body this size already holds far more than
// one object with a number needs; a longer one is refused rather than held in memory.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;

// The running total: 0 at start, changed only by a successful adder request, wrapping modulo
// 2^64. The only state shared between requests.
extern std::atomic<std::int64_t> addierer;

// The reply of a successful request, written as {"Hinzu":<n>,"Addierer":<n>}.
struct AddiererAntwort {
    std::int64_t Hinzu;     // the integer just added
    std::int64_t Addierer;  // the total immediately after this request's own addition
};

// The handler for POST /addierer; it reads the whole body before it runs. It sets
// "Content-Type: application/json" first, then answers 400 with an empty body and leaves the
// total alone when the body is missing, too long, not a JSON object (or null) by RFC 8259,
// has no top-level member "Wert", has one that is not a number, or one whose integer part
// lies outside the signed 64-bit range. Otherwise it adds the number truncated toward zero
// in one atomic step and answers 201 with the AddiererAntwort.
[[nodiscard]] http::Handler PostAddiererHandler();

}  // namespace endpoints

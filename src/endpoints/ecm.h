// Lenstra's elliptic-curve method for splitting odd composite 64-bit numbers whose prime
// factors are all large (above the trial-division bound).
#pragma once

#include <cstdint>

namespace endpoints {

// A proper factor d of the odd composite n (1 < d < n, n % d == 0), or 0 when the curves
// tried find none. n must not be a prime power; a prime power makes 0 (or a factor) likely
// but never a wrong answer. Takes a few tens of microseconds for two primes near 2^31.5.
[[nodiscard]] std::uint64_t EcmFactor(std::uint64_t n);

}  // namespace endpoints

// Lehman's method: a complete factoring method whose running time has a proven bound, the
// last resort behind the elliptic curves.
#pragma once

#include <cstdint>

namespace factor {

// The smallest prime factor of odd n >= 3 when n has one up to its cube root, else a proper
// factor of composite n; 0 when n is prime. Lehman's theorem bounds the work: at most
// n^(1/3) / 2 trial divisions and some 1.5 * n^(1/3) square tests, 1.3 and 4 million near
// 2^64 (docs/measurements.md has the time).
[[nodiscard]] std::uint64_t LehmanFactor(std::uint64_t n);

}  // namespace factor

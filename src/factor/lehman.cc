// Lehman's method (1974). When n has no prime factor up to r = n^(1/3), it is a prime or the
// product of two primes p <= q, and then some k <= r and a in [sqrt(4kn), sqrt(4kn) +
// n^(1/6) / (4 sqrt k)] make a^2 - 4kn a perfect square b^2, with gcd(a + b, n) a proper
// factor. Searching that range without success proves n prime.
#include "factor/lehman.h"

#include <cmath>

#include "factor/montgomery.h"
#include "factor/roots.h"

namespace factor {
namespace {

// A square leaves one of only 12 residues modulo 64; most non-squares fail this bit test
// and never reach the square root.
constexpr std::uint64_t kSquaresMod64 = [] {
    std::uint64_t mask = 0;
    for (std::uint64_t i = 0; i < 64; ++i) {
        mask |= std::uint64_t{1} << (i * i % 64);
    }
    return mask;
}();

}  // namespace

// Slowest near 2^64, where the bound is largest: the largest prime below 2^64 runs the whole
// search (factor_compare --search times it).
std::uint64_t LehmanFactor(std::uint64_t n) {
    const std::uint64_t r = FloorRoot<3>(n);
    for (std::uint64_t d = 3; d <= r; d += 2) {
        if (n % d == 0) {
            return d;
        }
    }
    // n^(1/6) / 4, rounded up, and one more a past the end below: a wider range of a costs a
    // few tests, a narrower one could miss the factor.
    const double sixth_root_quarter = std::sqrt(static_cast<double>(r + 1)) / 4 + 1;
    for (std::uint64_t k = 1; k <= r; ++k) {
        const Wide four_kn = static_cast<Wide>(4 * k) * n;
        std::uint64_t a = FloorSqrt(four_kn);
        if (static_cast<Wide>(a) * a < four_kn) {
            ++a;
        }
        const auto last =
            a + 1 +
            static_cast<std::uint64_t>(sixth_root_quarter / std::sqrt(static_cast<double>(k)));
        for (; a <= last; ++a) {
            // At most (2 sqrt(4kn) + 1) * n^(1/6) / 4 + ..., about n^(2/3): 64 bits hold it.
            const auto c = static_cast<std::uint64_t>(static_cast<Wide>(a) * a - four_kn);
            if (((kSquaresMod64 >> (c % 64)) & 1) == 0) {
                continue;
            }
            const std::uint64_t b = FloorSqrt(c);
            if (b * b == c) {
                const std::uint64_t g = Gcd(a + b, n);
                if (g != 1 && g != n) {
                    return g;
                }
            }
        }
    }
    return 0;
}

}  // namespace factor

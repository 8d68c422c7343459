// Integer square and cube roots, exact: a floating-point estimate put right by integer
// comparisons. The factoriser tests for perfect powers with them, and Lehman's method sizes
// its search by them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "factor/montgomery.h"

namespace factor {

// floor(n^(1/k)) for k = 2 or 3. The estimate is off by at most one either way, and is first
// held below the largest root whose power fits in 64 bits: the square root of a number
// within 4096 of 2^64 rounds to 2^32, whose square wraps to 0.
template <int kDegree>
[[nodiscard]] inline std::uint64_t FloorRoot(std::uint64_t n) {
    static_assert(kDegree == 2 || kDegree == 3);
    constexpr std::uint64_t kMaxRoot = kDegree == 2 ? 0xffffffff : 2642245;  // floor(2^(64/k))
    const auto power = [](std::uint64_t r) { return kDegree == 2 ? r * r : r * r * r; };
    const double estimate =
        kDegree == 2 ? std::sqrt(static_cast<double>(n)) : std::cbrt(static_cast<double>(n));
    std::uint64_t root = std::min(static_cast<std::uint64_t>(estimate), kMaxRoot);
    while (power(root) > n) {
        --root;
    }
    while (root < kMaxRoot && power(root + 1) <= n) {
        ++root;
    }
    return root;
}

// The k-th root of n (k = 2 or 3) when n is a perfect k-th power, else 0.
template <int kDegree>
[[nodiscard]] inline std::uint64_t ExactRoot(std::uint64_t n) {
    const std::uint64_t root = FloorRoot<kDegree>(n);
    return (kDegree == 2 ? root * root : root * root * root) == n ? root : 0;
}

// floor(sqrt(x)) for x below 2^128 whose root is below 2^63, in the extended precision the
// wider argument needs for its estimate.
[[nodiscard]] inline std::uint64_t FloorSqrt(Wide x) {
    auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<long double>(x)));
    while (static_cast<Wide>(root) * root > x) {
        --root;
    }
    while (static_cast<Wide>(root + 1) * (root + 1) <= x) {
        ++root;
    }
    return root;
}

}  // namespace factor

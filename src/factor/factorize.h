// Prime factorisation of 64-bit numbers: trial division by small primes, a deterministic
// Miller-Rabin test, and elliptic curves backed by Lehman's method for what remains.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace factor {

struct PrimePower {
    std::uint64_t prime = 0;
    int exponent = 0;
};

// Every number below 2^64 has at most 15 distinct prime factors: the product of the first
// 16 primes already exceeds 2^64.
struct Factorization {
    static constexpr std::size_t kMaxPrimes = 15;
    std::array<PrimePower, kMaxPrimes> powers{};
    std::size_t count = 0;  // powers[0..count) hold the distinct primes in ascending order
};

// True exactly when n is prime. Deterministic for every n below 2^64.
[[nodiscard]] bool IsPrime(std::uint64_t n);

// The prime powers whose product is n, ascending by prime; none for n of 0 or 1. The hardest
// inputs are two primes near 2^32; the time varies from number to number with the count of
// elliptic curves tried (docs/measurements.md), and is bounded for every n (see FindFactor in
// factorize.cc).
[[nodiscard]] Factorization Factorize(std::uint64_t n);

}  // namespace factor

// Eight lanes of the 512-bit vector unit, on processors that multiply 52-bit limbs there
// (AVX-512 IFMA): eight elliptic curves at once, and the primality test's bases side by
// side. One lane's product costs a third of a scalar one; eight curves a round find a factor
// in fewer rounds than two at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace factor {

// The eight-lane arithmetic holds a modulus below this in one 52-bit limb, at a third of the
// cost of two (lanes52.h); the small rounds and the primality test take that path.
constexpr std::uint64_t kOneLimbBelow = std::uint64_t{1} << 47;

// True when this processor has the vector multiply the eight-lane code needs.
[[nodiscard]] bool EightLanesAvailable();

// The curves sigma - 4, ..., sigma + 3 (sigma >= 6) of the family with a rational point of
// order 12 (curve_sequence.h) modulo the odd m >= 2^30, with bounds for two primes near 2^32: a
// proper factor of m, m itself when the curves reach infinity modulo every prime of m at once,
// or 0 when they reach it modulo none. Call only when EightLanesAvailable().
[[nodiscard]] std::uint64_t TryEightCurves(std::uint64_t m, std::uint64_t sigma);

// The curves sigma, ..., sigma + 7 of Suyama's family, with bounds for a prime near 2^21 (the
// rounds of numbers below 2^44), in one limb when m is below kOneLimbBelow.
[[nodiscard]] std::uint64_t TryEightSmallCurves(std::uint64_t m, std::uint64_t sigma);

// True when the odd n, from 2^32 to below kOneLimbBelow, is a strong probable prime to every one of
// the (at most 8) bases; a base that is a multiple of n counts as passed. All bases run in
// one chain of products. Call only when EightLanesAvailable().
[[nodiscard]] bool EightLaneStrongProbablePrime(std::uint64_t n, const std::uint64_t* bases,
                                                std::size_t count);

}  // namespace factor

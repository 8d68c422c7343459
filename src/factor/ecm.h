// Lenstra's elliptic-curve method for splitting odd composite 64-bit numbers whose prime
// factors are all large (above the trial-division bound).
#pragma once

#include <cstdint>

namespace factor {

// How the curves are computed: two at a time in the scalar multiplier, which every
// processor has, or eight at a time in the vector unit (see eight_lanes.h).
enum class CurveKernel {
    kTwoLanes,
    kEightLanes,
};

// The eight-lane kernel where this processor has what it needs, else the two-lane one.
[[nodiscard]] CurveKernel FastestCurveKernel();

// A proper factor d of the odd composite n (1 < d < n, n % d == 0), or 0 when the curves
// tried find none. n must not be a prime power; a prime power makes 0 (or a factor) likely
// but never a wrong answer. Takes a few tens of microseconds for two primes near 2^31.5.
[[nodiscard]] std::uint64_t EcmFactor(std::uint64_t n, CurveKernel kernel = FastestCurveKernel());

// EcmFactor(n) on this processor's fastest kernel, and in *finer a proper factor of the
// result when the pair of curves that found it also told two of its primes apart (else 0).
// Only asked for results of at least known_prime_below, which the caller knows to be prime
// otherwise: telling the primes apart costs a gcd per curve.
[[nodiscard]] std::uint64_t EcmFactorFiner(std::uint64_t n, std::uint64_t known_prime_below,
                                           std::uint64_t* finer);

// How many curves EcmFactor(n) runs until one reaches infinity modulo p, an odd prime factor
// of n, taken alone; 0 when none of them does. A product of two primes costs about as many
// curves as the sooner of its two primes, so this finds the slowest inputs prime by prime.
[[nodiscard]] int CurvesToFind(std::uint64_t p, std::uint64_t n,
                               CurveKernel kernel = FastestCurveKernel());

}  // namespace factor

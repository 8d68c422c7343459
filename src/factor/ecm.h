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
// but never a wrong answer.
[[nodiscard]] std::uint64_t EcmFactor(std::uint64_t n, CurveKernel kernel = FastestCurveKernel());

// EcmFactor(n) on this processor's fastest kernel, and in *finer a proper factor of the
// result when the pair of curves that found it also told two of its primes apart (else 0).
// Only asked for results of at least known_prime_below, which the caller knows to be prime
// otherwise: telling the primes apart costs a gcd per curve. The curves run from *curve on,
// and *curve is then the one after the last run: a factor of a number the curves split goes
// on from there, since the curves before missed its primes already (modulo a prime, a
// curve's group does not depend on the multiple of it that the arithmetic is done modulo).
[[nodiscard]] std::uint64_t EcmFactorFiner(std::uint64_t n, std::uint64_t known_prime_below,
                                           std::uint64_t* finer, std::uint64_t* curve);

}  // namespace factor

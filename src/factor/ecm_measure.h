// Measurement hooks into the curve sequence, for the tests and bench/factor_compare.cc
// (--per-curve, --search): the factoriser itself never calls them, and no production file
// includes this header.
#pragma once

#include <cstdint>

#include "factor/ecm.h"

namespace factor {

// How many curves EcmFactor(n) runs until one reaches infinity modulo p, an odd prime factor
// of n, taken alone; 0 when none of them does. A product of two primes costs about as many
// curves as the sooner of its two primes, so this finds the slowest inputs prime by prime.
[[nodiscard]] int CurvesToFind(std::uint64_t p, std::uint64_t n,
                               CurveKernel kernel = FastestCurveKernel());

// How many curves EcmFactor(n, kernel) runs: whole rounds up to the one that splits n, or
// every curve up to the cap when none does.
[[nodiscard]] int CurvesToSplit(std::uint64_t n, CurveKernel kernel = FastestCurveKernel());

// The round of EcmFactor(n, kernel)'s sequence that starts at curve first, modulo p, an odd
// prime factor of n taken alone.
struct CurveRound {
    // How many curves it has (the next round starts at first + curves); 0 when first is past
    // the cap.
    int curves = 0;
    int b1 = 0;  // its bounds
    int b2 = 0;
    // The kernel's round reached infinity modulo p: whenever one of its curves alone does,
    // and with eight lanes, rarely, also when none does (a multiple of order 2 at the end of
    // a stage 2 chain, which the scalar code for one curve passes by).
    bool found = false;
    std::uint32_t each = 0;  // bit i set when curve first + i reaches it on its own
};
[[nodiscard]] CurveRound ExamineRound(std::uint64_t p, std::uint64_t n, std::uint64_t first,
                                      CurveKernel kernel = FastestCurveKernel());

}  // namespace factor

// The last part of Factorize: taking apart what trial division leaves, with the primality
// test and the factor search as parameters, so that what the factoriser does when a search
// comes back empty can be tried without breaking either of them.
#pragma once

#include <cstdint>

#include "factor/factorize.h"

namespace factor::detail {

// Whether an odd piece of at least 2^22, without a prime factor below 2^11, is prime.
using PrimalityVerdict = bool (*)(std::uint64_t piece);

// A proper factor of an odd piece the verdict called composite (no perfect square or cube),
// and in *finer a proper factor of that factor or 0; the search starts at curve *curve and
// leaves there the curve after the last it ran. Anything that is not a proper factor of the
// piece (0, 1, the piece itself, a non-divisor) says the search found none.
using FactorSearch = std::uint64_t (*)(std::uint64_t piece, std::uint64_t* finer,
                                       std::uint64_t* curve);

// Appends to f, ascending, the prime powers of n, which is odd, above 1 and without a prime
// factor below 2^11. A piece for which the search finds no factor is taken as prime: the
// factoriser's search ends in a method that finds a factor of every composite, so finding none
// proves the piece prime whatever the verdict said. Every piece it splits is smaller than the
// one before, so the loop ends for any verdict and any search.
void AppendLargePrimes(std::uint64_t n, PrimalityVerdict is_prime, FactorSearch search,
                       Factorization& f);

}  // namespace factor::detail

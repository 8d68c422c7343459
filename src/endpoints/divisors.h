// The positive divisors of a number in ascending order, generated from its prime powers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "endpoints/factorize.h"

namespace endpoints {

// How many divisors the factorised number has: the product of (exponent + 1).
[[nodiscard]] std::size_t DivisorCount(const Factorization& f);

// Writes every divisor of the factorised number, ascending, into out, whose size must be
// DivisorCount(f); scratch must hold at least out.size() / 2 values and its contents are
// overwritten. The number must be below 2^63. Allocates nothing.
void ListDivisors(const Factorization& f, std::span<std::int64_t> out,
                  std::span<std::int64_t> scratch);

// Every positive divisor of n in ascending order; empty when n is 0 or negative.
[[nodiscard]] std::vector<std::int64_t> Divisors(std::int64_t n);

}  // namespace endpoints

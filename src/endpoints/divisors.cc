// The positive divisors of a number in ascending order, generated from its prime powers.
#include "endpoints/divisors.h"

#include <algorithm>
#include <cassert>

namespace endpoints {

std::size_t DivisorCount(const Factorization& f) {
    std::size_t count = 1;
    for (std::size_t i = 0; i < f.count; ++i) {
        count *= static_cast<std::size_t>(f.powers[i].exponent) + 1;
    }
    return count;
}

// The divisors are built one prime power p^e at a time. With `base` the sorted divisors of
// the part handled so far, the divisors up to p^k are base merged with (divisors up to
// p^(k-1)) * p: both runs are sorted, so a merge keeps the list sorted without any sort.
// The merge runs from the back, writing in place over the shorter list it reads, which is
// safe because the write position never falls below the read position of that list.
void ListDivisors(const Factorization& f, std::span<std::int64_t> out,
                  std::span<std::int64_t> scratch) {
    assert(out.size() == DivisorCount(f));
    out[0] = 1;
    std::size_t size = 1;
    for (std::size_t i = 0; i < f.count; ++i) {
        const auto p = static_cast<std::int64_t>(f.powers[i].prime);
        assert(size <= scratch.size());
        const std::span<std::int64_t> base = scratch.first(size);
        std::copy_n(out.begin(), size, base.begin());
        std::size_t have = size;  // out[0, have): the divisors up to p^(k-1), sorted
        for (int k = 1; k <= f.powers[i].exponent; ++k) {
            std::size_t from_have = have;
            std::size_t from_base = size;
            std::size_t write = have + size;
            while (from_base != 0) {
                if (from_have != 0 && out[from_have - 1] * p > base[from_base - 1]) {
                    out[--write] = out[from_have - 1] * p;
                    --from_have;
                } else {
                    out[--write] = base[--from_base];
                }
            }
            // What is left of the scaled run already sits in its place, unscaled.
            for (std::size_t j = 0; j < from_have; ++j) {
                out[j] *= p;
            }
            have += size;
        }
        size = have;
    }
}

std::vector<std::int64_t> Divisors(std::int64_t n) {
    std::vector<std::int64_t> divisors;
    if (n <= 0) {
        return divisors;
    }
    const Factorization f = Factorize(static_cast<std::uint64_t>(n));
    divisors.resize(DivisorCount(f));
    std::vector<std::int64_t> scratch(divisors.size() / 2);
    ListDivisors(f, divisors, scratch);
    return divisors;
}

}  // namespace endpoints

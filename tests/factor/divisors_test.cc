// Tests of divisor generation: the whole list against its definition, numbers hard to factor
// or with very long lists, and the divisors generated block by block against the whole list.
#include "factor/divisors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <vector>

#include "factor/factorize.h"
#include "support/many_divisors.h"

namespace {

using factor::Divisors;
using testing_support::kManyDivisors;

// Every i from 1 to n that leaves no remainder, as the definition reads.
std::vector<std::int64_t> DivisorsByDefinition(std::int64_t n) {
    std::vector<std::int64_t> d;
    for (std::int64_t i = 1; i <= n; ++i) {
        if (n % i == 0) {
            d.push_back(i);
        }
    }
    return d;
}

// The same list from pairing each i up to sqrt(n) with n / i.
std::vector<std::int64_t> DivisorsByPairing(std::int64_t n) {
    std::vector<std::int64_t> low;
    std::vector<std::int64_t> high;
    for (std::int64_t i = 1; i <= n / i; ++i) {
        if (n % i == 0) {
            low.push_back(i);
            if (i != n / i) {
                high.push_back(n / i);
            }
        }
    }
    low.insert(low.end(), high.rbegin(), high.rend());
    return low;
}

TEST(Divisors, MatchTheDefinition) {
    for (std::int64_t n = -3; n <= 2000; ++n) {
        ASSERT_EQ(Divisors(n), DivisorsByDefinition(n)) << n;
    }
    for (std::int64_t n = 2001; n <= 100000; ++n) {
        ASSERT_EQ(Divisors(n), DivisorsByPairing(n)) << n;
    }
    EXPECT_EQ(Divisors(INT64_MIN), std::vector<std::int64_t>{});
    // Divisors of a six-digit count, where the pairing is still quick.
    EXPECT_EQ(Divisors(963761198400), DivisorsByPairing(963761198400));
}

// Numbers that are hard to factor or have very long lists. The counts come from the known
// factorisations, so a list that is strictly ascending, divides n and has that length is
// exactly the set of divisors.
struct HardCase {
    const char* name;
    std::int64_t n;
    std::size_t count;
};

constexpr HardCase kHard[] = {
    {"largest prime below 2^63", 9223372036854775783, 2},
    {"two primes near 2^31", 4611685975477714963, 4},    // 2147483629 * (2^31 - 1)
    {"two primes near 2^31.5", 9215812603984517963, 4},  // 2986928201 * 3085381363
    {"unbalanced semiprime", 9223372021822390277, 4},    // (2^31 - 1) * 4294967291
    {"square of the largest prime below sqrt(2^63)", 9223371994482243049, 3},  // 3037000493^2
    {"cube of a prime", 9223253290108583207, 4},                               // 2097143^3
    {"square of two primes above the trial bound", 17938096444921, 9},         // (2053 * 2063)^2
    {"a prime square times a prime", 9223209310020958717, 6},       // 2097143^2 * 2097133
    {"strong pseudoprime to bases 2..23", 3825123056546413051, 8},  // 149491*747451*34233211
    {"twice a prime", 9223372036854775694, 4},
    {"2^62", std::int64_t{1} << 62, 63},
    {"largest 64-bit value", 9223372036854775807, 96},  // 7^2 * 73 * 127 * 337 * 92737 * 649657
    {"103680 divisors", 897612484786617600, 103680},
    {"161280 divisors", 9200527969062830400, 161280},
};

TEST(Divisors, HardNumbers) {
    for (const HardCase& c : kHard) {
        SCOPED_TRACE(c.name);
        const std::vector<std::int64_t> d = Divisors(c.n);
        ASSERT_EQ(d.size(), c.count);
        EXPECT_EQ(d.front(), 1);
        EXPECT_EQ(d.back(), c.n);
        EXPECT_TRUE(std::adjacent_find(d.begin(), d.end(), std::greater_equal<>()) == d.end())
            << "not strictly ascending";
        EXPECT_TRUE(std::all_of(d.begin(), d.end(), [&](std::int64_t i) { return c.n % i == 0; }));
    }
}

// Every block the generator hands out, joined; each block checked to be non-empty and within
// the bound, and the generator to stay empty once it is done.
std::vector<std::int64_t> AllBlocks(std::int64_t n,
                                    std::uint64_t first_width = factor::DivisorBlocks::kBlock) {
    factor::DivisorBlocks blocks(factor::Factorize(static_cast<std::uint64_t>(n)), first_width);
    std::vector<std::int64_t> all;
    for (std::span<const std::int64_t> b = blocks.Next(); !b.empty(); b = blocks.Next()) {
        EXPECT_LE(b.size(), factor::DivisorBlocks::kBlock);
        all.insert(all.end(), b.begin(), b.end());
    }
    EXPECT_TRUE(blocks.Next().empty());
    return all;
}

TEST(DivisorBlocks, JoinToTheWholeList) {
    for (const std::int64_t n : kManyDivisors) {
        SCOPED_TRACE(n);
        const std::vector<std::int64_t> want = Divisors(n);
        EXPECT_EQ(AllBlocks(n), want);
        // A first window of one value, and one so wide that it overfills and is halved again
        // and again.
        EXPECT_EQ(AllBlocks(n, 1), want);
        EXPECT_EQ(AllBlocks(n, std::uint64_t{1} << 62), want);
    }
    // Every number up to 20 000, and products of random prime powers below 2^63.
    for (std::int64_t n = 1; n <= 20000; ++n) {
        ASSERT_EQ(AllBlocks(n), Divisors(n)) << n;
    }
    std::mt19937_64 random(11);
    constexpr std::int64_t kPrimes[] = {2,  3,  5,  7,  11, 13, 17,   19,    23,
                                        29, 31, 37, 41, 43, 47, 1009, 65537, 2147483647};
    for (int round = 0; round < 300; ++round) {
        std::int64_t n = 1;
        for (const std::int64_t p : kPrimes) {
            for (auto e = random() % 4; e > 0 && n <= INT64_MAX / p; --e) {
                n *= p;
            }
        }
        ASSERT_EQ(AllBlocks(n), Divisors(n)) << n;
    }
}

}  // namespace

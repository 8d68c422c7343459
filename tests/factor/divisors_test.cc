// Tests of divisor generation: the whole list against its definition, numbers hard to factor
// or with very long lists, and the divisors generated block by block against the whole list.
#include "factor/divisors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "factor/factorize.h"
#include "support/live_heap.h"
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
        // Widths that are no power of two, just past the buckets' count, and the widest
        // there is: the windows start from the power of two below.
        for (const std::uint64_t first_width :
             {std::uint64_t{3}, std::uint64_t{2049}, UINT64_MAX}) {
            EXPECT_EQ(AllBlocks(n, first_width), want) << first_width;
        }
    }
    // First windows so wide for these numbers that most of their divisors crowd into a few
    // buckets, too many to put right one move at a time.
    constexpr std::pair<std::int64_t, std::uint64_t> kBunched[] = {
        {2955352123890630464, std::uint64_t{1} << 27},
        {1051406406140994540, std::uint64_t{1} << 24},
        {1400054530530985875, std::uint64_t{1} << 27},
    };
    for (const auto& [n, first_width] : kBunched) {
        EXPECT_EQ(AllBlocks(n, first_width), Divisors(n)) << n;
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

// A window that holds exactly a block's worth is taken whole: 200560490130, the product of
// the first eleven primes, has 2048 divisors, all inside a first window of 2^62 values.
TEST(DivisorBlocks, ExactlyFullWindowIsOneBlock) {
    factor::DivisorBlocks blocks(factor::Factorize(200560490130), std::uint64_t{1} << 62);
    const std::span<const std::int64_t> first = blocks.Next();
    ASSERT_EQ(first.size(), 2048u);
    EXPECT_EQ(std::vector<std::int64_t>(first.begin(), first.end()), Divisors(200560490130));
    EXPECT_TRUE(blocks.Next().empty());
}

// The generator's lists live inside the object for every number below 2^63, so a long reply
// takes one block of memory whatever the number. The deal depends only on the exponents, and
// the smallest number with given exponents puts the largest on the smallest primes: trying
// every non-increasing pattern whose smallest number stays below 2^63 tries them all.
TEST(DivisorBlocks, EveryPatternOfExponentsFitsTheObject) {
    constexpr std::uint64_t kPrimes[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47};
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    auto blocks_space = std::make_unique<
        std::aligned_storage_t<sizeof(factor::DivisorBlocks), alignof(factor::DivisorBlocks)>>();
    factor::Factorization f;
    std::size_t patterns = 0;
    std::size_t most_divisors = 0;
    std::size_t spilled = 0;
    std::uint64_t first_spilled = 0;
    const std::function<void(std::size_t, int, std::uint64_t)> extend =
        [&](std::size_t i, int largest, std::uint64_t n) {
            ++patterns;
            f.count = i;
            most_divisors = std::max(most_divisors, factor::DivisorCount(f));
            const std::size_t before = testing_support::LiveHeapBytes();
            auto* blocks = new (blocks_space.get()) factor::DivisorBlocks(f);
            if (testing_support::LiveHeapBytes() != before && spilled++ == 0) {
                first_spilled = n;
            }
            const std::span<const std::int64_t> first = blocks->Next();
            EXPECT_TRUE(!first.empty() && first.front() == 1) << n;
            blocks->~DivisorBlocks();
            if (i == std::size(kPrimes)) {
                return;
            }
            std::uint64_t m = n;
            for (int e = 1; e <= largest && m <= (kLimit - 1) / kPrimes[i]; ++e) {
                m *= kPrimes[i];
                f.powers[i] = {kPrimes[i], e};
                extend(i + 1, e, m);
            }
        };
    extend(0, 63, 1);
    EXPECT_EQ(spilled, 0u) << "lists kept outside the object, first for " << first_spilled;
    // Every pattern was reached, up to the number with the most divisors.
    EXPECT_EQ(most_divisors, 161280u);
    EXPECT_GT(patterns, 40000u);
}

}  // namespace

// Tests of prime factorisation: a table of hard and boundary numbers with known factors, the
// primality test against sieves, the curve method and Lehman's method on their own, and
// random numbers checked against their definition.
#include "factor/factorize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "factor/ecm.h"
#include "factor/ecm_measure.h"
#include "factor/large_factors.h"
#include "factor/lehman.h"
#include "factor/roots.h"

namespace {

using factor::Factorization;
using factor::Factorize;
using factor::IsPrime;

struct FactorCase {
    std::string_view name;
    std::uint64_t n;
    std::vector<std::pair<std::uint64_t, int>> powers;
};

// Factors checked independently with plain integer arithmetic.
const FactorCase kCases[] = {
    {"two primes below 2^32", 18446743979220271189u, {{4294967279, 1}, {4294967291, 1}}},
    {"two primes near 2^31.5", 9223372037000249951u, {{3037000493, 1}, {3037000507, 1}}},
    {"square of a prime near 2^31.5", 9223371994482243049u, {{3037000493, 2}}},
    {"20 x 44 bits", 18446691297133592627u, {{1048573, 1}, {17592186044399, 1}}},
    {"10 x 54 bits", 18392700878181071971u, {{1021, 1}, {18014398509481951, 1}}},
    {"12 x 52 bits", 9245890034991531797u, {{2053, 1}, {4503599627370449, 1}}},
    {"24 x 40 bits", 9223381931729616113u, {{8388617, 1}, {1099511627689, 1}}},
    {"28 x 36 bits", 18446740155357200669u, {{268435399, 1}, {68719476731, 1}}},
    {"prime cube near 2^63", 9223253290108583207u, {{2097143, 3}}},
    // The slowest products the searches over the curve sequences found, below and above 2^63,
    // for eight lanes and for two: each of their primes is among the 24 of 100 000 that the
    // most curves miss. The first four are the current sequences'; the others earlier
    // sequences', still hard numbers to get right.
    {"slowest found, below 2^63", 9200987765382910687u, {{2793265949, 1}, {3293989163, 1}}},
    {"slowest found above 2^63", 13650614467075218497u, {{3481820387, 1}, {3920539531, 1}}},
    {"slowest found, two lanes", 11205436580571854449u, {{2769315203, 1}, {4046284283, 1}}},
    {"second slowest found, two lanes", 9441061959945991717u, {{2857337711, 1}, {3304146347, 1}}},
    {"earlier slowest found", 15602123745896012141u, {{3745702979, 1}, {4165339279, 1}}},
    {"earlier slowest found below 2^63", 9134879820522389347u, {{2299071707, 1}, {3973290521, 1}}},
    {"earlier slowest found", 9396449392938286087u, {{2299071707, 1}, {4087062341, 1}}},
    {"earlier slowest found below 2^63, two lanes",
     8565137186956742153u,
     {{2069566157, 1}, {4138614829, 1}}},
    {"earlier slowest found, two lanes", 14677691807876103751u, {{3586436741, 1}, {4092555611, 1}}},
    {"earlier slowest found, two lanes, order-12 curves",
     17108180558113663687u,
     {{4001548517, 1}, {4275390011, 1}}},
    {"three primes near 2^21", 9223156534167466489u, {{2097131, 1}, {2097133, 1}, {2097143, 1}}},
    // The benchmark's hardest shapes at the ends of their ranges: a prime of [2^19, 2^20)
    // times one of [2^42, 2^43), both the least and both the greatest, and three primes of
    // [2^20, 2^21) at its bottom, with the cube of the least.
    {"20 x 43 bits, both least", 2305935368198291771u, {{524309, 1}, {4398046511119, 1}}},
    {"20 x 43 bits, both greatest", 9223345648515940523u, {{1048573, 1}, {8796093022151, 1}}},
    {"three least primes above 2^20",
     1152970983249807587u,
     {{1048583, 1}, {1048589, 1}, {1048601, 1}}},
    {"cube of the least prime above 2^20", 1152944594505171287u, {{1048583, 3}}},
    {"square times prime", 9223653509683871743u, {{65537, 2}, {2147483647, 1}}},
    {"Carmichael number, three large factors",
     2935606527875564281u,
     {{787981, 1}, {1575961, 1}, {2363941, 1}}},
    {"Carmichael number 561", 561u, {{3, 1}, {11, 1}, {17, 1}}},
    // Strong pseudoprimes to the first bases of each set the primality test picks from.
    {"strong pseudoprime to 2, 3 and 5", 25326001u, {{2251, 1}, {11251, 1}}},
    {"strong pseudoprime to 2, 7 and 61", 4759123141u, {{48781, 1}, {97561, 1}}},
    {"strong pseudoprime to the first nine primes",
     3825123056546413051u,
     {{149491, 1}, {747451, 1}, {34233211, 1}}},
    {"2^63 - 1",
     9223372036854775807u,
     {{7, 2}, {73, 1}, {127, 1}, {337, 1}, {92737, 1}, {649657, 1}}},
    {"2^64 - 1",
     18446744073709551615u,
     {{3, 1}, {5, 1}, {17, 1}, {257, 1}, {641, 1}, {65537, 1}, {6700417, 1}}},
    {"largest prime below 2^64", 18446744073709551557u, {{18446744073709551557u, 1}}},
    // So close to 2^64 that the floating-point square root rounds up to 2^32.
    {"two primes just below 2^64", 18446744073709551577u, {{139646831, 1}, {132095686967, 1}}},
    {"2^63", 9223372036854775808u, {{2, 63}}},
    {"first fifteen primes",
     614889782588491410u,
     {{2, 1},
      {3, 1},
      {5, 1},
      {7, 1},
      {11, 1},
      {13, 1},
      {17, 1},
      {19, 1},
      {23, 1},
      {29, 1},
      {31, 1},
      {37, 1},
      {41, 1},
      {43, 1},
      {47, 1}}},
    {"prime above the trial bound squared", 4194319u, {{4194319, 1}}},
    {"two primes above the trial bound", 4235339u, {{2053, 1}, {2063, 1}}},
    {"one", 1u, {}},
    {"zero", 0u, {}},
};

std::vector<std::pair<std::uint64_t, int>> Powers(const Factorization& f) {
    std::vector<std::pair<std::uint64_t, int>> powers;
    for (std::size_t i = 0; i < f.count; ++i) {
        powers.emplace_back(f.powers[i].prime, f.powers[i].exponent);
    }
    return powers;
}

TEST(Factorize, KnownFactors) {
    for (const FactorCase& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Powers(Factorize(c.n)), c.powers);
    }
}

// The product of the powers, or 0 when it leaves 64 bits (which a correct answer never does).
std::uint64_t Product(const Factorization& f) {
    std::uint64_t product = 1;
    for (std::size_t i = 0; i < f.count; ++i) {
        for (int e = 0; e < f.powers[i].exponent; ++e) {
            if (__builtin_mul_overflow(product, f.powers[i].prime, &product)) {
                return 0;
            }
        }
    }
    return product;
}

void ExpectFactorization(std::uint64_t n, const Factorization& f) {
    ASSERT_EQ(Product(f), n) << n;
    for (std::size_t i = 0; i < f.count; ++i) {
        EXPECT_TRUE(IsPrime(f.powers[i].prime)) << n << ": " << f.powers[i].prime;
        EXPECT_GE(f.powers[i].exponent, 1) << n;
        if (i > 0) {
            EXPECT_LT(f.powers[i - 1].prime, f.powers[i].prime) << n;
        }
    }
}

// A bounded share of the million random values that `make bench-factor` checks the same way.
TEST(Factorize, RandomNumbersMultiplyBackFromPrimes) {
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 20000; ++i) {
        // Every fourth number is shifted down so that small and mid-sized inputs occur too.
        const std::uint64_t n = rng() >> (i % 4 == 0 ? rng() % 64 : 0);
        if (n >= 2) {  // 0 and 1 have no prime factors; the table covers them
            ExpectFactorization(n, Factorize(n));
        }
        // One wrong answer says enough. A wrong primality verdict sends one prime after
        // another through the slow complete search, which would drag the rest out.
        if (HasFailure()) {
            break;
        }
    }
}

// A random prime of the given number of bits, the top bit set.
std::uint64_t RandomPrime(std::mt19937_64& rng, int bits) {
    for (;;) {
        const std::uint64_t candidate =
            (rng() >> (64 - bits)) | (std::uint64_t{1} << (bits - 1)) | 1;
        if (IsPrime(candidate)) {
            return candidate;
        }
    }
}

// Products of two primes of 31 or 32 bits, where the large curves do the work, and of
// unequal sizes, where the small ones do.
TEST(Factorize, RandomSemiprimesOfEverySplit) {
    std::mt19937_64 rng(7);
    for (const int small_bits : {12, 16, 20, 24, 28, 31, 32}) {
        SCOPED_TRACE(small_bits);
        for (int i = 0; i < 40; ++i) {
            const std::uint64_t p = RandomPrime(rng, small_bits);
            const std::uint64_t q = RandomPrime(rng, 64 - small_bits);
            const std::vector<std::pair<std::uint64_t, int>> want =
                p == q ? std::vector<std::pair<std::uint64_t, int>>{{p, 2}}
                       : std::vector<std::pair<std::uint64_t, int>>{{std::min(p, q), 1},
                                                                    {std::max(p, q), 1}};
            EXPECT_EQ(Powers(Factorize(p * q)), want) << p << " * " << q;
        }
    }
}

// Products of three or four primes above the trial-division bound, some repeated. Once the
// curves split off one prime, what is left goes on with the curves after those already run:
// a 48-bit cofactor of two 24-bit primes then starts past the small curves, a 42-bit one below
// 2^44 with the plan for such numbers, and a repeated prime comes back as a square.
TEST(Factorize, ProductsOfSeveralLargePrimes) {
    std::mt19937_64 rng(11);
    const std::vector<std::vector<int>> shapes = {{21, 21, 21},     {16, 24, 24}, {12, 20, 31},
                                                  {14, 14, 14, 20}, {20, 20, 22}, {13, 25, 25}};
    for (const std::vector<int>& shape : shapes) {
        for (int i = 0; i < 30; ++i) {
            std::map<std::uint64_t, int> want;
            std::uint64_t n = 1;
            for (std::size_t k = 0; k < shape.size(); ++k) {
                // Every third number repeats its first prime in place of the second.
                const std::uint64_t p = k == 1 && i % 3 == 0 && shape[0] == shape[1]
                                            ? want.begin()->first
                                            : RandomPrime(rng, shape[k]);
                ++want[p];
                n *= p;
            }
            const std::vector<std::pair<std::uint64_t, int>> expected(want.begin(), want.end());
            EXPECT_EQ(Powers(Factorize(n)), expected) << n;
        }
    }
}

// Stand-ins for the factoriser's search, for pieces the primality verdict wrongly calls
// composite: each counts its calls, so that a piece searched again and again shows.
int searches_run = 0;

std::uint64_t FindsNothing(std::uint64_t, std::uint64_t* finer, std::uint64_t*) {
    ++searches_run;
    *finer = 0;
    return 0;
}

std::uint64_t GivesBackOne(std::uint64_t, std::uint64_t* finer, std::uint64_t*) {
    ++searches_run;
    *finer = 0;
    return 1;
}

std::uint64_t GivesBackThePiece(std::uint64_t piece, std::uint64_t* finer, std::uint64_t*) {
    ++searches_run;
    *finer = 0;
    return piece;
}

std::uint64_t GivesBackANonDivisor(std::uint64_t piece, std::uint64_t* finer, std::uint64_t*) {
    ++searches_run;
    *finer = 0;
    return piece - 2;
}

// The complete search the factoriser ends in, alone: 0 for a prime.
std::uint64_t Lehman(std::uint64_t piece, std::uint64_t* finer, std::uint64_t*) {
    ++searches_run;
    *finer = 0;
    return factor::LehmanFactor(piece);
}

// The same, with 1 claimed as a proper factor of the factor found.
std::uint64_t LehmanWithFinerOne(std::uint64_t piece, std::uint64_t* finer, std::uint64_t*) {
    ++searches_run;
    *finer = 1;
    return factor::LehmanFactor(piece);
}

// A wrong primality verdict brings a prime to the factor search, which finds nothing in it:
// the piece is then kept as the prime it is, never divided by what the search gave back (0
// traps), never searched again without end (1, or the piece itself, put back), and a claimed
// finer factor that is none is passed over. The verdict here calls every piece composite.
TEST(Factorize, APieceTheSearchCannotSplitIsKeptAsAPrime) {
    struct SearchCase {
        std::string_view name;
        factor::detail::FactorSearch search;
        std::uint64_t n;
        std::vector<std::pair<std::uint64_t, int>> powers;
        int most_searches;  // one a piece at most
    };
    const SearchCase cases[] = {
        {"prime below 2^63, nothing found",
         FindsNothing,
         9223372036854775783u,
         {{9223372036854775783u, 1}},
         1},
        {"prime below 2^63, 1 given back",
         GivesBackOne,
         9223372036854775783u,
         {{9223372036854775783u, 1}},
         1},
        {"prime below 2^63, the piece given back",
         GivesBackThePiece,
         9223372036854775783u,
         {{9223372036854775783u, 1}},
         1},
        {"prime below 2^32, a non-divisor given back",
         GivesBackANonDivisor,
         4294967291u,
         {{4294967291u, 1}},
         1},
        {"square of a prime just above 2^22, nothing found in the root",
         FindsNothing,
         17592311873761u,
         {{4194319, 2}},
         2},
        {"2053 x 2063 x 4194319, split by Lehman's method alone",
         Lehman,
         17764362839141u,
         {{2053, 1}, {2063, 1}, {4194319, 1}},
         3},
        {"2053 x 2063 x 4194319, a finer factor of 1 claimed",
         LehmanWithFinerOne,
         17764362839141u,
         {{2053, 1}, {2063, 1}, {4194319, 1}},
         3},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        searches_run = 0;
        Factorization f;
        factor::detail::AppendLargePrimes(
            c.n, [](std::uint64_t) { return false; }, c.search, f);
        EXPECT_EQ(Powers(f), c.powers);
        EXPECT_LE(searches_run, c.most_searches);
    }
}

// Everything up to a little past 2^22 against a sieve.
TEST(IsPrime, AgreesWithASieve) {
    // Past 2048^2 = 2^22 the Miller-Rabin test decides, so the range reaches beyond it.
    constexpr std::size_t kLimit = (1 << 22) + (1 << 18);
    std::vector<bool> composite(kLimit);
    for (std::size_t i = 2; i * i < kLimit; ++i) {
        if (!composite[i]) {
            for (std::size_t j = i * i; j < kLimit; j += i) {
                composite[j] = true;
            }
        }
    }
    for (std::size_t n = 0; n < kLimit; ++n) {
        ASSERT_EQ(IsPrime(n), n >= 2 && !composite[n]) << n;
    }
    // Strong pseudoprimes to every base from 2 to 7, and from 2 to 23.
    EXPECT_FALSE(IsPrime(3215031751));
    EXPECT_FALSE(IsPrime(3825123056546413051));
    EXPECT_TRUE(IsPrime(18446744073709551557u));  // the largest prime below 2^64
}

// The primality test picks its bases, and how it runs them, by size; a sieve of a window
// across each point where that changes checks both sides: 4759123141, where three bases give
// way to seven, and 2^47, below which the seven run side by side in the vector unit where it
// can.
TEST(IsPrime, AgreesWithASieveWhereTheBasesChange) {
    struct Window {
        std::uint64_t centre;
        std::uint64_t half_width;
    };
    for (const Window w : {Window{4759123141, 1 << 17}, Window{std::uint64_t{1} << 47, 1 << 15}}) {
        SCOPED_TRACE(w.centre);
        const std::uint64_t low = w.centre - w.half_width;
        const std::uint64_t width = 2 * w.half_width;
        std::vector<bool> composite(width);
        for (std::uint64_t d = 2; d * d < low + width; ++d) {
            for (std::uint64_t m = std::max(d * d, (low + d - 1) / d * d); m < low + width;
                 m += d) {
                composite[m - low] = true;
            }
        }
        for (std::uint64_t i = 0; i < width; ++i) {
            ASSERT_EQ(IsPrime(low + i), !composite[i]) << low + i;
        }
    }
}

// The kernels this processor can run: the two-lane one always, the eight-lane one where the
// vector unit has what it needs.
std::vector<factor::CurveKernel> Kernels() {
    std::vector<factor::CurveKernel> kernels = {factor::CurveKernel::kTwoLanes};
    if (factor::FastestCurveKernel() == factor::CurveKernel::kEightLanes) {
        kernels.push_back(factor::CurveKernel::kEightLanes);
    }
    return kernels;
}

// The curve method must either give up or return a proper factor; for two large distinct
// primes it must not give up. Either kernel's arithmetic, wrong anywhere, would make the
// curves miss: the random products of two primes of 31 and 32 bits catch that.
// Integer roots where a floating-point estimate goes wrong: at the largest square and cube
// that fit in 64 bits and one either side, where the estimate of a root rounds up to 2^32
// (whose square wraps to 0), and at values past 2^53, which a double cannot hold exactly.
TEST(Roots, ExactAtTheEdgesOf64Bits) {
    struct RootCase {
        std::uint64_t n;
        std::uint64_t square_root;  // floor
        std::uint64_t cube_root;    // floor
    };
    const RootCase cases[] = {
        {0, 0, 0},
        {1, 1, 1},
        {8, 2, 2},
        {18446744065119617025u, 4294967295, 2642245},  // (2^32 - 1)^2
        {18446744065119617024u, 4294967294, 2642245},
        {18446744073709551615u, 4294967295, 2642245},  // 2^64 - 1
        {18446724184312856125u, 4294964980, 2642245},  // 2642245^3
        {18446724184312856124u, 4294964980, 2642244},
        {9223372030926249000u, 3037000498, 2097151},  // 3037000499^2 - 1: as a double, the square
        {9223253290108583207u, 3036980949, 2097143},  // 2097143^3
        {9223253290108583206u, 3036980949, 2097142},
    };
    for (const RootCase& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(factor::FloorRoot<2>(c.n), c.square_root);
        EXPECT_EQ(factor::FloorRoot<3>(c.n), c.cube_root);
        EXPECT_EQ(factor::ExactRoot<2>(c.n),
                  c.square_root * c.square_root == c.n ? c.square_root : 0);
        EXPECT_EQ(factor::ExactRoot<3>(c.n),
                  c.cube_root * c.cube_root * c.cube_root == c.n ? c.cube_root : 0);
    }
    // floor(sqrt(4 k n)) as Lehman's method takes it, near 2^88: beyond 64 bits, and beyond
    // what the extended-precision estimate holds exactly.
    const factor::Wide square = static_cast<factor::Wide>(17592186044399) * 17592186044399;
    EXPECT_EQ(factor::FloorSqrt(square), 17592186044399u);
    EXPECT_EQ(factor::FloorSqrt(square - 1), 17592186044398u);
    EXPECT_EQ(factor::FloorSqrt(square + 2 * 17592186044399), 17592186044399u);
}

TEST(EcmFactor, SplitsTwoLargePrimesAndNeverLies) {
    struct EcmCase {
        std::string_view name;
        std::uint64_t n;
        bool must_split;
    };
    std::vector<EcmCase> cases = {
        {"two primes below 2^32", 18446743979220271189u, true},
        {"two primes near 2^31.5", 9223372037000249951u, true},
        {"28 x 36 bits", 18446740155357200669u, true},
        {"three primes near 2^21", 9223156534167466489u, true},
        {"just above 2^44: 4194319 x 4194329", 17592353816951u, true},
        {"just below 2^44: 4194287 x 4194301", 17592102158387u, true},
        {"prime cube", 9223253290108583207u, false},
        {"prime square", 9223371994482243049u, false},
    };
    std::mt19937_64 rng(31);
    for (int i = 0; i < 200; ++i) {
        const std::uint64_t p = RandomPrime(rng, 31 + i % 2);
        const std::uint64_t q = RandomPrime(rng, 32);
        if (p != q) {
            cases.push_back({"random product of two large primes", p * q, true});
        }
    }
    for (const factor::CurveKernel kernel : Kernels()) {
        SCOPED_TRACE(kernel == factor::CurveKernel::kEightLanes ? "eight lanes" : "two lanes");
        for (const EcmCase& c : cases) {
            SCOPED_TRACE(c.name);
            const std::uint64_t d = factor::EcmFactor(c.n, kernel);
            if (d == 0) {
                EXPECT_FALSE(c.must_split) << c.n;
                continue;
            }
            EXPECT_GT(d, 1u);
            EXPECT_LT(d, c.n);
            EXPECT_EQ(c.n % d, 0u) << c.n;
        }
    }
}

// What the measurements of the sequence report must be what the sequence does. Round by
// round, modulo a prime alone, the kernel's verdict agrees with its curves run one by one
// (with eight lanes it may find a little more, never less; the eight-lane large rounds'
// bounds are copied for that, so a change on one side alone fails here), and the first round that
// finds the prime is where CurvesToFind stops. A product of two primes is split by the round that
// first finds one of them; when one round finds both, by it or a later one.
TEST(EcmFactor, MeasuredRoundsAgreeWithTheSequence) {
    constexpr std::uint64_t kLargeNumber = std::uint64_t{1} << 62;
    std::mt19937_64 rng(47);
    for (const factor::CurveKernel kernel : Kernels()) {
        SCOPED_TRACE(kernel == factor::CurveKernel::kEightLanes ? "eight lanes" : "two lanes");
        int rounds = 0;
        int rounds_found = 0;
        int found_by_no_curve = 0;
        for (int i = 0; i < 60; ++i) {
            const std::uint64_t p = RandomPrime(rng, 31 + i % 2);
            const int to_find = factor::CurvesToFind(p, kLargeNumber, kernel);
            int first_found = 0;
            for (std::uint64_t first = 0; first < 50;) {
                const factor::CurveRound r = factor::ExamineRound(p, kLargeNumber, first, kernel);
                ASSERT_GT(r.curves, 0);
                ASSERT_LE(r.curves, 8);
                EXPECT_EQ(r.each >> r.curves, 0u);
                EXPECT_GT(r.b1, 0);
                EXPECT_GT(r.b2, r.b1);
                // A round finds what its curves find alone; with eight lanes it may find a
                // little more (a point of order 2 at the end of a chain, rare: counted below),
                // never less.
                if (kernel == factor::CurveKernel::kTwoLanes) {
                    ASSERT_EQ(r.found, r.each != 0) << p << " from curve " << first;
                } else {
                    ASSERT_TRUE(r.found || r.each == 0) << p << " from curve " << first;
                }
                first += static_cast<std::uint64_t>(r.curves);
                ++rounds;
                rounds_found += r.found ? 1 : 0;
                found_by_no_curve += r.found && r.each == 0 ? 1 : 0;
                if (r.found && first_found == 0) {
                    first_found = static_cast<int>(first);
                }
            }
            if (first_found != 0) {
                EXPECT_EQ(to_find, first_found) << p;
            } else {
                EXPECT_TRUE(to_find == 0 || to_find > 50) << p;
            }
        }
        EXPECT_GT(rounds_found, 30);  // a comparison of misses alone would prove nothing
        // And the other way: rounds that find more than their curves stay rare, far below one
        // in a hundred. A slip in the single curves' arithmetic that loses some of their
        // finds shows here, where the round's kernel is the vector unit's.
        EXPECT_LE(found_by_no_curve, rounds / 100) << "of " << rounds_found << " rounds found";
        EXPECT_EQ(factor::ExamineRound(4294967291u, kLargeNumber, 400, kernel).curves, 0);

        for (int i = 0; i < 60; ++i) {
            const std::uint64_t p = RandomPrime(rng, 31);
            const std::uint64_t q = RandomPrime(rng, 32);
            const std::uint64_t n = p * q;
            const int by_p = factor::CurvesToFind(p, n, kernel);
            const int by_q = factor::CurvesToFind(q, n, kernel);
            const int split = factor::CurvesToSplit(n, kernel);
            if (by_p != by_q) {
                EXPECT_EQ(split, std::min(by_p, by_q)) << n;
            } else {
                EXPECT_GE(split, by_p) << n;
            }
        }
    }
}

// The two-lane kernel's large curves, one by one, modulo primes near 2^31.5, must find
// their prime as often as they are built to. A slip that loses some finds without losing all
// (a point scaled by the wrong z, a pair left out) still splits every number within the cap,
// so no test of splitting notices it; the share of curves that find their prime drops. The
// bound lies between the share of the curves as they are and that of such a slip, a few
// standard deviations of this fixed sample from each.
TEST(EcmFactor, TwoLaneLargeCurvesFindTheirShareOfPrimes) {
    constexpr std::uint64_t kLargeNumber = std::uint64_t{1} << 62;
    std::mt19937_64 rng(1491);
    int curves = 0;
    int found = 0;
    for (int i = 0; i < 100; ++i) {
        const std::uint64_t p = RandomPrime(rng, 31 + i % 2);
        // From curve 4 on, after the small curves.
        for (std::uint64_t first = 4; first < 4 + 16; first += 2) {
            const factor::CurveRound r =
                factor::ExamineRound(p, kLargeNumber, first, factor::CurveKernel::kTwoLanes);
            ASSERT_EQ(r.curves, 2);
            curves += r.curves;
            found += std::popcount(r.each);
        }
    }
    // At least 12.5 %.
    EXPECT_GE(found * 8, curves) << found << " of " << curves << " curves found their prime";
}

// A curve whose stage 1 leaves a point Q of small order (the group order holds a prime power
// just beyond stage 1's) may have a stage 2 point that is itself at infinity modulo p while
// the point it is paired with is not. The scalar stage 2 sees that point's z in its lane's
// product; a stage 2 that only compares pairs, X(G) Z(B) - X(B) Z(G), does not. These
// rounds of the eight-lane sequence, found by searching 40 000 and 20 000 primes, each have
// one curve like that: the round must find the prime as that curve does alone, or as only
// the vector stage 2 does (the second, which the scalar stage 2 passes by).
TEST(EcmFactor, ARoundFindsAPrimeThatAStage2PointAloneReveals) {
    struct RoundCase {
        std::string_view name;
        std::uint64_t p;
        std::uint64_t first;  // the round's first curve, a large round's
        bool scalar_finds;    // whether that curve alone, in the scalar code, finds p too
    };
    const RoundCase cases[] = {
        {"the large round from curve 10, its first curve", 3860244221u, 10, true},
        // Q of order 194: 97 Q, a baby step, is (0, 0) of order 2, whose X = 0 the vector
        // stage 2 multiplies in.
        {"the large round from curve 60, its sixth curve", 1539234139u, 60, false},
    };
    if (factor::FastestCurveKernel() != factor::CurveKernel::kEightLanes) {
        GTEST_SKIP() << "the cases are the eight-lane sequence's; this processor cannot run it";
    }
    constexpr std::uint64_t kLargeNumber = std::uint64_t{1} << 62;
    for (const RoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        const factor::CurveRound r =
            factor::ExamineRound(c.p, kLargeNumber, c.first, factor::CurveKernel::kEightLanes);
        ASSERT_EQ(r.each != 0, c.scalar_finds) << "the sequence changed: find new cases";
        EXPECT_TRUE(r.found);
    }
}

}  // namespace

// Lehman's method is reached only when every curve misses, so it is tested on its own: on
// every odd number of a range, and on numbers near 2^63 and 2^64 at the edges of its search.
TEST(LehmanFactor, FindsAFactorOfEveryCompositeAndNoneOfAPrime) {
    for (std::uint64_t n = 3; n < 300000; n += 2) {
        const std::uint64_t d = factor::LehmanFactor(n);
        if (IsPrime(n)) {
            ASSERT_EQ(d, 0u) << n;
        } else {
            ASSERT_TRUE(d > 1 && d < n && n % d == 0) << n << ": " << d;
        }
    }
    const FactorCase cases[] = {
        {"two primes below 2^32", 18446743979220271189u, {{4294967279, 1}, {4294967291, 1}}},
        {"two primes just below 2^64", 18446744073709551577u, {{139646831, 1}, {132095686967, 1}}},
        {"square of a prime near 2^31.5", 9223371994482243049u, {{3037000493, 2}}},
        {"smallest factor just above the cube root",
         9223372036791865651u,
         {{2097169, 1}, {4398010859779, 1}}},
        {"smallest factor just below the cube root",
         9223156534167466489u,
         {{2097131, 1}, {2097133, 1}, {2097143, 1}}},
        {"28 x 36 bits", 18446740155357200669u, {{268435399, 1}, {68719476731, 1}}},
    };
    for (const FactorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t d = factor::LehmanFactor(c.n);
        bool is_listed = false;
        for (const auto& [prime, exponent] : c.powers) {
            is_listed = is_listed || d == prime || d == c.n / prime;
        }
        EXPECT_TRUE(is_listed) << d;
    }
}

// The eight-lane kernel's code (lanes52.h) over plain C++ lane operations that do what the
// 52-bit multiply-adds do: its arithmetic and its rounds run on every machine, and where the
// processor has the vector unit, the emulated rounds must give what the real ones give.
// The emulated lanes need no forced inlining, which would make every round one enormous
// function for the compiler (minutes under the sanitizers).
#define LANES52_INLINE inline
#define LANES52_INLINE_LAMBDA
#include "factor/lanes52.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string_view>

#include "factor/ecm.h"
#include "factor/ecm_measure.h"
#include "factor/eight_lanes.h"
#include "factor/factorize.h"
#include "factor/montgomery.h"

namespace {

using factor::Wide;

constexpr std::uint64_t kLow52 = (std::uint64_t{1} << 52) - 1;

// Eight 64-bit lanes in an array, each operation lane by lane as the vector unit does it.
struct EmulatedOps {
    using Vector = std::array<std::uint64_t, 8>;
    using Mask = std::uint8_t;

    template <typename Op>
    static Vector Each(Op op) {
        Vector r{};
        for (std::size_t k = 0; k < r.size(); ++k) {
            r[k] = op(k);
        }
        return r;
    }
    static Vector Zero() { return {}; }
    static Vector Broadcast(std::uint64_t v) {
        return Each([&](std::size_t) { return v; });
    }
    // The 104-bit product of the operands' low 52 bits; its low or high 52 bits added to acc.
    static Vector MaddLo(const Vector& acc, const Vector& a, const Vector& b) {
        return Each([&](std::size_t k) {
            const Wide t = static_cast<Wide>(a[k] & kLow52) * (b[k] & kLow52);
            return acc[k] + (static_cast<std::uint64_t>(t) & kLow52);
        });
    }
    static Vector MaddHi(const Vector& acc, const Vector& a, const Vector& b) {
        return Each([&](std::size_t k) {
            const Wide t = static_cast<Wide>(a[k] & kLow52) * (b[k] & kLow52);
            return acc[k] + static_cast<std::uint64_t>(t >> 52);
        });
    }
    static Vector Add(const Vector& a, const Vector& b) {
        return Each([&](std::size_t k) { return a[k] + b[k]; });
    }
    static Vector Sub(const Vector& a, const Vector& b) {
        return Each([&](std::size_t k) { return a[k] - b[k]; });
    }
    static Vector And(const Vector& a, const Vector& b) {
        return Each([&](std::size_t k) { return a[k] & b[k]; });
    }
    static Vector SignedCarryOut(const Vector& v) {
        return Each([&](std::size_t k) {
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(v[k]) >> 52);
        });
    }
    static Vector AddOneWhereNonzero(const Vector& acc, const Vector& v) {
        return Each([&](std::size_t k) { return acc[k] + (v[k] != 0 ? 1u : 0u); });
    }
    static Vector Blend(Mask take_b, const Vector& a, const Vector& b) {
        return Each([&](std::size_t k) { return ((take_b >> k) & 1) != 0 ? b[k] : a[k]; });
    }
    static Vector Load(const std::uint64_t* p) {
        return Each([&](std::size_t k) { return p[k]; });
    }
    static void Store(std::uint64_t* p, const Vector& v) {
        for (std::size_t k = 0; k < v.size(); ++k) {
            p[k] = v[k];
        }
    }
};

using TwoLimbs = factor::lanes52::TwoLimbs<EmulatedOps>;
using OneLimb = factor::lanes52::OneLimb<EmulatedOps>;
using factor::lanes52::Residues;

std::uint64_t MulMod(std::uint64_t a, std::uint64_t b, std::uint64_t n) {
    return static_cast<std::uint64_t>(static_cast<Wide>(a) * b % n);
}

// The field's products and sums, unreduced as the curve code leaves them, against plain
// modular arithmetic: the deepest sums the curve code feeds a product (with kDeep, as the
// Edwards formulas do on two limbs: two differences of products on each side, so factors up
// to 8n; else the x-only formulas' 6n and 4n) and a chain of products fed back, on moduli
// across each field's range up to its largest, where the bounds are tightest.
template <typename F, bool kDeep>
void ExpectFieldAgreesWithPlainArithmetic(std::uint64_t n, std::mt19937_64& rng) {
    SCOPED_TRACE(n);
    const F f = F::Make(n);
    for (int round = 0; round < 50; ++round) {
        Residues a{}, b{}, c{}, d{};
        for (std::size_t k = 0; k < a.size(); ++k) {
            a[k] = rng() % n;
            b[k] = rng() % n;
            c[k] = rng() % n;
            d[k] = rng() % n;
        }
        const auto fa = f.FromPlain(a), fb = f.FromPlain(b), fc = f.FromPlain(c),
                   fd = f.FromPlain(d);
        // (a + b - 2c) (b - c - d - a), each operand of a difference a product; shallow:
        // (a + b - c) (b - c).
        const auto left = kDeep ? f.Sub(f.Sub(f.Add(fa, fb), fc), fc) : f.Sub(f.Add(fa, fb), fc);
        const auto right = kDeep ? f.Sub(f.Sub(f.Sub(fb, fc), fd), fa) : f.Sub(fb, fc);
        // and that times a times b, again and again.
        auto chain = f.Mul(left, right);
        Residues want{};
        for (std::size_t k = 0; k < a.size(); ++k) {
            const Wide twice_c = kDeep ? 2 * Wide{c[k]} : c[k];
            const Wide minus_d_a = kDeep ? Wide{d[k]} + a[k] : 0;
            const auto l =
                static_cast<std::uint64_t>((Wide{a[k]} + b[k] + 2 * Wide{n} - twice_c) % n);
            const auto r =
                static_cast<std::uint64_t>((Wide{b[k]} + 3 * Wide{n} - c[k] - minus_d_a) % n);
            want[k] = MulMod(l, r, n);
        }
        for (int i = 0; i < 4; ++i) {
            chain = f.Mul(f.Mul(chain, fa), fb);
            for (std::size_t k = 0; k < a.size(); ++k) {
                want[k] = MulMod(MulMod(want[k], a[k], n), b[k], n);
            }
        }
        EXPECT_EQ(F::Reduced(chain, n), F::Reduced(f.FromPlain(want), n));
        // The field's own squaring, where it has one, gives what the product gives, to the
        // bit once carried, on the largest operands the curve code makes.
        if constexpr (requires { f.Square(left); }) {
            const auto product = F::Normalised(f.Mul(left, left));
            const auto square = F::Normalised(f.Square(left));
            EXPECT_EQ(square.lo, product.lo);
            EXPECT_EQ(square.hi, product.hi);
        }
    }
}

TEST(FactorEightLanes, FieldsAgreeWithPlainArithmetic) {
    std::mt19937_64 rng(52);
    for (const std::uint64_t n :
         {std::uint64_t{1073741827}, std::uint64_t{9223372037000249951u},
          std::uint64_t{18446744073709551557u}, std::uint64_t{1} << 63 | 1, ~std::uint64_t{0}}) {
        ExpectFieldAgreesWithPlainArithmetic<TwoLimbs, true>(n, rng);
    }
    for (const std::uint64_t n :
         {std::uint64_t{1000003}, std::uint64_t{17592186044399}, (std::uint64_t{1} << 47) - 1}) {
        ExpectFieldAgreesWithPlainArithmetic<OneLimb, false>(n, rng);
    }
}

// Two-limb products whose limbs sit on the edges of their carries: a factor of 0 or n (the
// low limb the second round reduces is then a multiple of 2^52, where its carry must not be
// rounded up), of 2n - 1 (the largest a product leaves) and of 1, as plain integers rather
// than in Montgomery form, so that a * y R / R = a y mod n; the other factor is y in
// Montgomery form, including those edges too.
TEST(FactorEightLanes, TwoLimbProductsOfEdgeOperands) {
    for (const std::uint64_t n : {std::uint64_t{1073741827}, std::uint64_t{9223372037000249951u},
                                  std::uint64_t{18446744073709551557u}, ~std::uint64_t{0}}) {
        SCOPED_TRACE(n);
        const TwoLimbs f = TwoLimbs::Make(n);
        for (const Wide a : {Wide{0}, Wide{1}, Wide{n}, 2 * Wide{n} - 1, Wide{n} - 1}) {
            const TwoLimbs::Value raw = TwoLimbs::Split(a);
            for (const std::uint64_t y : {std::uint64_t{0}, std::uint64_t{1}, n - 1, n / 3}) {
                Residues plain{};
                plain.fill(y);
                const TwoLimbs::Value y_form = f.FromPlain(plain);
                Residues want{};
                want.fill(static_cast<std::uint64_t>(a % n * y % n));
                EXPECT_EQ(TwoLimbs::Reduced(f.Mul(raw, y_form), n), want)
                    << "a = " << static_cast<std::uint64_t>(a % n);
                EXPECT_EQ(TwoLimbs::Reduced(f.Mul(y_form, raw), n), want)
                    << "a = " << static_cast<std::uint64_t>(a % n);
            }
            // The square of a plain a is a^2 R^-1, and a product with R^2 takes it to a^2.
            const auto square = f.Mul(f.Square(raw), f.r_square);
            Residues want{};
            want.fill(static_cast<std::uint64_t>(a % n * (a % n) % n));
            EXPECT_EQ(TwoLimbs::Reduced(square, n), want)
                << "a = " << static_cast<std::uint64_t>(a % n);
        }
    }
}

// A random prime of the given number of bits, the top bit set.
std::uint64_t RandomPrime(std::mt19937_64& rng, int bits) {
    for (;;) {
        const std::uint64_t c = (rng() >> (64 - bits)) | (std::uint64_t{1} << (bits - 1)) | 1;
        if (factor::IsPrime(c)) {
            return c;
        }
    }
}

// Products of two primes the rounds must split, and one prime they must never split.
struct RoundCase {
    std::string_view name;
    std::uint64_t n;
    std::uint64_t p;  // a prime factor, 0 for a prime n
};

constexpr RoundCase kRoundCases[] = {
    {"two primes below 2^32", 18446743979220271189u, 4294967279u},
    {"two primes near 2^31.5", 9223372037000249951u, 3037000493u},
    {"slowest found, two lanes", 14677691807876103751u, 3586436741u},
    {"two primes near 2^21", 4397983596733u, 2097131u},
    {"largest prime below 2^64", 18446744073709551557u, 0},
};

// Every machine: the emulated rounds give a proper factor or nothing (or n), and find one of
// two large primes within a few dozen rounds; a prime never splits. Wrong arithmetic anywhere
// in the rounds would leave the products unsplit.
TEST(FactorEightLanes, EmulatedRoundsSplitWhatTheyShould) {
    for (const RoundCase& c : kRoundCases) {
        SCOPED_TRACE(c.name);
        const bool small = c.n < (std::uint64_t{1} << 44);
        bool split = false;
        for (std::uint64_t sigma = 6; sigma < 6 + 8 * 30 && !split; sigma += 8) {
            const std::uint64_t d = small ? factor::lanes52::SmallRound<EmulatedOps>(c.n, sigma)
                                          : factor::lanes52::LargeRound<EmulatedOps>(c.n, sigma);
            if (d != 0 && d != c.n) {
                ASSERT_EQ(c.n % d, 0u) << d;
                ASSERT_NE(c.p, 0u) << "a prime split into " << d;
                split = true;
            }
        }
        EXPECT_EQ(split, c.p != 0);
    }
}

// A curve whose giant point m d Q is (0, 0), the point of order 2, modulo p (the order of
// stage 1's Q divides 2 m d but not m d) has X = 0 there, while no pair difference and no Z
// is a multiple of p: only the giant steps' X, multiplied into the product, reveal it. These
// large rounds each hold one such curve (modulo p alone, the rounds from curves 12 and 20 of
// the eight-lane sequence): the round must find p, in the emulated lanes on every machine and
// in the vector unit where there is one.
TEST(FactorEightLanes, ARoundFindsAGiantStepAtThePointOfOrderTwo) {
    struct GiantCase {
        std::uint64_t p;
        std::uint64_t first;  // the round's first curve
    };
    for (const GiantCase& c : {GiantCase{3065464891u, 12}, GiantCase{1356313853u, 20}}) {
        SCOPED_TRACE(c.p);
        const std::uint64_t sigma = 6 + c.first;
        EXPECT_EQ(factor::lanes52::LargeRound<EmulatedOps>(c.p, sigma), c.p);
        if (factor::EightLanesAvailable()) {
            EXPECT_EQ(factor::TryEightCurves(c.p, sigma), c.p);
        }
    }
}

// The two-lane kernel's single curves against the emulated eight-lane rounds on the same
// curves (those with a point of order 12, from curve 4 on). The two-lane large plan's bounds
// are both above the eight-lane ones, so a round that finds p has a curve that finds p on
// its own in the two-lane code too, but for rare cases far below one round in a hundred: a
// point of order 2 at the end of a chain, which the scalar stage 2 passes by, or a prime
// power one above what the larger stage 1 takes. A slip in the two-lane arithmetic that
// loses some of its finds (a point scaled by the wrong chain's z, say) leaves rounds that
// the eight lanes find and none of their curves does.
TEST(FactorEightLanes, EveryRoundFoundIsFoundByOneOfItsCurvesInTwoLanes) {
    constexpr std::uint64_t kLargeNumber = std::uint64_t{1} << 62;
    std::mt19937_64 rng(12);
    int rounds = 0;
    int rounds_found = 0;
    int found_by_no_curve = 0;
    for (int i = 0; i < 50; ++i) {
        const std::uint64_t p = RandomPrime(rng, 31 + i % 2);
        SCOPED_TRACE(p);
        for (std::uint64_t first = 4; first < 4 + 3 * 8; first += 8) {
            std::uint32_t each = 0;
            for (std::uint64_t pair = first; pair < first + 8; pair += 2) {
                const factor::CurveRound r =
                    factor::ExamineRound(p, kLargeNumber, pair, factor::CurveKernel::kTwoLanes);
                ASSERT_EQ(r.curves, 2);
                each |= r.each << (pair - first);
            }
            const bool found = factor::lanes52::LargeRound<EmulatedOps>(p, 6 + first) != 0;
            ++rounds;
            rounds_found += found ? 1 : 0;
            found_by_no_curve += found && each == 0 ? 1 : 0;
        }
    }
    EXPECT_GT(rounds_found, rounds / 4);  // a comparison of misses alone would prove nothing
    EXPECT_LE(found_by_no_curve, rounds / 100) << "of " << rounds_found << " rounds found";
}

// Where the processor has the vector unit: each emulated round gives exactly what the real
// one gives, on the cases above and on random products of two primes of 31 and 32 bits.
TEST(FactorEightLanes, EmulatedRoundsMatchTheVectorUnit) {
    if (!factor::EightLanesAvailable()) {
        GTEST_SKIP() << "this processor has no 52-bit vector multiply-add";
    }
    std::mt19937_64 rng(8);
    const auto prime = [&](int bits) { return RandomPrime(rng, bits); };
    std::array<std::uint64_t, 40> numbers{};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        numbers[i] = i < std::size(kRoundCases) ? kRoundCases[i].n : prime(31) * prime(32);
    }
    for (const std::uint64_t n : numbers) {
        SCOPED_TRACE(n);
        for (std::uint64_t sigma = 6; sigma < 6 + 8 * 6; sigma += 8) {
            EXPECT_EQ(factor::lanes52::LargeRound<EmulatedOps>(n, sigma),
                      factor::TryEightCurves(n, sigma));
            EXPECT_EQ(factor::lanes52::SmallRound<EmulatedOps>(n, sigma),
                      factor::TryEightSmallCurves(n, sigma));
        }
    }
    // One limb: below 2^47.
    for (int i = 0; i < 20; ++i) {
        const std::uint64_t n = prime(21) * prime(23);
        EXPECT_EQ(factor::lanes52::SmallRound<EmulatedOps>(n, 6 + 8 * i),
                  factor::TryEightSmallCurves(n, 6 + 8 * i))
            << n;
    }
}

}  // namespace

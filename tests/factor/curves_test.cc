// Tests of the curve arithmetic both kernels share (edwards.h), over a field of one residue:
// the Edwards curves' set-up against their own equation, and stage 1 on them against the
// plain Montgomery ladder on the curve's Montgomery form, which is how stage 2 goes on; then
// whole curves of the sequence against what their bounds promise to find.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "factor/ecm.h"
#include "factor/ecm_measure.h"
#include "factor/ecm_plan.h"
#include "factor/edwards.h"
#include "factor/factorize.h"
#include "factor/montgomery.h"

namespace {

using factor::Montgomery;
using factor::ecm_detail::CurvesFromFractions;
using factor::ecm_detail::EdwardsPoint;
using factor::ecm_detail::EdwardsStage1;
using factor::ecm_detail::Scalar;
using factor::ecm_detail::SignedDigits;
using factor::ecm_detail::Stage1Scalar;
using factor::ecm_detail::TorsionTwelveFractions;

// One residue modulo n in Montgomery form: the smallest field the curve code runs over.
struct OneResidue {
    using Value = std::uint64_t;
    const Montgomery& m;
    Value zero = 0;
    Value one;

    explicit OneResidue(const Montgomery& mont) : m(mont), one(mont.One()) {}
    [[nodiscard]] Value Add(Value a, Value b) const { return m.Add(a, b); }
    [[nodiscard]] Value Sub(Value a, Value b) const { return m.Sub(a, b); }
    [[nodiscard]] Value Mul(Value a, Value b) const { return m.Mul(a, b); }
};

// s x0 on the Montgomery curve with (A + 2) / 4 = a24, as x / z: the textbook ladder, bit by
// bit from the top, written here apart from either kernel's.
std::array<std::uint64_t, 2> Ladder(const Montgomery& m, std::uint64_t a24, std::uint64_t x0,
                                    const Scalar& s) {
    std::uint64_t x1 = x0;
    std::uint64_t z1 = m.One();
    std::uint64_t x2 = m.One();  // the point at infinity, (1 : 0)
    std::uint64_t z2 = 0;
    for (int bit = s.bits - 1; bit >= 0; --bit) {
        const bool set = ((s.words[static_cast<std::size_t>(bit / 64)] >> (bit % 64)) & 1) != 0;
        // (R0, R1) = (x2 : z2), (x1 : z1), which differ by x0's point; set swaps their roles.
        std::uint64_t& ax = set ? x1 : x2;
        std::uint64_t& az = set ? z1 : z2;
        std::uint64_t& bx = set ? x2 : x1;
        std::uint64_t& bz = set ? z2 : z1;
        const std::uint64_t u = m.Mul(m.Sub(ax, az), m.Add(bx, bz));
        const std::uint64_t v = m.Mul(m.Add(ax, az), m.Sub(bx, bz));
        const std::uint64_t sum_x = m.Mul(m.Add(u, v), m.Add(u, v));
        const std::uint64_t sum_z = m.Mul(x0, m.Mul(m.Sub(u, v), m.Sub(u, v)));
        const std::uint64_t ss = m.Mul(m.Add(ax, az), m.Add(ax, az));
        const std::uint64_t dd = m.Mul(m.Sub(ax, az), m.Sub(ax, az));
        const std::uint64_t t = m.Sub(ss, dd);
        ax = m.Mul(ss, dd);
        az = m.Mul(t, m.Add(dd, m.Mul(a24, t)));
        bx = sum_x;
        bz = sum_z;
    }
    return {x2, z2};
}

template <int kB1, int kWindow>
void ExpectStage1MatchesTheLadder(std::uint64_t p, std::uint64_t first_curve) {
    SCOPED_TRACE(testing::Message() << "B1 " << kB1 << ", window " << kWindow << ", p " << p);
    const Montgomery m(p);
    std::array<std::uint64_t, 4> d_num{};
    std::array<std::uint64_t, 4> d_den{};
    std::array<std::array<std::uint64_t, 4>, 4> start{};
    TorsionTwelveFractions(m, first_curve, &d_num, &d_den, &start);
    // d = d_num / d_den and a24 = 1 / (1 - d) = d_den / (d_den - d_num), as values.
    std::array<std::uint64_t, 4> a24_den{};
    for (std::size_t lane = 0; lane < 4; ++lane) {
        a24_den[lane] = m.Sub(d_den[lane], d_num[lane]);
    }
    std::array<std::uint64_t, 4> d{};
    std::array<std::uint64_t, 4> a24{};
    ASSERT_EQ(CurvesFromFractions(m, d_num, d_den, d_den, a24_den, &d, &a24), 0u);
    const OneResidue f(m);
    for (std::size_t lane = 0; lane < 4; ++lane) {
        SCOPED_TRACE(first_curve + lane);
        const auto [x, y, z, t] = start[lane];
        // On the curve: X^2 + Y^2 = Z^2 + d T^2, with X Y = Z T.
        EXPECT_EQ(m.Add(m.Mul(x, x), m.Mul(y, y)), m.Add(m.Mul(z, z), m.Mul(d[lane], m.Mul(t, t))));
        EXPECT_EQ(m.Mul(x, y), m.Mul(z, t));
        // a24 = 1 / (1 - d), the Montgomery form's.
        EXPECT_EQ(m.Mul(a24[lane], m.Sub(m.One(), d[lane])), m.One());

        std::uint64_t mx = 0;
        std::uint64_t mz = 0;
        EdwardsStage1<SignedDigits<kB1, kWindow>>(f, d[lane], EdwardsPoint<OneResidue>{x, y, z, t},
                                                  &mx, &mz);
        // The start point's Montgomery x, (Z + Y) / (Z - Y).
        std::uint64_t g = 0;
        const std::uint64_t inverse =
            factor::ecm_detail::InverseMod(m.FromForm(m.Sub(z, y)), p, &g);
        ASSERT_EQ(g, 1u);
        const std::uint64_t x0 = m.Mul(m.Add(z, y), m.ToForm(inverse));
        const auto [lx, lz] = Ladder(m, a24[lane], x0, Stage1Scalar(kB1));
        // Equal as points of the projective line (x : z), and neither at infinity, which would
        // make the comparison empty.
        EXPECT_EQ(m.Mul(mx, lz), m.Mul(lx, mz));
        EXPECT_NE(mz, 0u);
        EXPECT_NE(lz, 0u);

        // The same curve with d left as a fraction, as the kernels run it: the same point,
        // scaled.
        EXPECT_EQ(d_num[lane], m.Mul(d[lane], d_den[lane]));
        std::uint64_t fx = 0;
        std::uint64_t fz = 0;
        EdwardsStage1<SignedDigits<kB1, kWindow>>(f, d_num[lane], d_den[lane],
                                                  EdwardsPoint<OneResidue>{x, y, z, t}, &fx, &fz);
        EXPECT_EQ(m.Mul(fx, lz), m.Mul(lx, fz));
        EXPECT_NE(fz, 0u);
    }
}

// Every plan's B1 and window sizes around the one in use, on primes near 2^31.5 and one just
// below 2^64, the largest the two-limb vector field holds. A wrong digit, a wrong sign of a
// table entry or a slip in any formula moves the result off the ladder's.
TEST(FactorCurves, EdwardsStage1AgreesWithTheMontgomeryLadderOnTheSameCurve) {
    for (const std::uint64_t p : {3037000493u, 4294967291u, 2147483647u}) {
        ExpectStage1MatchesTheLadder<35, 4>(p, 2);
        ExpectStage1MatchesTheLadder<50, 3>(p, 6);
        ExpectStage1MatchesTheLadder<125, 4>(p, 10);
        ExpectStage1MatchesTheLadder<200, 5>(p, 40);
    }
    ExpectStage1MatchesTheLadder<200, 4>(18446744073709551557u, 2);
}

// The signed digits are the scalar: sum of digit * 2^i, each nonzero digit odd and below
// 2^(w - 1), followed by w - 1 zeros.
template <int kB1, int kWindow>
void ExpectDigitsMakeTheScalar() {
    using D = SignedDigits<kB1, kWindow>;
    const Scalar s = Stage1Scalar(kB1);
    // The digits added up into little-endian words, like the scalar's.
    std::array<std::uint64_t, 9> sum{};
    for (int i = 0; i < D::kLength; ++i) {
        const int digit = D::kDigits[static_cast<std::size_t>(i)];
        if (digit == 0) {
            continue;
        }
        EXPECT_NE(digit % 2, 0) << i;
        EXPECT_LT(digit < 0 ? -digit : digit, 1 << (kWindow - 1)) << i;
        for (int j = 1; j < kWindow && i + j < D::kLength; ++j) {
            EXPECT_EQ(D::kDigits[static_cast<std::size_t>(i + j)], 0) << i + j;
        }
        // Add or subtract |digit| * 2^i, with carries or borrows through the words.
        const std::uint64_t magnitude = static_cast<std::uint64_t>(digit < 0 ? -digit : digit);
        const std::size_t word = static_cast<std::size_t>(i / 64);
        const int shift = i % 64;
        std::array<std::uint64_t, 9> term{};
        term[word] = magnitude << shift;
        if (shift != 0 && word + 1 < term.size()) {
            term[word + 1] = magnitude >> (64 - shift);
        }
        std::uint64_t carry = 0;
        for (std::size_t w = 0; w < sum.size(); ++w) {
            if (digit > 0) {
                const factor::Wide t = static_cast<factor::Wide>(sum[w]) + term[w] + carry;
                sum[w] = static_cast<std::uint64_t>(t);
                carry = static_cast<std::uint64_t>(t >> 64);
            } else {
                const factor::Wide t = static_cast<factor::Wide>(term[w]) + carry;
                carry = static_cast<factor::Wide>(sum[w]) < t ? 1 : 0;
                sum[w] = static_cast<std::uint64_t>(static_cast<factor::Wide>(sum[w]) - t);
            }
        }
    }
    for (std::size_t w = 0; w < s.words.size(); ++w) {
        EXPECT_EQ(sum[w], s.words[w]) << "word " << w;
    }
    EXPECT_EQ(sum[8], 0u);
}

TEST(FactorCurves, SignedDigitsAddUpToTheScalar) {
    ExpectDigitsMakeTheScalar<35, 4>();
    ExpectDigitsMakeTheScalar<50, 3>();
    ExpectDigitsMakeTheScalar<125, 4>();
    ExpectDigitsMakeTheScalar<200, 5>();
    ExpectDigitsMakeTheScalar<300, 6>();
}

// The order of stage 1's point modulo the prime p on the curve sigma = 6 + curve of the
// family with a point of order 12, for stage 1 up to b1: 1 when stage 1 already reaches
// infinity, the prime q when that is the point's order and b1 < q <= b2, else 0 (an order
// these bounds do not cover, or a curve that degenerates modulo p). Worked out with the
// textbook ladder alone, one multiple of q at a time, apart from stage 2's steps and pairs.
std::uint64_t OrderTheBoundsCover(std::uint64_t p, std::uint64_t curve, int b1, int b2) {
    const Montgomery m(p);
    std::array<std::uint64_t, 1> d_num{};
    std::array<std::uint64_t, 1> d_den{};
    std::array<std::array<std::uint64_t, 4>, 1> start{};
    TorsionTwelveFractions(m, curve + 2, &d_num, &d_den, &start);
    const auto [x, y, z, t] = start[0];
    // a24 = d_den / (d_den - d_num) and the start point's x = (Z + Y) / (Z - Y), through one
    // inverse of both denominators.
    const std::uint64_t a24_den = m.Sub(d_den[0], d_num[0]);
    std::uint64_t g = 0;
    const std::uint64_t inverse =
        factor::ecm_detail::InverseMod(m.FromForm(m.Mul(a24_den, m.Sub(z, y))), p, &g);
    if (g != 1) {
        return 0;
    }
    const std::uint64_t both = m.ToForm(inverse);
    const std::uint64_t a24 = m.Mul(m.Mul(d_den[0], m.Sub(z, y)), both);
    const std::uint64_t x0 = m.Mul(m.Mul(m.Add(z, y), a24_den), both);
    const auto [qx, qz] = Ladder(m, a24, x0, Stage1Scalar(b1));
    if (qz == 0) {
        return 1;
    }
    const std::uint64_t qx_alone =
        m.Mul(qx, m.ToForm(factor::ecm_detail::InverseMod(m.FromForm(qz), p, &g)));
    for (int q = b1 + 1; q <= b2; ++q) {
        if (factor::ecm_detail::IsSmallPrime(q)) {
            Scalar scalar;
            scalar.words[0] = static_cast<std::uint64_t>(q);
            scalar.bits = static_cast<int>(std::bit_width(static_cast<unsigned>(q)));
            if (Ladder(m, a24, qx_alone, scalar)[1] == 0) {
                return static_cast<std::uint64_t>(q);
            }
        }
    }
    return 0;
}

// A curve must find p whenever its bounds cover the order of stage 1's point: stage 2 pairs
// each prime in (B1, B2] with a giant and a baby step, and a pair left out, or taken with the
// wrong step, loses exactly the primes it stands for. The rounds of the two-lane sequence,
// each with a prime and curve of it whose point has as order the first two primes above B1
// and the last four up to B2 (the pairs that open stage 2 and the last that close it, where
// slips at the ends of the pair list fall), and then random primes of 17 to 21 bits, where a
// stage 2 find comes about once every few curves. A curve may find more (an order that is a
// multiple of a pair's sum or difference, say), so only the one direction is asked.
TEST(FactorCurves, ACurveFindsEveryPrimeItsBoundsCover) {
    struct Edge {
        std::uint64_t p;
        std::uint64_t curve;
        std::uint64_t order;
    };
    struct RoundCase {
        const char* name;
        std::uint64_t n;  // a number whose sequence has the round
        std::uint64_t first;
        std::vector<Edge> edges;
    };
    const RoundCase rounds[] = {
        {"small pairs for numbers from 2^44",
         std::uint64_t{1} << 62,
         0,
         {{762721, 0, 53},
          {192547, 0, 59},
          {1766729, 1, 1487},
          {177887, 1, 1489},
          {556069, 1, 1493},
          {215833, 1, 1499}}},
        {"large pairs for numbers from 2^44",
         std::uint64_t{1} << 62,
         4,
         {{318301, 4, 211},
          {588463, 4, 223},
          {143281, 4, 11969},
          {1006391, 5, 11971},
          {861551, 5, 11981},
          {1726943, 5, 11987}}},
        {"pairs for numbers below 2^44",
         std::uint64_t{1} << 40,
         0,
         {{556891, 1, 37},
          {455401, 0, 41},
          {294991, 0, 1171},
          {1289513, 0, 1181},
          {213383, 1, 1187},
          {429589, 0, 1193}}},
    };
    constexpr auto kTwoLanes = factor::CurveKernel::kTwoLanes;
    for (const RoundCase& round : rounds) {
        SCOPED_TRACE(round.name);
        for (const Edge& edge : round.edges) {
            SCOPED_TRACE(testing::Message() << "p " << edge.p << ", curve " << edge.curve);
            const factor::CurveRound r =
                factor::ExamineRound(edge.p, round.n, round.first, kTwoLanes);
            ASSERT_EQ(OrderTheBoundsCover(edge.p, edge.curve, r.b1, r.b2), edge.order);
            EXPECT_NE(r.each & (std::uint32_t{1} << (edge.curve - round.first)), 0u);
            EXPECT_TRUE(r.found);
        }
        std::mt19937_64 rng(17);
        std::uniform_int_distribution<std::uint64_t> pick(std::uint64_t{1} << 17,
                                                          std::uint64_t{1} << 21);
        for (int i = 0; i < 300; ++i) {
            std::uint64_t p = pick(rng) | 1;
            while (!factor::IsPrime(p)) {
                p += 2;
            }
            const factor::CurveRound r = factor::ExamineRound(p, round.n, round.first, kTwoLanes);
            for (int lane = 0; lane < r.curves; ++lane) {
                const std::uint64_t curve = round.first + static_cast<std::uint64_t>(lane);
                if (OrderTheBoundsCover(p, curve, r.b1, r.b2) != 0) {
                    EXPECT_NE(r.each & (std::uint32_t{1} << lane), 0u) << p << ", curve " << curve;
                    EXPECT_TRUE(r.found) << p << ", curve " << curve;
                }
            }
        }
    }
}

// Every curve round ends in a gcd with n, and a wrong one loses or invents a factor. The
// edge cases of the binary method: a zero, powers of two on either side, equal values, one
// dividing the other, values from 2^63 up where a difference must not be taken as signed;
// then random pairs with a shared factor of random size.
TEST(FactorGcd, AgreesWithTheStandardGcd) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 0},
        {0, 91},
        {91, 0},
        {1, 1},
        {64, 96},
        {std::uint64_t{1} << 63, std::uint64_t{1} << 40},
        {12, 18446744073709551615u},
        {18446744073709551557u, 18446744073709551557u},
        {18446744073709551615u, 18446744073709551614u},
        {9223372036854775808u + 3, 3},
        {4294967291u * 4294967279u, 4294967279u * 3},
    };
    for (const auto& [a, b] : cases) {
        EXPECT_EQ(factor::Gcd(a, b), std::gcd(a, b)) << a << ", " << b;
    }
    std::mt19937_64 rng(91);
    for (int i = 0; i < 100000; ++i) {
        const int bits = 1 + i % 63;
        const std::uint64_t shared = (rng() >> (64 - bits)) | 1;
        const std::uint64_t a = shared * (rng() >> bits);
        const std::uint64_t b = i % 3 == 0 ? rng() : shared * (rng() >> bits);
        ASSERT_EQ(factor::Gcd(a, b), std::gcd(a, b)) << a << ", " << b;
    }
}

}  // namespace

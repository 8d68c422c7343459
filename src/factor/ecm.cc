// Elliptic-curve factoring, two curves side by side in the scalar multiplier (and the sequence
// of rounds for either kernel): stage 1 over the product of all prime powers up to B1, on
// the Edwards form of the curves (edwards.h), stage 2 as baby steps and giant steps on their
// Montgomery form in x / z coordinates (montgomery_curve.h).
#include "factor/ecm.h"

#include <array>
#include <bit>
#include <cstddef>

#include "factor/ecm_plan.h"
#include "factor/edwards.h"
#include "factor/eight_lanes.h"
#include "factor/lane_field.h"
#include "factor/montgomery.h"
#include "factor/montgomery_curve.h"

namespace factor {
namespace {

using ecm_detail::FactorFromLanes;
using ecm_detail::Finer;
using ecm_detail::Plan;

// The signed window for stage 1 on Edwards curves: odd multiples up to 7.
constexpr int kWindow = 4;

// Whether the two-lane kernel draws its curves from the family with a rational point of
// order 12 (TorsionTwelveFromPoint in edwards.h; stage 1 on their Edwards form, stage 2 on
// their Montgomery form) instead of Suyama's. Measured with factor_compare --per-curve on 20 000
// primes near 2^31.5: a large curve finds its prime 14.06 % of the time instead of 13.06 %, a small
// one 1.47 % instead of 1.34 %; balanced 62-bit products need 7.56 curves instead of 7.72 (the most
// of 10 000: 32, not 40), and their curves take some 1.4 % less time, after the 100 to 150 products
// per curve that computing k G costs.
constexpr bool kTorsionTwelve = true;

// The kLanes curves sigma, sigma + 1, ... of Suyama's family, two at a time; with
// torsion_twelve, curves sigma - 4, sigma - 3, ... of the family with a point of order 12
// instead. Returns a proper factor, n when the curves reach infinity modulo every prime of n
// at once, or 0 when they reach it modulo none.
//
// The curves with a point of order 12 come as fractions, d = d_num / d_den and a24 = d_den /
// (d_den - d_num), and stay so: no inversion anywhere. Nor is the end of stage 1 taken
// through a gcd of its own: its z, and the set-up's denominators, go into each lane's stage 2
// product, and one gcd shows any of them sharing a factor with n. Only when that gives all
// of n are they looked at on their own, in the order the steps come in, so a round finds
// what a gcd after each step would (two inversions and two gcds a pair fewer, some 0.6 us).
template <typename Plan, std::size_t kLanes>
std::uint64_t TryCurves(const Montgomery& m, std::uint64_t sigma, Finer* finer,
                        bool torsion_twelve = false) {
    using Field = LaneField<kLanes>;
    using P = ecm_detail::XzPoint<Field>;
    const std::uint64_t n = m.Modulus();
    const Field field(m);
    // a24 = (A + 2) / 4 = a24 / a24_den of each lane's curve B y^2 = x^3 + A x^2 + x, kept as
    // a fraction: a product more a doubling (a dozen in stage 2) saves the inversion that
    // would make it a value.
    std::array<std::uint64_t, kLanes> a24{};
    std::array<std::uint64_t, kLanes> a24_den{};
    // The set-up's denominators, d_den (d_den - d_num) a lane; 1 for Suyama's curves, whose
    // set-up inverts its own.
    std::array<std::uint64_t, kLanes> set_up{};
    P q;
    if (torsion_twelve) {
        std::array<std::uint64_t, kLanes> d_num{};
        std::array<std::uint64_t, kLanes> d_den{};
        std::array<std::array<std::uint64_t, 4>, kLanes> start{};
        ecm_detail::TorsionTwelveFractions(m, sigma - 4, &d_num, &d_den, &start);
        ecm_detail::EdwardsPoint<Field> e;
        for (std::size_t k = 0; k < kLanes; ++k) {
            e.x[k] = start[k][0];
            e.y[k] = start[k][1];
            e.z[k] = start[k][2];
            e.t[k] = start[k][3];
            a24[k] = d_den[k];
            a24_den[k] = m.Sub(d_den[k], d_num[k]);
            set_up[k] = m.Mul(d_den[k], a24_den[k]);
        }
        ecm_detail::EdwardsStage1<ecm_detail::SignedDigits<Plan::kFirstBound, kWindow>>(
            field, d_num, d_den, e, &q.x, &q.z);
    } else {
        std::array<std::uint64_t, kLanes> x{};
        if (const std::uint64_t d = ecm_detail::SuyamaCurves(m, sigma, &a24, &x); d != 0) {
            return d;
        }
        a24_den.fill(m.One());
        set_up.fill(m.One());
        q = ecm_detail::MontgomeryCurve<Field, true>{field, a24, a24_den}.Multiply(x,
                                                                                   Plan::kScalar);
    }
    const ecm_detail::MontgomeryCurve<Field, true> curves{field, a24, a24_den};

    // Stage 2 works on x / z of every baby and giant point: then x(G) - x(B) is a multiple
    // of p exactly when G = +-B modulo p, one product per pair. The points are gathered
    // first, baby steps then giant steps, lane by lane, and scaled together (below).
    constexpr std::size_t kGiants = Plan::kMasks.size();
    constexpr std::size_t kPoints = (Plan::kBabies + kGiants) * kLanes;
    std::array<std::uint64_t, kPoints> x{};
    std::array<std::uint64_t, kPoints> z{};
    std::size_t stored = 0;
    const auto store = [&](const P& point) {
        for (std::size_t k = 0; k < kLanes; ++k) {
            x[stored] = point.x[k];
            z[stored] = point.z[k];
            ++stored;
        }
    };

    std::size_t next_baby = 0;
    ecm_detail::Stage2Points<Plan>(
        curves, q,
        [&](int j, const P& point) {
            if (next_baby < Plan::kBabies && Plan::kBabyJ[next_baby] == j) {
                store(point);
                ++next_baby;
            }
        },
        [&](std::size_t, const P& point) { store(point); });

    // x(G) - x(B) needs x only up to a factor common to all of a lane's points, and a unit
    // modulo p unless some z is a multiple of p: so each point's X is multiplied by the z of
    // every other point of its lane instead of being divided by its own, which takes the
    // same four products a point as the simultaneous inversion did and no inversion
    // (some 0.2 us a pair, a tenth of a small pair). A z that is a multiple of p, which the
    // inversion's gcd used to show, now makes that lane's every x a multiple of p but its
    // own, and the lane's whole product with them: the lane's total is multiplied in to be
    // sure. The products run in two interleaved chains a lane, each started on the way back
    // from the other's total, so that none waits on each product's latency.
    constexpr std::size_t kScaleChains = 2 * kLanes;  // chain c holds lane c % kLanes
    std::array<std::uint64_t, kPoints> prefix{};
    std::array<std::uint64_t, kScaleChains> running{};
    running.fill(m.One());
    for (std::size_t i = 0; i < kPoints; ++i) {
        const std::size_t c = i % kScaleChains;
        prefix[i] = running[c];
        running[c] = m.Mul(running[c], z[i]);
    }
    std::array<std::uint64_t, kScaleChains> suffix{};
    for (std::size_t c = 0; c < kScaleChains; ++c) {
        suffix[c] = running[(c + kLanes) % kScaleChains];
    }
    for (std::size_t i = kPoints; i-- > 0;) {
        const std::size_t c = i % kScaleChains;
        x[i] = m.Mul(x[i], m.Mul(prefix[i], suffix[c]));
        suffix[c] = m.Mul(suffix[c], z[i]);
    }

    // The pairs' differences are multiplied into kChains products in turn: one running
    // product would wait on each multiplication's latency.
    constexpr std::size_t kChains = 4;
    constexpr std::size_t kFirstGiant = Plan::kBabies * kLanes;
    std::array<std::array<std::uint64_t, kLanes>, kChains> products{};
    for (auto& chain : products) {
        chain.fill(m.One());
    }
    std::size_t chain = 0;
    for (std::size_t step = 0; step < kGiants; ++step) {
        const std::size_t at = kFirstGiant + step * kLanes;
        for (std::uint32_t mask = Plan::kMasks[step]; mask != 0; mask &= mask - 1) {
            const auto baby = static_cast<std::size_t>(std::countr_zero(mask)) * kLanes;
            for (std::size_t k = 0; k < kLanes; ++k) {
                products[chain][k] = m.Mul(products[chain][k], m.Sub(x[at + k], x[baby + k]));
            }
            chain = (chain + 1) % kChains;
        }
    }
    // Each lane's product takes in its points' z, stage 1's z and the set-up's denominators:
    // one gcd for all of it.
    std::array<std::uint64_t, kLanes> product{};
    std::uint64_t all_z = m.One();
    for (std::size_t k = 0; k < kLanes; ++k) {
        const std::uint64_t lane_z =
            m.Mul(m.Mul(running[k], running[k + kLanes]), m.Mul(set_up[k], q.z[k]));
        all_z = m.Mul(all_z, lane_z);
        product[k] =
            m.Mul(m.Mul(products[0][k], products[1][k]), m.Mul(products[2][k], products[3][k]));
        product[k] = m.Mul(product[k], lane_z);
    }
    const std::uint64_t d = FactorFromLanes(m, product, finer);
    if (d != n) {
        return d;
    }
    // Every prime of n at once, in the lanes' products. One lane may have found one prime
    // through a z and another through a pair: the z alone tell them apart, as the inversion
    // this replaces did, in the order the steps come in (set-up, stage 1, stage 2).
    if (const std::uint64_t g = Gcd(all_z, n); g != 1) {
        if (const std::uint64_t e = FactorFromLanes(m, set_up); e != 0) {
            return e;
        }
        if (const std::uint64_t e = FactorFromLanes(m, q.z, finer); e != 0) {
            return e;
        }
        return g;
    }
    return n;
}

// B1 = 200 and B2 = 12000 take some 4.6 curves on average to split two primes near 2^32,
// each curve some 5000 modular products (2900 in stage 1). Measured over B1 from 100 to 300
// and B2 from 5000 to 15000, the products per split vary by a few percent around this
// choice; smaller bounds need more curves than they save per curve, larger ones the
// reverse. d = 210 gives 24 baby steps and some 57 giant steps.
using LargePlan = Plan<200, 12000, 210>;

// B1 = 50 and B2 = 1500: a quarter of the large plan's stage 1 and an eighth of its stage 2,
// some 1300 products a curve. A pair of these splits 73 % of numbers with a prime factor near
// 2^19.75 and 61 % near 2^20.75, two pairs 92 % and 85 %. B2 = 2500 found a little more
// (78 % and 68 % a pair) at some 200 products more a curve, and lost by it: 7.58 against 7.17
// us for a prime near 2^20 beside one near 2^43, 8.04 against 7.61 us for three near 2^21,
// and 31.4 against 30.5 us for balanced products (B1 from 45 to 65 and B2 from 1000 to 2500
// tried; docs/design.md). d = 90 rather than 60: 12 baby steps and 17 giant steps, fewer
// points to normalise.
using SmallPlan = Plan<50, 1500, 90>;

// The small curves that come first for every number with the two-lane kernel. Two pairs rather than
// one or three: a second pair finds most of the factors near 2^20 that the first misses, at a third
// of what a pair of large curves costs. Two primes near 2^32 pay for it: a small pair costs some
// 2600 products of the 23000 their split takes, and finds one of them one time in 22.
constexpr std::uint64_t kSmallCurves = 4;

// Below this, every composite without prime factors under 2^11 has one under 2^22, which
// smaller curves still find as surely as the large ones, at a fraction of the cost.
constexpr std::uint64_t kLargeCurvesFrom = std::uint64_t{1} << 44;

// B1 = 35 and B2 = 1200, for every curve on numbers below kLargeCurvesFrom. Counted in
// modular products, what remains of three primes near 2^21 once one is split off costs 20 %
// less than with the small plan; B1 from 25 to 70 and B2 from 900 to 3500 were tried.
using BelowLargePlan = Plan<35, 1200, 60>;

// The bounds lanes52.h gives the eight-lane large rounds. Only the measurements of single curves
// use this copy (ExamineRound), and they compare it round by round with the vector code's
// own verdict, so a change on one side alone shows there.
using EightLaneLargePlan = Plan<125, 6000, 210>;

// Beyond any run of failures that a number with two distinct prime factors would plausibly
// show: each pair of large curves finds a given prime near 2^32 with some 26 %, each round of
// eight with some 45 %, so 400 curves all miss it with a chance below 10^-11; the search over
// 10^5 such primes met none that needed over 86 curves in pairs or 164 in rounds of eight
// (docs/design.md), and a product of two escapes only if both do. The caller then falls back
// to Lehman's method; the cap bounds what the curves can cost before that: about 1 ms with
// eight-lane rounds, 3.5 to 7 ms with pairs.
constexpr std::uint64_t kMaxCurves = 400;

// Two curves at a time run some 25 % faster per curve than one; three or four gain little
// more, as the multiplier is then busy, and waste more curves past the successful one.
constexpr std::size_t kLanes = 2;

// With the eight-lane kernel, numbers from kLargeCurvesFrom start with two pairs of small
// curves, which find a prime near 2^20 nineteen times in twenty, then go on to large rounds.
// The round of eight small curves that once came after a single pair (then 5 % off a prime
// near 2^20 beside one near 2^43 and 9 % off uniform numbers, 3 % on balanced products) no
// longer pays since the pairs' stage 1 is on Edwards curves: against it, two pairs took
// balanced products from 34.3 to 32.2 us (62 bits) and 36.3 to 34.5 us (63 bits), three
// primes near 2^21 from 8.33 to 8.07 us, and left the 20- and 43-bit products (7.70 us) and
// uniform numbers (5.0 us) as they were; their p99 rose from 17 to 26 us, the few that both
// pairs miss now going to a large round. One pair and no small round at all: balanced 28.5
// and 30.2 us, but 20- and 43-bit products 8.47 us. The range of curves the small round
// would take is kept, empty, so that it can come back by a constant.
constexpr std::uint64_t kEightLaneSmallPairCurves = 4;
constexpr std::uint64_t kEightLaneSmallRoundEnd = kEightLaneSmallPairCurves;

// How many curves the round starting at curve runs: pairs with the two-lane kernel; with
// the eight-lane one, eight but for the small pairs of numbers from kLargeCurvesFrom.
std::uint64_t RoundSize(CurveKernel kernel, std::uint64_t n, std::uint64_t curve) {
    if (kernel != CurveKernel::kEightLanes) {
        return kLanes;
    }
    return n < kLargeCurvesFrom || curve >= kEightLaneSmallPairCurves ? 8 : kLanes;
}

// Whether the round starting at curve runs curves with a point of order 12 rather than
// Suyama's: every two-lane round (with the eight-lane kernel too, its small pairs: 4 to 13 %
// off numbers with a prime near 2^20) and the eight-lane kernel's large rounds. Its small
// rounds keep Suyama's: setting up the other family costs some 0.7 us a round of eight,
// which took a one-limb round from 2.9 to 3.6 us and a two-limb one from 7.7 to 8.2 us, for
// 0.37 % instead of 0.32 % a curve on primes near 2^31.5.
bool TorsionTwelveRound(CurveKernel kernel, std::uint64_t n, std::uint64_t curve) {
    if (kernel != CurveKernel::kEightLanes || RoundSize(kernel, n, curve) != 8) {
        return kTorsionTwelve;
    }
    return n >= kLargeCurvesFrom && curve >= kEightLaneSmallRoundEnd;
}

// Calls use(Plan{}) with the bounds of the round starting at curve in the sequence for n:
// when n is too small to have a prime factor the large plan is for, the plan for such
// numbers throughout; otherwise small curves first and large ones after. The eight-lane
// kernel's small rounds use BelowLargePlan's bounds too.
template <typename Use>
auto WithRoundPlan(CurveKernel kernel, std::uint64_t n, std::uint64_t curve, Use use) {
    if (kernel == CurveKernel::kEightLanes) {
        if (n < kLargeCurvesFrom ||
            (curve >= kEightLaneSmallPairCurves && curve < kEightLaneSmallRoundEnd)) {
            return use(BelowLargePlan{});
        }
        return curve < kEightLaneSmallPairCurves ? use(SmallPlan{}) : use(EightLaneLargePlan{});
    }
    if (n < kLargeCurvesFrom) {
        return use(BelowLargePlan{});
    }
    return curve < kSmallCurves ? use(SmallPlan{}) : use(LargePlan{});
}

// The curves sigma, sigma + 1, ... of one round of the sequence for n. The arithmetic is
// modulo m, which is n itself or, for the search of slow inputs, one prime of it.
std::uint64_t TryRound(CurveKernel kernel, const Montgomery& m, std::uint64_t n,
                       std::uint64_t curve, Finer* finer) {
    const std::uint64_t sigma = 6 + curve;
    if (RoundSize(kernel, n, curve) == 8) {
        return n < kLargeCurvesFrom || curve < kEightLaneSmallRoundEnd
                   ? TryEightSmallCurves(m.Modulus(), sigma)
                   : TryEightCurves(m.Modulus(), sigma);
    }
    return WithRoundPlan(kernel, n, curve, [&](auto plan) {
        return TryCurves<decltype(plan), kLanes>(m, sigma, finer,
                                                 TorsionTwelveRound(kernel, n, curve));
    });
}

// The curves of the sequence for n from curve first until one round gives a proper factor,
// or the cap; in *run, when asked, the curve after the last one run.
std::uint64_t RunCurves(std::uint64_t n, CurveKernel kernel, Finer* finer, int* run = nullptr,
                        std::uint64_t first = 0) {
    const Montgomery m(n);
    std::uint64_t curve = first;
    std::uint64_t d = 0;
    while (curve < kMaxCurves && d == 0) {
        d = TryRound(kernel, m, n, curve, finer);
        d = d == n ? 0 : d;
        curve += RoundSize(kernel, n, curve);
    }
    if (run != nullptr) {
        *run = static_cast<int>(curve);
    }
    return d;
}

}  // namespace

CurveKernel FastestCurveKernel() {
    return EightLanesAvailable() ? CurveKernel::kEightLanes : CurveKernel::kTwoLanes;
}

std::uint64_t EcmFactor(std::uint64_t n, CurveKernel kernel) {
    return RunCurves(n, kernel, nullptr);
}

std::uint64_t EcmFactorFiner(std::uint64_t n, std::uint64_t known_prime_below, std::uint64_t* finer,
                             std::uint64_t* curve) {
    Finer request{known_prime_below};
    int run = 0;
    const std::uint64_t d = RunCurves(n, FastestCurveKernel(), &request, &run, *curve);
    *finer = request.factor;
    *curve = static_cast<std::uint64_t>(run);
    return d;
}

int CurvesToSplit(std::uint64_t n, CurveKernel kernel) {
    int run = 0;
    (void)RunCurves(n, kernel, nullptr, &run);
    return run;
}

CurveRound ExamineRound(std::uint64_t p, std::uint64_t n, std::uint64_t first, CurveKernel kernel) {
    CurveRound round;
    if (first >= kMaxCurves) {
        return round;
    }
    const Montgomery m(p);
    round.curves = static_cast<int>(RoundSize(kernel, n, first));
    round.found = TryRound(kernel, m, n, first, nullptr) != 0;
    WithRoundPlan(kernel, n, first, [&](auto plan) {
        using Bounds = decltype(plan);
        round.b1 = Bounds::kFirstBound;
        round.b2 = Bounds::kSecondBound;
        // A lane's curve does not depend on its neighbours, so one lane alone is that curve.
        for (int i = 0; i < round.curves; ++i) {
            if (TryCurves<Bounds, 1>(m, 6 + first + static_cast<std::uint64_t>(i), nullptr,
                                     TorsionTwelveRound(kernel, n, first)) != 0) {
                round.each |= std::uint32_t{1} << i;
            }
        }
    });
    return round;
}

int CurvesToFind(std::uint64_t p, std::uint64_t n, CurveKernel kernel) {
    const Montgomery m(p);
    for (std::uint64_t curve = 0; curve < kMaxCurves; curve += RoundSize(kernel, n, curve)) {
        if (TryRound(kernel, m, n, curve, nullptr) != 0) {
            return static_cast<int>(curve + RoundSize(kernel, n, curve));
        }
    }
    return 0;
}

}  // namespace factor

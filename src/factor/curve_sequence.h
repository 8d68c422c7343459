// The curve sequence: which curves run, how many side by side, and with which bounds, for
// either kernel. Every bound of the curves is here, once, and RoundAt is the one place that
// decides a round; the kernels (two_lanes.h, lanes52.h) only compute what it names. The
// figures behind the choices are in docs/measurements.md.
#pragma once

#include <cstddef>
#include <cstdint>

#include "factor/ecm.h"
#include "factor/ecm_plan.h"

namespace factor::ecm_detail {

// Curves side by side: two in the scalar multiplier, which then keeps busy where one curve
// would wait on each product's latency (three or four gain little more and waste more curves
// past the one that succeeds); eight in the vector unit's lanes.
constexpr std::size_t kScalarLanes = 2;
constexpr std::size_t kVectorLanes = 8;

// Below this, every composite without prime factors under 2^11 has one under 2^22, which
// smaller curves find as surely as the large ones, at a fraction of the cost.
constexpr std::uint64_t kLargeCurvesFrom = std::uint64_t{1} << 44;

// The small curves that open the sequence for numbers from kLargeCurvesFrom, on either
// kernel: two pairs rather than one or three, as a second pair finds most of the factors
// near 2^20 that the first misses, at a fraction of what a pair of large curves costs; with
// eight lanes, a round of eight small curves after them no longer pays since the pairs'
// stage 1 runs on Edwards curves.
constexpr std::uint64_t kSmallCurves = 4;

// Beyond any run of failures that a number with two distinct prime factors would plausibly
// show: with either kernel, all of these curves miss a given prime near 2^32 with a
// vanishing chance, and a product of two escapes only if both do. The caller then falls back
// to Lehman's method; the cap bounds what the curves can cost before that.
constexpr std::uint64_t kMaxCurves = 400;

// The bounds, by use. d sets the baby steps (the j below d / 2 prime to d) and the giant
// steps (d apart up to B2): a d with few babies for its size leaves fewer points to bring to
// a common denominator.
//
// The small pairs that open the sequence: a quarter of the large pairs' stage 1 and an eighth
// of their stage 2. A larger B2 finds a little more a pair and loses more by its cost.
using FirstPairsPlan = Plan<50, 1500, 90>;
// The two-lane kernel's large pairs, for two primes near 2^32: smaller bounds need more
// curves than they save per curve, larger ones the reverse, and the optimum is flat.
using LargePairPlan = Plan<200, 12000, 210>;
// The eight-lane kernel's large rounds: with eight curves a round, smaller bounds than the
// pairs' pay, as a round finds a given prime more often and wastes less past the curve that
// finds it.
using LargeRoundPlan = Plan<125, 6000, 210>;
// Every curve on numbers below kLargeCurvesFrom, on either kernel: their least prime factor
// is below 2^22, which these find for less than the small pairs' bounds.
using BelowLargePlan = Plan<35, 1200, 60>;

// Which of the plans above a round uses.
enum class Bounds {
    kFirstPairs,
    kLargePairs,
    kLargeRounds,
    kBelowLarge,
};

// Which family a round's curves come from: the one with a rational point of order 12
// (TorsionTwelveFromPoint in edwards.h; stage 1 on the Edwards form, stage 2 on the Montgomery
// form), whose curves find a prime more often than Suyama's; or Suyama's (SuyamaCurves in
// ecm_plan.h), which the eight-lane small rounds keep, since there the other family's set-up
// costs more than it finds.
enum class Family {
    kSuyama,
    kTorsionTwelve,
};

// One round of the sequence: its curves run side by side, sigma = 6 + curve for the first.
struct Round {
    std::uint64_t curves;  // the next round starts that many curves on
    Family family;
    Bounds bounds;
};

// The round of the sequence for n that starts at curve. Numbers below kLargeCurvesFrom take
// BelowLargePlan throughout (in rounds of eight of Suyama's curves on the eight-lane kernel,
// in one limb where the modulus allows); larger ones the small pairs first, then the
// kernel's large curves.
constexpr Round RoundAt(CurveKernel kernel, std::uint64_t n, std::uint64_t curve) {
    const bool eight = kernel == CurveKernel::kEightLanes;
    if (n < kLargeCurvesFrom) {
        return eight ? Round{kVectorLanes, Family::kSuyama, Bounds::kBelowLarge}
                     : Round{kScalarLanes, Family::kTorsionTwelve, Bounds::kBelowLarge};
    }
    if (curve < kSmallCurves) {
        return {kScalarLanes, Family::kTorsionTwelve, Bounds::kFirstPairs};
    }
    return eight ? Round{kVectorLanes, Family::kTorsionTwelve, Bounds::kLargeRounds}
                 : Round{kScalarLanes, Family::kTorsionTwelve, Bounds::kLargePairs};
}

// use(Plan{}) with the plan that bounds names.
template <typename Use>
auto WithPlan(Bounds bounds, Use use) {
    switch (bounds) {
        case Bounds::kFirstPairs:
            return use(FirstPairsPlan{});
        case Bounds::kLargePairs:
            return use(LargePairPlan{});
        case Bounds::kLargeRounds:
            return use(LargeRoundPlan{});
        case Bounds::kBelowLarge:
            break;
    }
    return use(BelowLargePlan{});
}

}  // namespace factor::ecm_detail

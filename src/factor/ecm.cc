// The curve sequence run: rounds of curves as RoundAt (curve_sequence.h) decides them, on
// the two-lane kernel (two_lanes.h) or the eight-lane one (eight_lanes.h), until one gives a
// proper factor or the cap is reached; and the measurement hooks of ecm_measure.h over the
// same rounds.
#include "factor/ecm.h"

#include <cstddef>
#include <cstdint>

#include "factor/curve_sequence.h"
#include "factor/ecm_measure.h"
#include "factor/ecm_plan.h"
#include "factor/eight_lanes.h"
#include "factor/montgomery.h"
#include "factor/two_lanes.h"

namespace factor {
namespace {

using ecm_detail::Bounds;
using ecm_detail::Finer;
using ecm_detail::kMaxCurves;
using ecm_detail::kScalarLanes;
using ecm_detail::Round;
using ecm_detail::RoundAt;
using ecm_detail::WithPlan;

// The curves sigma = 6 + curve, ... of round r. The arithmetic is modulo m, which is the
// number being split or, for the measurements, one prime of it.
std::uint64_t TryRound(const Round& r, const Montgomery& m, std::uint64_t curve, Finer* finer) {
    const std::uint64_t sigma = 6 + curve;
    if (r.curves == ecm_detail::kVectorLanes) {
        return r.bounds == Bounds::kBelowLarge ? TryEightSmallCurves(m.Modulus(), sigma)
                                               : TryEightCurves(m.Modulus(), sigma);
    }
    return WithPlan(r.bounds, [&](auto plan) {
        return two_lanes::TryCurves<decltype(plan), kScalarLanes>(m, sigma, finer, r.family);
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
        const Round r = RoundAt(kernel, n, curve);
        d = TryRound(r, m, curve, finer);
        d = d == n ? 0 : d;
        curve += r.curves;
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
    const Round r = RoundAt(kernel, n, first);
    round.curves = static_cast<int>(r.curves);
    round.found = TryRound(r, m, first, nullptr) != 0;
    WithPlan(r.bounds, [&](auto plan) {
        using PlanT = decltype(plan);
        round.b1 = PlanT::kFirstBound;
        round.b2 = PlanT::kSecondBound;
        // A lane's curve does not depend on its neighbours, so one lane alone is that curve.
        for (int i = 0; i < round.curves; ++i) {
            if (two_lanes::TryCurves<PlanT, 1>(m, 6 + first + static_cast<std::uint64_t>(i),
                                               nullptr, r.family) != 0) {
                round.each |= std::uint32_t{1} << i;
            }
        }
    });
    return round;
}

int CurvesToFind(std::uint64_t p, std::uint64_t n, CurveKernel kernel) {
    const Montgomery m(p);
    std::uint64_t curve = 0;
    while (curve < kMaxCurves) {
        const Round r = RoundAt(kernel, n, curve);
        const bool found = TryRound(r, m, curve, nullptr) != 0;
        curve += r.curves;
        if (found) {
            return static_cast<int>(curve);
        }
    }
    return 0;
}

}  // namespace factor

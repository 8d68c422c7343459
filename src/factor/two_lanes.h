// The two-lane kernel: elliptic curves side by side in the scalar multiplier, which every
// processor has (LaneField<kLanes>, two lanes in the sequence, one to examine a curve alone).
// Stage 1 over the product of all prime powers up to B1, on the Edwards form of the curves
// (edwards.h), or on the Montgomery form with the ladder for Suyama's curves; stage 2 as baby
// steps and giant steps on their Montgomery form in x / z coordinates (montgomery_curve.h).
//
// Everything here is in an unnamed namespace, as in lanes52.h: the file that includes it (the
// curve sequence in ecm.cc) has its own copy.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "factor/curve_sequence.h"
#include "factor/ecm_plan.h"
#include "factor/edwards.h"
#include "factor/lane_field.h"
#include "factor/montgomery.h"
#include "factor/montgomery_curve.h"

namespace factor::two_lanes {
namespace {

using ecm_detail::FactorFromLanes;
using ecm_detail::Family;
using ecm_detail::Finer;

// The kLanes curves sigma, sigma + 1, ... of Suyama's family side by side; of the family with
// a point of order 12, curves sigma - 4, sigma - 3, ... instead. Returns a proper factor, n when
// the curves reach infinity modulo every prime of n at once, or 0 when they reach it modulo none.
//
// The curves with a point of order 12 come as fractions, d = d_num / d_den and a24 = d_den /
// (d_den - d_num), and stay so: no inversion anywhere. Nor is the end of stage 1 taken
// through a gcd of its own: its z, and the set-up's denominators, go into each lane's stage 2
// product, and one gcd shows any of them sharing a factor with n. Only when that gives all
// of n are they looked at on their own, in the order the steps come in, so a round finds
// what a gcd after each step would, for two inversions and two gcds a pair fewer.
template <typename PlanT, std::size_t kLanes>
std::uint64_t TryCurves(const Montgomery& m, std::uint64_t sigma, Finer* finer, Family family) {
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
    if (family == Family::kTorsionTwelve) {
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
        ecm_detail::EdwardsStage1<
            ecm_detail::SignedDigits<PlanT::kFirstBound, ecm_detail::kStage1Window>>(
            field, d_num, d_den, e, &q.x, &q.z);
    } else {
        std::array<std::uint64_t, kLanes> x{};
        if (const std::uint64_t d = ecm_detail::SuyamaCurves(m, sigma, &a24, &x); d != 0) {
            return d;
        }
        a24_den.fill(m.One());
        set_up.fill(m.One());
        q = ecm_detail::MontgomeryCurve<Field, true>{field, a24, a24_den}.Multiply(x,
                                                                                   PlanT::kScalar);
    }
    const ecm_detail::MontgomeryCurve<Field, true> curves{field, a24, a24_den};

    // Stage 2 works on x / z of every baby and giant point: then x(G) - x(B) is a multiple
    // of p exactly when G = +-B modulo p, one product per pair. The points are gathered
    // first, baby steps then giant steps, lane by lane, and scaled together (below).
    constexpr std::size_t kGiants = PlanT::kMasks.size();
    constexpr std::size_t kPoints = (PlanT::kBabies + kGiants) * kLanes;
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
    ecm_detail::Stage2Points<PlanT>(
        curves, q,
        [&](int j, const P& point) {
            if (next_baby < PlanT::kBabies && PlanT::kBabyJ[next_baby] == j) {
                store(point);
                ++next_baby;
            }
        },
        [&](std::size_t, const P& point) { store(point); });

    // x(G) - x(B) needs x only up to a factor common to all of a lane's points, and a unit
    // modulo p unless some z is a multiple of p: so each point's X is multiplied by the z of
    // every other point of its lane instead of being divided by its own, which takes the
    // same four products a point as the simultaneous inversion did and no inversion. A z that is a
    // multiple of p, which the inversion's gcd used to show, now makes that lane's every x a
    // multiple of p but its own, and the lane's whole product with them: the lane's total is
    // multiplied in to be sure. The products run in two interleaved chains a lane, each started on
    // the way back from the other's total, so that none waits on each product's latency.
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
    // product would wait on each multiplication's latency. The pairs come flattened, so the
    // chains go round in fixed groups and each stays in a register.
    constexpr std::size_t kChains = 4;
    constexpr std::size_t kFirstGiant = PlanT::kBabies * kLanes;
    constexpr auto& kPairs = ecm_detail::kStagePairs<PlanT>;
    std::array<std::array<std::uint64_t, kLanes>, kChains> products{};
    for (auto& chain : products) {
        chain.fill(m.One());
    }
    const auto take_pair = [&](std::size_t chain, const ecm_detail::StagePair& pair) {
        const std::size_t at = kFirstGiant + pair.giant * kLanes;
        const std::size_t baby = pair.baby * kLanes;
        for (std::size_t k = 0; k < kLanes; ++k) {
            products[chain][k] = m.Mul(products[chain][k], m.Sub(x[at + k], x[baby + k]));
        }
    };
    constexpr std::size_t kWholeGroups = kPairs.size() / kChains * kChains;
    for (std::size_t i = 0; i < kWholeGroups; i += kChains) {
        for (std::size_t c = 0; c < kChains; ++c) {
            take_pair(c, kPairs[i + c]);
        }
    }
    for (std::size_t c = 0; c < kPairs.size() - kWholeGroups; ++c) {
        take_pair(c, kPairs[kWholeGroups + c]);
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

}  // namespace
}  // namespace factor::two_lanes

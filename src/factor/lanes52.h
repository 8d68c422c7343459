// The eight-lane kernel's arithmetic and curves, written over the lane operations a type Ops
// supplies: the processor's 512-bit registers and 52-bit multiply-adds (eight_lanes.cc), or
// plain C++ that does the same to eight 64-bit integers, which runs and is tested on every
// machine. Each 512-bit register holds one residue of each of eight curves, and products go
// through the 52-bit multiply-add. The arithmetic is Montgomery's, with R far above the
// modulus, which lets every value stay unreduced below a few times n: a product of two such
// values comes out below 2n, with no conditional subtraction anywhere. A 64-bit modulus takes
// two 52-bit limbs (R = 2^104); one below 2^47 takes one (R = 2^52), at a third of the cost.
//
// Ops gives Vector (eight 64-bit lanes) and Mask (a bit per lane) and, as static functions:
// Zero(), Broadcast(v), MaddLo(acc, a, b) and MaddHi(acc, a, b) (acc plus the low or high 52
// bits of the 104-bit product of a's and b's low 52 bits), Add, Sub, And, SignedCarryOut(v)
// (v >> 52, arithmetic), AddOneWhereNonzero(acc, v) (acc plus 1 in the lanes where v is
// nonzero), Blend(mask, a, b) (b where mask has the lane's bit), Load and
// Store (64-byte aligned).
//
// Everything here is in an unnamed namespace: each file that includes it has its own copy, so
// the vector file's, compiled for the vector unit, can never stand in for another file's.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "factor/curve_sequence.h"
#include "factor/ecm_plan.h"
#include "factor/edwards.h"
#include "factor/eight_lanes.h"
#include "factor/montgomery.h"
#include "factor/montgomery_curve.h"

// The vector unit's code needs every step inlined into the round (a call would spill the
// registers); an includer that runs the code another way may ask for less, and compile faster.
#ifndef LANES52_INLINE
#define LANES52_INLINE __attribute__((always_inline)) inline
#define LANES52_INLINE_LAMBDA __attribute__((always_inline))
#endif

namespace factor::lanes52 {
namespace {

using ecm_detail::FactorFromLanes;

constexpr std::size_t kLanes = ecm_detail::kVectorLanes;
constexpr std::uint64_t kLimbMask = (std::uint64_t{1} << 52) - 1;
using Residues = std::array<std::uint64_t, kLanes>;

// Every lane's t, a product below 2n, reduced below n.
template <typename Wides>
LANES52_INLINE Residues ReducedProducts(const Wides& t, std::uint64_t n) {
    Residues out{};
    for (std::size_t k = 0; k < kLanes; ++k) {
        out[k] = static_cast<std::uint64_t>(t[k] >= n ? t[k] - n : t[k]);
    }
    return out;
}

// Any modulus from 2^30 up: residues as lo + hi * 2^52, values below 2^67. A product of two
// comes out below n + 2^30, so below 2n.
//
// The low limb is a signed 64-bit number whose carry out of 52 bits has not been moved up:
// moving it costs three operations of the five a sum would take and the seven a difference
// would, and a sum of such values is exact as it stands. A product's factor needs only its
// high limb carried, as the multiply-adds read the low limb's low 52 bits and no more; the
// carried high limb is worked out once per value, however many products take it. The curve
// code's deepest sums of products keep the low limb within +-2^57, far from overflowing.
// The value is the same integer however its carries stand, so every product sees exactly the
// operands it would with the carries moved at once.
template <typename Ops>
struct TwoLimbs {
    using V = typename Ops::Vector;
    using Mask = typename Ops::Mask;
    struct Value {
        V lo;
        V hi;
    };

    V n_lo;
    V n_hi;
    V n_inverse;  // -n^-1 mod 2^52
    V two_n_lo;
    V two_n_hi;
    Value one;       // 2^104 mod n: 1 in Montgomery form
    Value r_square;  // 2^208 mod n: turns a plain residue into Montgomery form
    Value zero;      // 0, for the curve code's negations

    LANES52_INLINE static Value Split(Wide v) {
        return {Ops::Broadcast(static_cast<std::uint64_t>(v) & kLimbMask),
                Ops::Broadcast(static_cast<std::uint64_t>(v >> 52))};
    }

    LANES52_INLINE static TwoLimbs Make(std::uint64_t n) {
        const Wide r = (Wide{1} << 104) % n;
        const Value two_n = Split(Wide{n} * 2);
        return {Ops::Broadcast(n & kLimbMask),
                Ops::Broadcast(n >> 52),
                Ops::Broadcast((0 - InverseMod2To64(n)) & kLimbMask),
                two_n.lo,
                two_n.hi,
                Split(r),
                Split(r * r % n),
                Split(0)};
    }

    // The high limb with the low limb's carry (or borrow) moved into it.
    LANES52_INLINE static V Carried(const Value& v) {
        return Ops::Add(v.hi, Ops::SignedCarryOut(v.lo));
    }

    // v with its low limb below 2^52.
    LANES52_INLINE static Value Normalised(const Value& v) {
        return {Ops::And(v.lo, Ops::Broadcast(kLimbMask)), Carried(v)};
    }

    // a * b / 2^104 mod n in two rounds of one limb of b each: add a * b_i, then the
    // multiple m * n that clears the low limb, and drop that limb. The multiply-adds take
    // the low 52 bits of each factor, so m comes straight from the low limb's running sum
    // whatever has been carried into it. The carried high limbs stay below 2^16, so
    // hi(a_hi * b_hi) is always zero.
    //
    // Neither round takes lo(m * n_lo), which would only feed the dropped limb's carry. In the
    // first the low limb t is one product's low half, so with m * n_lo's it makes 0 or 2^52: the
    // carry is 1 exactly where t is nonzero, a test and a masked add. In the second t holds
    // several terms and with m * n_lo's makes the least multiple of 2^52 from t up, so the
    // carry is (t - 1) / 2^52 rounded down, plus 1. The accumulators start at -1 (the second
    // round's low limb) and 1 (the result's), which costs nothing: the shift and the add that
    // take the carry up remain, and m is (t - 1) n' + n', n' taken as its accumulator (m's
    // bits above 52 go unread). The first carry as a vector of ones and zeros added on, the
    // products with b_hi ahead of the first round, and the sums of the m terms in two
    // accumulators all measured slower. The result's low limb, the last round's sums, stays
    // below 2^55.
    [[nodiscard]] LANES52_INLINE Value Mul(const Value& a, const Value& b) const {
        const V a_hi = Carried(a);
        const V b_hi = Carried(b);
        const V none = Ops::Zero();
        V t0 = Ops::MaddLo(none, a.lo, b.lo);
        V t1 = Ops::MaddHi(Ops::Broadcast(~std::uint64_t{0}), a.lo, b.lo);
        t1 = Ops::MaddLo(t1, a_hi, b.lo);
        V t2 = Ops::MaddHi(Ops::Broadcast(1), a_hi, b.lo);
        V m = Ops::MaddLo(none, t0, n_inverse);
        t1 = Ops::MaddHi(t1, m, n_lo);
        t1 = Ops::MaddLo(t1, m, n_hi);
        t2 = Ops::MaddHi(t2, m, n_hi);
        t0 = Ops::AddOneWhereNonzero(t1, t0);
        t1 = t2;

        t0 = Ops::MaddLo(t0, a.lo, b_hi);
        t1 = Ops::MaddHi(t1, a.lo, b_hi);
        t1 = Ops::MaddLo(t1, a_hi, b_hi);
        m = Ops::MaddLo(n_inverse, t0, n_inverse);
        t1 = Ops::MaddHi(t1, m, n_lo);
        t1 = Ops::MaddLo(t1, m, n_hi);
        t2 = Ops::MaddHi(none, m, n_hi);
        return {Ops::Add(t1, Ops::SignedCarryOut(t0)), t2};
    }

    // a^2 as Mul(a, a) computes it, but with the cross product lo * hi taken once, doubled
    // (2 hi stays far below 2^52), in the first round: both rounds' lo * hi terms have the
    // same weight, and each round still finds the whole of its lowest limb in place when it
    // takes m. Two multiply-adds fewer than Mul's fifteen.
    [[nodiscard]] LANES52_INLINE Value Square(const Value& a) const {
        const V a_hi = Carried(a);
        const V none = Ops::Zero();
        const V twice_hi = Ops::Add(a_hi, a_hi);
        V t0 = Ops::MaddLo(none, a.lo, a.lo);
        V t1 = Ops::MaddHi(Ops::Broadcast(~std::uint64_t{0}), a.lo, a.lo);
        t1 = Ops::MaddLo(t1, twice_hi, a.lo);
        V t2 = Ops::MaddHi(Ops::Broadcast(1), twice_hi, a.lo);
        V m = Ops::MaddLo(none, t0, n_inverse);
        t1 = Ops::MaddHi(t1, m, n_lo);
        t1 = Ops::MaddLo(t1, m, n_hi);
        t2 = Ops::MaddHi(t2, m, n_hi);
        t0 = Ops::AddOneWhereNonzero(t1, t0);
        t1 = t2;

        t1 = Ops::MaddLo(t1, a_hi, a_hi);
        m = Ops::MaddLo(n_inverse, t0, n_inverse);
        t1 = Ops::MaddHi(t1, m, n_lo);
        t1 = Ops::MaddLo(t1, m, n_hi);
        t2 = Ops::MaddHi(none, m, n_hi);
        return {Ops::Add(t1, Ops::SignedCarryOut(t0)), t2};
    }

    // a + b, unreduced.
    [[nodiscard]] LANES52_INLINE Value Add(const Value& a, const Value& b) const {
        return {Ops::Add(a.lo, b.lo), Ops::Add(a.hi, b.hi)};
    }

    // a - b + 2n for b below 2n (a product), so never negative once the low limb's borrow
    // has moved up.
    [[nodiscard]] LANES52_INLINE Value Sub(const Value& a, const Value& b) const {
        return {Ops::Add(Ops::Sub(a.lo, b.lo), two_n_lo), Ops::Add(Ops::Sub(a.hi, b.hi), two_n_hi)};
    }

    LANES52_INLINE static Value Select(typename Ops::Mask take_b, const Value& a, const Value& b) {
        return {Ops::Blend(take_b, a.lo, b.lo), Ops::Blend(take_b, a.hi, b.hi)};
    }

    // Plain residues below n, one per lane, in Montgomery form.
    [[nodiscard]] LANES52_INLINE Value FromPlain(const Residues& plain) const {
        alignas(64) Residues lo{};
        alignas(64) Residues hi{};
        for (std::size_t k = 0; k < kLanes; ++k) {
            lo[k] = plain[k] & kLimbMask;
            hi[k] = plain[k] >> 52;
        }
        return Mul({Ops::Load(lo.data()), Ops::Load(hi.data())}, r_square);
    }

    LANES52_INLINE static Residues Reduced(const Value& loose, std::uint64_t n) {
        const Value v = Normalised(loose);
        alignas(64) Residues lo{};
        alignas(64) Residues hi{};
        Ops::Store(lo.data(), v.lo);
        Ops::Store(hi.data(), v.hi);
        std::array<Wide, kLanes> t{};
        for (std::size_t k = 0; k < kLanes; ++k) {
            t[k] = lo[k] + (static_cast<Wide>(hi[k]) << 52);
        }
        return ReducedProducts(t, n);
    }
};

// A modulus below 2^47: one limb, values below 6n < 2^52. A product of a, b below 6n and 4n
// is below n + 24 n^2 / 2^52, so below 2n.
template <typename Ops>
struct OneLimb {
    using V = typename Ops::Vector;
    using Mask = typename Ops::Mask;
    struct Value {
        V v;
    };

    V n;
    V n_inverse;  // -n^-1 mod 2^52
    V two_n;
    Value one;       // 2^52 mod n
    Value r_square;  // 2^104 mod n

    LANES52_INLINE static OneLimb Make(std::uint64_t n) {
        const Wide r = (Wide{1} << 52) % n;
        return {Ops::Broadcast(n),
                Ops::Broadcast((0 - InverseMod2To64(n)) & kLimbMask),
                Ops::Broadcast(2 * n),
                {Ops::Broadcast(static_cast<std::uint64_t>(r))},
                {Ops::Broadcast(static_cast<std::uint64_t>(r * r % n))}};
    }

    // a * b / 2^52 mod n: the low half of a * b plus that of m * n is a multiple of 2^52, so
    // its carry is 1 unless the low half is zero.
    [[nodiscard]] LANES52_INLINE Value Mul(const Value& a, const Value& b) const {
        const V zero = Ops::Zero();
        const V lo = Ops::MaddLo(zero, a.v, b.v);
        const V hi = Ops::MaddHi(zero, a.v, b.v);
        const V m = Ops::MaddLo(zero, lo, n_inverse);
        return {Ops::MaddHi(Ops::AddOneWhereNonzero(hi, lo), m, n)};
    }

    [[nodiscard]] LANES52_INLINE Value Add(const Value& a, const Value& b) const {
        return {Ops::Add(a.v, b.v)};
    }

    // a - b + 2n for b below 2n (a product).
    [[nodiscard]] LANES52_INLINE Value Sub(const Value& a, const Value& b) const {
        return {Ops::Add(Ops::Sub(a.v, b.v), two_n)};
    }

    LANES52_INLINE static Value Select(typename Ops::Mask take_b, const Value& a, const Value& b) {
        return {Ops::Blend(take_b, a.v, b.v)};
    }

    [[nodiscard]] LANES52_INLINE Value FromPlain(const Residues& plain) const {
        alignas(64) Residues v = plain;
        return Mul({Ops::Load(v.data())}, r_square);
    }

    LANES52_INLINE static Residues Reduced(const Value& v, std::uint64_t n) {
        alignas(64) Residues out{};
        Ops::Store(out.data(), v.v);
        std::array<Wide, kLanes> t{};
        for (std::size_t k = 0; k < kLanes; ++k) {
            t[k] = out[k];
        }
        return ReducedProducts(t, n);
    }
};

template <typename F>
using Point = ecm_detail::XzPoint<F>;

// Keeps j P as the next baby step, with its X Z, when j is the next the plan pairs with.
template <typename PlanT, typename F>
LANES52_INLINE void KeepBaby(const F& f, int j, const Point<F>& point, Point<F>* babies,
                             typename F::Value* baby_xz, std::size_t* next) {
    if (*next < PlanT::kBabies && PlanT::kBabyJ[*next] == j) {
        babies[*next] = point;
        baby_xz[*next] = f.Mul(point.x, point.z);
        ++*next;
    }
}

// Stage 2 without inversions: X(G) Z(B) - X(B) Z(G) is a multiple of p exactly when G =
// +-B modulo p, and equals (X(G) - X(B)) (Z(G) + Z(B)) - X(G) Z(G) + X(B) Z(B), so with
// X Z kept for every point each pair costs two products.
//
// That difference misses a point that is itself at infinity modulo p while its partner is
// not (it is then X(G) Z(B)): Q of an order that divides some odd j the baby steps pass
// or some m d, when the group order has a prime power just beyond stage 1's. Such a point
// has found p as surely as a matching pair, so every point stage 2 computes, kept or not,
// has its Z multiplied in as well, a small share of the stage's products.
template <typename PlanT, typename Curve, typename F = typename Curve::Field>
LANES52_INLINE std::uint64_t PairStage2(const Curve& curve, const Montgomery& m,
                                        const Point<F>& q) {
    using Value = typename F::Value;
    const F& f = curve.f;
    const std::uint64_t n = m.Modulus();
    // Four running products, one after the other, so that none waits on its own last product.
    constexpr std::size_t kChains = 4;
    Value products[kChains] = {f.one, f.one, f.one, f.one};
    std::size_t chain = 0;
    const auto take_z = [&](const Point<F>& point) LANES52_INLINE_LAMBDA {
        products[chain] = f.Mul(products[chain], point.z);
        chain = (chain + 1) % kChains;
    };
    Point<F> babies[PlanT::kBabies];
    Value baby_xz[PlanT::kBabies];
    std::size_t next_baby = 0;
    ecm_detail::Stage2Points<PlanT>(
        curve, q,
        [&](int j, const Point<F>& point) LANES52_INLINE_LAMBDA {
            take_z(point);
            KeepBaby<PlanT>(f, j, point, babies, baby_xz, &next_baby);
        },
        [&](std::size_t step, const Point<F>& giant) LANES52_INLINE_LAMBDA {
            const Value giant_xz = f.Mul(giant.x, giant.z);
            take_z(giant);
            for (std::uint32_t mask = PlanT::kMasks[step]; mask != 0; mask &= mask - 1) {
                const auto i = static_cast<std::size_t>(std::countr_zero(mask));
                const Value w = f.Mul(f.Sub(giant.x, babies[i].x), f.Add(giant.z, babies[i].z));
                products[chain] = f.Mul(products[chain], f.Add(f.Sub(w, giant_xz), baby_xz[i]));
                chain = (chain + 1) % kChains;
            }
        });
    const Value product = f.Mul(f.Mul(products[0], products[1]), f.Mul(products[2], products[3]));
    return FactorFromLanes(m, F::Reduced(product, n));
}

// Stage 2 on points brought to a common denominator: x(G) - x(B) is a multiple of p exactly
// when G = +-B modulo p, one product a pair instead of the two that X(G) Z(B) - X(B) Z(G)
// costs. The baby and giant points are gathered first, and each X is multiplied by the other
// points' Z (ScaleByOtherZ): four products a point and no inversion, where bringing them to
// z = 1 took as many products and a scalar inversion of the lanes' product besides. A point at
// infinity modulo p shows in the product of all Z, which goes into the result; the chain points
// between the kept babies have their Z multiplied in too, since such a point can be at infinity
// when none of the kept ones is. Every point's X is multiplied in as well: X = 0 is the point (0,
// 0) of order 2, which Q's multiples meet when its order is twice an odd j the steps pass (or twice
// some m d); the scalar code may have that point as the difference of a later step, which comes out
// at infinity and finds p. These products are a small share of the round. Both kernels walk the
// same points (Stage2Points), so a round finds whatever one of its curves finds alone, and very
// rarely more: such a point at the end of a chain, where the scalar code has no later step.
template <typename PlanT, typename Curve, typename F = typename Curve::Field>
LANES52_INLINE std::uint64_t ScaledStage2(const Curve& curve, const Montgomery& m,
                                          const Point<F>& q) {
    using Value = typename F::Value;
    const F& f = curve.f;
    const std::uint64_t n = m.Modulus();
    constexpr std::size_t kGiants = PlanT::kMasks.size();
    constexpr std::size_t kPoints = PlanT::kBabies + kGiants;
    constexpr std::size_t kChains = 4;
    Value products[kChains] = {f.one, f.one, f.one, f.one};
    std::size_t chain = 0;
    Value x[kPoints];
    Value z[kPoints];
    std::size_t next_baby = 0;
    const auto visit = [&](int j, const Point<F>& point) LANES52_INLINE_LAMBDA {
        if (next_baby < PlanT::kBabies && PlanT::kBabyJ[next_baby] == j) {
            x[next_baby] = point.x;
            z[next_baby] = point.z;
            ++next_baby;
        } else {
            products[chain] = f.Mul(products[chain], point.z);
            chain = (chain + 1) % kChains;
        }
        products[chain] = f.Mul(products[chain], point.x);
        chain = (chain + 1) % kChains;
    };
    ecm_detail::Stage2Points<PlanT>(
        curve, q, visit, [&](std::size_t step, const Point<F>& giant) LANES52_INLINE_LAMBDA {
            x[PlanT::kBabies + step] = giant.x;
            z[PlanT::kBabies + step] = giant.z;
            products[chain] = f.Mul(products[chain], giant.x);
            chain = (chain + 1) % kChains;
        });

    const Value all_z = ecm_detail::ScaleByOtherZ(f, x, z);
    products[chain] = f.Mul(products[chain], all_z);
    chain = (chain + 1) % kChains;

    // Each baby's -x (as 0 - x, so x(G) - x(B) is the same value), once, for the many pairs
    // that take it: a sum costs fewer operations than a difference on some fields.
    Value minus_x[PlanT::kBabies];
    for (std::size_t i = 0; i < PlanT::kBabies; ++i) {
        minus_x[i] = f.Sub(f.zero, x[i]);
    }
    constexpr auto& kPairs = ecm_detail::kStagePairs<PlanT>;
    const auto pair_factor = [&](std::size_t k) LANES52_INLINE_LAMBDA {
        return f.Add(x[PlanT::kBabies + kPairs[k].giant], minus_x[kPairs[k].baby]);
    };
    std::size_t k = 0;
    for (; k + kChains <= kPairs.size(); k += kChains) {
        for (std::size_t c = 0; c < kChains; ++c) {
            products[c] = f.Mul(products[c], pair_factor(k + c));
        }
    }
    for (std::size_t c = 0; k < kPairs.size(); ++k, ++c) {
        products[c] = f.Mul(products[c], pair_factor(k));
    }
    const Value product = f.Mul(f.Mul(products[0], products[1]), f.Mul(products[2], products[3]));
    if (const std::uint64_t d = FactorFromLanes(m, F::Reduced(product, n)); d != n) {
        return d;
    }
    // Every prime of n at once, in the lanes' products. One lane may have found one prime
    // through a z and another through a pair: the z alone tell them apart, as an inversion
    // of them would have.
    const std::uint64_t d = FactorFromLanes(m, F::Reduced(all_z, n));
    return d != 0 ? d : n;
}

// Stage 1 on the Edwards form of the curves with a point of order 12, sigma - 4, ..., sigma +
// 3, for the two-limb field, whose values may reach 8n as the Edwards formulas need. k G comes
// from the scalar code, one lane after the other; the curves are made from it in the lanes,
// and d = d_num / d_den stays a fraction, which spares the set-up an inversion. Sets d_num
// and d_den, and returns the point on the Montgomery form.
template <typename PlanT, typename Ops>
LANES52_INLINE Point<TwoLimbs<Ops>> EdwardsStage1(const TwoLimbs<Ops>& f, const Montgomery& m,
                                                  std::uint64_t sigma,
                                                  typename TwoLimbs<Ops>::Value* d_num,
                                                  typename TwoLimbs<Ops>::Value* d_den) {
    using F = TwoLimbs<Ops>;
    std::array<std::array<std::uint64_t, 3>, kLanes> points{};
    ecm_detail::TorsionTwelvePoints(m, sigma - 4, &points);
    std::array<Residues, 3> coordinates{};
    for (std::size_t k = 0; k < kLanes; ++k) {
        for (std::size_t c = 0; c < 3; ++c) {
            coordinates[c][k] = m.FromForm(points[k][c]);
        }
    }
    const auto constant = [&](std::uint64_t v) LANES52_INLINE_LAMBDA {
        Residues all{};
        all.fill(v);
        return f.FromPlain(all);
    };
    const ecm_detail::TorsionTwelveConstants<F> constants{constant(3), constant(16), constant(48)};
    const ecm_detail::TorsionTwelveCurve<F> curve = ecm_detail::TorsionTwelveFromPoint(
        f, constants, f.FromPlain(coordinates[0]), f.FromPlain(coordinates[1]),
        f.FromPlain(coordinates[2]));
    *d_num = curve.d_num;
    *d_den = curve.d_den;
    Point<F> q;
    ecm_detail::EdwardsStage1<
        ecm_detail::SignedDigits<PlanT::kFirstBound, ecm_detail::kStage1Window>>(
        f, curve.d_num, curve.d_den,
        ecm_detail::EdwardsPoint<F>{curve.x, curve.y, curve.z, curve.t}, &q.x, &q.z);
    return q;
}

// A round once stage 1 has reached q: check, whose lanes hold stage 1's z and the set-up's
// denominators, shares a factor with n when either does; else stage 2.
template <typename PlanT, bool kScaled, typename Curve, typename F = typename Curve::Field>
LANES52_INLINE std::uint64_t AfterStage1(const Curve& curve, const Montgomery& m, const Point<F>& q,
                                         const typename F::Value& check) {
    if (const std::uint64_t d = FactorFromLanes(m, F::Reduced(check, m.Modulus())); d != 0) {
        return d;
    }
    if constexpr (kScaled) {
        return ScaledStage2<PlanT>(curve, m, q);
    }
    return PairStage2<PlanT>(curve, m, q);
}

// kEdwards: stage 1 on the curves with a point of order 12 in Edwards form, then their
// Montgomery form with a24 = d_den / (d_den - d_num), a fraction too; else Suyama's curves
// and the ladder. kScaled: stage 2 on points brought to a common denominator, else on pairs.
template <typename F, typename PlanT, bool kEdwards, bool kScaled>
std::uint64_t TryCurves(std::uint64_t n, std::uint64_t sigma) {
    const Montgomery m(n);
    const F f = F::Make(n);
    if constexpr (kEdwards) {
        typename F::Value d_num;
        typename F::Value d_den;
        const Point<F> q = EdwardsStage1<PlanT>(f, m, sigma, &d_num, &d_den);
        const ecm_detail::MontgomeryCurve<F, true> curve{f, d_den, f.Sub(d_den, d_num)};
        return AfterStage1<PlanT, kScaled>(curve, m, q, f.Mul(q.z, f.Mul(d_den, curve.a24_den)));
    } else {
        Residues a24_form{};
        Residues x_form{};
        if (const std::uint64_t d = ecm_detail::SuyamaCurves(m, sigma, &a24_form, &x_form);
            d != 0) {
            return d;
        }
        for (std::size_t k = 0; k < kLanes; ++k) {
            a24_form[k] = m.FromForm(a24_form[k]);
            x_form[k] = m.FromForm(x_form[k]);
        }
        const ecm_detail::MontgomeryCurve<F> curve{f, f.FromPlain(a24_form)};
        const Point<F> q = curve.Multiply(f.FromPlain(x_form), PlanT::kScalar);
        return AfterStage1<PlanT, kScaled>(curve, m, q, q.z);
    }
}

// A large round: curves sigma - 4, ..., sigma + 3 of the family with a point of order 12,
// modulo n from 2^30 up.
template <typename Ops>
std::uint64_t LargeRound(std::uint64_t n, std::uint64_t sigma) {
    return TryCurves<TwoLimbs<Ops>, ecm_detail::LargeRoundPlan, true, true>(n, sigma);
}

// A small round: Suyama's curves sigma, ..., sigma + 7, in one limb where the modulus allows.
template <typename Ops>
std::uint64_t SmallRound(std::uint64_t n, std::uint64_t sigma) {
    using ecm_detail::BelowLargePlan;
    return n < kOneLimbBelow ? TryCurves<OneLimb<Ops>, BelowLargePlan, false, false>(n, sigma)
                             : TryCurves<TwoLimbs<Ops>, BelowLargePlan, false, false>(n, sigma);
}

}  // namespace
}  // namespace factor::lanes52

#undef LANES52_INLINE
#undef LANES52_INLINE_LAMBDA

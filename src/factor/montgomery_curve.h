// Montgomery curves B y^2 = x^3 + A x^2 + x in x / z coordinates, written once over a field
// type that either kernel supplies: the scalar lanes (lane_field.h) or the vector unit's
// limbs (lanes52.h). The field gives Value, Add, Sub, Mul, the member one and, for the
// stage 1 ladder, Mask and Select(mask, a, b); a Square cheaper than Mul where it has one.
// Each factor of a product here is a product, or the sum or difference of two: below 4n in
// the vector fields, whose products come out below 2n and whose Sub adds 2n.
//
// Without y, P + Q needs P - Q: stage 1 is a ladder whose two points always differ by the
// start point, and stage 2's steps each add a fixed step to the point before, whose own
// predecessor is the difference.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "factor/ecm_plan.h"

namespace factor::ecm_detail {

// a^2, by the field's own squaring where it has a cheaper one than a product.
template <typename F>
[[gnu::always_inline]] inline typename F::Value Square(const F& f, const typename F::Value& a) {
    if constexpr (requires { f.Square(a); }) {
        return f.Square(a);
    } else {
        return f.Mul(a, a);
    }
}

template <typename F>
struct XzPoint {
    typename F::Value x;
    typename F::Value z;
};

template <typename F>
struct XzPair {
    XzPoint<F> first;
    XzPoint<F> second;
};

// The curve of a24 = (A + 2) / 4. With kFraction, a24 is a24 / a24_den, neither inverted: the
// curve's set-up then needs no inversion, for a product more a doubling.
template <typename F, bool kFraction = false>
struct MontgomeryCurve {
    using Field = F;
    using Value = typename F::Value;
    using Point = XzPoint<F>;

    const F& f;
    Value a24;
    Value a24_den{};

    // 2P: 2 squarings and 3 products (4 with kFraction; the result then scaled by a24_den).
    [[nodiscard, gnu::always_inline]] Point Double(const Point& p) const {
        const Value s = f.Add(p.x, p.z);
        const Value d = f.Sub(p.x, p.z);
        const Value ss = Square(f, s);
        const Value dd = Square(f, d);
        return Doubled(ss, dd);
    }

    // P + Q from diff = P - Q: 2 squarings and 4 products, one fewer when diff has z = 1.
    template <bool kDiffZIsOne = false>
    [[nodiscard, gnu::always_inline]] Point Sum(const Point& p, const Point& q,
                                                const Point& diff) const {
        const Value u = f.Mul(f.Sub(p.x, p.z), f.Add(q.x, q.z));
        const Value v = f.Mul(f.Add(p.x, p.z), f.Sub(q.x, q.z));
        const Value ss = Square(f, f.Add(u, v));
        return {kDiffZIsOne ? ss : f.Mul(diff.z, ss), f.Mul(diff.x, Square(f, f.Sub(u, v)))};
    }

    // k P and (k + 1) P for a small constant k >= 1.
    [[nodiscard, gnu::always_inline]] XzPair<F> Ladder(const Point& p, std::uint64_t k) const {
        Point r0 = p;
        Point r1 = Double(p);
        for (int bit = static_cast<int>(std::bit_width(k)) - 2; bit >= 0; --bit) {
            if (((k >> bit) & 1) != 0) {
                r0 = Sum(r1, r0, p);
                r1 = Double(r1);
            } else {
                r1 = Sum(r1, r0, p);
                r0 = Double(r0);
            }
        }
        return {r0, r1};
    }

    // s P for the stage 1 scalar, P with z = 1 and x = px. Every lane follows the same bits,
    // so one mask swaps all of them; the swaps are selections, as the bits follow no pattern
    // a branch predictor could learn. Each step takes (r0, r1), which differ by P, to (2 r0,
    // r0 + r1), the doubling and the addition sharing the sum and difference of r0.
    [[nodiscard, gnu::always_inline]] Point Multiply(const Value& px, const Scalar& s) const {
        Value x0 = px;
        Value z0 = f.one;
        const Point doubled = Double({px, f.one});
        Value x1 = doubled.x;
        Value z1 = doubled.z;
        std::uint64_t swapped = 0;
        for (int bit = s.bits - 2; bit >= 0; --bit) {
            const std::uint64_t b = (s.words[static_cast<std::size_t>(bit / 64)] >> (bit % 64)) & 1;
            const auto swap = static_cast<typename F::Mask>(0 - (b ^ swapped));
            swapped = b;
            const Value sx0 = F::Select(swap, x0, x1);
            const Value sz0 = F::Select(swap, z0, z1);
            const Value sx1 = F::Select(swap, x1, x0);
            const Value sz1 = F::Select(swap, z1, z0);
            const Value s0 = f.Add(sx0, sz0);
            const Value d0 = f.Sub(sx0, sz0);
            const Value u = f.Mul(f.Sub(sx1, sz1), s0);
            const Value v = f.Mul(f.Add(sx1, sz1), d0);
            const Value ss = Square(f, s0);
            const Value dd = Square(f, d0);
            x1 = Square(f, f.Add(u, v));
            z1 = f.Mul(px, Square(f, f.Sub(u, v)));
            const Point twice = Doubled(ss, dd);
            x0 = twice.x;
            z0 = twice.z;
        }
        return swapped != 0 ? Point{x1, z1} : Point{x0, z0};
    }

private:
    // 2P from the squares of x + z and x - z.
    [[nodiscard, gnu::always_inline]] Point Doubled(const Value& ss, const Value& dd) const {
        const Value t = f.Sub(ss, dd);
        if constexpr (kFraction) {
            const Value e = f.Mul(a24_den, dd);
            return {f.Mul(ss, e), f.Mul(t, f.Add(e, f.Mul(a24, t)))};
        } else {
            return {f.Mul(ss, dd), f.Mul(t, f.Add(dd, f.Mul(a24, t)))};
        }
    }
};

// Stage 2's points for the plan PlanT, each handed to a visitor as it is made: on_baby(j, j Q)
// for the baby steps' chains, on_giant(i, (kFirstM + i) d Q) for the giant steps.
//
// Baby steps: j Q for the j below d / 2 prime to d. Every such j is prime to 6 (d is a
// multiple of 6), so two chains, j = 1, 7, 13, ... and j = 5, 11, 17, ..., each adding 6Q to
// the point before, pass every one in two thirds of the additions that stepping by 2Q through
// all odd j takes, after 3Q, 5Q and 6Q. A step's difference is the point before it in its
// chain; the first steps' are -5Q and -Q, whose x is that of 5Q and Q. The chains go on to d
// / 2 + 1 or + 2, for d Q as the sum of two of their points whose difference is 2Q or 4Q: two
// or three curve operations instead of a ladder's dozen. on_baby sees every point the chains
// pass, the j it keeps and the others.
//
// Giant steps: m d Q, each from the two before it.
template <typename PlanT, typename Curve, typename OnBaby, typename OnGiant>
[[gnu::always_inline]] inline void Stage2Points(const Curve& curve, const typename Curve::Point& q,
                                                OnBaby on_baby, OnGiant on_giant) {
    using P = typename Curve::Point;
    static_assert(PlanT::kD % 6 == 0, "the kept j are prime to 6");
    constexpr int kHalf = PlanT::kD / 2;
    constexpr int kSpread = kHalf % 2 == 0 ? 1 : 2;  // d / 2 -+ kSpread lie one in each chain
    constexpr int kChainEnd = kHalf + kSpread;
    static_assert((kHalf - kSpread) % 6 == 1 || (kHalf - kSpread) % 6 == 5);
    const P q2 = curve.Double(q);
    const P q3 = curve.Sum(q2, q, q);
    const P q5 = curve.Sum(q3, q2, q);
    const P q6 = curve.Double(q3);
    P previous[2] = {q5, q};
    P current[2] = {q, q5};
    P below_half = q;
    P above_half = q;
    for (int j = 1; j <= kChainEnd; j += 6) {
        for (std::size_t c = 0; c < 2; ++c) {
            const int at = j + 4 * static_cast<int>(c);
            if (at > kChainEnd) {
                break;  // the second chain ends first when d / 2 + kSpread is 1 modulo 6
            }
            on_baby(at, current[c]);
            if (at == kHalf - kSpread) {
                below_half = current[c];
            } else if (at == kHalf + kSpread) {
                above_half = current[c];
            }
            if (at + 6 <= kChainEnd) {
                const P following = curve.Sum(current[c], q6, previous[c]);
                previous[c] = current[c];
                current[c] = following;
            }
        }
    }

    constexpr std::size_t kGiants = PlanT::kMasks.size();
    const P spread = kSpread == 1 ? q2 : curve.Double(q2);
    const P dq = curve.Sum(above_half, below_half, spread);
    auto [giant, next_giant] = curve.Ladder(dq, PlanT::kFirstM);
    for (std::size_t step = 0; step < kGiants; ++step) {
        on_giant(step, giant);
        if (step + 1 < kGiants) {
            const P after = curve.Sum(next_giant, dq, giant);
            giant = next_giant;
            next_giant = after;
        }
    }
}

// Each x[i] times the z of every other point: x[i] = X_i Z / Z_i for Z the product of all
// the z. x(G) - x(B) then compares the points' x / z up to the factor Z common to all of
// them, a unit modulo p unless some z is a multiple of p, and no inversion is needed: a
// prefix and a suffix product of the z, in two interleaved chains so that no product waits
// on the one before it, each chain's suffix started at the other's total. Four products a
// point. Returns Z, for the caller to multiply into its result: a z that is a multiple of p
// makes every other x one too, and Z shows it whatever the pairs do.
template <typename F, std::size_t kPoints>
[[gnu::always_inline]] inline typename F::Value ScaleByOtherZ(
    const F& f, typename F::Value (&x)[kPoints], const typename F::Value (&z)[kPoints]) {
    using Value = typename F::Value;
    constexpr std::size_t kChains = 2;
    Value prefix[kPoints];
    Value running[kChains] = {f.one, f.one};
    for (std::size_t i = 0; i < kPoints; ++i) {
        prefix[i] = running[i % kChains];
        running[i % kChains] = f.Mul(running[i % kChains], z[i]);
    }
    Value suffix[kChains] = {running[1], running[0]};
    for (std::size_t i = kPoints; i-- > 0;) {
        Value& after = suffix[i % kChains];
        x[i] = f.Mul(x[i], f.Mul(after, prefix[i]));
        after = f.Mul(after, z[i]);
    }
    return f.Mul(running[0], running[1]);
}

}  // namespace factor::ecm_detail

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

}  // namespace factor::ecm_detail

// Stage 1 on Edwards curves x^2 + y^2 = 1 + d x^2 y^2, written once over a field type that
// either kernel supplies: the two-lane scalar Montgomery field, or the eight-lane vector field.
// The field gives Value, Add, Sub, Mul and the members zero and one. Sub(a, b) may leave more
// than n when b is below 2n, so every Sub here subtracts a product (or a value already
// below 2n), and no factor of a product exceeds 8n, which the vector field's two limbs allow.
//
// Why Edwards: a doubling costs 3 products and 4 squarings against the Montgomery ladder's 5
// and 5 per bit (ladder step: a doubling and an addition), and its products fall in two
// dependent layers rather than three. With a signed window of odd multiples (the scalar's
// digits worked out at compile time) an addition of 8 products comes every five bits or so.
// Stage 2 stays on the Montgomery form of the same curve, whose x-only steps suit it: the
// point (X : Y : Z) has Montgomery x / z = (Z + Y) / (Z - Y).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "factor/ecm_plan.h"
#include "factor/lane_field.h"
#include "factor/montgomery_curve.h"

namespace factor::ecm_detail {

// The window both kernels' stage 1 takes: a table of the odd multiples up to 7.
constexpr int kStage1Window = 4;

// The stage 1 scalar of a plan as signed digits, least significant first: each nonzero digit
// is odd, below 2^(kWindow - 1) in magnitude, and followed by at least kWindow - 1 zeros, so
// the table holds the odd multiples 1, 3, ..., 2^(kWindow - 1) - 1 of the point.
template <int kB1, int kWindow>
struct SignedDigits {
    static constexpr Scalar kScalar = Stage1Scalar(kB1);
    static constexpr int kLength = kScalar.bits + 1;
    static constexpr int kTableSize = 1 << (kWindow - 2);
    static constexpr auto kDigits = [] {
        std::array<std::int8_t, kLength> digits{};
        std::array<std::uint64_t, kScalar.words.size() + 1> k{};
        for (std::size_t i = 0; i < kScalar.words.size(); ++i) {
            k[i] = kScalar.words[i];
        }
        const auto is_zero = [&] {
            for (const std::uint64_t w : k) {
                if (w != 0) {
                    return false;
                }
            }
            return true;
        };
        constexpr std::int64_t kModulus = std::int64_t{1} << kWindow;
        for (int i = 0; !is_zero(); ++i) {
            if ((k[0] & 1) != 0) {
                auto r = static_cast<std::int64_t>(k[0] & static_cast<std::uint64_t>(kModulus - 1));
                if (r >= kModulus / 2) {
                    r -= kModulus;
                }
                digits[static_cast<std::size_t>(i)] = static_cast<std::int8_t>(r);
                // k -= r, with the borrow or carry carried through the words.
                if (r > 0) {
                    std::uint64_t borrow = static_cast<std::uint64_t>(r);
                    for (std::uint64_t& w : k) {
                        const std::uint64_t before = w;
                        w -= borrow;
                        borrow = before < borrow ? 1 : 0;
                    }
                } else {
                    std::uint64_t carry = static_cast<std::uint64_t>(-r);
                    for (std::uint64_t& w : k) {
                        w += carry;
                        carry = w < carry ? 1 : 0;
                    }
                }
            }
            for (std::size_t w = 0; w < k.size(); ++w) {
                k[w] = (k[w] >> 1) | (w + 1 < k.size() ? k[w + 1] << 63 : 0);
            }
        }
        return digits;
    }();
    static constexpr int kTop = [] {
        int top = kLength - 1;
        while (top > 0 && kDigits[static_cast<std::size_t>(top)] == 0) {
            --top;
        }
        return top;
    }();
    static_assert(kDigits[static_cast<std::size_t>(kTop)] > 0, "the leading digit is positive");
};

// A point in extended coordinates: x = X / Z, y = Y / Z, and T = X Y / Z.
template <typename F>
struct EdwardsPoint {
    typename F::Value x, y, z, t;
};

// A table entry: what an addition takes of the other point, prepared once.
template <typename F>
struct Cached {
    typename F::Value x, y, z, dt, x_plus_y;
};

// With kRatio, d is the fraction d / d_den, which spares the set-up an inversion: an entry
// of the table is cached scaled by d_den, (d_den X : d_den Y : d_den Z : d T), the same
// projective point with d T in its place (four products an entry instead of one).
template <typename F, bool kRatio = false>
struct EdwardsCurve {
    const F& f;
    typename F::Value d;
    typename F::Value d_den{};

    // 2P without T, for a doubling that another doubling follows: 3 products, 4 squarings.
    [[nodiscard, gnu::always_inline]] EdwardsPoint<F> Double(const EdwardsPoint<F>& p) const {
        const auto b = Square(f, f.Add(p.x, p.y));
        const auto c = Square(f, p.x);
        const auto dd = Square(f, p.y);
        const auto h = Square(f, p.z);
        const auto e = f.Add(c, dd);
        const auto j = f.Sub(f.Sub(e, h), h);
        return {f.Mul(f.Sub(f.Sub(b, c), dd), j), f.Mul(e, f.Sub(c, dd)), f.Mul(e, j), f.zero};
    }

    // 2P with T, for a doubling an addition follows: 4 products, 4 squarings.
    [[nodiscard, gnu::always_inline]] EdwardsPoint<F> DoubleExtended(
        const EdwardsPoint<F>& p) const {
        const auto a = Square(f, p.x);
        const auto b = Square(f, p.y);
        const auto zz = Square(f, p.z);
        const auto s = Square(f, f.Add(p.x, p.y));
        const auto e = f.Sub(f.Sub(s, a), b);
        const auto g = f.Add(a, b);
        const auto fz = f.Sub(f.Sub(g, zz), zz);
        const auto h = f.Sub(a, b);
        return {f.Mul(e, fz), f.Mul(g, h), f.Mul(fz, g), f.Mul(e, h)};
    }

    // P + Q for a cached Q: 8 products, and a ninth for T when with_t.
    template <bool kWithT>
    [[nodiscard, gnu::always_inline]] EdwardsPoint<F> Add(const EdwardsPoint<F>& p,
                                                          const Cached<F>& q) const {
        const auto a = f.Mul(p.x, q.x);
        const auto b = f.Mul(p.y, q.y);
        const auto c = f.Mul(p.t, q.dt);
        const auto dz = f.Mul(p.z, q.z);
        const auto e = f.Sub(f.Sub(f.Mul(f.Add(p.x, p.y), q.x_plus_y), a), b);
        const auto fd = f.Sub(dz, c);
        const auto g = f.Add(dz, c);
        const auto h = f.Sub(b, a);
        return {f.Mul(e, fd), f.Mul(g, h), f.Mul(fd, g), kWithT ? f.Mul(e, h) : f.zero};
    }

    [[nodiscard, gnu::always_inline]] Cached<F> Cache(const EdwardsPoint<F>& p) const {
        if constexpr (kRatio) {
            const auto x = f.Mul(d_den, p.x);
            const auto y = f.Mul(d_den, p.y);
            return {x, y, f.Mul(d_den, p.z), f.Mul(d, p.t), f.Add(x, y)};
        } else {
            return {p.x, p.y, p.z, f.Mul(d, p.t), f.Add(p.x, p.y)};
        }
    }

    // -Q = (-X : Y : Z : -T).
    [[nodiscard, gnu::always_inline]] Cached<F> Negated(const Cached<F>& q) const {
        return {f.Sub(f.zero, q.x), q.y, q.z, f.Sub(f.zero, q.dt), f.Sub(q.y, q.x)};
    }
};

// s P for the stage 1 scalar of Digits, P in extended coordinates, returned as the Montgomery
// x and z (Z + Y, Z - Y), each taken through a product so that it is below 2n like every
// other value the x-only formulas take.
template <typename Digits, typename F, bool kRatio>
[[gnu::always_inline]] inline void EdwardsStage1On(const EdwardsCurve<F, kRatio>& curve,
                                                   const EdwardsPoint<F>& p,
                                                   typename F::Value* montgomery_x,
                                                   typename F::Value* montgomery_z) {
    const F& f = curve.f;
    Cached<F> table[Digits::kTableSize];
    Cached<F> negated[Digits::kTableSize];
    table[0] = curve.Cache(p);
    const Cached<F> twice = curve.Cache(curve.DoubleExtended(p));
    EdwardsPoint<F> odd = p;
    for (int i = 1; i < Digits::kTableSize; ++i) {
        odd = curve.template Add<true>(odd, twice);
        table[i] = curve.Cache(odd);
    }
    for (int i = 0; i < Digits::kTableSize; ++i) {
        negated[i] = curve.Negated(table[i]);
    }
    const int top = Digits::kDigits[static_cast<std::size_t>(Digits::kTop)];
    EdwardsPoint<F> r =
        top == 1 ? p
                 : EdwardsPoint<F>{table[top / 2].x, table[top / 2].y, table[top / 2].z, f.zero};
    for (int i = Digits::kTop - 1; i >= 0; --i) {
        // NOLINTNEXTLINE(bugprone-signed-char-misuse): the digits are signed numbers
        const int digit = Digits::kDigits[static_cast<std::size_t>(i)];
        if (digit == 0) {
            r = curve.Double(r);
        } else {
            r = curve.DoubleExtended(r);
            r = curve.template Add<false>(r, digit > 0 ? table[digit / 2] : negated[-digit / 2]);
        }
    }
    *montgomery_x = f.Mul(f.Add(r.z, r.y), f.one);
    *montgomery_z = f.Mul(f.Sub(r.z, r.y), f.one);
}

template <typename Digits, typename F>
[[gnu::always_inline]] inline void EdwardsStage1(const F& f, const typename F::Value& d,
                                                 const EdwardsPoint<F>& p,
                                                 typename F::Value* montgomery_x,
                                                 typename F::Value* montgomery_z) {
    EdwardsStage1On<Digits>(EdwardsCurve<F>{f, d}, p, montgomery_x, montgomery_z);
}

// The same for d = d_num / d_den, neither inverted. The result is the same point up to a
// factor of d_den's powers, so the same (x : z) when d_den is prime to n.
template <typename Digits, typename F>
[[gnu::always_inline]] inline void EdwardsStage1(const F& f, const typename F::Value& d_num,
                                                 const typename F::Value& d_den,
                                                 const EdwardsPoint<F>& p,
                                                 typename F::Value* montgomery_x,
                                                 typename F::Value* montgomery_z) {
    EdwardsStage1On<Digits>(EdwardsCurve<F, true>{f, d_num, d_den}, p, montgomery_x, montgomery_z);
}

// The Edwards curves with a rational point of order 12 behind both kernels' Montgomery curves: for
// k G = (U, V) on V^2 = U^3 - 12 U, G = (-2, 4), and t = V / (2 U), the curve with d = -(t^2 - 3)
// (t^2 + 1)^3 / (16 t^2) has (2 t / (t^2 + 1), -2 / (t^2 + 1)) of order 3 beside (1, 0) of order 4,
// and the point x = 4 t s / ((t^2 + 3) (t^2 + 1)), y = (3 - t^2) / (t^2 (t^2 + 1)) with s = (U^2 +
// 12) / (4 U), which is sqrt(t^4 + 3). Its Montgomery form is the curve with a24 = 1 / (1 - d), and
// the point's x there, (1 + y) / (1 - y), is Montgomery's x0 = (3 a^2 + 1) / (4 a): the same curves
// and start points, so the same group orders. With U = X / Z and V = Y / Z, and p = Y, q = 2 X (t =
// p / q), every fraction is a ratio of forms in p, q and Z, so k G stays projective and the start
// point too, and d a fraction: no inversion.
//
// One lane's curve and start point from its k G = (X : Y : Z): d = d_num / d_den, and the
// point (x : y : z : t) in extended coordinates.
template <typename F>
struct TorsionTwelveCurve {
    typename F::Value d_num, d_den, x, y, z, t;
};

// The same field values for 3, 16 and 48 as the formulas take them.
template <typename F>
struct TorsionTwelveConstants {
    typename F::Value three, sixteen, forty_eight;
};

// The curve of k G, over a field type, so that the vector kernel makes its eight lanes' at
// once: p = Y and q = 2 X (t = p / q), every fraction above a ratio of forms in p, q and Z.
// Each factor of a product is a product or the sum or difference of two.
template <typename F>
[[gnu::always_inline]] inline TorsionTwelveCurve<F> TorsionTwelveFromPoint(
    const F& f, const TorsionTwelveConstants<F>& c, const typename F::Value& px,
    const typename F::Value& py, const typename F::Value& pz) {
    using Value = typename F::Value;
    const Value q = f.Add(px, px);
    const Value p2 = f.Mul(py, py);
    const Value q2 = f.Mul(q, q);
    const Value sum = f.Add(p2, q2);
    const Value three_q2 = f.Mul(c.three, q2);
    const Value zz = f.Mul(pz, pz);
    const Value three_q2_less_p2 = f.Sub(three_q2, p2);
    const Value x_num = f.Mul(f.Mul(py, q2), f.Add(q2, f.Mul(c.forty_eight, zz)));
    const Value x_den = f.Mul(f.Mul(f.Add(pz, pz), f.Add(p2, three_q2)), sum);
    const Value y_num = f.Mul(q2, three_q2_less_p2);
    const Value y_den = f.Mul(p2, sum);
    return {f.Mul(three_q2_less_p2, f.Mul(f.Mul(sum, sum), sum)),
            f.Mul(c.sixteen, f.Mul(p2, f.Mul(f.Mul(q2, q2), q2))),
            f.Mul(x_num, y_den),
            f.Mul(y_num, x_den),
            f.Mul(x_den, y_den),
            f.Mul(x_num, y_num)};
}

// Sets d = d_num / d_den and the start point of lanes k, k + 1, ... (k >= 2), all in m's
// form, with no inversion.
template <std::size_t kLanes>
void TorsionTwelveFractions(const Montgomery& m, std::uint64_t k,
                            std::array<std::uint64_t, kLanes>* d_num,
                            std::array<std::uint64_t, kLanes>* d_den,
                            std::array<std::array<std::uint64_t, 4>, kLanes>* start) {
    std::array<std::array<std::uint64_t, 3>, kLanes> points{};
    TorsionTwelvePoints(m, k, &points);
    using Field = LaneField<kLanes>;
    const Field f(m);
    typename Field::Value x{};
    typename Field::Value y{};
    typename Field::Value z{};
    TorsionTwelveConstants<Field> c{};
    c.three.fill(m.ToForm(3));
    c.sixteen.fill(m.ToForm(16));
    c.forty_eight.fill(m.ToForm(48));
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
        x[lane] = points[lane][0];
        y[lane] = points[lane][1];
        z[lane] = points[lane][2];
    }
    const TorsionTwelveCurve<Field> curve = TorsionTwelveFromPoint(f, c, x, y, z);
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
        (*d_num)[lane] = curve.d_num[lane];
        (*d_den)[lane] = curve.d_den[lane];
        (*start)[lane] = {curve.x[lane], curve.y[lane], curve.z[lane], curve.t[lane]};
    }
}

}  // namespace factor::ecm_detail

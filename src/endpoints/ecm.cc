// Elliptic-curve factoring on Montgomery curves in x/z coordinates: stage 1 as one ladder
// over the product of all prime powers up to B1, stage 2 as baby steps and giant steps.
#include "endpoints/ecm.h"

#include <array>
#include <bit>
#include <cstddef>
#include <utility>

#include "endpoints/montgomery.h"

namespace endpoints {
namespace {

// A curve point as x and z of the projective x-line; the point at infinity has z = 0, which
// is what makes gcd(z, n) reveal a prime p once the order of the point modulo p divides
// the scalar.
struct Point {
    std::uint64_t x;
    std::uint64_t z;
};

constexpr bool IsSmallPrime(int n) {
    if (n < 2) {
        return false;
    }
    for (int d = 2; d * d <= n; ++d) {
        if (n % d == 0) {
            return false;
        }
    }
    return true;
}

constexpr int GcdInt(int a, int b) {
    while (b != 0) {
        a = std::exchange(b, a % b);
    }
    return a;
}

// Stage 1 scalar: the product of the largest power of each prime up to b1 that stays at
// most b1, as little-endian 64-bit words.
struct Scalar {
    std::array<std::uint64_t, 8> words{};
    int bits = 0;
};

constexpr Scalar Stage1Scalar(int b1) {
    Scalar s;
    s.words[0] = 1;
    for (int p = 2; p <= b1; ++p) {
        if (!IsSmallPrime(p)) {
            continue;
        }
        std::uint64_t q = static_cast<std::uint64_t>(p);
        while (q * static_cast<std::uint64_t>(p) <= static_cast<std::uint64_t>(b1)) {
            q *= static_cast<std::uint64_t>(p);
        }
        std::uint64_t carry = 0;
        for (std::uint64_t& w : s.words) {
            const Wide t = static_cast<Wide>(w) * q + carry;
            w = static_cast<std::uint64_t>(t);
            carry = static_cast<std::uint64_t>(t >> 64);
        }
        if (carry != 0) {
            return {};  // too large for the words; bits = 0 fails the plan's check
        }
    }
    for (std::size_t i = s.words.size(); i-- > 0;) {
        if (s.words[i] != 0) {
            s.bits = static_cast<int>(64 * i) + static_cast<int>(std::bit_width(s.words[i]));
            break;
        }
    }
    return s;
}

// Stage 2 pairs each prime q in (b1, b2] with q = m * d +- j, 0 < j < d / 2, gcd(j, d) = 1:
// x(m d Q) = x(j Q) modulo p exactly when the order of Q modulo p divides m d + j or
// m d - j, so one product covers both. masks[m - first_m] has bit i set when the i-th such j
// pairs with m.
template <int kD>
constexpr int BabyCount() {
    int count = 0;
    for (int j = 1; j < kD / 2; j += 2) {
        count += GcdInt(j, kD) == 1 ? 1 : 0;
    }
    return count;
}

template <int kB1, int kB2, int kDiameter>
struct Plan {
    static constexpr int kD = kDiameter;
    static_assert(kB1 >= kD / 2, "giant steps start at d");
    static_assert(BabyCount<kD>() <= 32, "a mask has 32 bits");
    static constexpr int kBabies = BabyCount<kD>();
    static constexpr int kFirstM = (kB1 + 1 + kD / 2) / kD;
    static constexpr int kLastM = (kB2 + kD / 2) / kD;
    static constexpr Scalar kScalar = Stage1Scalar(kB1);
    static_assert(kScalar.bits > 1, "the stage 1 scalar fits its words");
    static constexpr auto kBabyJ = [] {
        std::array<int, kBabies> js{};
        int next = 0;
        for (int j = 1; j < kD / 2; j += 2) {
            if (GcdInt(j, kD) == 1) {
                js[static_cast<std::size_t>(next++)] = j;
            }
        }
        return js;
    }();
    static constexpr auto kMasks = [] {
        std::array<std::uint32_t, kLastM - kFirstM + 1> masks{};
        for (int m = kFirstM; m <= kLastM; ++m) {
            for (std::size_t i = 0; i < kBabyJ.size(); ++i) {
                for (const int q : {m * kD - kBabyJ[i], m * kD + kBabyJ[i]}) {
                    if (q > kB1 && q <= kB2 && IsSmallPrime(q)) {
                        masks[static_cast<std::size_t>(m - kFirstM)] |= std::uint32_t{1} << i;
                    }
                }
            }
        }
        return masks;
    }();
};

// a^-1 mod n by the extended Euclidean algorithm when gcd(a, n) = 1; otherwise 0, with the
// gcd in *gcd. The coefficients stay below n in magnitude, so 128 bits hold them.
std::uint64_t InverseMod(std::uint64_t a, std::uint64_t n, std::uint64_t* gcd) {
    __extension__ typedef __int128 SignedWide;
    std::uint64_t r0 = n;
    std::uint64_t r1 = a;
    SignedWide t0 = 0;
    SignedWide t1 = 1;
    while (r1 != 0) {
        const std::uint64_t q = r0 / r1;
        r0 = std::exchange(r1, r0 - q * r1);
        t0 = std::exchange(t1, t0 - static_cast<SignedWide>(q) * t1);
    }
    *gcd = r0;
    if (r0 != 1) {
        return 0;
    }
    if (t0 < 0) {
        t0 += static_cast<SignedWide>(n);
    }
    return static_cast<std::uint64_t>(t0);
}

class Curve {
public:
    // a24 = (A + 2) / 4 of the curve B y^2 = x^3 + A x^2 + x, in Montgomery form.
    Curve(const Montgomery& mont, std::uint64_t a24) : m_(mont), a24_(a24) {}

    // 2P: 2 squarings and 3 products.
    [[nodiscard]] Point Double(Point p) const {
        const std::uint64_t s = m_.Add(p.x, p.z);
        const std::uint64_t d = m_.Sub(p.x, p.z);
        const std::uint64_t ss = m_.Mul(s, s);
        const std::uint64_t dd = m_.Mul(d, d);
        const std::uint64_t t = m_.Sub(ss, dd);
        return {m_.Mul(ss, dd), m_.Mul(t, m_.Add(dd, m_.Mul(a24_, t)))};
    }

    // P + Q from P - Q: 2 squarings and 4 products, one fewer when the difference has z = 1.
    template <bool kDiffZIsOne>
    [[nodiscard]] Point Add(Point p, Point q, Point diff) const {
        const std::uint64_t u = m_.Mul(m_.Sub(p.x, p.z), m_.Add(q.x, q.z));
        const std::uint64_t v = m_.Mul(m_.Add(p.x, p.z), m_.Sub(q.x, q.z));
        const std::uint64_t s = m_.Add(u, v);
        const std::uint64_t d = m_.Sub(u, v);
        const std::uint64_t ss = m_.Mul(s, s);
        return {kDiffZIsOne ? ss : m_.Mul(diff.z, ss), m_.Mul(diff.x, m_.Mul(d, d))};
    }

    // k P and (k + 1) P for k >= 1 by the Montgomery ladder, whose two points always differ
    // by P.
    [[nodiscard]] std::pair<Point, Point> Ladder(Point p, std::uint64_t k) const {
        Point r0 = p;
        Point r1 = Double(p);
        for (int bit = static_cast<int>(std::bit_width(k)) - 2; bit >= 0; --bit) {
            if (((k >> bit) & 1) != 0) {
                r0 = Add<false>(r1, r0, p);
                r1 = Double(r1);
            } else {
                r1 = Add<false>(r1, r0, p);
                r0 = Double(r0);
            }
        }
        return {r0, r1};
    }

    // s P for the stage 1 scalar and a P with z = 1. The swaps are done with masks: the bits
    // follow no pattern the branch predictor could learn.
    [[nodiscard]] Point Multiply(Point p, const Scalar& s) const {
        Point r0 = p;
        Point r1 = Double(p);
        std::uint64_t swapped = 0;
        for (int bit = s.bits - 2; bit >= 0; --bit) {
            const std::uint64_t b = (s.words[static_cast<std::size_t>(bit / 64)] >> (bit % 64)) & 1;
            const std::uint64_t mask = 0 - (b ^ swapped);
            swapped = b;
            const std::uint64_t dx = (r0.x ^ r1.x) & mask;
            const std::uint64_t dz = (r0.z ^ r1.z) & mask;
            r0.x ^= dx;
            r1.x ^= dx;
            r0.z ^= dz;
            r1.z ^= dz;
            r1 = Add<true>(r1, r0, p);
            r0 = Double(r0);
        }
        return swapped != 0 ? r1 : r0;
    }

private:
    const Montgomery& m_;
    std::uint64_t a24_;
};

// One curve of Suyama's family (sigma >= 6): its group order is a multiple of 12, which
// makes it smooth more often than a random number of its size. Returns a proper factor, or
// 0 when this curve finds none.
template <typename P>
std::uint64_t TryCurve(const Montgomery& m, std::uint64_t sigma) {
    const std::uint64_t n = m.Modulus();
    const std::uint64_t u = m.ToForm(sigma * sigma - 5);
    const std::uint64_t v = m.ToForm(4 * sigma);
    const std::uint64_t u3 = m.Mul(m.Mul(u, u), u);
    const std::uint64_t v3 = m.Mul(m.Mul(v, v), v);
    const std::uint64_t v_minus_u = m.Sub(v, u);
    const std::uint64_t a24_num =
        m.Mul(m.Mul(m.Mul(v_minus_u, v_minus_u), v_minus_u), m.Add(m.Add(m.Add(u, u), u), v));
    const std::uint64_t a24_den = m.Mul(m.Mul(m.ToForm(16), u3), v);
    // One inversion gives both x = u^3 / v^3 and a24 = num / den.
    std::uint64_t g = 1;
    const std::uint64_t inverse = InverseMod(m.FromForm(m.Mul(a24_den, v3)), n, &g);
    if (g != 1) {
        return g != n ? g : 0;
    }
    const std::uint64_t inverse_form = m.ToForm(inverse);
    const Curve curve(m, m.Mul(m.Mul(a24_num, v3), inverse_form));
    const Point start{m.Mul(m.Mul(u3, a24_den), inverse_form), m.One()};

    const Point q = curve.Multiply(start, P::kScalar);
    g = Gcd(q.z, n);
    if (g != 1) {
        return g != n ? g : 0;
    }

    // Baby steps: j Q for the odd j below d / 2, by adding 2Q to (j - 2) Q.
    std::array<std::uint64_t, P::kBabies> bx{};
    std::array<std::uint64_t, P::kBabies> bz{};
    std::array<std::uint64_t, P::kBabies> bxz{};
    const Point q2 = curve.Double(q);
    Point previous = q;
    Point current = q;
    std::size_t next_baby = 0;
    for (int j = 1; next_baby < bx.size(); j += 2) {
        if (P::kBabyJ[next_baby] == j) {
            bx[next_baby] = current.x;
            bz[next_baby] = current.z;
            bxz[next_baby] = m.Mul(current.x, current.z);
            ++next_baby;
        }
        const Point following = curve.Add<false>(current, q2, j == 1 ? q : previous);
        previous = current;
        current = following;
    }

    // Giant steps m d Q, each from the two before it. With x(G) z(B) - x(B) z(G) written as
    // (x(G) - x(B)) (z(G) + z(B)) - x(G) z(G) + x(B) z(B), each pair costs one product.
    const Point dq = curve.Ladder(q, P::kD).first;
    auto [giant, next_giant] = curve.Ladder(dq, P::kFirstM);
    std::uint64_t product = m.One();
    for (std::size_t step = 0; step < P::kMasks.size(); ++step) {
        const std::uint64_t gxz = m.Mul(giant.x, giant.z);
        for (std::uint32_t mask = P::kMasks[step]; mask != 0; mask &= mask - 1) {
            const auto i = static_cast<std::size_t>(std::countr_zero(mask));
            const std::uint64_t cross = m.Mul(m.Sub(giant.x, bx[i]), m.Add(giant.z, bz[i]));
            product = m.Mul(product, m.Add(m.Sub(cross, gxz), bxz[i]));
        }
        if (step + 1 < P::kMasks.size()) {
            const Point after = curve.Add<false>(next_giant, dq, giant);
            giant = next_giant;
            next_giant = after;
        }
    }
    g = Gcd(product, n);
    return g != 1 && g != n ? g : 0;
}

// B1 = 200 and B2 = 6000 take some five curves on average to split two primes near 2^31.5,
// each curve some 3000 modular products; smaller bounds need more curves than they save per
// curve, and larger ones the reverse. d = 60 keeps the baby steps few.
using DefaultPlan = Plan<200, 6000, 60>;

// Beyond any run of failures that a number with two distinct prime factors would plausibly
// show (each curve succeeds with some 20 % for the largest factors); the caller then falls
// back to rho.
constexpr std::uint64_t kMaxCurves = 400;

}  // namespace

std::uint64_t EcmFactor(std::uint64_t n) {
    const Montgomery m(n);
    for (std::uint64_t sigma = 6; sigma < 6 + kMaxCurves; ++sigma) {
        if (const std::uint64_t d = TryCurve<DefaultPlan>(m, sigma); d != 0) {
            return d;
        }
    }
    return 0;
}

}  // namespace endpoints

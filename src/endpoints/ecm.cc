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

// kLanes curves worked in lockstep, each lane its own curve over the same n. One curve's
// formulas chain each product on the one before, so the multiplier waits on its latency most
// of the time; independent lanes side by side fill those gaps.
template <std::size_t kLanes>
struct Points {
    std::array<std::uint64_t, kLanes> x;
    std::array<std::uint64_t, kLanes> z;
};

template <std::size_t kLanes>
class Curves {
public:
    using P = Points<kLanes>;

    // a24 = (A + 2) / 4 of each lane's curve B y^2 = x^3 + A x^2 + x, in Montgomery form.
    Curves(const Montgomery& mont, const std::array<std::uint64_t, kLanes>& a24)
        : m_(mont), a24_(a24) {}

    // 2P: 2 squarings and 3 products.
    [[nodiscard]] P Double(const P& p) const {
        P r;
        for (std::size_t k = 0; k < kLanes; ++k) {
            const std::uint64_t s = m_.Add(p.x[k], p.z[k]);
            const std::uint64_t d = m_.Sub(p.x[k], p.z[k]);
            const std::uint64_t ss = m_.Mul(s, s);
            const std::uint64_t dd = m_.Mul(d, d);
            const std::uint64_t t = m_.Sub(ss, dd);
            r.x[k] = m_.Mul(ss, dd);
            r.z[k] = m_.Mul(t, m_.Add(dd, m_.Mul(a24_[k], t)));
        }
        return r;
    }

    // P + Q from P - Q: 2 squarings and 4 products, one fewer when the difference has z = 1.
    template <bool kDiffZIsOne>
    [[nodiscard]] P Add(const P& p, const P& q, const P& diff) const {
        P r;
        for (std::size_t k = 0; k < kLanes; ++k) {
            const std::uint64_t u = m_.Mul(m_.Sub(p.x[k], p.z[k]), m_.Add(q.x[k], q.z[k]));
            const std::uint64_t v = m_.Mul(m_.Add(p.x[k], p.z[k]), m_.Sub(q.x[k], q.z[k]));
            const std::uint64_t s = m_.Add(u, v);
            const std::uint64_t d = m_.Sub(u, v);
            const std::uint64_t ss = m_.Mul(s, s);
            r.x[k] = kDiffZIsOne ? ss : m_.Mul(diff.z[k], ss);
            r.z[k] = m_.Mul(diff.x[k], m_.Mul(d, d));
        }
        return r;
    }

    // k P and (k + 1) P for k >= 1 by the Montgomery ladder, whose two points always differ
    // by P.
    [[nodiscard]] std::pair<P, P> Ladder(const P& p, std::uint64_t k) const {
        P r0 = p;
        P r1 = Double(p);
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
    [[nodiscard]] P Multiply(const P& p, const Scalar& s) const {
        P r0 = p;
        P r1 = Double(p);
        std::uint64_t swapped = 0;
        for (int bit = s.bits - 2; bit >= 0; --bit) {
            const std::uint64_t b = (s.words[static_cast<std::size_t>(bit / 64)] >> (bit % 64)) & 1;
            const std::uint64_t mask = 0 - (b ^ swapped);
            swapped = b;
            for (std::size_t k = 0; k < kLanes; ++k) {
                const std::uint64_t dx = (r0.x[k] ^ r1.x[k]) & mask;
                const std::uint64_t dz = (r0.z[k] ^ r1.z[k]) & mask;
                r0.x[k] ^= dx;
                r1.x[k] ^= dx;
                r0.z[k] ^= dz;
                r1.z[k] ^= dz;
            }
            r1 = Add<true>(r1, r0, p);
            r0 = Double(r0);
        }
        return swapped != 0 ? r1 : r0;
    }

private:
    const Montgomery& m_;
    std::array<std::uint64_t, kLanes> a24_;
};

// A factor of n from the product of the lanes' values, each of which may share a factor
// with n: a proper one when some lane gives it, n itself when the lanes found every prime of
// n at once (and never a proper factor), 0 when none shares a factor. Only when the product
// as a whole is a multiple of n are the lanes taken one by one.
template <std::size_t kLanes>
std::uint64_t FactorFromLanes(const Montgomery& m, const std::array<std::uint64_t, kLanes>& v) {
    const std::uint64_t n = m.Modulus();
    std::uint64_t product = v[0];
    for (std::size_t k = 1; k < kLanes; ++k) {
        product = m.Mul(product, v[k]);
    }
    const std::uint64_t g = Gcd(product, n);
    if (g == n && kLanes > 1) {
        for (const std::uint64_t value : v) {
            const std::uint64_t lane = Gcd(value, n);
            if (lane != 1 && lane != n) {
                return lane;
            }
        }
    }
    return g != 1 ? g : 0;
}

// kLanes curves of Suyama's family, sigma, sigma + 1, ... (sigma >= 6): the group order of
// each is a multiple of 12, which makes it smooth more often than a random number of its
// size. Returns a proper factor, n when the curves reach infinity modulo every prime of n
// at once, or 0 when they reach it modulo none.
template <typename Plan, std::size_t kLanes>
std::uint64_t TryCurves(const Montgomery& m, std::uint64_t sigma) {
    using P = Points<kLanes>;
    const std::uint64_t n = m.Modulus();
    std::array<std::uint64_t, kLanes> a24_num{};
    std::array<std::uint64_t, kLanes> a24_den{};
    std::array<std::uint64_t, kLanes> u3{};
    std::array<std::uint64_t, kLanes> v3{};
    std::array<std::uint64_t, kLanes> denominator{};  // a24_den * v3 of each lane
    std::uint64_t all_denominators = m.One();
    for (std::size_t k = 0; k < kLanes; ++k) {
        const std::uint64_t s = sigma + k;
        const std::uint64_t u = m.ToForm(s * s - 5);
        const std::uint64_t v = m.ToForm(4 * s);
        u3[k] = m.Mul(m.Mul(u, u), u);
        v3[k] = m.Mul(m.Mul(v, v), v);
        const std::uint64_t v_minus_u = m.Sub(v, u);
        a24_num[k] =
            m.Mul(m.Mul(m.Mul(v_minus_u, v_minus_u), v_minus_u), m.Add(m.Add(m.Add(u, u), u), v));
        a24_den[k] = m.Mul(m.Mul(m.ToForm(16), u3[k]), v);
        denominator[k] = m.Mul(a24_den[k], v3[k]);
        all_denominators = m.Mul(all_denominators, denominator[k]);
    }
    // One inversion serves every lane, for x = u^3 / v^3 and a24 = num / den alike: the
    // inverse of one denominator is the inverse of the product times the others.
    std::uint64_t g = 1;
    const std::uint64_t inverse = InverseMod(m.FromForm(all_denominators), n, &g);
    if (g != 1) {
        return FactorFromLanes(m, denominator);
    }
    const std::uint64_t inverse_form = m.ToForm(inverse);
    std::array<std::uint64_t, kLanes> a24{};
    P start;
    for (std::size_t k = 0; k < kLanes; ++k) {
        std::uint64_t lane_inverse = inverse_form;
        for (std::size_t other = 0; other < kLanes; ++other) {
            if (other != k) {
                lane_inverse = m.Mul(lane_inverse, denominator[other]);
            }
        }
        a24[k] = m.Mul(m.Mul(a24_num[k], v3[k]), lane_inverse);
        start.x[k] = m.Mul(m.Mul(u3[k], a24_den[k]), lane_inverse);
        start.z[k] = m.One();
    }
    const Curves<kLanes> curves(m, a24);

    const P q = curves.Multiply(start, Plan::kScalar);
    if (const std::uint64_t d = FactorFromLanes(m, q.z); d != 0) {
        return d;
    }

    // Stage 2 works on x / z of every baby and giant point: then x(G) - x(B) is a multiple
    // of p exactly when G = +-B modulo p, one product per pair. The points are gathered
    // first, baby steps then giant steps, lane by lane, and share one inversion.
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

    // Baby steps: j Q for the odd j below d / 2, by adding 2Q to (j - 2) Q.
    const P q2 = curves.Double(q);
    P previous = q;
    P current = q;
    std::size_t next_baby = 0;
    for (int j = 1; next_baby < Plan::kBabies; j += 2) {
        if (Plan::kBabyJ[next_baby] == j) {
            store(current);
            ++next_baby;
        }
        const P following = curves.template Add<false>(current, q2, j == 1 ? q : previous);
        previous = current;
        current = following;
    }

    // Giant steps m d Q, each from the two before it.
    const P dq = curves.Ladder(q, Plan::kD).first;
    auto [giant, next_giant] = curves.Ladder(dq, Plan::kFirstM);
    for (std::size_t step = 0; step < kGiants; ++step) {
        store(giant);
        if (step + 1 < kGiants) {
            const P after = curves.template Add<false>(next_giant, dq, giant);
            giant = next_giant;
            next_giant = after;
        }
    }

    // Montgomery's simultaneous inversion: with prefix[i] the product of z[0..i), the
    // inverse of z[i] is prefix[i] times the inverse of z[0..i], which is that of the whole
    // product times z[i + 1..). Three products per point and one inversion. A z that shares
    // a factor with n shows in the inversion's gcd: some point of order up to B2 reached
    // infinity, which is a success like any other.
    std::array<std::uint64_t, kPoints> prefix{};
    std::uint64_t running = m.One();
    for (std::size_t i = 0; i < kPoints; ++i) {
        prefix[i] = running;
        running = m.Mul(running, z[i]);
    }
    std::uint64_t all_inverse = InverseMod(m.FromForm(running), n, &g);
    if (g != 1) {
        return g;
    }
    all_inverse = m.ToForm(all_inverse);
    for (std::size_t i = kPoints; i-- > 0;) {
        x[i] = m.Mul(x[i], m.Mul(all_inverse, prefix[i]));
        all_inverse = m.Mul(all_inverse, z[i]);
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
    std::array<std::uint64_t, kLanes> product = products[0];
    for (std::size_t c = 1; c < kChains; ++c) {
        for (std::size_t k = 0; k < kLanes; ++k) {
            product[k] = m.Mul(product[k], products[c][k]);
        }
    }
    return FactorFromLanes(m, product);
}

// B1 = 200 and B2 = 12000 take some 4.6 curves on average to split two primes near 2^32,
// each curve some 5000 modular products (2900 in stage 1). Measured over B1 from 100 to 300
// and B2 from 5000 to 15000, the products per split vary by a few percent around this
// choice; smaller bounds need more curves than they save per curve, larger ones the
// reverse. d = 210 gives 24 baby steps and some 57 giant steps.
using LargePlan = Plan<200, 12000, 210>;

// B1 = 50 and B2 = 2500: a quarter of the large plan's stage 1 and a fifth of its stage 2,
// some 1500 products a curve. A pair of these splits three numbers in four with a prime
// factor near 2^20, two pairs nineteen in twenty.
using SmallPlan = Plan<50, 2500, 60>;

// The small curves that come first for every number. Two pairs rather than one or three:
// a second pair finds most of the factors near 2^20 that the first misses, at a third of
// what a pair of large curves costs. Two primes near 2^32 pay for it: a small pair costs
// some 3000 products of the 23000 their split takes, and finds one of them one time in 20.
constexpr std::uint64_t kSmallCurves = 4;

// Below this, every composite without prime factors under 2^11 has one under 2^22, which
// smaller curves still find as surely as the large ones, at a fraction of the cost.
constexpr std::uint64_t kLargeCurvesFrom = std::uint64_t{1} << 44;

// B1 = 35 and B2 = 1200, for every curve on numbers below kLargeCurvesFrom. Counted in
// modular products, what remains of three primes near 2^21 once one is split off costs 20 %
// less than with the small plan; B1 from 25 to 70 and B2 from 900 to 3500 were tried.
using BelowLargePlan = Plan<35, 1200, 60>;

// Beyond any run of failures that a number with two distinct prime factors would plausibly
// show: each curve finds a given prime near 2^32 with some 12 %, so 400 curves all miss it
// with a chance of 1e-22, and the search over 10^5 primes met none that needed over 84
// (docs/design.md). The caller then falls back to Lehman's method; the cap bounds what the
// curves can cost before that, 3 to 7 ms.
constexpr std::uint64_t kMaxCurves = 400;

// Two curves at a time run some 25 % faster per curve than one; three or four gain little
// more, as the multiplier is then busy, and waste more curves past the successful one.
constexpr std::size_t kLanes = 2;

// The curves sigma, sigma + 1, ... (kLanes of them) of the sequence for n: when n is too
// small to have a prime factor the large plan is for, the plan for such numbers throughout;
// otherwise the small plan for the first kSmallCurves and the large one after. The
// arithmetic is modulo m, which is n itself or, for the search of slow inputs, one prime of
// it.
std::uint64_t TryCurvesOfSequence(const Montgomery& m, std::uint64_t n, std::uint64_t curve) {
    const std::uint64_t sigma = 6 + curve;
    if (n < kLargeCurvesFrom) {
        return TryCurves<BelowLargePlan, kLanes>(m, sigma);
    }
    return curve < kSmallCurves ? TryCurves<SmallPlan, kLanes>(m, sigma)
                                : TryCurves<LargePlan, kLanes>(m, sigma);
}

}  // namespace

std::uint64_t EcmFactor(std::uint64_t n) {
    const Montgomery m(n);
    for (std::uint64_t curve = 0; curve < kMaxCurves; curve += kLanes) {
        if (const std::uint64_t d = TryCurvesOfSequence(m, n, curve); d != 0 && d != n) {
            return d;
        }
    }
    return 0;
}

int CurvesToFind(std::uint64_t p, std::uint64_t n) {
    const Montgomery m(p);
    for (std::uint64_t curve = 0; curve < kMaxCurves; curve += kLanes) {
        if (TryCurvesOfSequence(m, n, curve) != 0) {
            return static_cast<int>(curve + kLanes);
        }
    }
    return 0;
}

}  // namespace endpoints

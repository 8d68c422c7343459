// What the scalar and the eight-lane curve code share: the plans (stage 1 scalar, stage 2
// pairing), the modular inverse, and the step from the lanes' values to a factor.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "factor/montgomery.h"

namespace factor::ecm_detail {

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
    static constexpr int kFirstBound = kB1;
    static constexpr int kSecondBound = kB2;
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

// The plan's pairs as (giant step, baby) in the masks' order, flattened at compile time, so
// that the pairs go round the product chains in fixed groups rather than in a loop per giant
// step of its own length (which the branch predictor misses at each end).
struct StagePair {
    std::uint8_t giant;
    std::uint8_t baby;
};

template <typename PlanT>
constexpr std::size_t PairCount() {
    std::size_t count = 0;
    for (const std::uint32_t mask : PlanT::kMasks) {
        count += static_cast<std::size_t>(std::popcount(mask));
    }
    return count;
}

template <typename PlanT>
constexpr auto kStagePairs = [] {
    static_assert(PlanT::kMasks.size() <= 256, "a giant step's index fits its byte");
    std::array<StagePair, PairCount<PlanT>()> pairs{};
    std::size_t next = 0;
    for (std::size_t step = 0; step < PlanT::kMasks.size(); ++step) {
        for (std::uint32_t mask = PlanT::kMasks[step]; mask != 0; mask &= mask - 1) {
            pairs[next++] = {static_cast<std::uint8_t>(step),
                             static_cast<std::uint8_t>(std::countr_zero(mask))};
        }
    }
    return pairs;
}();

// a^-1 mod n by the extended Euclidean algorithm when gcd(a, n) = 1; otherwise 0, with the
// gcd in *gcd. The coefficients stay below n in magnitude, so 128 bits hold them.
inline std::uint64_t InverseMod(std::uint64_t a, std::uint64_t n, std::uint64_t* gcd) {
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

// What a caller may ask of FactorFromLanes besides the factor: for a factor g at least
// known_prime_below (below it the caller knows g is prime), a proper factor of g that one
// lane alone gives, when the lanes found g's primes apart; 0 when they did not.
struct Finer {
    std::uint64_t known_prime_below;
    std::uint64_t factor = 0;
};

// A factor of n from the product of the lanes' values, each of which may share a factor
// with n: a proper one when some lane gives it, n itself when the lanes found every prime of
// n at once (and never a proper factor), 0 when none shares a factor. The lanes are taken one
// by one only when the product as a whole is a multiple of n, or finer asks: a lane whose
// gcd lies strictly between 1 and the product's is then the factor, or the finer one.
template <std::size_t kLanes>
std::uint64_t FactorFromLanes(const Montgomery& m, const std::array<std::uint64_t, kLanes>& v,
                              Finer* finer = nullptr) {
    const std::uint64_t n = m.Modulus();
    std::uint64_t product = v[0];
    for (std::size_t k = 1; k < kLanes; ++k) {
        product = m.Mul(product, v[k]);
    }
    const std::uint64_t g = Gcd(product, n);
    const bool split_whole = g == n;
    const bool split_finer = finer != nullptr && g != 1 && g != n && g >= finer->known_prime_below;
    if (kLanes > 1 && (split_whole || split_finer)) {
        for (const std::uint64_t value : v) {
            const std::uint64_t lane = Gcd(value, n);
            if (lane != 1 && lane != g) {
                if (split_whole) {
                    return lane;
                }
                finer->factor = lane;
                break;
            }
        }
    }
    return g != 1 ? g : 0;
}

// Curve parameters known as fractions, a24 = a24_num / a24_den and x = x_num / x_den in each
// lane, turned into values with one inversion for all lanes: the inverse of one lane's
// a24_den * x_den is the inverse of the product of all of them times the product of the
// others, those before it and those after it. Returns 0; or, when a denominator shares a
// factor with the modulus, what FactorFromLanes makes of the denominators.
template <std::size_t kLanes>
std::uint64_t CurvesFromFractions(const Montgomery& m,
                                  const std::array<std::uint64_t, kLanes>& a24_num,
                                  const std::array<std::uint64_t, kLanes>& a24_den,
                                  const std::array<std::uint64_t, kLanes>& x_num,
                                  const std::array<std::uint64_t, kLanes>& x_den,
                                  std::array<std::uint64_t, kLanes>* a24,
                                  std::array<std::uint64_t, kLanes>* x) {
    std::array<std::uint64_t, kLanes> denominator{};
    std::uint64_t all_denominators = m.One();
    for (std::size_t k = 0; k < kLanes; ++k) {
        denominator[k] = m.Mul(a24_den[k], x_den[k]);
        all_denominators = m.Mul(all_denominators, denominator[k]);
    }
    std::uint64_t g = 1;
    const std::uint64_t inverse = InverseMod(m.FromForm(all_denominators), m.Modulus(), &g);
    if (g != 1) {
        return FactorFromLanes(m, denominator);
    }
    std::array<std::uint64_t, kLanes> before{};
    std::uint64_t running = m.ToForm(inverse);
    for (std::size_t k = 0; k < kLanes; ++k) {
        before[k] = running;
        running = m.Mul(running, denominator[k]);
    }
    std::uint64_t after = m.One();
    for (std::size_t k = kLanes; k-- > 0;) {
        const std::uint64_t lane_inverse = m.Mul(before[k], after);
        after = m.Mul(after, denominator[k]);
        (*a24)[k] = m.Mul(m.Mul(a24_num[k], x_den[k]), lane_inverse);
        (*x)[k] = m.Mul(m.Mul(x_num[k], a24_den[k]), lane_inverse);
    }
    return 0;
}

// The kLanes curves sigma, sigma + 1, ... (sigma >= 6) of Suyama's family: the group order
// of each is a multiple of 12, which makes it smooth more often than a random number of its
// size. Sets a24 = (A + 2) / 4 of each curve B y^2 = x^3 + A x^2 + x and the x of its start
// point (z = 1), both in m's form, and returns 0; or, when a denominator shares a factor
// with the modulus, returns what FactorFromLanes makes of them.
template <std::size_t kLanes>
std::uint64_t SuyamaCurves(const Montgomery& m, std::uint64_t sigma,
                           std::array<std::uint64_t, kLanes>* a24,
                           std::array<std::uint64_t, kLanes>* x) {
    std::array<std::uint64_t, kLanes> a24_num{};
    std::array<std::uint64_t, kLanes> a24_den{};
    std::array<std::uint64_t, kLanes> u3{};
    std::array<std::uint64_t, kLanes> v3{};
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
    }
    // x = u^3 / v^3.
    return CurvesFromFractions(m, a24_num, a24_den, u3, v3, a24, x);
}

// The points behind the curves with a point of order 12 (TorsionTwelveFromPoint in edwards.h):
// k G, (k + 1) G, ... (k >= 2) on V^2 = U^3 - 12 U for lanes 0, 1, ..., as projective points
// (X : Y : Z) in m's form: k G by doublings and additions, then each later lane's from the one
// before by adding G, 14 products a lane instead of 100 to 150.
template <std::size_t kLanes>
void TorsionTwelvePoints(const Montgomery& m, std::uint64_t k,
                         std::array<std::array<std::uint64_t, 3>, kLanes>* points) {
    const std::uint64_t n = m.Modulus();
    const std::uint64_t twelve = m.ToForm(12);
    const std::uint64_t three = m.ToForm(3);
    struct Projective {
        std::uint64_t x, y, z;
    };
    const auto twice = [&](std::uint64_t v) { return m.Add(v, v); };
    const auto dbl = [&](const Projective& p) {
        const std::uint64_t w =
            m.Sub(m.Mul(three, m.Mul(p.x, p.x)), m.Mul(twelve, m.Mul(p.z, p.z)));
        const std::uint64_t s = m.Mul(p.y, p.z);
        const std::uint64_t b = m.Mul(m.Mul(p.x, p.y), s);
        const std::uint64_t b8 = twice(twice(twice(b)));
        const std::uint64_t h = m.Sub(m.Mul(w, w), b8);
        const std::uint64_t ys = m.Mul(p.y, s);
        const std::uint64_t ss = m.Mul(s, s);
        return Projective{
            twice(m.Mul(h, s)),
            m.Sub(m.Mul(w, m.Sub(twice(twice(b)), h)), twice(twice(twice(m.Mul(ys, ys))))),
            twice(twice(twice(m.Mul(ss, s))))};
    };
    const auto add = [&](const Projective& p, const Projective& q) {
        const std::uint64_t u = m.Sub(m.Mul(q.y, p.z), m.Mul(p.y, q.z));
        const std::uint64_t v = m.Sub(m.Mul(q.x, p.z), m.Mul(p.x, q.z));
        const std::uint64_t vv = m.Mul(v, v);
        const std::uint64_t vvv = m.Mul(vv, v);
        const std::uint64_t zz = m.Mul(p.z, q.z);
        const std::uint64_t vvx = m.Mul(vv, m.Mul(p.x, q.z));
        const std::uint64_t a = m.Sub(m.Sub(m.Mul(m.Mul(u, u), zz), vvv), twice(vvx));
        return Projective{m.Mul(v, a), m.Sub(m.Mul(u, m.Sub(vvx, a)), m.Mul(vvv, m.Mul(p.y, q.z))),
                          m.Mul(vvv, zz)};
    };
    const Projective g{m.ToForm(n - 2), m.ToForm(4), m.One()};
    Projective r = g;
    for (int bit = static_cast<int>(std::bit_width(k)) - 2; bit >= 0; --bit) {
        r = dbl(r);
        if (((k >> bit) & 1) != 0) {
            r = add(r, g);
        }
    }
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
        if (lane != 0) {
            r = add(r, g);
        }
        (*points)[lane] = {r.x, r.y, r.z};
    }
}

}  // namespace factor::ecm_detail

// Prime factorisation of 64-bit numbers: trial division by small primes, a deterministic
// Miller-Rabin test, perfect squares and cubes, then elliptic curves and Lehman's method for
// what remains.
#include "factor/factorize.h"

#include <algorithm>
#include <bit>

#include "factor/ecm.h"
#include "factor/eight_lanes.h"
#include "factor/lane_field.h"
#include "factor/large_factors.h"
#include "factor/lehman.h"
#include "factor/montgomery.h"
#include "factor/primality.h"
#include "factor/roots.h"

namespace factor {
namespace {

// Trial division runs over the odd primes below this bound; a cofactor without such a prime
// factor and below the bound's square is prime.
constexpr std::uint64_t kTrialBound = 2048;

// An odd prime with what makes dividing by it a multiplication: n is a multiple of prime
// exactly when n * inverse (mod 2^64) is at most max_quotient, and that product is then
// n / prime.
struct TrialPrime {
    std::uint64_t prime;
    std::uint64_t inverse;
    std::uint64_t max_quotient;
};

constexpr std::array<bool, kTrialBound> SieveBelowBound() {
    std::array<bool, kTrialBound> composite{};
    composite[0] = composite[1] = true;
    for (std::size_t i = 2; i * i < kTrialBound; ++i) {
        if (!composite[i]) {
            for (std::size_t j = i * i; j < kTrialBound; j += i) {
                composite[j] = true;
            }
        }
    }
    return composite;
}

constexpr std::size_t CountOddPrimesBelowBound() {
    const auto composite = SieveBelowBound();
    return static_cast<std::size_t>(std::count(composite.begin() + 3, composite.end(), false));
}

constexpr auto kTrialPrimes = [] {
    const auto composite = SieveBelowBound();
    std::array<TrialPrime, CountOddPrimesBelowBound()> primes{};
    std::size_t next = 0;
    for (std::uint64_t p = 3; p < kTrialBound; p += 2) {
        if (!composite[p]) {
            primes[next++] = {p, InverseMod2To64(p), ~std::uint64_t{0} / p};
        }
    }
    return primes;
}();

// Bases that leave no strong pseudoprime below the bound: 2, 7, 61 (Jaeschke) below
// 4759123141, and seven bases found by Sinclair for every 64-bit number.
constexpr std::uint64_t kThreeBasesBelow = 4759123141;
constexpr std::array<std::uint64_t, 3> kSmallBases = {2, 7, 61};
// Sinclair's seven, split in two: most composites already fail one of the first two, which
// cost barely more than one (the multiplier has room for a second chain); the other five
// run only for numbers that pass those.
constexpr std::array<std::uint64_t, 2> kFirstBases = {2, 325};
constexpr std::array<std::uint64_t, 5> kOtherBases = {9375, 28178, 450775, 9780504, 1795265022};
constexpr auto kSinclairBases = [] {
    std::array<std::uint64_t, kFirstBases.size() + kOtherBases.size()> all{};
    std::copy(kFirstBases.begin(), kFirstBases.end(), all.begin());
    std::copy(kOtherBases.begin(), kOtherBases.end(), all.begin() + kFirstBases.size());
    return all;
}();

// True when odd n above 61 is a strong probable prime to every one of the bases, run side by
// side in the scalar multiplier. A base that is a multiple of n says nothing and counts as
// passed.
template <std::size_t kBases>
bool IsStrongProbablePrime(const Montgomery& mont, const std::array<std::uint64_t, kBases>& bases) {
    const LaneField<kBases> f(mont);
    typename LaneField<kBases>::Value base{};
    unsigned passed = 0;
    for (std::size_t k = 0; k < kBases; ++k) {
        base[k] = mont.ToForm(bases[k]);
        passed |= static_cast<unsigned>(base[k] == 0) << k;
    }
    return StrongProbablePrime(f, mont.Modulus(), base, passed);
}

// Strong probable-prime test for odd n above 61, exact for every 64-bit n.
bool PassesMillerRabin(std::uint64_t n) {
    // Below kOneLimbBelow, all seven bases run at once in the vector unit's lanes where it has
    // them, in one chain of one-limb products: a prime passes the whole test sooner than in the
    // scalar multiplier, and a composite fails in about the time the scalar pair of first bases
    // takes.
    if (n >= kThreeBasesBelow && n < kOneLimbBelow && EightLanesAvailable()) {
        return EightLaneStrongProbablePrime(n, kSinclairBases.data(), kSinclairBases.size());
    }
    const Montgomery mont(n);
    return n < kThreeBasesBelow ? IsStrongProbablePrime(mont, kSmallBases)
                                : IsStrongProbablePrime(mont, kFirstBases) &&
                                      IsStrongProbablePrime(mont, kOtherBases);
}

// Below this, Lehman's method alone is quicker than the curves: at most 1.5 * n^(1/3) = 1500
// square tests, which take less than a pair of small curves. The eight-lane kernel's two-limb
// arithmetic also asks for a modulus from here up.
constexpr std::uint64_t kCurvesFrom = std::uint64_t{1} << 30;

// A proper factor of the odd composite n, which is no perfect square or cube and has no
// prime factor below kTrialBound. The elliptic curves find a factor p after a number of
// curves that grows far more slowly with p than rho's sqrt(p) steps, but nothing proves that
// any of them succeeds. Lehman's method does, within a bounded time, so it is the last
// resort and the slowest possible input is bounded: the curves' cap (kMaxCurves in
// curve_sequence.h) plus Lehman's search at n near 2^64 (docs/measurements.md has both, and
// the slowest inputs the search over the curve sequence found). *finer gets a proper factor of
// the result when the curves found one (see EcmFactorFiner), else 0, which spares a product of
// three primes a second search.
//
// The curves start at *curve, and *curve is left at the one after those run, for the
// factors to go on from: the curves before missed every prime the factors still hold (with
// three primes near 2^21, the first pair on the 42-bit cofactor was otherwise, most of the
// time, the pair that had already missed two of them modulo the whole number).
std::uint64_t FindFactor(std::uint64_t n, std::uint64_t* finer, std::uint64_t* curve) {
    *finer = 0;
    if (n >= kCurvesFrom) {
        if (const std::uint64_t d = EcmFactorFiner(n, kTrialBound * kTrialBound, finer, curve);
            d != 0) {
            return d;
        }
    }
    return LehmanFactor(n);
}

void Append(Factorization& f, std::uint64_t prime, int exponent) {
    f.powers[f.count++] = {prime, exponent};
}

}  // namespace

bool IsPrime(std::uint64_t n) {
    if (n < 2) {
        return false;
    }
    if (n % 2 == 0) {
        return n == 2;
    }
    for (const TrialPrime& tp : kTrialPrimes) {
        if (tp.prime * tp.prime > n) {
            return true;
        }
        if (n * tp.inverse <= tp.max_quotient) {
            return n == tp.prime;
        }
    }
    return PassesMillerRabin(n);
}

Factorization Factorize(std::uint64_t n) {
    Factorization f;
    if (n < 2) {
        return f;
    }
    if (const int twos = std::countr_zero(n); twos != 0) {
        Append(f, 2, twos);
        n >>= twos;
    }
    for (const TrialPrime& tp : kTrialPrimes) {
        if (tp.prime * tp.prime > n) {
            // No prime factor up to sqrt(n) is left, so n is 1 or prime.
            if (n != 1) {
                Append(f, n, 1);
            }
            return f;
        }
        if (n * tp.inverse <= tp.max_quotient) {
            int exponent = 0;
            do {
                n *= tp.inverse;
                ++exponent;
            } while (n * tp.inverse <= tp.max_quotient);
            Append(f, tp.prime, exponent);
        }
    }
    detail::AppendLargePrimes(n, PassesMillerRabin, FindFactor, f);
    return f;
}

namespace detail {

void AppendLargePrimes(std::uint64_t n, PrimalityVerdict is_prime, FactorSearch search,
                       Factorization& f) {
    // Every prime factor left is at least kTrialBound = 2^11, so there are at most five.
    std::array<std::uint64_t, 6> primes{};
    std::size_t prime_count = 0;
    // Kept ascending by insertion; there are too few to call for a sort.
    const auto keep_prime = [&](std::uint64_t prime) {
        std::size_t at = prime_count++;
        for (; at > 0 && primes[at - 1] > prime; --at) {
            primes[at] = primes[at - 1];
        }
        primes[at] = prime;
    };
    std::array<std::uint64_t, 6> pending{n};
    // The first curve each pending piece's search would run (see FindFactor).
    std::array<std::uint64_t, 6> first_curve{};
    std::size_t pending_count = 1;
    while (pending_count != 0) {
        --pending_count;
        const std::uint64_t m = pending[pending_count];
        std::uint64_t curve = first_curve[pending_count];
        // Every prime factor left is above kTrialBound, so a piece below its square is prime
        // without a test, which spares products of three primes near 2^21 most of their tests.
        if (m < kTrialBound * kTrialBound || is_prime(m)) {
            keep_prime(m);
            continue;
        }
        const auto push = [&](std::uint64_t piece) {
            first_curve[pending_count] = curve;
            pending[pending_count++] = piece;
        };
        // Rho and the curves find the prime of a prime power no sooner than that of distinct
        // primes of its size; these checks are immediate.
        if (const std::uint64_t root = ExactRoot<3>(m); root != 0) {
            push(root);
            push(root);
            push(root);
            continue;
        }
        const std::uint64_t root = ExactRoot<2>(m);
        std::uint64_t finer = 0;
        const std::uint64_t d = root != 0 ? root : search(m, &finer, &curve);
        // Only a wrong verdict brings a prime here, and then the search finds nothing in it.
        // Dividing by what it gave back would trap on 0, and pushing 1 and m would search m
        // again without end.
        if (d < 2 || d >= m || m % d != 0) {
            keep_prime(m);
            continue;
        }
        if (finer > 1 && finer < d && d % finer == 0) {
            push(finer);
            push(d / finer);
        } else {
            push(d);
        }
        push(m / d);
    }
    for (std::size_t i = 0; i < prime_count; ++i) {
        if (i > 0 && primes[i] == primes[i - 1]) {
            ++f.powers[f.count - 1].exponent;
        } else {
            Append(f, primes[i], 1);
        }
    }
}

}  // namespace detail

}  // namespace factor

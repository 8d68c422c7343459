// Prime factorisation of 64-bit numbers: trial division by small primes, a deterministic
// Miller-Rabin test and Pollard-Brent rho over Montgomery arithmetic for what remains.
#include "endpoints/factorize.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace endpoints {
namespace {

__extension__ typedef unsigned __int128 Wide;

// The inverse of an odd a modulo 2^64 by Newton's iteration: a is its own inverse modulo 8
// (3 bits), and each step doubles the number of correct low bits.
constexpr std::uint64_t InverseMod2To64(std::uint64_t a) {
    std::uint64_t x = a;
    for (int i = 0; i < 5; ++i) {
        x *= 2 - a * x;
    }
    return x;
}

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

// Arithmetic modulo an odd n in Montgomery form (x stands for x * 2^64 mod n), so that a
// modular product costs three multiplications and no division.
class Montgomery {
public:
    explicit Montgomery(std::uint64_t n)
        : n_(n),
          inverse_(InverseMod2To64(n)),
          one_((0 - n) % n),
          r_squared_(static_cast<std::uint64_t>(static_cast<Wide>(one_) * one_ % n)) {}

    [[nodiscard]] std::uint64_t One() const { return one_; }
    [[nodiscard]] std::uint64_t ToForm(std::uint64_t a) const { return Mul(a % n_, r_squared_); }

    // a * b / 2^64 mod n for a, b < n. With m = t * n^-1 mod 2^64, t - m * n has zero low
    // bits, so it is the difference of the high halves, which lies in (-n, n).
    [[nodiscard]] std::uint64_t Mul(std::uint64_t a, std::uint64_t b) const {
        const Wide t = static_cast<Wide>(a) * b;
        const std::uint64_t m = static_cast<std::uint64_t>(t) * inverse_;
        const auto t_high = static_cast<std::uint64_t>(t >> 64);
        const auto mn_high = static_cast<std::uint64_t>((static_cast<Wide>(m) * n_) >> 64);
        // Written without a branch: its direction is random, and a mispredicted branch
        // costs more than the multiplications.
        return t_high - mn_high + (t_high < mn_high ? n_ : 0);
    }

    // a + b mod n for a, b < n, as a - (n - b), which cannot overflow.
    [[nodiscard]] std::uint64_t Add(std::uint64_t a, std::uint64_t b) const {
        const std::uint64_t gap = n_ - b;
        return a - gap + (a < gap ? n_ : 0);
    }

    [[nodiscard]] std::uint64_t Pow(std::uint64_t base, std::uint64_t e) const {
        std::uint64_t result = one_;
        while (e != 0) {
            if ((e & 1) != 0) {
                result = Mul(result, base);
            }
            base = Mul(base, base);
            e >>= 1;
        }
        return result;
    }

private:
    std::uint64_t n_;
    std::uint64_t inverse_;
    std::uint64_t one_;
    std::uint64_t r_squared_;
};

std::uint64_t Gcd(std::uint64_t a, std::uint64_t b) {
    if (a == 0) {
        return b;
    }
    if (b == 0) {
        return a;
    }
    const int shift = std::countr_zero(a | b);
    a >>= std::countr_zero(a);
    do {
        b >>= std::countr_zero(b);
        if (a > b) {
            std::swap(a, b);
        }
        b -= a;
    } while (b != 0);
    return a << shift;
}

std::uint64_t Distance(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : b - a;
}

// Strong probable-prime test for odd n above 37. The first twelve primes as bases leave no
// strong pseudoprime below 3.3 * 10^24, so the answer is exact for every 64-bit n.
bool PassesMillerRabin(std::uint64_t n) {
    const Montgomery mont(n);
    const int s = std::countr_zero(n - 1);
    const std::uint64_t d = (n - 1) >> s;
    const std::uint64_t one = mont.One();
    const std::uint64_t minus_one = n - one;
    for (const std::uint64_t base : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
        std::uint64_t x = mont.Pow(mont.ToForm(base), d);
        if (x == one || x == minus_one) {
            continue;
        }
        bool reached_minus_one = false;
        for (int i = 1; i < s && !reached_minus_one; ++i) {
            x = mont.Mul(x, x);
            reached_minus_one = x == minus_one;
        }
        if (!reached_minus_one) {
            return false;
        }
    }
    return true;
}

// A proper factor of the odd composite n, which has no prime factor below kTrialBound.
// Brent's cycle search on x -> x^2 + c, with the differences multiplied together so that
// one gcd covers kBatch steps; a batch that overshoots to n is replayed step by step, and a
// constant whose cycle closes modulo n itself is replaced by the next. Each step costs two
// modular products, and about 1.2 * sqrt(p) steps find the factor p: some 70000 for two
// primes near 2^31.5.
std::uint64_t PollardBrent(std::uint64_t n) {
    constexpr std::uint64_t kBatch = 512;
    const Montgomery mont(n);
    for (std::uint64_t c_plain = 1;; ++c_plain) {
        const std::uint64_t c = mont.ToForm(c_plain);
        const auto step = [&](std::uint64_t v) { return mont.Add(mont.Mul(v, v), c); };
        std::uint64_t y = mont.ToForm(c_plain + 1);
        std::uint64_t x = y;
        std::uint64_t saved_y = y;
        std::uint64_t product = mont.One();
        std::uint64_t g = 1;
        for (std::uint64_t r = 1; g == 1; r *= 2) {
            x = y;
            for (std::uint64_t i = 0; i < r; ++i) {
                y = step(y);
            }
            for (std::uint64_t k = 0; k < r && g == 1; k += kBatch) {
                saved_y = y;
                const std::uint64_t steps = std::min(kBatch, r - k);
                for (std::uint64_t i = 0; i < steps; ++i) {
                    y = step(y);
                    product = mont.Mul(product, Distance(x, y));
                }
                g = Gcd(product, n);
            }
        }
        if (g == n) {
            do {
                saved_y = step(saved_y);
                g = Gcd(Distance(x, saved_y), n);
            } while (g == 1);
        }
        if (g != n) {
            return g;
        }
    }
}

// The square root of n when n is a perfect square, else 0. Rho finds the factor of a
// square as slowly as that of two distinct primes of that size; this check is immediate.
std::uint64_t ExactSquareRoot(std::uint64_t n) {
    auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
    while (root * root > n) {
        --root;
    }
    while ((root + 1) * (root + 1) <= n) {
        ++root;
    }
    return root * root == n ? root : 0;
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
    if (n < kTrialBound * kTrialBound) {
        Append(f, n, 1);
        return f;
    }

    // Every prime factor left is at least kTrialBound = 2^11, so there are at most five.
    std::array<std::uint64_t, 6> primes{};
    std::size_t prime_count = 0;
    std::array<std::uint64_t, 6> pending{n};
    std::size_t pending_count = 1;
    while (pending_count != 0) {
        const std::uint64_t m = pending[--pending_count];
        if (PassesMillerRabin(m)) {
            // Kept ascending by insertion; there are too few to call for a sort.
            std::size_t at = prime_count++;
            for (; at > 0 && primes[at - 1] > m; --at) {
                primes[at] = primes[at - 1];
            }
            primes[at] = m;
            continue;
        }
        const std::uint64_t root = ExactSquareRoot(m);
        const std::uint64_t d = root != 0 ? root : PollardBrent(m);
        pending[pending_count++] = d;
        pending[pending_count++] = m / d;
    }
    for (std::size_t i = 0; i < prime_count; ++i) {
        if (i > 0 && primes[i] == primes[i - 1]) {
            ++f.powers[f.count - 1].exponent;
        } else {
            Append(f, primes[i], 1);
        }
    }
    return f;
}

}  // namespace endpoints

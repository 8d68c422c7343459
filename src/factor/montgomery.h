// Arithmetic modulo an odd 64-bit number in Montgomery form, and the gcd, shared by the
// primality test and the elliptic-curve method.
#pragma once

#include <bit>
#include <cstdint>

namespace factor {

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

// Arithmetic modulo an odd n in Montgomery form (x stands for x * 2^64 mod n), so that a
// modular product costs three multiplications and no division. Every operand and result
// lies in [0, n).
class Montgomery {
public:
    explicit Montgomery(std::uint64_t n)
        : n_(n),
          inverse_(InverseMod2To64(n)),
          one_((0 - n) % n),
          r_squared_(static_cast<std::uint64_t>(static_cast<Wide>(one_) * one_ % n)) {}

    [[nodiscard]] std::uint64_t Modulus() const { return n_; }
    [[nodiscard]] std::uint64_t One() const { return one_; }
    // Most callers pass small constants or residues already below n; the division is then
    // skipped, which the curves' set-up does two dozen times a round.
    [[nodiscard]] std::uint64_t ToForm(std::uint64_t a) const {
        return Mul(a < n_ ? a : a % n_, r_squared_);
    }
    [[nodiscard]] std::uint64_t FromForm(std::uint64_t a) const { return Mul(a, 1); }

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

    // a - b mod n for a, b < n.
    [[nodiscard]] std::uint64_t Sub(std::uint64_t a, std::uint64_t b) const {
        return a - b + (a < b ? n_ : 0);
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

// Binary gcd; Gcd(0, b) is b. Both kept odd; each step replaces the larger by the odd part
// of the difference. The difference's trailing zeros are counted while the smaller is being
// picked (they are the same for a - b and b - a), and the pick is a conditional move rather
// than a branch, which would be mispredicted half the time, and each curve round ends in such
// a gcd.
inline std::uint64_t Gcd(std::uint64_t a, std::uint64_t b) {
    if (a == 0) {
        return b;
    }
    if (b == 0) {
        return a;
    }
    const int shift = std::countr_zero(a | b);
    a >>= std::countr_zero(a);
    b >>= std::countr_zero(b);
    while (a != b) {
        const std::uint64_t b_minus_a = b - a;
        const int zeros = std::countr_zero(b_minus_a);
        const std::uint64_t difference = a < b ? b_minus_a : a - b;
        a = a < b ? a : b;
        b = difference >> zeros;
    }
    return a << shift;
}

}  // namespace factor

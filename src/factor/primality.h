// The strong-probable-prime test with one base a lane, written over a field type: the scalar
// multiplier's few lanes (lane_field.h) and the vector unit's eight (eight_lanes.cc) run the
// same code. Templates only: the vector file compiles this for its own instruction set, and
// an ordinary function defined here could be emitted that way and then shared with callers
// on any processor.
#pragma once

#include <bit>
#include <cstdint>

namespace factor {

// True when odd n above the bases is a strong probable prime to every lane's base. F gives
// Value (a residue a lane in the field's form), Mul, kAllLanes (a bit per lane) and, as such
// bits, the lanes where a value is 1 (IsOne) and -1 (IsMinusOne). The lanes share the
// exponent d of n - 1 = d 2^s, so they take their powers in lockstep; each chain of squarings
// waits on itself, and the lanes side by side fill the gaps. passed holds the lanes whose base
// says nothing about n (a multiple of it, or a lane left unused).
template <typename F>
[[nodiscard, gnu::always_inline]] inline bool StrongProbablePrime(const F& f, std::uint64_t n,
                                                                  const typename F::Value& base,
                                                                  unsigned passed) {
    const int s = std::countr_zero(n - 1);
    const std::uint64_t d = (n - 1) >> s;
    typename F::Value x = base;
    for (int bit = static_cast<int>(std::bit_width(d)) - 2; bit >= 0; --bit) {
        x = f.Mul(x, x);
        if (((d >> bit) & 1) != 0) {
            x = f.Mul(x, base);
        }
    }
    passed |= f.IsOne(x) | f.IsMinusOne(x);
    // A lane that squares to 1 without passing -1 stays at 1: it fails whatever follows.
    for (int i = 1; i < s && passed != F::kAllLanes; ++i) {
        x = f.Mul(x, x);
        passed |= f.IsMinusOne(x);
    }
    return passed == F::kAllLanes;
}

}  // namespace factor

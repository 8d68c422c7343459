// kLanes residues modulo one odd n side by side in the scalar multiplier, each operation lane
// by lane: the field type that the curve formulas (edwards.h, montgomery_curve.h) and the
// primality test (primality.h) are written over, as the vector kernel's two-limb and
// one-limb fields are (lanes52.h). One chain of modular products waits on each product's
// latency; independent lanes fill those gaps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "factor/montgomery.h"

namespace factor {

template <std::size_t kLanes>
struct LaneField {
    using Value = std::array<std::uint64_t, kLanes>;
    // A lane selection for Select: all ones or all zeros, the same for every lane.
    using Mask = std::uint64_t;
    static constexpr unsigned kAllLanes = (1u << kLanes) - 1;

    const Montgomery& m;
    Value zero{};
    Value one;

    explicit LaneField(const Montgomery& mont) : m(mont) { one.fill(mont.One()); }

    [[nodiscard, gnu::always_inline]] Value Add(const Value& a, const Value& b) const {
        Value r;
        for (std::size_t k = 0; k < kLanes; ++k) {
            r[k] = m.Add(a[k], b[k]);
        }
        return r;
    }
    [[nodiscard, gnu::always_inline]] Value Sub(const Value& a, const Value& b) const {
        Value r;
        for (std::size_t k = 0; k < kLanes; ++k) {
            r[k] = m.Sub(a[k], b[k]);
        }
        return r;
    }
    [[nodiscard, gnu::always_inline]] Value Mul(const Value& a, const Value& b) const {
        Value r;
        for (std::size_t k = 0; k < kLanes; ++k) {
            r[k] = m.Mul(a[k], b[k]);
        }
        return r;
    }
    // b where take_b is all ones, else a; without a branch, as the bits it follows (a
    // scalar's) form no pattern a predictor could learn.
    [[nodiscard, gnu::always_inline]] static Value Select(Mask take_b, const Value& a,
                                                          const Value& b) {
        Value r;
        for (std::size_t k = 0; k < kLanes; ++k) {
            r[k] = a[k] ^ ((a[k] ^ b[k]) & take_b);
        }
        return r;
    }
    // The lanes, as bits, that hold 1 and -1.
    [[nodiscard]] unsigned IsOne(const Value& x) const { return Matching(x, m.One()); }
    [[nodiscard]] unsigned IsMinusOne(const Value& x) const {
        return Matching(x, m.Modulus() - m.One());
    }

private:
    static unsigned Matching(const Value& x, std::uint64_t v) {
        unsigned lanes = 0;
        for (std::size_t k = 0; k < kLanes; ++k) {
            lanes |= static_cast<unsigned>(x[k] == v) << k;
        }
        return lanes;
    }
};

}  // namespace factor

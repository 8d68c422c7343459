// Numbers below 10 000 written two digits at a time from a table. Status codes, the lengths of
// most held bodies and the divisors of small numbers are this short, and for them the general
// conversion's set-up costs more than the digits.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>

namespace small_decimal {

// "00" to "99".
inline constexpr std::array<char, 200> kDigitPairs = [] {
    std::array<char, 200> pairs{};
    for (std::size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// The digits of 0 <= v < 10 000 into dst, without leading zeros; returns their end.
inline char* Put(char* dst, unsigned v) {
    if (v >= 100) {
        dst = Put(dst, v / 100);
        std::memcpy(dst, &kDigitPairs[2 * (v % 100)], 2);
        return dst + 2;
    }
    if (v < 10) {
        *dst = static_cast<char>('0' + v);
        return dst + 1;
    }
    std::memcpy(dst, &kDigitPairs[2 * v], 2);
    return dst + 2;
}

}  // namespace small_decimal

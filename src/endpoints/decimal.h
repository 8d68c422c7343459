// Plain decimal text of unsigned 64-bit integers, written eight digits at a time: the long
// divisor replies are mostly digits, and std::to_chars takes a division by 100 and a table
// look-up for every two of them.
#pragma once

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace endpoints {

// Room that PutDecimal may write into: the 20 digits of 2^64 - 1.
inline constexpr std::size_t kDecimalRoom = 20;

namespace decimal_detail {

// The eight decimal digits of v < 10^8, leading zeros included, as byte values 0 to 9 in one
// word, the most significant digit in the lowest byte (the first in memory on a
// little-endian machine). The halves, quarters and digits are split in parallel lanes of the
// word: x * 10486 >> 20 is x / 100 for every x below 10^4, and x * 103 >> 10 is x / 10 for
// every x below 100, and no lane's product reaches into the next one.
inline std::uint64_t EightDigits(std::uint64_t v) {
    const std::uint64_t merged = (v / 10000) | ((v % 10000) << 32);
    const std::uint64_t hundreds_high =
        ((merged * 10486) >> 20) & ((std::uint64_t{0x7F} << 32) | 0x7F);
    const std::uint64_t hundreds = ((merged - 100 * hundreds_high) << 16) | hundreds_high;
    std::uint64_t tens = ((hundreds * 103) >> 10) & 0x000F'000F'000F'000F;
    tens |= (hundreds - 10 * tens) << 8;
    return tens;
}

constexpr std::uint64_t kZeros = 0x3030'3030'3030'3030;  // '0' in every byte

// The digits of 0 < v < 10^8 without leading zeros: eight bytes stored at dst, of which the
// returned count are the number's.
inline std::size_t PutHead(char* dst, std::uint64_t v) {
    const std::uint64_t digits = EightDigits(v);
    // The leading zeros are the low bytes that are 0; bit 56 stops the count at the last
    // digit, which keeps 0 itself one digit long.
    const int skipped = std::countr_zero(digits | (std::uint64_t{1} << 56)) / 8;
    const std::uint64_t text = (digits + kZeros) >> (8 * skipped);
    std::memcpy(dst, &text, 8);
    return static_cast<std::size_t>(8 - skipped);
}

// All eight digits of v < 10^8, leading zeros included.
inline void PutEight(char* dst, std::uint64_t v) {
    const std::uint64_t text = EightDigits(v) + kZeros;
    std::memcpy(dst, &text, 8);
}

}  // namespace decimal_detail

// Writes v in plain decimal at dst (no sign, no leading zeros, 0 as "0") and returns the end
// of the digits. It may store into all kDecimalRoom bytes from dst, past the digits too.
inline char* PutDecimal(char* dst, std::uint64_t v) {
    if constexpr (std::endian::native != std::endian::little) {
        return std::to_chars(dst, dst + kDecimalRoom, v).ptr;
    }
    using decimal_detail::PutEight;
    using decimal_detail::PutHead;
    constexpr std::uint64_t k8 = 100'000'000;
    constexpr std::uint64_t k16 = k8 * k8;
    if (v < k8) {
        return dst + PutHead(dst, v);
    }
    if (v < k16) {
        char* const tail = dst + PutHead(dst, v / k8);
        PutEight(tail, v % k8);
        return tail + 8;
    }
    // At most 1844 above the last sixteen digits: the head's eight bytes end within room.
    const std::uint64_t low = v % k16;
    char* const tail = dst + PutHead(dst, v / k16);
    PutEight(tail, low / k8);
    PutEight(tail + 8, low % k8);
    return tail + 16;
}

}  // namespace endpoints

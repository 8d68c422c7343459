// Plain decimal text of unsigned 64-bit integers, written eight digits at a time, and of
// comma-separated lists of them, a run of one length at a time: the long divisor replies are
// mostly digits, and std::to_chars takes a division by 100 and a table look-up for every two.
#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// 10^0 to 10^19, every power of ten a word holds.
inline constexpr auto kPowersOfTen = [] {
    std::array<std::uint64_t, 20> powers{};
    std::uint64_t power = 1;
    for (std::uint64_t& p : powers) {
        p = power;
        power *= 10;  // wraps once past the last, which is not kept
    }
    return powers;
}();

// How many digits v has, found from v alone (its highest bit gives the count or one less),
// so that where each number ends is known before its digits are: one number's text can
// be written while the next one's digits are still being worked out.
inline int DigitCount(std::uint64_t v) {
    // 1233 / 4096 is near enough log10(2) for every bit of a word: the floor of log10 of
    // the highest bit's value.
    const int at_least = ((63 - std::countl_zero(v | 1)) * 1233) >> 12;
    return at_least + 1 + (v >= kPowersOfTen[at_least + 1] ? 1 : 0);
}

// The digits of v < 10^8 without leading zeros: eight bytes stored at dst, of which the
// returned count are the number's.
inline std::size_t PutHead(char* dst, std::uint64_t v) {
    const int length = DigitCount(v);
    const std::uint64_t text = (EightDigits(v) + kZeros) >> (8 * (8 - length));
    std::memcpy(dst, &text, 8);
    return static_cast<std::size_t>(length);
}

// The digits of 0 < v < 10^4 without leading zeros, in the same way as PutHead but in half a
// word: four bytes stored at dst, of which the returned count are the number's.
inline std::size_t PutTop(char* dst, std::uint64_t v) {
    const auto top = static_cast<std::uint32_t>(v);
    // x * 5243 >> 19 is x / 100 for every x below 10^4.
    const std::uint32_t hundreds_high = (top * 5243) >> 19;
    const std::uint32_t hundreds = ((top - 100 * hundreds_high) << 16) | hundreds_high;
    std::uint32_t tens = ((hundreds * 103) >> 10) & 0x000F'000F;
    tens |= (hundreds - 10 * tens) << 8;
    const int skipped = std::countr_zero(tens | (std::uint32_t{1} << 24)) / 8;
    const std::uint32_t text = (tens + 0x3030'3030) >> (8 * skipped);
    std::memcpy(dst, &text, 4);
    return static_cast<std::size_t>(4 - skipped);
}

// All eight digits of v < 10^8, leading zeros included.
inline void PutEight(char* dst, std::uint64_t v) {
    const std::uint64_t text = EightDigits(v) + kZeros;
    std::memcpy(dst, &text, 8);
}

#if defined(__SSE2__)
// Sixteen digits at once: those of high and then those of low, each below 10^8 and written
// with its leading zeros, as text in the order it is written. Each group
// is split into two halves of four digits by a multiplication in its own 64-bit lane; each
// half is copied into four 16-bit lanes, which take it divided by 1000, 100, 10 and 1
// (multiplications keeping the high half, exact for four digits); each lane less ten times
// its left neighbour is one digit.
inline __m128i SixteenDigits(std::uint64_t high, std::uint64_t low) {
    const __m128i groups =
        _mm_set_epi64x(static_cast<long long>(low), static_cast<long long>(high));
    // x * 0xD1B71759 >> 45 is x / 10000 for every x below 10^8.
    const __m128i upper =
        _mm_srli_epi64(_mm_mul_epu32(groups, _mm_set1_epi32(static_cast<int>(0xD1B71759u))), 45);
    const __m128i lower = _mm_sub_epi32(groups, _mm_mul_epu32(upper, _mm_set1_epi32(10000)));
    // Per group, the two halves side by side in 16-bit lanes, times four for the precision
    // of the division below.
    const __m128i halves = _mm_slli_epi16(_mm_or_si128(upper, _mm_slli_epi64(lower, 16)), 2);
    const __m128i dividers = _mm_setr_epi16(8389, 5243, 13108, static_cast<short>(32768), 8389,
                                            5243, 13108, static_cast<short>(32768));
    const __m128i shifts = _mm_setr_epi16(1 << 7, 1 << 11, 1 << 13, static_cast<short>(1 << 15),
                                          1 << 7, 1 << 11, 1 << 13, static_cast<short>(1 << 15));
    const auto digits = [&](__m128i pair) {
        // pair holds the group's halves in lanes 0 and 1: copy each into four lanes.
        const __m128i spread = _mm_unpacklo_epi32(pair, pair);
        const __m128i prefixes = _mm_mulhi_epu16(_mm_mulhi_epu16(spread, dividers), shifts);
        return _mm_sub_epi16(prefixes,
                             _mm_slli_epi64(_mm_mullo_epi16(prefixes, _mm_set1_epi16(10)), 16));
    };
    const __m128i first = digits(_mm_unpacklo_epi16(halves, halves));
    const __m128i second = digits(_mm_unpackhi_epi16(halves, halves));
    return _mm_add_epi8(_mm_packus_epi16(first, second), _mm_set1_epi8('0'));
}
#endif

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
#if defined(__SSE2__)
    using decimal_detail::SixteenDigits;
    if (v < k16) {
        // The leading zeros are all in the first eight digits, as v is at least 10^8.
        const __m128i text = SixteenDigits(v / k8, v % k8);
        const int skipped = 16 - decimal_detail::DigitCount(v);
        const auto first = static_cast<std::uint64_t>(_mm_cvtsi128_si64(text));
        const auto second =
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(text, text)));
        const std::uint64_t head = first >> (8 * skipped);
        std::memcpy(dst, &head, 8);
        std::memcpy(dst + 8 - skipped, &second, 8);
        return dst + 16 - skipped;
    }
    // At most 1844 above the last sixteen digits, which PutTop writes in four bytes.
    const std::uint64_t low = v % k16;
    char* const tail = dst + decimal_detail::PutTop(dst, v / k16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tail), SixteenDigits(low / k8, low % k8));
    return tail + 16;
#else
    if (v < k16) {
        char* const tail = dst + PutHead(dst, v / k8);
        PutEight(tail, v % k8);
        return tail + 8;
    }
    const std::uint64_t low = v % k16;
    char* const tail = dst + decimal_detail::PutTop(dst, v / k16);
    PutEight(tail, low / k8);
    PutEight(tail + 8, low % k8);
    return tail + 16;
#endif
}

// The length of v's text in plain decimal: '-' for a negative, then its digits.
inline std::size_t SignedDecimalLength(std::int64_t v) {
    const auto magnitude =
        v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    return (v < 0 ? 1U : 0U) + static_cast<std::size_t>(decimal_detail::DigitCount(magnitude));
}

namespace decimal_detail {

// The kLength digits of v, which has exactly that many (0 counts as one digit): a number of
// a known length needs no count and no shift worked out at run time. May store into
// kDecimalRoom bytes from dst.
template <int kLength>
inline char* PutLength(char* dst, std::uint64_t v) {
    constexpr std::uint64_t k8 = 100'000'000;
    constexpr std::uint64_t k16 = k8 * k8;
    if constexpr (kLength <= 8) {
        // The number's digits are the last kLength of the eight.
        const std::uint64_t text = (EightDigits(v) + kZeros) >> (8 * (8 - kLength));
        std::memcpy(dst, &text, 8);
    } else if constexpr (kLength <= 16) {
#if defined(__SSE2__)
        const __m128i text = _mm_srli_si128(SixteenDigits(v / k8, v % k8), 16 - kLength);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), text);
#else
        const std::uint64_t head = (EightDigits(v / k8) + kZeros) >> (8 * (16 - kLength));
        std::memcpy(dst, &head, 8);
        PutEight(dst + kLength - 8, v % k8);
#endif
    } else {
        // At most 1844 above the last sixteen digits, its kLength - 16 digits the last of eight.
        const std::uint64_t low = v % k16;
        const std::uint64_t head = (EightDigits(v / k16) + kZeros) >> (8 * (24 - kLength));
        std::memcpy(dst, &head, 8);
#if defined(__SSE2__)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + kLength - 16),
                         SixteenDigits(low / k8, low % k8));
#else
        PutEight(dst + kLength - 16, low / k8);
        PutEight(dst + kLength - 8, low % k8);
#endif
    }
    return dst + kLength;
}

// Writes ',' and the value for each value from next on while the values have kLength
// digits, and stops at stop or once the text has passed last. Leaves next at the first value
// not written and returns the end of the text.
template <int kLength>
char* PutListOfLength(const std::int64_t*& next, const std::int64_t* stop, char* dst,
                      const char* last) {
    static_assert(kLength < 20);
    constexpr std::uint64_t kLow = kLength == 1 ? 0 : kPowersOfTen[kLength - 1];
    constexpr std::uint64_t kSpan = kPowersOfTen[kLength] - kLow;
    for (; next != stop && dst <= last; ++next) {
        const auto v = static_cast<std::uint64_t>(*next);
        // One comparison for both ends of the length: below kLow the difference wraps.
        if (v - kLow >= kSpan) {
            break;
        }
        *dst++ = ',';
        dst = PutLength<kLength>(dst, v);
    }
    return dst;
}

using ListOfLength = char* (*)(const std::int64_t*&, const std::int64_t*, char*, const char*);

}  // namespace decimal_detail

// Writes ',' and then the value in plain decimal, as PutDecimal does, for each of the
// non-negative values from next on, until stop or until the text has passed last; each value
// may store into kDecimalRoom bytes past its comma. Leaves next at the first value not
// written and returns the end of the text. Any order of values is right; ascending values
// are fast, because numbers of one length are written as a run by code for that length, and
// where the processor has AVX2, four numbers of up to 8 digits or two of 9 to 16 at a time.
char* PutDecimalList(const std::int64_t*& next, const std::int64_t* stop, char* dst,
                     const char* last);
// The same, one number at a time whatever the processor: the path of processors without
// AVX2, and what the other is checked against.
char* PutDecimalListSingly(const std::int64_t*& next, const std::int64_t* stop, char* dst,
                           const char* last);

}  // namespace endpoints

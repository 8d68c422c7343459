// The comma-separated list writer: runs of one digit length, and on x86-64 processors with
// AVX2 four numbers of up to 8 digits or two of 9 to 16 digits in one register.
//
// The AVX2 code is only in the functions marked AVX2_INLINE and AVX2_ENTRY, in an unnamed
// namespace, and runs only after the processor said it has the instructions: the file is
// compiled for the baseline processor like every other, so no code the linker may share with
// other files depends on them.
#include "endpoints/decimal.h"

#include <array>
#include <cstdint>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#define AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
#define AVX2_ENTRY __attribute__((target("avx2")))
#endif

namespace endpoints {
namespace {

using decimal_detail::DigitCount;
using decimal_detail::kPowersOfTen;
using decimal_detail::ListOfLength;
using decimal_detail::PutListOfLength;

// A non-negative 64-bit signed value has at most 19 digits.
constexpr int kMostDigits = 19;

template <int... kLengths>
constexpr std::array<ListOfLength, sizeof...(kLengths) + 1> SingleWriters(
    std::integer_sequence<int, kLengths...>) {
    return {nullptr, &PutListOfLength<kLengths + 1>...};
}
constexpr auto kSingleWriters = SingleWriters(std::make_integer_sequence<int, kMostDigits>());

#if defined(__x86_64__)
// The eight digits of each of four groups below 10^8, leading zeros included, in the order
// given, each in its 64-bit quarter: SixteenDigits (decimal.h) in each 128-bit half, whose
// splitting, spreading and packing never cross from one half into the other.
AVX2_INLINE __m256i EightDigitsOfFour(std::uint64_t g0, std::uint64_t g1, std::uint64_t g2,
                                      std::uint64_t g3) {
    const __m256i groups =
        _mm256_set_epi64x(static_cast<long long>(g3), static_cast<long long>(g2),
                          static_cast<long long>(g1), static_cast<long long>(g0));
    // x * 0xD1B71759 >> 45 is x / 10000 for every x below 10^8.
    const __m256i upper = _mm256_srli_epi64(
        _mm256_mul_epu32(groups, _mm256_set1_epi32(static_cast<int>(0xD1B71759u))), 45);
    const __m256i lower =
        _mm256_sub_epi32(groups, _mm256_mul_epu32(upper, _mm256_set1_epi32(10000)));
    const __m256i halves =
        _mm256_slli_epi16(_mm256_or_si256(upper, _mm256_slli_epi64(lower, 16)), 2);
    const __m256i dividers = _mm256_setr_epi16(
        8389, 5243, 13108, static_cast<short>(32768), 8389, 5243, 13108, static_cast<short>(32768),
        8389, 5243, 13108, static_cast<short>(32768), 8389, 5243, 13108, static_cast<short>(32768));
    const __m256i shifts = _mm256_setr_epi16(1 << 7, 1 << 11, 1 << 13, static_cast<short>(1 << 15),
                                             1 << 7, 1 << 11, 1 << 13, static_cast<short>(1 << 15),
                                             1 << 7, 1 << 11, 1 << 13, static_cast<short>(1 << 15),
                                             1 << 7, 1 << 11, 1 << 13, static_cast<short>(1 << 15));
    const __m256i ten = _mm256_set1_epi16(10);
    __m256i digits[2];
    const __m256i pairs[2] = {_mm256_unpacklo_epi16(halves, halves),
                              _mm256_unpackhi_epi16(halves, halves)};
    for (int i = 0; i < 2; ++i) {
        const __m256i spread = _mm256_unpacklo_epi32(pairs[i], pairs[i]);
        const __m256i prefixes = _mm256_mulhi_epu16(_mm256_mulhi_epu16(spread, dividers), shifts);
        digits[i] =
            _mm256_sub_epi16(prefixes, _mm256_slli_epi64(_mm256_mullo_epi16(prefixes, ten), 16));
    }
    return _mm256_add_epi8(_mm256_packus_epi16(digits[0], digits[1]), _mm256_set1_epi8('0'));
}

// The sixteen digits of a and of b, each below 10^16 and with its leading zeros, a's in the
// low half and b's in the high half.
AVX2_INLINE __m256i SixteenDigitsOfTwo(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t k8 = 100'000'000;
    return EightDigitsOfFour(a / k8, a % k8, b / k8, b % k8);
}

// As PutListOfLength for numbers of at most eight digits, four values a step while all four
// have kLength digits and the fourth's comma is not past last; the rest, one at a time.
template <int kLength>
AVX2_ENTRY char* PutFoursOfLength(const std::int64_t*& next, const std::int64_t* stop, char* dst,
                                  const char* last) {
    static_assert(kLength >= 1 && kLength <= 8);
    constexpr std::uint64_t kLow = kLength == 1 ? 0 : kPowersOfTen[kLength - 1];
    constexpr std::uint64_t kSpan = kPowersOfTen[kLength] - kLow;
    constexpr std::size_t kStep = kLength + 1;  // a comma and the digits
    for (; stop - next >= 4 && dst + 3 * kStep <= last; next += 4) {
        const auto v0 = static_cast<std::uint64_t>(next[0]);
        const auto v1 = static_cast<std::uint64_t>(next[1]);
        const auto v2 = static_cast<std::uint64_t>(next[2]);
        const auto v3 = static_cast<std::uint64_t>(next[3]);
        if (v0 - kLow >= kSpan || v1 - kLow >= kSpan || v2 - kLow >= kSpan || v3 - kLow >= kSpan) {
            break;
        }
        // Each quarter shifted by its leading zeros, so its number starts at its first byte.
        const __m256i text =
            _mm256_srli_epi64(EightDigitsOfFour(v0, v1, v2, v3), 8 * (8 - kLength));
        const __m128i low = _mm256_castsi256_si128(text);
        const __m128i high = _mm256_extracti128_si256(text, 1);
        // Each comma after the store before it, whose zeros run past that number.
        dst[0] = ',';
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 1), low);
        dst[kStep] = ',';
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + kStep + 1), _mm_unpackhi_epi64(low, low));
        dst[2 * kStep] = ',';
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 2 * kStep + 1), high);
        dst[3 * kStep] = ',';
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 3 * kStep + 1),
                         _mm_unpackhi_epi64(high, high));
        dst += 4 * kStep;
    }
    return PutListOfLength<kLength>(next, stop, dst, last);
}

// As PutListOfLength, two values a step while both have kLength digits and the second's
// comma is not past last; the rest, one at a time.
template <int kLength>
AVX2_ENTRY char* PutPairsOfLength(const std::int64_t*& next, const std::int64_t* stop, char* dst,
                                  const char* last) {
    static_assert(kLength >= 9 && kLength <= 16);
    constexpr std::uint64_t kLow = kPowersOfTen[kLength - 1];
    constexpr std::uint64_t kSpan = kPowersOfTen[kLength] - kLow;
    for (; stop - next >= 2 && dst + kLength + 1 <= last; next += 2) {
        const auto a = static_cast<std::uint64_t>(next[0]);
        const auto b = static_cast<std::uint64_t>(next[1]);
        if (a - kLow >= kSpan || b - kLow >= kSpan) {
            break;
        }
        // Each half shifted by the leading zeros, so its number starts at its first byte.
        const __m256i text = _mm256_srli_si256(SixteenDigitsOfTwo(a, b), 16 - kLength);
        dst[0] = ',';
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 1), _mm256_castsi256_si128(text));
        // After the first store, whose zeros run past the first number.
        dst[kLength + 1] = ',';
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + kLength + 2),
                         _mm256_extracti128_si256(text, 1));
        dst += 2 * (kLength + 1);
    }
    return PutListOfLength<kLength>(next, stop, dst, last);
}

template <int... kLengths>
constexpr std::array<ListOfLength, sizeof...(kLengths) + 1> Avx2Writers(
    std::integer_sequence<int, kLengths...>) {
    constexpr auto kPick = []<int kLength>() -> ListOfLength {
        if constexpr (kLength <= 8) {
            return &PutFoursOfLength<kLength>;
        } else if constexpr (kLength <= 16) {
            return &PutPairsOfLength<kLength>;
        } else {
            return &PutListOfLength<kLength>;
        }
    };
    return {nullptr, kPick.template operator()<kLengths + 1>()...};
}
constexpr auto kAvx2Writers = Avx2Writers(std::make_integer_sequence<int, kMostDigits>());
#endif

char* PutWith(const std::array<ListOfLength, kMostDigits + 1>& writers, const std::int64_t*& next,
              const std::int64_t* stop, char* dst, const char* last) {
    if constexpr (std::endian::native != std::endian::little) {
        for (; next != stop && dst <= last; ++next) {
            *dst++ = ',';
            dst = PutDecimal(dst, static_cast<std::uint64_t>(*next));
        }
        return dst;
    }
    while (next != stop && dst <= last) {
        const int length = DigitCount(static_cast<std::uint64_t>(*next));
        dst = writers[static_cast<std::size_t>(length)](next, stop, dst, last);
    }
    return dst;
}

}  // namespace

char* PutDecimalList(const std::int64_t*& next, const std::int64_t* stop, char* dst,
                     const char* last) {
#if defined(__x86_64__)
    static const bool has_avx2 = __builtin_cpu_supports("avx2") != 0;
    if (has_avx2) {
        return PutWith(kAvx2Writers, next, stop, dst, last);
    }
#endif
    return PutWith(kSingleWriters, next, stop, dst, last);
}

char* PutDecimalListSingly(const std::int64_t*& next, const std::int64_t* stop, char* dst,
                           const char* last) {
    return PutWith(kSingleWriters, next, stop, dst, last);
}

}  // namespace endpoints

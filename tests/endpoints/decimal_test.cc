// Tests of the decimal writer against the standard library's: every length and every
// boundary between the eight-digit groups, and that it stays within its room.
#include "endpoints/decimal.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace {

using endpoints::PutDecimal;

// Writes v both ways into buffers filled with a guard byte; the texts must match, and
// nothing may be stored past the 20 bytes that the longest value, 2^64 - 1, takes.
void ExpectSameText(std::uint64_t v) {
    std::array<char, 32> want{};
    const char* const want_end = std::to_chars(want.data(), want.data() + want.size(), v).ptr;
    std::array<char, 32> got;
    got.fill('#');
    const char* const got_end = PutDecimal(got.data(), v);
    ASSERT_EQ(std::string_view(got.data(), static_cast<std::size_t>(got_end - got.data())),
              std::string_view(want.data(), static_cast<std::size_t>(want_end - want.data())))
        << v;
    for (std::size_t i = 20; i < got.size(); ++i) {
        ASSERT_EQ(got[i], '#') << v << " stored at " << i;
    }
}

TEST(PutDecimal, EdgeValuesMatchToChars) {
    std::vector<std::uint64_t> values = {0,
                                         1,
                                         9,
                                         10,
                                         99,
                                         100,
                                         999,
                                         1000,
                                         9999,
                                         10000,
                                         1844,
                                         1845,  // the most above sixteen digits, and one more
                                         (std::uint64_t{1} << 63) - 1,
                                         std::uint64_t{1} << 63,
                                         UINT64_MAX - 1,
                                         UINT64_MAX};
    // Every power of ten, one below and one above: each length starts and ends there, and
    // 10^8 and 10^16 are where the groups split.
    for (std::uint64_t p = 10;; p *= 10) {
        values.insert(values.end(), {p - 1, p, p + 1});
        if (p > UINT64_MAX / 10) {
            break;
        }
    }
    // Groups of all zeros and all nines inside longer numbers.
    values.insert(values.end(),
                  {100'000'000'000'000'000u, 199'999'999'999'999'999u, 1'000'000'000'000'000'000u,
                   1'999'999'999'999'999'999u, 12'345'678'000'000'001u, 9'223'372'036'854'775'783u,
                   18'440'000'000'000'000'000u});
    for (const std::uint64_t v : values) {
        ExpectSameText(v);
    }
}

TEST(PutDecimal, EveryShortNumberAndRandomOnesOfEachLength) {
    // Every value below 10^5 goes through every digit of the low lanes.
    for (std::uint64_t v = 0; v < 100'000; ++v) {
        ExpectSameText(v);
    }
    std::mt19937_64 random(20240611);
    std::uint64_t low = 1;
    for (int digits = 1; digits <= 20; ++digits) {
        const std::uint64_t high = digits == 20 ? UINT64_MAX : low * 10 - 1;
        std::uniform_int_distribution<std::uint64_t> pick(low, high);
        for (int i = 0; i < 20'000; ++i) {
            ExpectSameText(pick(random));
        }
        low = digits == 20 ? low : low * 10;
    }
    for (int i = 0; i < 100'000; ++i) {
        ExpectSameText(random());
    }
}

}  // namespace

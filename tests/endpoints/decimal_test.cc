// Tests of the decimal writer against the standard library's: every length and every
// boundary between the eight-digit groups, and that it stays within its room; and of the list
// writer, whose runs of one length must end exactly where the length changes.
#include "endpoints/decimal.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <random>
#include <string>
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

// The list text the standard library writes: ',' and the value for each.
std::string ReferenceList(const std::vector<std::int64_t>& values) {
    std::string text;
    for (const std::int64_t v : values) {
        std::array<char, 24> digits{};
        text += ',';
        text.append(digits.data(), std::to_chars(digits.data(), digits.data() + 20, v).ptr);
    }
    return text;
}

// Every length from 1 to 19 digits, each at both of its ends and next to them: 9 and 10,
// 99 and 100, up to 10^18 and the largest value.
std::vector<std::int64_t> EveryLengthBoundary() {
    std::vector<std::int64_t> values = {0, 1, 2};
    for (std::int64_t p = 10;; p *= 10) {
        values.insert(values.end(), {p - 2, p - 1, p, p + 1});
        if (p > INT64_MAX / 10) {
            break;
        }
    }
    values.insert(values.end(), {INT64_MAX - 1, INT64_MAX});
    return values;
}

// Both ways of writing a list: as this processor allows (several numbers at a time where it
// has the wider vector unit) and one number at a time, the way of every other processor.
using ListWriter = char* (*)(const std::int64_t*&, const std::int64_t*, char*, const char*);
constexpr struct {
    const char* name;
    ListWriter put;
} kListWriters[] = {{"as the processor allows", &endpoints::PutDecimalList},
                    {"one at a time", &endpoints::PutDecimalListSingly}};

TEST(PutDecimalList, MatchesToCharsInAnyOrder) {
    const std::vector<std::int64_t> ascending = EveryLengthBoundary();
    std::vector<std::int64_t> descending(ascending.rbegin(), ascending.rend());
    // Long values between short ones: every run is one value long, and a run must end at a
    // value shorter than its own as well as at a longer one.
    std::vector<std::int64_t> alternating;
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        alternating.push_back(ascending[i % 2 == 0 ? i / 2 : ascending.size() - 1 - i / 2]);
    }
    std::vector<std::int64_t> random_lengths;
    std::mt19937_64 random(20261220);
    for (int i = 0; i < 20'000; ++i) {
        const auto digits = static_cast<int>(random() % 19);
        random_lengths.push_back(
            static_cast<std::int64_t>(random() >> 1) /
            static_cast<std::int64_t>(
                endpoints::decimal_detail::kPowersOfTen[static_cast<std::size_t>(digits)]));
    }
    const struct {
        const char* name;
        const std::vector<std::int64_t>& values;
    } kLists[] = {{"ascending", ascending},
                  {"descending", descending},
                  {"alternating", alternating},
                  {"random lengths", random_lengths}};
    for (const auto& writer : kListWriters) {
        for (const auto& list : kLists) {
            SCOPED_TRACE(testing::Message() << list.name << ", " << writer.name);
            std::vector<char> text(list.values.size() * 21 + 32, '#');
            const std::int64_t* next = list.values.data();
            const std::int64_t* const stop = next + list.values.size();
            const char* const end = writer.put(next, stop, text.data(), text.data() + text.size());
            EXPECT_EQ(next, stop);
            EXPECT_EQ(std::string_view(text.data(), static_cast<std::size_t>(end - text.data())),
                      ReferenceList(list.values));
        }
    }
}

TEST(PutDecimalList, StopsOncePastTheLastPlaceAndStaysInItsRoom) {
    // For every last place over the text: the values written are those whose comma falls at
    // or before it, and nothing is stored beyond the last comma's room of 21 bytes. Each
    // value twice, so that runs of one length are four long and the last place also falls
    // among numbers written together.
    std::vector<std::int64_t> values;
    for (const std::int64_t v : EveryLengthBoundary()) {
        values.insert(values.end(), {v, v});
    }
    const std::string whole = ReferenceList(values);
    for (const auto& writer : kListWriters) {
        for (std::size_t last = 0; last <= whole.size(); ++last) {
            SCOPED_TRACE(testing::Message() << writer.name << ", last place " << last);
            std::vector<char> text(whole.size() + 32, '#');
            const std::int64_t* next = values.data();
            const char* const end =
                writer.put(next, values.data() + values.size(), text.data(), text.data() + last);
            const auto length = static_cast<std::size_t>(end - text.data());
            const auto written = static_cast<std::size_t>(next - values.data());
            const std::vector<std::int64_t> prefix(
                values.begin(), values.begin() + static_cast<std::ptrdiff_t>(written));
            ASSERT_EQ(std::string_view(text.data(), length), ReferenceList(prefix));
            // The first value starts at the first place, which is never past last; the last
            // one written starts at or before last; and it went on as long as the text had
            // not passed last.
            ASSERT_GE(written, 1u);
            const std::size_t last_comma = length - ReferenceList({values[written - 1]}).size();
            ASSERT_LE(last_comma, last);
            ASSERT_TRUE(written == values.size() || length > last);
            for (std::size_t i = last_comma + 21; i < text.size(); ++i) {
                ASSERT_EQ(text[i], '#') << "stored at " << i;
            }
        }
    }
}

}  // namespace

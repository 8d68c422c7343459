// The word-at-a-time byte tests the scanners skip ordinary bytes with: every byte value at
// every place of a word, beside neighbours that could disturb the arithmetic.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "common/ascii.h"

namespace {

std::uint64_t WordOf(const std::array<unsigned char, 8>& bytes) {
    std::uint64_t w = 0;
    std::memcpy(&w, bytes.data(), sizeof w);
    return w;
}

TEST(AsciiWords, AnswerForEveryByteAtEveryPlace) {
    // Fillers on both sides of the thresholds, and the extremes a borrow could run through.
    constexpr std::array<unsigned char, 6> kFillers = {'a', 0x00, 0x20, 0x21, 0x80, 0xFF};
    // The bytes the scanners look for.
    constexpr std::array<unsigned char, 5> kValues = {0x7F, '?', '%', '/', 0x00};
    for (const unsigned char filler : kFillers) {
        for (unsigned b = 0; b < 256; ++b) {
            for (std::size_t at = 0; at < 8; ++at) {
                std::array<unsigned char, 8> bytes;
                bytes.fill(filler);
                bytes[at] = static_cast<unsigned char>(b);
                const std::uint64_t w = WordOf(bytes);
                for (const unsigned n : {1U, 0x20U, 0x21U, 0x80U}) {
                    ASSERT_EQ(ascii::AnyByteBelow(w, n), b < n || filler < n)
                        << "filler " << int{filler} << " byte " << b << " at " << at << " n " << n;
                }
                for (const unsigned char c : kValues) {
                    ASSERT_EQ(ascii::AnyByteIs(w, c), b == c || filler == c)
                        << "filler " << int{filler} << " byte " << b << " at " << at << " c "
                        << int{c};
                }
            }
        }
    }
}

}  // namespace

// ASCII character classes of RFC 5234 (core rules) as the parsers use them. Byte-exact and
// locale-free, unlike <cctype>.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ascii {

[[nodiscard]] constexpr bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

[[nodiscard]] constexpr bool IsAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The value of a hex digit (either case), or -1.
[[nodiscard]] constexpr int HexValue(char c) {
    if (IsDigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

[[nodiscard]] constexpr bool IsHexDigit(char c) {
    return HexValue(c) >= 0;
}

// CTL: 0x00-0x1F and DEL.
[[nodiscard]] constexpr bool IsControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// SP / HTAB: the blanks of RFC 9110's OWS and BWS.
[[nodiscard]] constexpr bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// RFC 9110 5.6.2: tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." / "^" /
// "_" / "`" / "|" / "~" / DIGIT / ALPHA
// A table, since every byte of every method, field name and chunk extension goes through it.
inline constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table{};
    for (char c : std::string_view("!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyz"
                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ")) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}();

[[nodiscard]] constexpr bool IsTokenChar(char c) {
    return kTokenChars[static_cast<unsigned char>(c)];
}

// Eight bytes at a time, as a 64-bit word: whether any byte of w is below n (n at most 128),
// and whether any byte is c. Exact as yes-or-no answers whatever the byte order, so a
// scanner can skip whole words of ordinary bytes and leave the exact place to a byte loop.
inline constexpr std::uint64_t kEachByte = 0x0101'0101'0101'0101;

[[nodiscard]] constexpr bool AnyByteBelow(std::uint64_t w, unsigned n) {
    return ((w - kEachByte * n) & ~w & (kEachByte * 0x80)) != 0;
}

[[nodiscard]] constexpr bool AnyByteIs(std::uint64_t w, unsigned char c) {
    return AnyByteBelow(w ^ (kEachByte * c), 1);
}

}  // namespace ascii

// Strict one-pass JSON reader (RFC 8259): validates a whole text with a nesting bound and keeps
// only the value of one named member of the top-level object, which is all the adder needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace json {

// Containers nested deeper than this fail the text. The reader keeps one bit per level, so
// the bound costs 64 bytes of stack whatever the input; no client needs more than a few.
inline constexpr std::size_t kMaxDepth = 512;

// The kind of a JSON value; Absent when the member was not found.
enum class Kind : std::uint8_t { Absent, Null, False, True, Number, String, Array, Object };

// Why a text was rejected. Every rejection is final: nothing of the text is used.
enum class ReadError : std::uint8_t {
    None,            // the text is one valid JSON object or null
    Syntax,          // anything RFC 8259 does not allow, an empty text included
    TrailingData,    // a valid value followed by more than whitespace
    TooDeep,         // more than kMaxDepth arrays and objects open at once
    NumberTooLarge,  // a number beyond the largest finite double, wherever it stands
    NotAnObject,     // a valid text whose top-level value is neither an object nor null
};

struct MemberLookup {
    ReadError error = ReadError::None;
    bool top_level_null = false;
    // The value of the last top-level member with the wanted name. Absent when there is none,
    // when the top level is null, and whenever error is not None.
    Kind kind = Kind::Absent;
    // The nearest double to the member's number, ties to even; 0 unless kind is Number.
    double number = 0;
};

// Reads text as exactly one JSON text and looks up the top-level member whose name, after its
// escapes are decoded, equals name byte for byte. Within strings, bytes that are not valid
// UTF-8 and escapes of unpaired surrogates each read as U+FFFD and are no error. A later
// duplicate member replaces an earlier one. Every number in the text is converted: one whose
// magnitude is beyond the largest double fails the text, one too small becomes 0. Runs in
// one pass, without recursion and without allocating; never reads outside text.
[[nodiscard]] MemberLookup ReadMember(std::string_view text, std::string_view name);

}  // namespace json

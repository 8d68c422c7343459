// The strict JSON reader: which texts it accepts, what it finds under a name, how it converts
// numbers, and where it stops nesting.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "support/split_feed.h"

namespace {

using json::Kind;
using json::MemberLookup;
using json::ReadError;

// Reads from an exact-size heap copy, so AddressSanitizer reports any read past the end.
MemberLookup Read(std::string_view text, std::string_view name = "Wert") {
    // The copy is a temporary that lives until ReadMember returns. What the tests read from the
    // result afterwards is plain flags, kinds and numbers, which do not need the text any more.
    return json::ReadMember(testing_support::ExactCopy(text).view(), name);
}

// U+FFFD, the replacement character, in UTF-8.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// One accepted text, the name to look up in it, and the outcome. want_number is compared for each
// kind, so a row whose member is not a number also demands that number stays 0.
struct FoundCase {
    std::string_view name, text, member;
    Kind want_kind;
    double want_number;
};

constexpr FoundCase kFound[] = {
    {"plain member", R"({"Wert":5})", "Wert", Kind::Number, 5},
    {"whitespace everywhere", " \t\r\n{ \"Wert\" \n:\t5 \r} \n", "Wert", Kind::Number, 5},
    {"among other members", R"({"a":1,"Wert":-2.5,"z":"text"})", "Wert", Kind::Number, -2.5},
    {"escaped letter in name", R"({"W\u0065rt":5})", "Wert", Kind::Number, 5},
    {"name escaped entirely", R"({"\u0057\u0065\u0072\u0074":6})", "Wert", Kind::Number, 6},
    {"later duplicate wins", R"({"Wert":5,"Wert":7})", "Wert", Kind::Number, 7},
    {"number replaces text", R"({"Wert":"x","Wert":7})", "Wert", Kind::Number, 7},
    {"text replaces number", R"({"Wert":7,"Wert":"x"})", "Wert", Kind::String, 0},
    {"duplicate in nested object ignored", R"({"Wert":1,"o":{"Wert":2,"Wert":3}})", "Wert",
     Kind::Number, 1},
    {"nested member is not top-level", R"({"x":{"Wert":5}})", "Wert", Kind::Absent, 0},
    {"member inside array ignored", R"({"x":[{"Wert":5}]})", "Wert", Kind::Absent, 0},
    {"lower case", R"({"wert":5})", "Wert", Kind::Absent, 0},
    {"upper case", R"({"WERT":5})", "Wert", Kind::Absent, 0},
    {"trailing blank in name", R"({"Wert ":5})", "Wert", Kind::Absent, 0},
    {"prefix of the name", R"({"Wer":5})", "Wert", Kind::Absent, 0},
    {"escaped NUL after name", R"({"Wert\u0000":5})", "Wert", Kind::Absent, 0},
    {"empty object", "{}", "Wert", Kind::Absent, 0},
    {"text", R"({"Wert":"5"})", "Wert", Kind::String, 0},
    {"true", R"({"Wert":true})", "Wert", Kind::True, 0},
    {"false", R"({"Wert":false})", "Wert", Kind::False, 0},
    {"null", R"({"Wert":null})", "Wert", Kind::Null, 0},
    {"array", R"({"Wert":[5]})", "Wert", Kind::Array, 0},
    {"object", R"({"Wert":{}})", "Wert", Kind::Object, 0},
    {"all kinds as other members", R"({"a":[1,{"y":null}],"b":"t","c":true,"d":false,"Wert":2})",
     "Wert", Kind::Number, 2},
    {"two-character escapes", R"({"\"\\\/\b\f\n\r\t":1})", "\"\\/\b\f\n\r\t", Kind::Number, 1},
    {"escape equals raw UTF-8", R"({"W\u00e9rt":1})", "W\xC3\xA9rt", Kind::Number, 1},
    {"surrogate pair decodes", R"({"\ud83d\ude00":1})", "\xF0\x9F\x98\x80", Kind::Number, 1},
    {"raw four-byte UTF-8", "{\"\xF0\x9F\x98\x80\":1}", "\xF0\x9F\x98\x80", Kind::Number, 1},
    // Bytes that are not UTF-8 and unpaired surrogate escapes are no error; each reads as U+FFFD.
    {"invalid byte", "{\"\xFF\":1}", kFffd, Kind::Number, 1},
    {"invalid byte is not dropped", "{\"Wert\xFF\":1}", "Wert", Kind::Absent, 0},
    {"truncated sequence, per byte", "{\"\xE2\x82\":1}", "\xEF\xBF\xBD\xEF\xBF\xBD", Kind::Number,
     1},
    {"encoded surrogate, per byte", "{\"\xED\xA0\x80\":1}", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
     Kind::Number, 1},
    {"overlong form", "{\"\xC1\xA5\":1}", "\xEF\xBF\xBD\xEF\xBF\xBD", Kind::Number, 1},
    {"above U+10FFFF", "{\"\xF4\x90\x80\x80\":1}",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", Kind::Number, 1},
    {"lone high surrogate", R"({"\ud800":1})", kFffd, Kind::Number, 1},
    {"lone low surrogate", R"({"\udc00":1})", kFffd, Kind::Number, 1},
    {"high surrogate then letter", R"({"\ud800A":1})",
     "\xEF\xBF\xBD"
     "A",
     Kind::Number, 1},
    {"high surrogate then escape", R"({"\ud800\u0041":1})",
     "\xEF\xBF\xBD"
     "A",
     Kind::Number, 1},
    {"two high surrogates", R"({"\ud800\ud800":1})", "\xEF\xBF\xBD\xEF\xBF\xBD", Kind::Number, 1},
    {"reversed pair", R"({"\udc00\ud800":1})", "\xEF\xBF\xBD\xEF\xBF\xBD", Kind::Number, 1},
    {"replaced name is never Wert", R"({"W\udc00ert":1})", "Wert", Kind::Absent, 0},
    {"invalid bytes elsewhere", "{\"a\":\"\xC0\xFF\\ud800\",\"Wert\":3}", "Wert", Kind::Number, 3},
};

// Absent is the kind both for a name that is not there and for a text that was refused, so the
// error has to be checked along with the kind.
TEST(JsonReader, FindsTheLastTopLevelMember) {
    for (const auto& c : kFound) {
        SCOPED_TRACE(c.name);
        const MemberLookup got = Read(c.text, c.member);
        EXPECT_EQ(got.error, ReadError::None);
        EXPECT_FALSE(got.top_level_null);
        EXPECT_EQ(got.kind, c.want_kind);
        // Exact comparison is fine here, as the expected values are small integers or -2.5, which
        // a double holds exactly.
        EXPECT_EQ(got.number, c.want_number);
    }
}

// A top-level null is accepted and looks like an empty object in error and kind; top_level_null
// alone tells the two apart.
TEST(JsonReader, TopLevelNullHasNoMembers) {
    for (const std::string_view text : {"null", " \n null\t "}) {
        SCOPED_TRACE(text);
        const MemberLookup got = Read(text);
        EXPECT_EQ(got.error, ReadError::None);
        EXPECT_TRUE(got.top_level_null);
        EXPECT_EQ(got.kind, Kind::Absent);
    }
}

// One refused text and the reason the reader must give for it.
struct RejectCase {
    std::string_view name, text;
    ReadError want;
};

// The reason depends on how far the reader got. A comment inside the object is Syntax, but after
// the closing brace the object is complete and the same kind of text is TrailingData. A number out
// of range counts wherever it stands: under another name, deep in an array, replaced by a later
// duplicate, or at top level, where it wins over NotAnObject. The range is judged by value, not by
// exponent: 0.001e312 is 1e309 and too large, while 0.0001e312 in the number table is 1e308 and
// fits.
constexpr RejectCase kRejected[] = {
    {"empty", "", ReadError::Syntax},
    {"whitespace only", " \t\r\n", ReadError::Syntax},
    {"byte-order mark", "\xEF\xBB\xBF{\"Wert\":5}", ReadError::Syntax},
    {"form feed is no whitespace", "\f{}", ReadError::Syntax},
    {"no-break space is no whitespace", "{\xC2\xA0}", ReadError::Syntax},
    {"block comment", R"({"Wert":5/*c*/})", ReadError::Syntax},
    {"line comment", "{\"Wert\":5}//c", ReadError::TrailingData},
    {"trailing comma in object", R"({"Wert":5,})", ReadError::Syntax},
    {"trailing comma in array", R"({"a":[1,]})", ReadError::Syntax},
    {"lone comma", "{,}", ReadError::Syntax},
    {"double comma", R"({"a":1,,"b":2})", ReadError::Syntax},
    {"missing comma", R"({"a":[1 2]})", ReadError::Syntax},
    {"single quotes", "{'Wert':5}", ReadError::Syntax},
    {"unquoted name", "{Wert:5}", ReadError::Syntax},
    {"missing colon", R"({"Wert" 5})", ReadError::Syntax},
    {"missing value", R"({"Wert":})", ReadError::Syntax},
    {"unclosed object", R"({"Wert":5)", ReadError::Syntax},
    {"mismatched bracket", R"({"Wert":[5}})", ReadError::Syntax},
    {"unterminated string", R"({"Wert":"5})", ReadError::Syntax},
    {"raw control character", "{\"a\":\"\x01\"}", ReadError::Syntax},
    {"raw tab in string", "{\"a\":\"\t\"}", ReadError::Syntax},
    {"raw line feed in name", "{\"We\nrt\":5}", ReadError::Syntax},
    {"unknown escape", R"({"a":"\x41"})", ReadError::Syntax},
    {"upper-case u escape", R"({"a":"\U0041"})", ReadError::Syntax},
    {"short u escape", R"({"a":"\u41"})", ReadError::Syntax},
    {"non-hex u escape", R"({"a":"\u00G1"})", ReadError::Syntax},
    {"bad escape after surrogate", R"({"a":"\ud800\u12"})", ReadError::Syntax},
    {"backslash at the end", "{\"a\":\"\\", ReadError::Syntax},
    {"NaN", R"({"Wert":NaN})", ReadError::Syntax},
    {"Infinity", R"({"Wert":Infinity})", ReadError::Syntax},
    {"minus Infinity", R"({"Wert":-Infinity})", ReadError::Syntax},
    {"plus sign", R"({"Wert":+5})", ReadError::Syntax},
    {"leading zero", R"({"Wert":05})", ReadError::Syntax},
    {"negative leading zero", R"({"Wert":-05})", ReadError::Syntax},
    {"hex number", R"({"Wert":0x10})", ReadError::Syntax},
    {"no integer part", R"({"Wert":.5})", ReadError::Syntax},
    {"empty fraction", R"({"Wert":5.})", ReadError::Syntax},
    {"empty exponent", R"({"Wert":1e})", ReadError::Syntax},
    {"signed empty exponent", R"({"Wert":1e+})", ReadError::Syntax},
    {"lone minus", R"({"Wert":-})", ReadError::Syntax},
    {"truncated literal", R"({"Wert":tru})", ReadError::Syntax},
    {"capitalised literal", R"({"Wert":True})", ReadError::Syntax},
    {"literal with tail", R"({"Wert":nullx})", ReadError::Syntax},
    {"second text", R"({"Wert":5}{"Wert":5})", ReadError::TrailingData},
    {"extra closing brace", R"({"Wert":5}})", ReadError::TrailingData},
    {"garbage after null", "null x", ReadError::TrailingData},
    {"number at top", "5", ReadError::NotAnObject},
    {"array at top", "[1]", ReadError::NotAnObject},
    {"text at top", R"("Wert")", ReadError::NotAnObject},
    {"true at top", "true", ReadError::NotAnObject},
    {"false at top", "false", ReadError::NotAnObject},
    {"overflow", R"({"Wert":1e400})", ReadError::NumberTooLarge},
    {"negative overflow", R"({"Wert":-1e400})", ReadError::NumberTooLarge},
    {"overflow under ignored member", R"({"Wert":5,"x":-1e400})", ReadError::NumberTooLarge},
    {"overflow replaced by duplicate", R"({"Wert":1e400,"Wert":7})", ReadError::NumberTooLarge},
    {"overflow deep inside", R"({"x":[[{"y":1e309}]],"Wert":1})", ReadError::NumberTooLarge},
    {"just past the largest double", R"({"Wert":1.7976931348623159e308})",
     ReadError::NumberTooLarge},
    {"leading zeros do not shrink it", R"({"Wert":0.001e312})", ReadError::NumberTooLarge},
    {"huge exponent", R"({"Wert":1e999999999999999999999999})", ReadError::NumberTooLarge},
    {"overflow at top level", "1e400", ReadError::NumberTooLarge},
};

TEST(JsonReader, RejectsWithTheRightReason) {
    for (const auto& c : kRejected) {
        SCOPED_TRACE(c.name);
        // The lookup uses the default name, and many rows hold a valid "Wert" before the fault.
        const MemberLookup got = Read(c.text);
        EXPECT_EQ(got.error, c.want);
        // A member already found must not leak out of a refused text: {"Wert":5}{"Wert":5} reports
        // Absent although the first object is complete.
        EXPECT_EQ(got.kind, Kind::Absent);
    }
}

// A text cut short anywhere is never a whole object: every scanner must notice the end.
TEST(JsonReader, RejectsEveryTruncation) {
    const std::string_view texts[] = {
        R"({"Wert":-12.5e+3,"a":[true,false,null,{}],"b":"x\"\\\u00e9\ud83d\ude00y"})",
        "{\"\xF0\x9F\x98\x80\xE2\x82\xAC\":\"\xED\xA0\x80\"}",
        R"({"W\u0065rt":0.0e-0})",
    };
    for (const std::string_view text : texts) {
        // The full text has to be accepted first, otherwise the refusals of its prefixes would
        // prove nothing.
        ASSERT_EQ(Read(text).error, ReadError::None) << text;
        // Starts with the empty text and stops one byte short of the whole. Cuts also fall inside
        // escapes and inside multi-byte characters.
        for (std::size_t n = 0; n < text.size(); ++n) {
            SCOPED_TRACE(text.substr(0, n));
            // Just the refusal is required; which reason a given cut produces is left open.
            EXPECT_NE(Read(text.substr(0, n)).error, ReadError::None);
        }
    }
}

// A second opinion on a number from the standard library, which does not depend on the locale. It
// is meant for values in the double range: for the underflow texts further down from_chars may
// report an out-of-range error, so they are not passed through here.
double FromChars(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns double. After a failed conversion the result is the initial 0.
    EXPECT_EQ(ec, std::errc{}) << text;
    // from_chars stops quietly at the first byte it cannot use, so a half-read text shows only in
    // the end pointer.
    EXPECT_EQ(end, text.data() + text.size()) << text;
    return value;
}

// The text is a std::string because some rows build hundreds of digits at run time. Examples:
// 9007199254740993 is 2^53 + 1, halfway between the doubles 2^53 and 2^53 + 2, and goes down to
// the even one. With 700 zeros, a 1 and e-701 behind it, the value lies a trace above the tie and
// must go up, so no digit may be dropped unseen. "0." with 400 zeros and 1e401 is 10^-401 times
// 10^401, exactly 1.
struct NumberCase {
    std::string text;
    double want;
};

// Numbers where a careless conversion goes wrong: ties, long digit strings, the edges of the
// double range. Each must give the nearest double, ties to even.
const NumberCase kNumbers[] = {
    {"5", 5},
    {"5.0", 5},
    {"5e0", 5},
    {"0.5e1", 5},
    {"500e-2", 5},
    {"-0", -0.0},
    {"0e999999999999999999", 0},
    {"2.9999999999999999", 3},
    {"-2.9", -2.9},
    {"0.1", 0.1},
    {"9007199254740993", 9007199254740992.0},  // tie, down to even
    {"9007199254740995", 9007199254740996.0},  // tie, up to even
    {"9007199254740993" + std::string(700, '0') + "1e-701", 9007199254740994.0},  // past tie
    {"1.00000000000000011102230246251565404236316680908203125", 1.0},             // 1 + 2^-53: tie
    {"1.00000000000000011102230246251565404236316680908203126", 1.0 + 0x1p-52},
    {"9223372036854775807", 0x1p63},
    {"-9223372036854775808", -0x1p63},
    {"0." + std::string(400, '0') + "1e401", 1},
    {std::string(400, '9') + "e-400", 1},
    {"1.7976931348623157e308", std::numeric_limits<double>::max()},
    {"1.7976931348623158e308", std::numeric_limits<double>::max()},  // still rounds down
    {"0.0001e312", 1e308},
    {"2.2250738585072014e-308", std::numeric_limits<double>::min()},
    {"4.9e-324", std::numeric_limits<double>::denorm_min()},
    {"2.4703282292062328e-324", std::numeric_limits<double>::denorm_min()},  // just over half
};

TEST(JsonReader, NumbersAreNearestDoubles) {
    for (const auto& c : kNumbers) {
        SCOPED_TRACE(c.text);
        const MemberLookup got = Read(R"({"Wert":)" + c.text + "}");
        // An error or a wrong kind ends the test, since the number would then mean nothing.
        ASSERT_EQ(got.error, ReadError::None);
        ASSERT_EQ(got.kind, Kind::Number);
        EXPECT_EQ(got.number, c.want);
        // 0.0 and -0.0 compare equal, so the line above cannot tell "-0" from "0"; the sign bit
        // can.
        EXPECT_EQ(std::signbit(got.number), std::signbit(c.want));
        // Checks the table as well as the reader: a wrong expected value in a row would disagree
        // with the library.
        EXPECT_EQ(got.number, FromChars(c.text));
    }
}

// Magnitudes below the smallest double are 0 (keeping the sign), never a failure.
TEST(JsonReader, UnderflowBecomesZero) {
    // The limit is half the smallest subnormal. 2.4703282292062327e-324 lies just under it and
    // becomes 0, while the number table has the same text ending in 8, which rounds up to
    // denorm_min. The exponent alone does not decide: 123456789e-340 is about 1.2e-332, and
    // 0.000001e-320 is 1e-326.
    const std::string_view tiny[] = {
        "1e-400",
        "-1e-400",
        "2.4703282292062327e-324",  // just under half the smallest subnormal
        "123456789e-340",
        "0.000001e-320",
        "1e-999999999999999999999999",
        "-0.0000000000000000000000000000000000000000001e-300",
    };
    for (const std::string_view text : tiny) {
        SCOPED_TRACE(text);
        // The view is turned into a std::string because a literal and a string_view cannot be
        // joined with +.
        const MemberLookup got = Read(R"({"Wert":)" + std::string(text) + "}");
        ASSERT_EQ(got.error, ReadError::None);
        EXPECT_EQ(got.kind, Kind::Number);
        EXPECT_EQ(got.number, 0.0);
        // The sign must outlast the rounding, so "-1e-400" reads as -0.0.
        EXPECT_EQ(std::signbit(got.number), text.front() == '-');
    }
}

// Nested(3) gives {"Wert":1,"a":[[]]}. The depth must be at least 2: with 1 the member "a" has no
// value and the text is a syntax error, and with 0 the unsigned depth - 1 wraps to a huge length.
std::string Nested(std::size_t depth) {
    // The top-level object counts as one level; the rest are arrays under one member.
    return R"({"Wert":1,"a":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// The bound is inclusive: kMaxDepth levels pass and one more is refused. In the check that levels
// are freed, the arrays under "a" reach the bound, then "b" opens two more objects. A counter that
// did not go down on closing would stand at kMaxDepth + 2 there and refuse the text.
TEST(JsonReader, NestingBound) {
    EXPECT_EQ(Read(Nested(json::kMaxDepth)).error, ReadError::None);
    EXPECT_EQ(Read(Nested(json::kMaxDepth + 1)).error, ReadError::TooDeep);
    // Closing containers frees their levels again.
    EXPECT_EQ(Read(R"({"a":)" + std::string(json::kMaxDepth - 1, '[') +
                   std::string(json::kMaxDepth - 1, ']') + R"(,"b":{"c":{}}})")
                  .error,
              ReadError::None);
    // Far deeper than any stack could recurse: refused without descending.
    EXPECT_EQ(Read(std::string(1 << 20, '[')).error, ReadError::TooDeep);
    // The same bound for objects, which open a level through a member and not directly.
    std::string objects;
    for (std::size_t i = 0; i < 4 * json::kMaxDepth; ++i) {
        objects += R"({"a":)";
    }
    // The text also lacks its values and closing braces, yet the reason is TooDeep and not Syntax,
    // because the bound is reached long before the text ends.
    EXPECT_EQ(Read(objects).error, ReadError::TooDeep);
}

}  // namespace

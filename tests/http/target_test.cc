// Request-target forms, percent-decoding and the targets refused outright.
#include "http/target.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::literals;

// One accepted target and the pieces it must split into: raw_path and raw_query hold the text as
// sent, path the decoded form. has_query is a field of its own because "/a?" and "/a" both leave
// raw_query empty.
struct TargetCase {
    std::string_view name, target;
    std::string_view scheme, authority, raw_path, raw_query;
    bool has_query;
    std::string_view path;
};

// The row with an embedded NUL in path needs the sv suffix: a string_view made from a plain
// literal ends at the first NUL and would expect just "/a". In "decoded once only", "%25" gives
// "%" and the "31" after it stays text, so the result is "%31" and not "1".
const TargetCase kAccepted[] = {
    {"origin form", "/teiler/12", "", "", "/teiler/12", "", false, "/teiler/12"},
    {"query cut at first ?", "/teiler/12?zahl=5?x", "", "", "/teiler/12", "zahl=5?x", true,
     "/teiler/12"},
    {"empty query still counts", "/a?", "", "", "/a", "", true, "/a"},
    {"double slash is no authority", "//host/x", "", "", "//host/x", "", false, "//host/x"},
    {"escapes decoded, either case", "/%31%32/%2f%2F%4a", "", "", "/%31%32/%2f%2F%4a", "", false,
     "/12///J"},
    {"plus stays plus", "/teiler/+7", "", "", "/teiler/+7", "", false, "/teiler/+7"},
    {"decoded once only", "/%2531", "", "", "/%2531", "", false, "/%31"},
    {"escaped NUL is data", "/a%00b", "", "", "/a%00b", "", false, "/a\0b"sv},
    {"query left encoded", "/a%20b?x=%31+1", "", "", "/a%20b", "x=%31+1", true, "/a b"},
    {"absolute form", "http://example.com:8080/teiler/12?x=1", "http", "example.com:8080",
     "/teiler/12", "x=1", true, "/teiler/12"},
    {"absolute form, no path", "HTTP://example.com", "HTTP", "example.com", "", "", false, ""},
    {"absolute form, query, no path", "http://h?q", "http", "h", "", "q", true, ""},
    {"absolute form keeps double slash", "http://h//a", "http", "h", "//a", "", false, "//a"},
    {"scheme with + - .", "a+b-c.d://h/x", "a+b-c.d", "h", "/x", "", false, "/x"},
    {"asterisk form", "*", "", "", "*", "", false, "*"},
    {"authority form is a path", "example.com:443", "", "", "example.com:443", "", false,
     "example.com:443"},
    {"scheme must start with a letter", "1a://h/x", "", "", "1a://h/x", "", false, "1a://h/x"},
    {"one slash is no authority", "http:/x", "", "", "http:/x", "", false, "http:/x"},
    {"bytes above 0x7F pass", "/\xC3\xA4", "", "", "/\xC3\xA4", "", false, "/\xC3\xA4"},
};

TEST(ParseTarget, SplitsAndDecodes) {
    for (const auto& c : kAccepted) {
        SCOPED_TRACE(c.name);
        http::Target t;
        // Old content must be replaced, not appended to. The rows with an empty path matter most
        // here, since a parser that skips the field would leave this text standing.
        t.path = "left over from an earlier request";
        ASSERT_TRUE(http::ParseTarget(c.target, t));
        EXPECT_EQ(t.scheme, c.scheme);
        EXPECT_EQ(t.authority, c.authority);
        EXPECT_EQ(t.raw_path, c.raw_path);
        EXPECT_EQ(t.raw_query, c.raw_query);
        EXPECT_EQ(t.has_query, c.has_query);
        EXPECT_EQ(t.path, c.path);
    }
}

struct RejectCase {
    std::string_view name, target;
};

// The NUL row needs sv for its target, or the text would end before the byte it is about.
const RejectCase kRejected[] = {
    {"bad hex", "/teiler/%zz"},
    {"one hex digit then end", "/a%4"},
    {"lone % at end", "/a%"},
    {"second digit not hex", "/a%4g"},
    {"bad escape in query", "/a?x=%zz"},
    {"lone % in query", "/a?%"},
    {"NUL", "/a\0b"sv},
    {"control in path", "/a\x01"},
    {"tab in query", "/a?\tb"},
    {"DEL", "/a\x7F"},
    {"bad escape in absolute form", "http://h%/x"},
};

TEST(ParseTarget, RejectsBadEscapesAndControls) {
    for (const auto& c : kRejected) {
        SCOPED_TRACE(c.name);
        http::Target t;
        EXPECT_FALSE(http::ParseTarget(c.target, t));
    }
}

// The scan takes the target a word at a time where it can: each byte that matters is placed
// at every offset of a run of ordinary bytes, across several words, and must be seen there.
TEST(ParseTarget, FindsEachSpecialByteAtEveryOffset) {
    // The byte under test sits at index at, behind the slash and at - 1 letters. Offsets 1 to 24
    // take it through each position of an 8-byte word three times.
    for (std::size_t at = 1; at <= 24; ++at) {
        SCOPED_TRACE(at);
        const std::string before = "/" + std::string(at - 1, 'a');
        const std::string after(9, 'b');
        // Both ends of the control range, a value inside it, and DEL.
        for (const char bad : {'\0', '\x01', '\x1F', '\x7F'}) {
            http::Target t;
            // The temporary string lives only to the end of this statement, which is enough as t
            // is not read afterwards.
            EXPECT_FALSE(http::ParseTarget(before + bad + after, t)) << int{bad};
        }
        // Neighbours of the refused values: 0x20 follows 0x1F and 0x80 follows 0x7F. Where char is
        // signed the last two are negative, so a signed "less than 0x20" test would wrongly refuse
        // them.
        for (const char plain : {' ', '!', '\x80', '\xFF'}) {
            http::Target t;
            const std::string target = before + plain + after;
            ASSERT_TRUE(http::ParseTarget(target, t));
            EXPECT_EQ(t.path, target);
            EXPECT_FALSE(t.has_query);
        }
        http::Target query;
        const std::string with_query = before + "?" + after;  // the views point into it
        ASSERT_TRUE(http::ParseTarget(with_query, query));
        EXPECT_EQ(query.path, before);
        EXPECT_EQ(query.raw_query, after);
        http::Target escaped;
        // Three bytes become one: for at = 3 the text "/aa%41bbb..." must give "/aaAbbb...", so
        // the bytes behind the escape have to move up.
        const std::string with_escape = before + "%41" + after;
        ASSERT_TRUE(http::ParseTarget(with_escape, escaped));
        EXPECT_EQ(escaped.path, before + "A" + after);
        http::Target broken;
        EXPECT_FALSE(http::ParseTarget(before + "%4" + "x" + after, broken));
    }
}

}  // namespace

// Path cleaning: a table of the rules, properties over every short path, and the encoding
// that turns a clean path into a "Location" value.
#include "router/clean_path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/target.h"

namespace {

using namespace std::literals;

// One path and its cleaned form; each row serves both CleanPath and IsCleanPath.
struct CleanCase {
    std::string_view name, path, want;
};

// In "/a/b/../../../c" the first two ".." remove b and a, the third finds nothing left and is
// dropped, and c remains. A final slash survives but a final dot does not create one: "/a/./"
// gives "/a/", "/a/." gives "/a".
const CleanCase kClean[] = {
    {"empty", "", "/"},
    {"root", "/", "/"},
    {"already clean", "/teiler/12", "/teiler/12"},
    {"relative gets a root", "a/b", "/a/b"},
    {"asterisk", "*", "/*"},
    {"slash runs collapse", "//teiler//12", "/teiler/12"},
    {"only slashes", "///", "/"},
    {"dot removed", "/teiler/./12", "/teiler/12"},
    {"dot-dot eats previous", "/teiler/../teiler/12", "/teiler/12"},
    {"dot-dot at root dropped", "/../a", "/a"},
    {"dot-dots past the root", "/a/b/../../../c", "/c"},
    {"relative dot-dots", "a/../..", "/"},
    {"trailing dot", "/a/.", "/a"},
    {"trailing dot-dot", "/a/b/..", "/a"},
    {"trailing slash kept", "/teiler/12/", "/teiler/12/"},
    {"trailing slash run shrinks", "/teiler/12//", "/teiler/12/"},
    {"trailing slash after dot", "/a/./", "/a/"},
    {"all eaten, root only", "/a/../", "/"},
    {"dots in names are names", "/.../.a/a..", "/.../.a/a.."},
};

TEST(CleanPath, Rules) {
    for (const auto& c : kClean) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(router::CleanPath(c.path), c.want);
        // A path counts as clean exactly when cleaning leaves it unchanged, so the empty path does
        // not.
        EXPECT_EQ(router::IsCleanPath(c.path), c.path == c.want);
    }
}

// Every path of up to 8 bytes over "/", "." and "a" (9841 of them), which covers each
// combination of empty, ".", "..", "..." and ordinary elements, leading and trailing.
TEST(CleanPath, PropertiesOverShortPaths) {
    constexpr std::string_view kAlphabet = "/.a";
    std::string path;
    // ASSERT leaves just this lambda, so the loop below has to look for failures itself.
    auto check = [](const std::string& p) {
        const std::string clean = router::CleanPath(p);
        SCOPED_TRACE("path \"" + p + "\" cleaned \"" + clean + "\"");
        ASSERT_TRUE(clean.starts_with('/'));
        EXPECT_EQ(clean.find("//"), std::string::npos);
        EXPECT_EQ(clean.find("/./"), std::string::npos);
        EXPECT_EQ(clean.find("/../"), std::string::npos);
        // The searches above need a slash behind the dots and miss them at the end.
        EXPECT_FALSE(clean.ends_with("/.") || clean.ends_with("/.."));
        EXPECT_EQ(router::CleanPath(clean), clean);
        EXPECT_EQ(router::IsCleanPath(p), clean == p);
        // Root is exempt: "/a/.." has no final slash but cleans to "/".
        if (clean != "/") {
            EXPECT_EQ(clean.ends_with('/'), p.ends_with('/'));
        }
    };
    // Odometer over the alphabet: length grows when every position has wrapped.
    std::string digits;
    // Digits are the values 0 to 2, not characters. Lengths 0 to 8 add up to (3^9 - 1) / 2 = 9841
    // paths.
    while (digits.size() <= 8) {
        path.clear();
        for (const char d : digits) {
            path.push_back(kAlphabet[static_cast<std::size_t>(d)]);
        }
        check(path);
        std::size_t i = 0;
        // The 3 is the alphabet's size. Position 0 turns fastest: {2,0} wraps to 0 and carries,
        // giving {0,1}.
        while (i < digits.size() && ++digits[i] == 3) {
            digits[i++] = 0;
        }
        // Also true for the empty start, which grows to one digit.
        if (i == digits.size()) {
            digits.push_back(0);
        }
        if (testing::Test::HasFailure()) {
            return;
        }
    }
}

struct EncodeCase {
    std::string_view name, path, want;
};

const EncodeCase kEncode[] = {
    {"plain", "/teiler/12", "/teiler/12"},
    {"kept punctuation", "/@-_.~$&+,:;=", "/@-_.~$&+,:;="},
    {"blank", "/teiler/1 2", "/teiler/1%202"},
    {"question mark", "/a?b", "/a%3Fb"},
    {"asterisk", "/*", "/%2A"},
    {"percent", "/100%", "/100%25"},
    {"other sub-delims and hash", "/!'()#[]", "/%21%27%28%29%23%5B%5D"},
    {"controls and high bytes", "/\0\x1F\x7F\xFF"sv, "/%00%1F%7F%FF"},
};

TEST(AppendEncodedPath, EncodesAllButTheKeptSet) {
    for (const auto& c : kEncode) {
        SCOPED_TRACE(c.name);
        // Existing text must stay, as the function appends.
        std::string out = "prefix";
        router::AppendEncodedPath(c.path, out);
        EXPECT_EQ(out, "prefix" + std::string(c.want));
    }
}

// Raw control bytes would make ParseTarget refuse the text, and a bare "?" would cut the path, so
// the round trip shows both are escaped.
TEST(AppendEncodedPath, DecodesBackToEveryByte) {
    std::string path = "/";
    for (int b = 0; b < 256; ++b) {
        path.push_back(static_cast<char>(b));
    }
    std::string encoded;
    router::AppendEncodedPath(path, encoded);
    http::Target t;
    ASSERT_TRUE(http::ParseTarget(encoded, t));
    EXPECT_FALSE(t.has_query);
    EXPECT_EQ(t.path, path);
}

}  // namespace

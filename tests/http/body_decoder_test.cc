// Body decoder: counted and chunked bodies to their bytes or to Error, fed whole, split at
// every point and byte by byte, with exact consumption when the next request follows.
#include "http/body_decoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/split_feed.h"

namespace http {
namespace {

using namespace std::string_view_literals;
using testing_support::ExactCopy;
using testing_support::ForEachFeedPlan;
using Status = BodyDecoder::Status;

struct Decoded {
    Status status = Status::NeedMore;
    std::string body;
    std::size_t consumed = 0;  // over all calls
};

// Each call gets only the bytes that arrived since the last one, in a fresh exact-size
// buffer. A call that is not the last must take every byte it was given.
Decoded DecodeAll(BodyDecoder decoder, std::string_view bytes,
                  const std::vector<std::size_t>& ends) {
    Decoded out;
    std::size_t start = 0;
    for (std::size_t end : ends) {
        const ExactCopy piece(bytes.substr(start, end - start));
        const BodyDecoder::Result r = decoder.Feed(piece.view(), &out.body);
        out.status = r.status;
        EXPECT_LE(r.consumed, end - start);
        out.consumed = start + r.consumed;
        if (r.status != Status::NeedMore) {
            break;
        }
        EXPECT_EQ(r.consumed, end - start);
        start = end;
    }
    EXPECT_EQ(decoder.decoded(), out.body.size());
    EXPECT_EQ(decoder.done(), out.status == Status::Done);
    return out;
}

constexpr std::string_view kNext = "GET /teiler/6 HTTP/1.1\r\nHost: a\r\n\r\n";

struct BodyCase {
    std::string_view name;
    std::string_view bytes;
    std::optional<std::string_view> want;  // nullopt: Error
    bool next_follows = false;             // kNext is appended after bytes
    BodyFraming framing = BodyFraming::Chunked;
    std::uint64_t content_length = 0;
};

const BodyCase kCases[] = {
    {"one chunk", "b\r\n{\"Wert\":42}\r\n0\r\n\r\n", "{\"Wert\":42}"},
    {"several chunks, hex both cases", "A\r\n0123456789\r\na\r\nabcdefghij\r\n1\r\n!\r\n0\r\n\r\n",
     "0123456789abcdefghij!"},
    {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", "abc"},
    {"extensions skipped", "3;name=val\r\nabc\r\n2 ; q=\"a b\"\r\nde\r\n0;last\r\n\r\n", "abcde"},
    {"trailer fields skipped", "1\r\nx\r\n0\r\nX-Sum: 1\r\nY:\t2\r\n\r\n", "x"},
    {"empty body", "0\r\n\r\n", ""},
    {"next request follows", "2\r\nhi\r\n0\r\n\r\n", "hi", true},
    {"next request follows a trailer", "0\r\nT: v\r\n\r\n", "", true},
    {"counted body", "{\"Wert\":1}", "{\"Wert\":1}", false, BodyFraming::ContentLength, 10},
    {"counted body, next follows", "12345", "12345", true, BodyFraming::ContentLength, 5},
    {"no body", "", "", true, BodyFraming::None},

    {"no size", "\r\nabc\r\n0\r\n\r\n", std::nullopt},
    {"size not hex", "g\r\n", std::nullopt},
    {"0x prefix", "0x3\r\nabc\r\n0\r\n\r\n", std::nullopt},
    {"negative size", "-1\r\n", std::nullopt},
    {"17 hex digits", "00000000000000001\r\nx\r\n0\r\n\r\n", std::nullopt},
    {"size beyond 2^62", "4000000000000001\r\n", std::nullopt},
    {"data longer than size", "3\r\nabcd\r\n0\r\n\r\n", std::nullopt},
    {"control in trailer", "0\r\nX: \x01\r\n\r\n", std::nullopt},
};

void CheckAtEverySplit(const std::vector<BodyCase>& cases) {
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = std::string(c.bytes) + (c.next_follows ? std::string(kNext) : "");
        ForEachFeedPlan(bytes.size(), [&](const std::string& how, const auto& ends) {
            SCOPED_TRACE(how);
            const Decoded d = DecodeAll(BodyDecoder(c.framing, c.content_length), bytes, ends);
            if (!c.want) {
                EXPECT_EQ(d.status, Status::Error);
                return;
            }
            ASSERT_EQ(d.status, Status::Done);
            EXPECT_EQ(d.body, *c.want);
            EXPECT_EQ(d.consumed, c.bytes.size());
        });
    }
}

TEST(BodyDecoder, DecodesAtEverySplit) {
    CheckAtEverySplit({std::begin(kCases), std::end(kCases)});
}

// Every line of the chunked coding ends in CR LF and nothing else, and an extension is read
// to the letter: where a proxy in front of us is lenient in another way than we are, the
// two of us disagree on where the body ends, and what one takes for body bytes the other
// takes for the next request. Split at every point, so a CR at the end of one arrival
// with the LF (or anything else) at the start of the next is covered too.
TEST(BodyDecoder, ChunkLinesEndInCrLfAndExtensionsAreReadToTheLetter) {
    CheckAtEverySplit({
        {"name only", "2;a\r\nXX\r\n0\r\n\r\n", "XX"},
        {"blanks around ; and =", "2 ; a = b\r\nXX\r\n0\r\n\r\n", "XX"},
        {"tabs around ; and =", "2\t;\ta\t=\t\"v\"\r\nXX\r\n0\r\n\r\n", "XX"},
        {"quoted value with an escaped quote", "2;a=\"q\\\"x\"\r\nXX\r\n0\r\n\r\n", "XX"},
        {"quoted value: blanks, obs-text, escaped obs-text",
         "2;a=\"\t \x80\xFF\\\x80\\\t\"\r\nXX\r\n0\r\n\r\n", "XX"},
        {"every tchar in name and value",
         "2;!#$%&'*+-.^_`|~09azAZ=!#$%&'*+-.^_`|~09azAZ\r\nXX\r\n0\r\n\r\n", "XX"},
        {"several extensions", "2;a;b=c;d=\"e\" ;f\r\nXX\r\n0\r\n\r\n", "XX", true},
        {"extension on the last chunk", "0;x=y\r\n\r\n", "", true},
        {"extension on the last chunk, then a trailer", "0;x=\"y\"\r\nT: v\r\n\r\n", "", true},

        // Line ends other than CR LF.
        {"bare LF after the size", "2\nXX\r\n0\r\n\r\n", std::nullopt},
        {"bare LF after a JSON chunk's size", "a\n{\"Wert\":0}\r\n0\r\n\r\n", std::nullopt},
        {"bare CR after the size", "2\rXX\r\n0\r\n\r\n", std::nullopt},
        {"CR CR LF after the size", "2\r\r\nXX\r\n0\r\n\r\n", std::nullopt},
        {"bare LF after an extension", "2;a=b\nXX\r\n0\r\n\r\n", std::nullopt},
        {"bare LF after data", "2\r\nXX\n0\r\n\r\n", std::nullopt},
        {"bare CR after data", "2\r\nXX\r0\r\n\r\n", std::nullopt},
        {"LF CR after data", "2\r\nXX\n\r0\r\n\r\n", std::nullopt},
        {"other bytes after data", "2\r\nXXYZ0\r\n\r\n", std::nullopt},
        {"bare LF in the last chunk", "0\n\r\n", std::nullopt},
        {"bare LF after the last chunk's extension", "0;x\n\r\n", std::nullopt},
        {"trailer line ending in bare LF", "0\r\nT: v\n\r\n", std::nullopt},
        {"trailer line ending in bare CR", "0\r\nT: v\rU: w\r\n\r\n", std::nullopt},
        {"final empty line a bare LF", "0\r\n\n", std::nullopt},
        {"final empty line after a trailer a bare LF", "0\r\nT: v\r\n\n", std::nullopt},
        {"final empty line a bare CR", "0\r\n\rX", std::nullopt},
        {"all LF", "2\nXX\n0\n\n", std::nullopt},

        // What may follow the size, and an extension's own grammar.
        {"blank, then no ;", "2 XX\r\nXX\r\n0\r\n\r\n", std::nullopt},
        {"blank before the line end", "2 \r\nXX\r\n0\r\n\r\n", std::nullopt},
        {"; then a bare LF", "2;\nXX\r\n0\r\n\r\n", std::nullopt},
        {"empty name", "2;\r\nXX\r\n0\r\n\r\n", std::nullopt},
        {"empty name between two ;", "2;a;;b\r\nXX\r\n0\r\n\r\n", std::nullopt},
        {"= without a name", "2;=b\r\nXX\r\n0\r\n\r\n", std::nullopt},
        {"= without a value", "2;a=\r\nXX\r\n0\r\n\r\n", std::nullopt},
        {"= =", "2;a==b\r\nXX\r\n0\r\n\r\n", std::nullopt},
        {"unterminated quoted value", "2;a=\"unterminated\r\nXX\r\n0\r\n\r\n", std::nullopt},
        {"= after a value", "2;a=b=c\r\nXX\r\n0\r\n\r\n", std::nullopt},
        {"bytes after the closing quote", "2;a=\"x\"y\r\nXX\r\n0\r\n\r\n", std::nullopt},
        {"name, blank, name", "2;a b\r\nXX\r\n0\r\n\r\n", std::nullopt},
        {"blank after a name before the line end", "2;a \r\nXX\r\n0\r\n\r\n", std::nullopt},
        {"value, blank, value", "2;a=b c\r\nXX\r\n0\r\n\r\n", std::nullopt},
        {"separator in a name", "2;a@b\r\nXX\r\n0\r\n\r\n", std::nullopt},
        {"separator in a token value", "2;a=b/c\r\nXX\r\n0\r\n\r\n", std::nullopt},
        {"control in a name", "2;a\x01\r\nXX\r\n0\r\n\r\n", std::nullopt},
        {"NUL in a token value", "2;a=b\0\r\nXX\r\n0\r\n\r\n"sv, std::nullopt},
        {"DEL in a quoted value", "2;a=\"\x7F\"\r\nXX\r\n0\r\n\r\n", std::nullopt},
        {"CR LF in a quoted value", "2;a=\"x\r\ny\"\r\nXX\r\n0\r\n\r\n", std::nullopt},
        {"control after a backslash", "2;a=\"\\\x01\"\r\nXX\r\n0\r\n\r\n", std::nullopt},
        {"CR after a backslash", "2;a=\"\\\r\n\"\r\nXX\r\n0\r\n\r\n", std::nullopt},
    });
}

TEST(BodyDecoder, TruncatedBodyNeedsMore) {
    const std::string_view chunked = "5\r\nhello\r\n0\r\nT: 1\r\n\r\n";
    for (std::size_t n = 0; n < chunked.size(); ++n) {
        SCOPED_TRACE(n);
        BodyDecoder decoder(BodyFraming::Chunked, 0);
        const BodyDecoder::Result r = decoder.Feed(ExactCopy(chunked.substr(0, n)).view(), nullptr);
        EXPECT_EQ(r.status, Status::NeedMore);
        EXPECT_EQ(r.consumed, n);
    }
    BodyDecoder counted(BodyFraming::ContentLength, 3);
    EXPECT_EQ(counted.Feed("ab", nullptr).status, Status::NeedMore);
    EXPECT_EQ(counted.decoded(), 2u);
}

TEST(BodyDecoder, BoundsWhatItSkips) {
    const auto trailers = [](std::size_t size) {
        std::string s = "0\r\n";
        while (s.size() < size) {
            s += "T: v\r\n";
        }
        return s + "\r\n";
    };
    struct Case {
        std::string_view name;
        std::string bytes;
        Status want;
    };
    const Case cases[] = {
        {"4000-byte extension", "1;" + std::string(4000, 'e') + "\r\nx\r\n0\r\n\r\n", Status::Done},
        {"5000-byte extension", "1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n",
         Status::Error},
        {"4000-byte quoted value", "1;e=\"" + std::string(4000, 'q') + "\"\r\nx\r\n0\r\n\r\n",
         Status::Done},
        {"5000-byte quoted value", "1;e=\"" + std::string(5000, 'q') + "\"\r\nx\r\n0\r\n\r\n",
         Status::Error},
        {"60 KiB of trailer fields", trailers(60000), Status::Done},
        {"70 KiB of trailer fields", trailers(70000), Status::Error},
        {"one 70 KiB trailer field", "0\r\nT: " + std::string(70000, 't') + "\r\n\r\n",
         Status::Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BodyDecoder decoder(BodyFraming::Chunked, 0);
        EXPECT_EQ(decoder.Feed(c.bytes, nullptr).status, c.want);
    }
}

TEST(BodyDecoder, DiscardsWithoutOutput) {
    const std::string body(100000, 'z');
    BodyDecoder decoder(BodyFraming::ContentLength, body.size());
    const BodyDecoder::Result r = decoder.Feed(body + std::string(kNext), nullptr);
    EXPECT_EQ(r.status, Status::Done);
    EXPECT_EQ(r.consumed, body.size());
    EXPECT_EQ(decoder.decoded(), body.size());
    // Done stays done and takes nothing more.
    EXPECT_EQ(decoder.Feed(kNext, nullptr).consumed, 0u);
}

}  // namespace
}  // namespace http

// Reply framing without sockets: the exact head bytes and their field order, chunk frames,
// the fixed refusal replies, and the HTTP date.
#include "http/reply_framer.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/http_date.h"
#include "http/request_head.h"

namespace http {
namespace {

// A fixed date passed in through ReplyHead keeps the expected bytes the same on every run. It is
// the same instant as 784111777 in the date test below.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

TEST(ReplyFramer, HeadFieldsInFixedOrder) {
    // The head and the expected text only refer to the maps and strings declared in this test, so
    // those must be declared outside the loop and outlive the table.
    struct HeadCase {
        std::string_view name;
        ReplyHead head;
        std::string_view want;
    };
    HeaderMap json;
    // Set out of order: the wire order is by name, then the server's own fields.
    json.Set("X-Content-Type-Options", "nosniff");
    json.Set("Content-Type", "application/json");
    // An empty map and a null map pointer must both frame as a head without handler fields; the
    // table uses each.
    HeaderMap none;
    HeaderMap own_date;
    own_date.Set("Date", "Mon, 07 Nov 1994 00:00:00 GMT");
    HeaderMap own_length;
    own_length.Set("Content-Length", "0");
    // Set last name first, with a value far longer than a field's usual few bytes.
    const std::string long_location = "/teiler/" + std::string(300, '1');
    HeaderMap reversed;
    reversed.Set("X-B", "b");
    reversed.Set("X-A", "a");
    reversed.Set("Location", long_location);
    reversed.Set("Content-Type", "text/plain");
    // Assembled at run time because it contains the long location. It has to stay a named
    // variable: the row below keeps only a view of it, which would dangle over a temporary.
    const std::string reversed_want =
        "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/plain\r\nLocation: " + long_location +
        "\r\nX-A: a\r\nX-B: b\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: "
        "0\r\n\r\n";

    // The initializers are positional: status, whether the reply is HTTP/1.0, handler fields,
    // date, framing, length, Connection field. Expected order on the wire is the status line, the
    // handler's sorted fields, Date, Content-Length, Connection, Transfer-Encoding. A length is
    // written only for ContentLength framing, so the 0 in the chunked and until-close rows leaves
    // no trace. A handler's own Date or Content-Length replaces the server's and keeps its sorted
    // place, which is why that Content-Length comes before Date.
    const HeadCase cases[] = {
        {"fields set in reverse order, one of them long",
         {301, false, &reversed, kDate, Framing::ContentLength, 0, ConnectionField::None},
         reversed_want},
        {"1.1 counted, sorted fields before Date",
         {200, false, &json, kDate, Framing::ContentLength, 35, ConnectionField::None},
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Content-Type-Options: "
         "nosniff\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 35\r\n\r\n"},
        {"1.0 keep-alive",
         {404, true, &none, kDate, Framing::ContentLength, 19, ConnectionField::KeepAlive},
         "HTTP/1.0 404 Not Found\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: "
         "19\r\nConnection: keep-alive\r\n\r\n"},
        {"chunked with close: Connection before Transfer-Encoding",
         {201, false, &json, kDate, Framing::Chunked, 0, ConnectionField::Close},
         "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Content-Type-Options: "
         "nosniff\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nConnection: "
         "close\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"1.0 until close: no length at all",
         {200, true, nullptr, kDate, Framing::UntilClose, 0, ConnectionField::None},
         "HTTP/1.0 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
        {"HEAD without length",
         {405, false, &none, kDate, Framing::NoLength, 0, ConnectionField::None},
         "HTTP/1.1 405 Method Not Allowed\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
        {"handler's own Date is not doubled",
         {200, false, &own_date, kDate, Framing::ContentLength, 0, ConnectionField::None},
         "HTTP/1.1 200 OK\r\nDate: Mon, 07 Nov 1994 00:00:00 GMT\r\nContent-Length: 0\r\n\r\n"},
        {"handler's own Content-Length is not doubled",
         {200, false, &own_length, kDate, Framing::ContentLength, 0, ConnectionField::None},
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
        // Lengths of every digit count the framer meets, up to and past the held body's
        // 2048 + 1 bytes (a handler's own Content-Length may be any number).
        {"a length of four digits",
         {200, false, &none, kDate, Framing::ContentLength, 2049, ConnectionField::None},
         "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: "
         "2049\r\n\r\n"},
        {"a length of five digits",
         {200, false, &none, kDate, Framing::ContentLength, 10000, ConnectionField::None},
         "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: "
         "10000\r\n\r\n"},
        {"a length of three digits with a round status",
         {100, false, &none, kDate, Framing::ContentLength, 100, ConnectionField::None},
         "HTTP/1.1 100 Continue\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: "
         "100\r\n\r\n"},
        {"a date text of another length is copied as it is",
         {200, false, &none, "Sun, 6 Nov 94", Framing::ContentLength, 0, ConnectionField::None},
         "HTTP/1.1 200 OK\r\nDate: Sun, 6 Nov 94\r\nContent-Length: 0\r\n\r\n"},
        {"a length of one digit",
         {200, false, &none, kDate, Framing::ContentLength, 7, ConnectionField::None},
         "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: "
         "7\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "kept:";
        AppendReplyHead(c.head, out);
        EXPECT_EQ(out, "kept:" + std::string(c.want));  // appends, never overwrites
    }
}

// The map keeps its fields in wire order as they are set; setting a name again replaces
// the value where the name stands.
TEST(HeaderMap, KeepsFieldsSortedAndReplacesInPlace) {
    // Names are set out of order, and one of them twice, so sorted insertion and replacement are
    // both exercised: six calls leave five fields.
    HeaderMap m;
    m.Set("X-B", "1");
    m.Set("Content-Type", "text/plain");
    m.Set("X-A", "2");
    m.Set("Location", "/x");
    m.Set("Content-Type", "application/json");
    // This name sorts before those already present, so it must be inserted at the front and push
    // the others back.
    m.Set("A", "first");
    // Sized for the largest possible map. SortedFields reports how many entries it filled, and
    // only those first n are read.
    std::array<HeaderMap::Field, HeaderMap::kMaxFields> fields{};
    const std::size_t n = m.SortedFields(fields);
    std::string seen;
    for (std::size_t i = 0; i < n; ++i) {
        seen.append(fields[i].name).append("=").append(fields[i].value).append(" ");
    }
    EXPECT_EQ(seen, "A=first Content-Type=application/json Location=/x X-A=2 X-B=1 ");
    EXPECT_EQ(m.Get("Content-Type"), "application/json");
    // A missing name reads as an empty value, so Get alone cannot tell an absent field from an
    // empty one.
    EXPECT_EQ(m.Get("X-C"), "");
    m.Clear();
    EXPECT_EQ(m.size(), 0U);
    // After Clear the map must work like a new one: the next field lands at index 0, with nothing
    // left of the earlier ones.
    m.Set("Z", "z");
    EXPECT_EQ(m.SortedField(0).value, "z");
}

// A held reply is copied when it waits for an unread body: the copy must frame alike, a
// value too long for the inline room included.
TEST(HeaderMap, CopyHoldsTheSameFields) {
    HeaderMap m;
    m.Set("X-B", "b");
    // At 301 characters this value takes the path for text that does not fit inline, where a
    // shallow copy would still refer to the source's storage.
    m.Set("Location", "/" + std::string(300, 'l'));
    m.Set("Content-Type", "text/plain");
    HeaderMap copy(m);
    HeaderMap assigned;
    // Assignment must drop what the target held before; the lookup of this name at the end proves
    // that it is gone.
    assigned.Set("Z", "gone");
    assigned = m;
    // Clearing and refilling the source after copying exposes shared storage: a copy that still
    // pointed into the source would lose its fields or read "changed".
    m.Clear();
    m.Set("X-B", "changed");
    for (const HeaderMap* c : {&copy, &assigned}) {
        // Stops the test on a wrong count, since the indexed reads below rely on three fields
        // being there.
        ASSERT_EQ(c->size(), 3U);
        EXPECT_EQ(c->SortedField(0).name, "Content-Type");
        EXPECT_EQ(c->SortedField(0).value, "text/plain");
        EXPECT_EQ(c->SortedField(1).value, "/" + std::string(300, 'l'));
        EXPECT_EQ(c->Get("X-B"), "b");
        EXPECT_EQ(c->Get("Z"), "");
    }
}

TEST(ReplyFramer, ChunkFramesInHex) {
    std::string out;
    AppendChunk("abc", out);
    EXPECT_EQ(out, "3\r\nabc\r\n");
    out.clear();
    const std::string data(2049, 'x');
    AppendChunk(data, out);
    // 2049 is 8 * 256 + 1, hence 801 in hexadecimal. The size counts only the data, not the line
    // end that follows it.
    EXPECT_EQ(out, "801\r\n" + data + "\r\n");
    out.clear();
    AppendChunk(std::string(255, 'y'), out);
    // 255 is the largest size with two hexadecimal digits, and it shows that the digits are lower
    // case. The first four characters hold the whole size line, so the data need not be compared
    // again.
    EXPECT_EQ(out.substr(0, 4), "ff\r\n");
    // A chunk of size zero followed by the empty line that ends a trailer section without fields.
    EXPECT_EQ(kLastChunk, "0\r\n\r\n");
}

TEST(ReplyFramer, RefusalRepliesAreExact) {
    constexpr std::string_view kPrefix = "HTTP/1.1 ";
    // The refusal has neither Date nor Content-Length. Its body ends when the connection closes,
    // so the close announced here is also what delimits the body.
    constexpr std::string_view kFields =
        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    // Status text and body are kept apart because they are not always equal: for an unsupported
    // transfer encoding the status line says "501 Not Implemented" while the body names the cause.
    struct RefusalCase {
        HeadError error;
        std::string_view status_text;
        std::string_view body;
    };
    constexpr RefusalCase kCases[] = {
        {HeadError::TooLarge, "431 Request Header Fields Too Large",
         "431 Request Header Fields Too Large"},
        {HeadError::BadRequest, "400 Bad Request", "400 Bad Request"},
        {HeadError::MissingHost, "400 Bad Request: missing required Host header",
         "400 Bad Request: missing required Host header"},
        {HeadError::TooManyHosts, "400 Bad Request: too many Host headers",
         "400 Bad Request: too many Host headers"},
        {HeadError::MalformedHost, "400 Bad Request: malformed Host header",
         "400 Bad Request: malformed Host header"},
        {HeadError::InvalidHeaderName, "400 Bad Request: invalid header name",
         "400 Bad Request: invalid header name"},
        {HeadError::InvalidHeaderValue, "400 Bad Request: invalid header value",
         "400 Bad Request: invalid header value"},
        {HeadError::UnsupportedVersion, "400 Bad Request: unsupported protocol version",
         "400 Bad Request: unsupported protocol version"},
        {HeadError::UnsupportedTransferEncoding, "501 Not Implemented",
         "Unsupported transfer encoding"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.status_text);
        EXPECT_EQ(RefusalReply(c.error), std::string(kPrefix) + std::string(c.status_text) +
                                             std::string(kFields) + std::string(c.body));
    }
}

TEST(HttpDate, FormatsFixedLengthUtc) {
    struct DateCase {
        std::time_t t;
        std::string_view want;
    };
    // The first two rows need a padded day of the month, and the second is the epoch itself. The
    // third is 11016 whole days after it: 10957 up to 2000, 31 for January and 28 more, which
    // lands on the leap day that 2000 has because it is divisible by 400.
    constexpr DateCase kCases[] = {
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.want);
        // Room for exactly the date text and no terminator, so the result must be read with its
        // length and never as a C string.
        char out[kHttpDateLength];
        FormatHttpDate(c.t, out);
        EXPECT_EQ(std::string_view(out, kHttpDateLength), c.want);
    }
    // The current time cannot be compared with a fixed text, so only the shape is checked: 29
    // characters, of which the last four, from index 25, are the zone.
    EXPECT_EQ(CurrentHttpDate().size(), kHttpDateLength);
    EXPECT_EQ(CurrentHttpDate().substr(25), " GMT");
}

}  // namespace
}  // namespace http

// Request-head parser: accepted heads and what they say, rejected heads and the exact reason,
// each fed whole, split at every point and byte by byte; the head limit; linear cost.
#include "http/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/split_feed.h"

namespace http {
namespace {

using testing_support::ExactCopy;
using testing_support::ForEachFeedPlan;
using Status = HeadParser::Status;
using namespace std::string_view_literals;

// What one parse ended with, copied out of the parser so it outlives the buffers.
struct Outcome {
    // Status, error and head length of the last call. If the feed ends too early the status stays
    // NeedMore, which the callers' status checks then report.
    HeadParser::Result result;
    RequestHead head;  // views reset; see method and target
    std::string method, target;
    // Recorded while the buffer is still alive, since the pointers cannot be compared with it
    // later.
    bool views_in_last_buffer = false;
};

// Each call gets every byte so far in a fresh exact-size buffer, as the engine may move its
// buffer between reads.
Outcome ParseAll(std::string_view bytes, const std::vector<std::size_t>& ends) {
    // One parser serves all calls, so whatever it remembers between them must stay valid although
    // the bytes sit at a new address each time.
    HeadParser parser;
    Outcome out;
    // Each end is the length of a prefix, not of a new piece: ends of 3 and 10 pass the first
    // three bytes and then all ten, including the first three again.
    for (std::size_t end : ends) {
        // The copy dies at the end of this pass. A view kept from an earlier call would point into
        // freed memory, and the exact size makes a read past the given bytes leave the buffer.
        const ExactCopy buf(bytes.substr(0, end));
        out.result = parser.Parse(buf.view());
        if (out.result.status == Status::NeedMore) {
            continue;
        }
        if (out.result.status == Status::Done) {
            out.head = parser.head();
            // Method and target are copied into strings here, before the buffer they refer to is
            // gone.
            out.method = std::string(out.head.method);
            out.target = std::string(out.head.target);
            const char* begin = buf.view().data();
            // The bound is the end of the head and not of the buffer, so a view that reached into
            // the body or the next request would fail the check as well.
            const char* stop = begin + out.result.head_length;
            out.views_in_last_buffer = out.head.method.data() >= begin &&
                                       out.head.target.data() + out.head.target.size() <= stop;
            // The returned head outlives the buffer, so its views are emptied to keep a caller
            // from reading through them; the strings above hold the text.
            out.head.method = {};
            out.head.target = {};
        }
        // Done and Error are both final, so the remaining prefixes are not fed.
        break;
    }
    return out;
}

// The defaults describe a plain GET of "/" in HTTP/1.1 without a body, and a row names only what
// differs from that. Designated initializers have to follow the order of declaration, so moving a
// member means reordering the rows that use it.
struct AcceptCase {
    std::string_view name;
    std::string_view bytes;
    std::string_view method = "GET";
    std::string_view target = "/";
    int major = 1;
    int minor = 1;
    BodyFraming framing = BodyFraming::None;
    // Stays 0 when the body is chunked, even if the request also sent a length: the row with
    // Content-Length 3 beside chunked expects 0 here.
    std::uint64_t content_length = 0;
    std::size_t after_head = 0;  // bytes of body or next request that follow the head
    // Expected when Transfer-Encoding appears beside a Content-Length or in an HTTP/1.0 request.
    // Repeated equal lengths do not count as a conflict.
    bool length_conflict = false;
    bool close = false;
    bool keep_alive = false;
    // Set by an Expect field whatever its value, while expect_continue needs a single field that
    // says 100-continue. The two together tell a known expectation from an unknown one.
    bool expect_present = false;
    bool expect_continue = false;
};

// Lengths are compared as numbers, so "5" and "05" agree. The parser finishes at the empty line
// without waiting for the body: the row with repeated lengths announces five bytes, sends none,
// and is still Done. The 11 bytes after the adder's head are its JSON body, and the 35 after the
// pipelined one are the whole second request: 24 for the request line, 9 for Host and 2 for the
// empty line.
const AcceptCase kAccepted[] = {
    {.name = "divisor request",
     .bytes = "GET /teiler/12 HTTP/1.1\r\nHost: localhost:8080\r\nAccept: */*\r\n\r\n",
     .target = "/teiler/12"},
    {.name = "1.0 needs no Host",
     .bytes = "GET /teiler/12 HTTP/1.0\r\n\r\n",
     .target = "/teiler/12",
     .minor = 0},
    {.name = "bare LF line ends", .bytes = "GET / HTTP/1.1\nHost: a\n\n"},
    {.name = "mixed line ends", .bytes = "GET / HTTP/1.1\r\nHost: a\n\r\n"},
    {.name = "empty lines before the request line",
     .bytes = "\r\n\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n"},
    {.name = "adder with Content-Length and body",
     .bytes = "POST /addierer HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\n{\"Wert\":42}",
     .method = "POST",
     .target = "/addierer",
     .framing = BodyFraming::ContentLength,
     .content_length = 11,
     .after_head = 11},
    {.name = "Content-Length 0 is no body",
     .bytes = "POST /addierer HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
     .method = "POST",
     .target = "/addierer"},
    {.name = "identical Content-Length repeats",
     .bytes = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\ncontent-length:05 \r\n\r\n",
     .method = "POST",
     .framing = BodyFraming::ContentLength,
     .content_length = 5},
    {.name = "chunked, any case",
     .bytes = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n",
     .method = "POST",
     .framing = BodyFraming::Chunked},
    {.name = "chunked wins over Content-Length",
     .bytes = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: "
              "chunked\r\n\r\n",
     .method = "POST",
     .framing = BodyFraming::Chunked,
     .length_conflict = true},
    {.name = "a transfer coding in HTTP/1.0 is not trusted past this request",
     .bytes = "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
     .method = "POST",
     .minor = 0,
     .framing = BodyFraming::Chunked,
     .length_conflict = true},
    {.name = "identity is no coding, but beside a length still a reason to close",
     .bytes = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\nContent-Length: "
              "2\r\n\r\n",
     .method = "POST",
     .framing = BodyFraming::ContentLength,
     .content_length = 2,
     .length_conflict = true},
    {.name = "Connection tokens across fields",
     .bytes = "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade ,Keep-Alive\r\nConnection: "
              "CLOSE\r\n\r\n",
     .close = true,
     .keep_alive = true},
    {.name = "1.0 keep-alive",
     .bytes = "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     .minor = 0,
     .keep_alive = true},
    {.name = "Expect 100-continue",
     .bytes = "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\nx",
     .method = "POST",
     .framing = BodyFraming::ContentLength,
     .content_length = 1,
     .after_head = 1,
     .expect_present = true,
     .expect_continue = true},
    {.name = "other Expect",
     .bytes = "GET / HTTP/1.1\r\nHost: a\r\nExpect: fly\r\n\r\n",
     .expect_present = true},
    {.name = "two Expect fields are not plain 100-continue",
     .bytes = "GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nExpect: 100-continue\r\n\r\n",
     .expect_present = true},
    {.name = "HTTP/2 preface goes on like a request, without Host",
     .bytes = "PRI * HTTP/2.0\r\n\r\n",
     .method = "PRI",
     .target = "*",
     .major = 2,
     .minor = 0},
    {.name = "later 1.x minor", .bytes = "GET / HTTP/1.7\r\nHost: a\r\n\r\n", .minor = 7},
    {.name = "CONNECT needs no Host",
     .bytes = "CONNECT a.example:443 HTTP/1.1\r\n\r\n",
     .method = "CONNECT",
     .target = "a.example:443"},
    {.name = "absolute-form target",
     .bytes = "GET http://a.example/teiler/6?x=1 HTTP/1.1\r\nHost: a.example\r\n\r\n",
     .target = "http://a.example/teiler/6?x=1"},
    {.name = "empty Host value", .bytes = "GET / HTTP/1.1\r\nHost:\r\n\r\n"},
    {.name = "IPv6 Host with port", .bytes = "GET / HTTP/1.1\r\nHOST:  [::1]:8080 \r\n\r\n"},
    {.name = "Host reg-name with escape and sub-delims",
     .bytes = "GET / HTTP/1.1\r\nHost: my_host%41.ex-ample!$:\r\n\r\n"},
    {.name = "1.0 with a valid Host",
     .bytes = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n",
     .minor = 0},
    {.name = "obs-text, HTAB and empty values",
     .bytes = "GET / HTTP/1.1\r\nHost: a\r\nX-Name: \xC3\xA4\t\xFF\r\nX-Empty:\r\n\r\n"},
    {.name = "odd but valid method and name",
     .bytes = "M-1~!#$%&'*+.^_`| / HTTP/1.1\r\nHost: a\r\nX!#$%&'*+.^_`|~: v\r\n\r\n",
     .method = "M-1~!#$%&'*+.^_`|"},
    {.name = "pipelined request follows",
     .bytes = "GET /teiler/1 HTTP/1.1\r\nHost: a\r\n\r\nGET /teiler/2 HTTP/1.1\r\nHost: a\r\n\r\n",
     .target = "/teiler/1",
     .after_head = 35},
};

TEST(RequestHead, AcceptsAtEverySplit) {
    for (const AcceptCase& c : kAccepted) {
        SCOPED_TRACE(c.name);
        // Each plan cuts the same bytes differently, and the expectations do not depend on the
        // plan, so state lost between two calls shows up as a mismatch at one particular split.
        ForEachFeedPlan(c.bytes.size(), [&](const std::string& how, const auto& ends) {
            SCOPED_TRACE(how);
            const Outcome o = ParseAll(c.bytes, ends);
            // A failed assertion leaves only this lambda, so the remaining plans and rows still
            // run.
            ASSERT_EQ(o.result.status, Status::Done);
            // The head length counts from the first byte given, so empty lines skipped before the
            // request line are included. In the adder row it is the total minus the 11 body bytes.
            EXPECT_EQ(o.result.head_length, c.bytes.size() - c.after_head);
            // The caller may move its buffer between reads, so the views must refer to the bytes
            // of the final call.
            EXPECT_TRUE(o.views_in_last_buffer);
            EXPECT_EQ(o.method, c.method);
            EXPECT_EQ(o.target, c.target);
            EXPECT_EQ(o.head.major, c.major);
            EXPECT_EQ(o.head.minor, c.minor);
            EXPECT_EQ(o.head.framing, c.framing);
            EXPECT_EQ(o.head.content_length, c.content_length);
            EXPECT_EQ(o.head.length_conflict, c.length_conflict);
            EXPECT_EQ(o.head.connection_close, c.close);
            EXPECT_EQ(o.head.connection_keep_alive, c.keep_alive);
            EXPECT_EQ(o.head.expect_present, c.expect_present);
            EXPECT_EQ(o.head.expect_continue, c.expect_continue);
        });
    }
}

// A head that must be refused and the one reason expected. Where a head breaks several rules, the
// expected reason fixes the order of the checks.
struct RejectCase {
    std::string_view name;
    std::string_view bytes;
    HeadError want;
};

using E = HeadError;
// Line errors win in line order. Only then come the checks of the whole head: Host count, Host
// form, transfer coding, length. Thus a malformed Host followed by a bad field name gives
// InvalidHeaderName, and a malformed Host beside gzip gives MalformedHost. The row with a NUL
// needs the sv suffix, because a view made from a plain literal would end at that byte. The 63-bit
// row uses 2^63, one more than a signed 64-bit integer can hold.
const RejectCase kRejected[] = {
    // Request line (RFC 9112 3).
    {"lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n", E::BadRequest},
    {"two-digit minor", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", E::BadRequest},
    {"no minor", "GET / HTTP/1\r\nHost: a\r\n\r\n", E::BadRequest},
    {"no version", "GET /\r\nHost: a\r\n\r\n", E::BadRequest},
    {"double blank", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", E::BadRequest},
    {"HTAB separator", "GET\t/ HTTP/1.1\r\nHost: a\r\n\r\n", E::BadRequest},
    {"blank in target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", E::BadRequest},
    {"control in target", "GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", E::BadRequest},
    {"DEL in target", "GET /a\x7F HTTP/1.1\r\nHost: a\r\n\r\n", E::BadRequest},
    {"leading blank", " GET / HTTP/1.1\r\nHost: a\r\n\r\n", E::BadRequest},
    {"method not a token", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", E::BadRequest},
    {"bare CR ends the line", "GET / HTTP/1.1\rHost: a\r\n\r\n", E::BadRequest},
    {"too many empty lines first",
     "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n"
     "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
     E::BadRequest},
    {"major version 2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", E::UnsupportedVersion},
    {"version 0.9", "GET / HTTP/0.9\r\n\r\n", E::UnsupportedVersion},
    {"PRI with another target", "PRI / HTTP/2.0\r\nHost: a\r\n\r\n", E::UnsupportedVersion},
    // Field lines (RFC 9112 5).
    {"obs-fold", "GET / HTTP/1.1\r\nHost: a\r\nX: b\r\n  c\r\n\r\n", E::BadRequest},
    {"fold as first field", "GET / HTTP/1.1\r\n\tHost: a\r\n\r\n", E::BadRequest},
    {"no colon", "GET / HTTP/1.1\r\nHost: a\r\nnocolon\r\n\r\n", E::BadRequest},
    {"CR inside the name", "GET / HTTP/1.1\r\nHost: a\r\nX\rY: b\r\n\r\n", E::BadRequest},
    {"blank before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", E::InvalidHeaderName},
    {"empty name", "GET / HTTP/1.1\r\nHost: a\r\n: b\r\n\r\n", E::InvalidHeaderName},
    {"non-token name", "GET / HTTP/1.1\r\nHost: a\r\nX(y): b\r\n\r\n", E::InvalidHeaderName},
    {"obs-text in name", "GET / HTTP/1.1\r\nHost: a\r\nX\xC3\xA4: b\r\n\r\n", E::InvalidHeaderName},
    {"control in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n", E::InvalidHeaderValue},
    {"NUL in value", "GET / HTTP/1.1\r\nX: a\0z\r\nHost: a\r\n\r\n"sv, E::InvalidHeaderValue},
    {"DEL in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7F\r\n\r\n", E::InvalidHeaderValue},
    {"CR inside a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", E::InvalidHeaderValue},
    {"CR before CRLF", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\r\n\r\n", E::InvalidHeaderValue},
    // Line errors are reported in line order, before the checks of the whole head.
    {"first bad line wins", "GET / HTTP/1.1\r\nX y: a\r\nX: \x01\r\n\r\n", E::InvalidHeaderName},
    {"line error before missing Host", "GET / HTTP/1.1\r\nX: \x02\r\n\r\n", E::InvalidHeaderValue},
    // Host (RFC 9112 3.2, RFC 3986 3.2.2).
    {"1.1 without Host", "GET /teiler/12 HTTP/1.1\r\n\r\n", E::MissingHost},
    {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", E::TooManyHosts},
    {"Host with blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", E::MalformedHost},
    {"Host with userinfo", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", E::MalformedHost},
    {"Host with path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", E::MalformedHost},
    {"Host port not digits", "GET / HTTP/1.1\r\nHost: a:8o\r\n\r\n", E::MalformedHost},
    {"Host unclosed bracket", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", E::MalformedHost},
    {"Host empty brackets", "GET / HTTP/1.1\r\nHost: []\r\n\r\n", E::MalformedHost},
    {"Host junk after bracket", "GET / HTTP/1.1\r\nHost: [::1]x\r\n\r\n", E::MalformedHost},
    {"Host bad escape", "GET / HTTP/1.1\r\nHost: a%4\r\n\r\n", E::MalformedHost},
    {"Host non-ASCII", "GET / HTTP/1.1\r\nHost: \xC3\xA4\r\n\r\n", E::MalformedHost},
    {"1.0 with bad Host", "GET / HTTP/1.0\r\nHost: a b\r\n\r\n", E::MalformedHost},
    {"control in the Host value", "GET / HTTP/1.1\r\nHost: a\x01b\r\n\r\n", E::InvalidHeaderValue},
    {"control in a second Host", "GET / HTTP/1.1\r\nHost: a\r\nHost: \x7F\r\n\r\n",
     E::InvalidHeaderValue},
    {"HTAB inside the Host value", "GET / HTTP/1.1\r\nHost: a\tb\r\n\r\n", E::MalformedHost},
    {"bad Host, then another", "GET / HTTP/1.1\r\nHost: a b\r\nHost: c\r\n\r\n", E::TooManyHosts},
    {"bad Host, then a bad line", "GET / HTTP/1.1\r\nHost: a b\r\nX y: z\r\n\r\n",
     E::InvalidHeaderName},
    {"Host checks come first", "GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", E::MissingHost},
    {"bad Host before bad coding", "GET / HTTP/1.1\r\nHost: a b\r\nTransfer-Encoding: gzip\r\n\r\n",
     E::MalformedHost},
    // Transfer-Encoding (RFC 9112 6.1).
    {"unknown coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
     E::UnsupportedTransferEncoding},
    {"two codings", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     E::BadRequest},
    {"two TE fields",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
     "Transfer-Encoding: chunked\r\n\r\n",
     E::BadRequest},
    {"empty TE", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: \r\n\r\n", E::BadRequest},
    {"bad coding before bad length",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n"
     "Transfer-Encoding: br\r\n\r\n",
     E::UnsupportedTransferEncoding},
    // Content-Length (RFC 9110 8.6).
    {"length not digits", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1a\r\n\r\n",
     E::BadRequest},
    {"negative length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", E::BadRequest},
    {"signed length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\n", E::BadRequest},
    {"empty length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", E::BadRequest},
    {"length list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\n", E::BadRequest},
    {"lengths differ",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n"
     "\r\n",
     E::BadRequest},
    {"length beyond 63 bits",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808"
     "\r\n\r\n",
     E::BadRequest},
    {"length beyond 64 bits",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999"
     "\r\n\r\n",
     E::BadRequest},
    {"bad length with chunked",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
     "Content-Length: z\r\n\r\n",
     E::BadRequest},
};

TEST(RequestHead, RejectsAtEverySplit) {
    for (const RejectCase& c : kRejected) {
        SCOPED_TRACE(c.name);
        ForEachFeedPlan(c.bytes.size(), [&](const std::string& how, const auto& ends) {
            SCOPED_TRACE(how);
            const Outcome o = ParseAll(c.bytes, ends);
            // Checked before the reason, which means something only when the status is Error.
            ASSERT_EQ(o.result.status, Status::Error);
            // The reason must be the same at every split, so the parser may not report a different
            // error just because a later line has already arrived.
            EXPECT_EQ(o.result.error, c.want);
        });
    }
}

// The request line's target is taken a word at a time where it can: a blank or a control
// at any offset of a long target, across several words, ends it (and so refuses the line),
// while any other byte is part of it.
TEST(RequestHead, TargetEndsAtEachBlankOrControlAtEveryOffset) {
    // The offset counts from the start of the target, where 0 is the slash. With at = 1 the tested
    // byte follows the slash directly, and with at = 24 it comes after 23 letters, so with
    // eight-byte words each position within a word is met three times.
    for (std::size_t at = 1; at <= 24; ++at) {
        SCOPED_TRACE(at);
        const std::string before = "GET /" + std::string(at - 1, 'a');
        // Nine more letters keep the tested byte from being the last of the target, so a scan that
        // works on whole words has ordinary bytes on both sides of it.
        const std::string after = std::string(9, 'b') + " HTTP/1.1\r\nHost: a\r\n\r\n";
        // The edges of the refused ranges: NUL and 0x1F bound the controls, the blank comes right
        // after them, and DEL stands alone at 0x7F. The blank is refused too, because the letters
        // after it are then read as the version.
        for (const char bad : {'\0', '\x01', '\x1F', ' ', '\x7F'}) {
            HeadParser parser;
            // Appending the byte as a char keeps a NUL in the string, where a C string would end.
            const ExactCopy buf(before + bad + after);
            const HeadParser::Result r = parser.Parse(buf.view());
            // Printed as a number, since these characters would be invisible or garbled in a
            // failure message.
            ASSERT_EQ(r.status, Status::Error) << int{bad};
            EXPECT_EQ(r.error, HeadError::BadRequest);
        }
        // The nearest accepted neighbours: '!' is one above the blank and '~' one below DEL. 0x80
        // and 0xFF have the high bit set and are negative where char is signed, so a signed
        // comparison would mistake them for controls.
        for (const char plain : {'!', '~', '\x80', '\xFF'}) {
            HeadParser parser;
            const ExactCopy buf(before + plain + after);
            ASSERT_EQ(parser.Parse(buf.view()).status, Status::Done) << int{plain};
            // The target is a view into buf, which is therefore a named variable that lives until
            // the end of the loop body.
            EXPECT_EQ(parser.head().target,
                      "/" + std::string(at - 1, 'a') + plain + std::string(9, 'b'));
        }
    }
}

TEST(RequestHead, ErrorAndDoneAreSticky) {
    HeadParser bad;
    // The request line alone is enough for the refusal; the parser does not wait for the rest of
    // the head.
    ASSERT_EQ(bad.Parse("GET / HTTP/3.0\r\n").status, Status::Error);
    // Once refused, the parser repeats the first error even when it is given a longer input with a
    // complete head.
    const HeadParser::Result again = bad.Parse("GET / HTTP/3.0\r\nHost: a\r\n\r\n");
    EXPECT_EQ(again.status, Status::Error);
    EXPECT_EQ(again.error, HeadError::UnsupportedVersion);

    HeadParser good;
    const std::string first = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(good.Parse(first).status, Status::Done);
    // The same bytes at a new address: the views follow them.
    const std::string moved = first + "more";
    const HeadParser::Result r = good.Parse(moved);
    EXPECT_EQ(r.status, Status::Done);
    EXPECT_EQ(r.head_length, first.size());
    // Compares addresses and not text, because the old buffer holds the same characters. The 4
    // skips "GET " to the first byte of the target.
    EXPECT_EQ(good.head().target.data(), moved.data() + 4);

    // Without Reset the parser would go on reporting the finished request. The next head differs
    // in its minor version, so a value left over from the first one would be noticed.
    good.Reset();
    const HeadParser::Result next = good.Parse("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(next.status, Status::Done);
    EXPECT_EQ(good.head().minor, 0);
}

// A head of exactly `size` bytes: request line, Host, one filler field, empty line.
std::string HeadOfSize(std::size_t size) {
    // The fixed parts take 32 bytes, 28 here and 4 at the end, so size must be at least 32. Below
    // that the unsigned subtraction in the return would wrap to a huge count.
    const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
    const std::string end = "\r\n\r\n";
    // The filler makes up the difference: a size of 100 gives 68 letters.
    return start + std::string(size - start.size() - end.size(), 'x') + end;
}

TEST(RequestHead, LimitIsCountedInBytesRead) {
    // Owns its bytes, unlike the other case tables, because the inputs are built at run time from
    // the limit.
    struct Case {
        std::string_view name;
        std::string bytes;
        Status want;
    };
    // A complete head may use the limit in full and fails one byte later. An unfinished one fails
    // as soon as the limit is reached, since not even one more byte could complete it within the
    // limit; one byte less still waits for more.
    const Case cases[] = {
        {"head ends at the limit", HeadOfSize(kMaxHeadBytes), Status::Done},
        {"head ends one byte later", HeadOfSize(kMaxHeadBytes + 1), Status::Error},
        {"one byte short of the limit, no line end", std::string(kMaxHeadBytes - 1, 'G'),
         Status::NeedMore},
        {"limit reached, no line end", std::string(kMaxHeadBytes, 'G'), Status::Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeadParser parser;
        // The copy is a temporary that is gone after this statement, so only the result may be
        // used below and not the views in the parser's head.
        const HeadParser::Result r = parser.Parse(ExactCopy(c.bytes).view());
        EXPECT_EQ(r.status, c.want);
        if (r.status == Status::Error) {
            EXPECT_EQ(r.error, HeadError::TooLarge);
        }
    }
}

TEST(RequestHead, BadLineBeforeTheLimitWinsOverTooLarge) {
    // The third line is complete and has a blank in its name, so it is already wrong long before
    // the limit.
    std::string bytes = "GET / HTTP/1.1\r\nHost: a\r\nX y: z\r\n";
    // Growing the input to ten bytes past the limit makes both errors apply at once. The one that
    // comes first in the bytes must be reported, although the parser is given everything in a
    // single call.
    bytes.resize(kMaxHeadBytes + 10, 'x');
    HeadParser parser;
    const HeadParser::Result r = parser.Parse(bytes);
    ASSERT_EQ(r.status, Status::Error);
    EXPECT_EQ(r.error, HeadError::InvalidHeaderName);
}

// Feeds bytes growing by step each call. A parser that rescanned what it had already seen
// would take about size^2 / (2 * step) byte visits here, which does not finish.
HeadParser::Result FeedGrowing(const std::string& bytes, std::size_t step) {
    // The same parser sees all the growing prefixes, so it can go on from where it stopped; a new
    // one for each call would have to start over.
    HeadParser parser;
    HeadParser::Result r;
    // The loop has no condition of its own because the last prefix must be parsed before the exit
    // is decided. The step must not be 0, or an unfinished head would be fed forever.
    for (std::size_t end = step;; end += step) {
        // The end may run past the input and is cut back: ten bytes with a step of 7 are fed as 7
        // and then 10.
        r = parser.Parse(std::string_view(bytes).substr(0, std::min(end, bytes.size())));
        // Leaves on a final status or once all bytes have been given, so an incomplete head comes
        // back as NeedMore instead of looping on.
        if (r.status != Status::NeedMore || end >= bytes.size()) {
            return r;
        }
    }
}

TEST(RequestHead, LargeHeadsCostTheirLengthOnce) {
    // Many tiny lines stress the work done for each field, in contrast to the single long line
    // below.
    const std::string tiny_fields = [] {
        std::string s = "POST /addierer HTTP/1.1\r\nHost: a\r\n";
        // A field takes 6 bytes. The last one starts at most 17 bytes below the limit and so ends
        // at most 11 below it; the closing line end leaves the head at least 9 bytes short of the
        // limit, so it is still accepted.
        while (s.size() < kMaxHeadBytes - 16) {
            s += "A: b\r\n";
        }
        return s + "\r\n";
    }();
    // One line that fills almost the whole head is the worst case for a parser that searches for
    // the line end from the start of the line on every call.
    const std::string one_long_field = HeadOfSize(kMaxHeadBytes - 100);

    for (const std::string* bytes : {&tiny_fields, &one_long_field}) {
        // A step of 1 gives the most calls and stops between each CR and its LF, 7 moves the cuts
        // through the six-byte fields, and 1000 resembles larger reads.
        for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
            const HeadParser::Result r = FeedGrowing(*bytes, step);
            // No time is measured: a parser with quadratic cost shows itself by the test not
            // finishing, and these checks make sure that the whole head was really read.
            ASSERT_EQ(r.status, Status::Done);
            EXPECT_EQ(r.head_length, bytes->size());
        }
    }
}

}  // namespace
}  // namespace http

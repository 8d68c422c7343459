#include "http/reply_framer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "common/small_decimal.h"
#include "http/http_date.h"
#include "http/status.h"

namespace http {
namespace {

// Writes a reply head into room the caller has made sure of. Literals are copied with their
// length known at compile time, so the short pieces of a head need no library call each.
class HeadWriter {
public:
    explicit HeadWriter(char* dst) : dst_(dst) {}

    template <std::size_t N>
    void Put(const char (&literal)[N]) {
        std::memcpy(dst_, literal, N - 1);
        dst_ += N - 1;
    }
    void Put(std::string_view text) {
        std::memcpy(dst_, text.data(), text.size());
        dst_ += text.size();
    }
    template <std::size_t N>
    void PutFixed(const char* text) {
        std::memcpy(dst_, text, N);
        dst_ += N;
    }
    void PutField(std::string_view name, std::string_view value) {
        Put(name);
        Put(": ");
        Put(value);
        Put("\r\n");
    }
    void PutDecimal(std::uint64_t v) {
        // Status codes and most held bodies' lengths have at most four digits: written two
        // at a time from a table, without the general conversion's set-up.
        if (v < 10000) {
            dst_ = small_decimal::Put(dst_, static_cast<unsigned>(v));
            return;
        }
        dst_ = std::to_chars(dst_, dst_ + kDecimalRoom, v).ptr;
    }
    [[nodiscard]] char* end() const { return dst_; }

    static constexpr std::size_t kDecimalRoom = 20;

private:
    char* dst_;
};

// The status line but its reason phrase: "HTTP/1.x ", the code, " " and CRLF.
constexpr std::size_t kStatusRoom = 9 + HeadWriter::kDecimalRoom + 1 + 2;
// The fields the framer adds itself, at their longest, but the date text, and the empty line:
// "Date: " CRLF, "Content-Length: " n CRLF, "Connection: keep-alive" CRLF and
// "Transfer-Encoding: chunked" CRLF.
constexpr std::size_t kFixedFieldsRoom = 8 + 16 + HeadWriter::kDecimalRoom + 2 + 24 + 28 + 2;

}  // namespace

ReplyDecision DecideReply(const ReplyFacts& facts) {
    ReplyDecision d;
    const bool held_whole = facts.body_complete && facts.body_bytes <= kReplyBufferBytes;
    if (facts.head_request) {
        // A HEAD reply never has a body; its length is stated only when it is both known
        // and non-zero.
        d.framing =
            held_whole && facts.body_bytes >= 1 ? Framing::ContentLength : Framing::NoLength;
    } else if (held_whole) {
        d.framing = Framing::ContentLength;
    } else {
        d.framing = facts.http10 ? Framing::UntilClose : Framing::Chunked;
    }
    // "close" ends the connection in any version, even beside a "keep-alive". HTTP/1.0 keeps
    // it only when asked to, and only when the client can tell where the body ends: a counted
    // body, or none at all after HEAD.
    const bool delimited_for_10 = d.framing == Framing::ContentLength || facts.head_request;
    d.keep_alive = facts.must_close == MustClose::No && !facts.close_token &&
                   (!facts.http10 || (facts.keep_alive_token && delimited_for_10));
    // HTTP/1.1 persists unless told, HTTP/1.0 closes unless told: each version hears only
    // the exception, and an announced close is heard by both.
    if (facts.must_close == MustClose::Saying || (!d.keep_alive && !facts.http10)) {
        d.connection = ConnectionField::Close;
    } else if (d.keep_alive && facts.http10) {
        d.connection = ConnectionField::KeepAlive;
    }
    return d;
}

void AppendReplyHead(const ReplyHead& head, std::string& out) {
    const std::size_t count = head.fields != nullptr ? head.fields->size() : 0;
    const std::string_view reason = ReasonPhrase(head.status);
    // Room for the longest head these fields can make, taken in out at once and written
    // straight into, then cut to what was written: one growth of out and no capacity check
    // per piece, which a pipelined burst framing reply after reply into one buffer feels.
    std::size_t room = kStatusRoom + reason.size() + kFixedFieldsRoom + head.date.size();
    for (std::size_t i = 0; i < count; ++i) {
        const HeaderMap::Field field = head.fields->SortedField(i);
        room += field.name.size() + field.value.size() + 4;
    }
    const std::size_t at = out.size();
    out.resize(at + room);
    HeadWriter w(out.data() + at);

    // The usual status line in one piece, of a length known when compiling.
    if (head.status == 200) {
        w.Put(head.http10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n");
    } else {
        w.Put(head.http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
        w.PutDecimal(static_cast<std::uint64_t>(head.status));
        w.Put(" ");
        w.Put(reason);
        w.Put("\r\n");
    }
    bool has_date = false;
    bool has_length = false;
    for (std::size_t i = 0; i < count; ++i) {
        const HeaderMap::Field field = head.fields->SortedField(i);
        w.PutField(field.name, field.value);
        has_date = has_date || field.name == "Date";
        has_length = has_length || field.name == "Content-Length";
    }
    if (!has_date) {
        w.Put("Date: ");
        // The clock's text always has the fixed length: copied as such, without a call.
        if (head.date.size() == kHttpDateLength) {
            w.PutFixed<kHttpDateLength>(head.date.data());
        } else {
            w.Put(head.date);
        }
        w.Put("\r\n");
    }
    if (head.framing == Framing::ContentLength && !has_length) {
        w.Put("Content-Length: ");
        w.PutDecimal(head.content_length);
        w.Put("\r\n");
    }
    if (head.connection == ConnectionField::Close) {
        w.Put("Connection: close\r\n");
    } else if (head.connection == ConnectionField::KeepAlive) {
        w.Put("Connection: keep-alive\r\n");
    }
    if (head.framing == Framing::Chunked) {
        w.Put("Transfer-Encoding: chunked\r\n");
    }
    w.Put("\r\n");
    out.resize(static_cast<std::size_t>(w.end() - out.data()));
}

void AppendChunk(std::string_view data, std::string& out) {
    std::array<char, 16> size{};
    const auto res = std::to_chars(size.data(), size.data() + size.size(), data.size(), 16);
    out.append(size.data(), res.ptr);
    out.append("\r\n");
    out.append(data);
    out.append("\r\n");
}

std::string_view RefusalReply(HeadError error) {
#define REFUSAL(status_text, body)                    \
    "HTTP/1.1 " status_text                           \
    "\r\nContent-Type: text/plain; charset=utf-8\r\n" \
    "Connection: close\r\n\r\n" body
    switch (error) {
        case HeadError::TooLarge:
            return REFUSAL("431 Request Header Fields Too Large",
                           "431 Request Header Fields Too Large");
        case HeadError::UnsupportedTransferEncoding:
            return REFUSAL("501 Not Implemented", "Unsupported transfer encoding");
        case HeadError::MissingHost:
            return REFUSAL("400 Bad Request: missing required Host header",
                           "400 Bad Request: missing required Host header");
        case HeadError::TooManyHosts:
            return REFUSAL("400 Bad Request: too many Host headers",
                           "400 Bad Request: too many Host headers");
        case HeadError::MalformedHost:
            return REFUSAL("400 Bad Request: malformed Host header",
                           "400 Bad Request: malformed Host header");
        case HeadError::InvalidHeaderName:
            return REFUSAL("400 Bad Request: invalid header name",
                           "400 Bad Request: invalid header name");
        case HeadError::InvalidHeaderValue:
            return REFUSAL("400 Bad Request: invalid header value",
                           "400 Bad Request: invalid header value");
        case HeadError::UnsupportedVersion:
            return REFUSAL("400 Bad Request: unsupported protocol version",
                           "400 Bad Request: unsupported protocol version");
        case HeadError::BadRequest:
            break;
    }
    return REFUSAL("400 Bad Request", "400 Bad Request");
#undef REFUSAL
}

}  // namespace http

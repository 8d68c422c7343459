#include "http/reply_framer.h"

#include <array>
#include <charconv>

#include "http/status.h"

namespace http {
namespace {

void AppendDecimal(std::uint64_t v, std::string& out) {
    std::array<char, 20> digits{};
    const auto res = std::to_chars(digits.data(), digits.data() + digits.size(), v);
    out.append(digits.data(), res.ptr);
}

void AppendField(std::string_view name, std::string_view value, std::string& out) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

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
    out.append(head.http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    AppendDecimal(static_cast<std::uint64_t>(head.status), out);
    out.push_back(' ');
    out.append(ReasonPhrase(head.status));
    out.append("\r\n");

    std::array<HeaderMap::Field, HeaderMap::kMaxFields> fields{};
    const std::size_t count = head.fields != nullptr ? head.fields->SortedFields(fields) : 0;
    bool has_date = false;
    bool has_length = false;
    for (std::size_t i = 0; i < count; ++i) {
        AppendField(fields[i].name, fields[i].value, out);
        has_date = has_date || fields[i].name == "Date";
        has_length = has_length || fields[i].name == "Content-Length";
    }
    if (!has_date) {
        AppendField("Date", head.date, out);
    }
    if (head.framing == Framing::ContentLength && !has_length) {
        out.append("Content-Length: ");
        AppendDecimal(head.content_length, out);
        out.append("\r\n");
    }
    if (head.connection == ConnectionField::Close) {
        out.append("Connection: close\r\n");
    } else if (head.connection == ConnectionField::KeepAlive) {
        out.append("Connection: keep-alive\r\n");
    }
    if (head.framing == Framing::Chunked) {
        out.append("Transfer-Encoding: chunked\r\n");
    }
    out.append("\r\n");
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

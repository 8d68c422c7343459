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

Framing ChooseFraming(bool http10, bool head_request, bool body_complete, std::size_t held) {
    if (head_request) {
        // A HEAD reply never has a body; its length is stated only when it is both known
        // and non-zero.
        return body_complete && held >= 1 && held <= kReplyBufferBytes ? Framing::ContentLength
                                                                       : Framing::NoLength;
    }
    if (body_complete && held <= kReplyBufferBytes) {
        return Framing::ContentLength;
    }
    return http10 ? Framing::UntilClose : Framing::Chunked;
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

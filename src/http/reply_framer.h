// Reply framing: the status line and header block around what a handler wrote, the choice
// between a counted, chunked or close-delimited body, and the fixed replies to refused heads.
// Pure: the date text and every decision come in as arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/request_head.h"

namespace http {

enum class Framing {
    ContentLength,  // the whole body is known: "Content-Length: n"
    Chunked,        // HTTP/1.1, body longer than the reply buffer: "Transfer-Encoding: chunked"
    UntilClose,     // HTTP/1.0, body longer than the reply buffer: no length, close after it
    NoLength,       // a HEAD reply whose body would be empty or longer than the reply buffer
};

// held: body bytes produced so far, at most kReplyBufferBytes + 1; body_complete: the
// handler is done and held is all of it. For HEAD, held counts the bytes the handler wrote.
[[nodiscard]] Framing ChooseFraming(bool http10, bool head_request, bool body_complete,
                                    std::size_t held);

enum class ConnectionField { None, Close, KeepAlive };

struct ReplyHead {
    int status = 200;
    bool http10 = false;  // "HTTP/1.0" status line for an HTTP/1.0 request
    const HeaderMap* fields = nullptr;
    std::string_view date;  // IMF-fixdate text; skipped when the handler set "Date"
    Framing framing = Framing::ContentLength;
    std::uint64_t content_length = 0;  // Framing::ContentLength only
    ConnectionField connection = ConnectionField::None;
};

// Appends the status line, the handler's fields by ascending name, then Date,
// Content-Length, Connection and Transfer-Encoding as the reply calls for them, and the empty
// line. A field the handler set itself ("Content-Length" for OPTIONS *) is not added twice.
void AppendReplyHead(const ReplyHead& head, std::string& out);

// RFC 9112 7.1: chunk-size in hex, CRLF, the data, CRLF. Empty data would end the body, so
// callers never pass it.
void AppendChunk(std::string_view data, std::string& out);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The interim reply to "Expect: 100-continue" (RFC 9110 10.1.1).
inline constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

// The complete reply to a head that is refused before any handler runs: always "HTTP/1.1",
// plain text, "Connection: close", no Date and no length, the connection closed after it.
[[nodiscard]] std::string_view RefusalReply(HeadError error);

}  // namespace http

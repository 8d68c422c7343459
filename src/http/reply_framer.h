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

enum class Framing : unsigned char {
    ContentLength,  // the whole body is known: "Content-Length: n"
    Chunked,        // HTTP/1.1, body longer than the reply buffer: "Transfer-Encoding: chunked"
    UntilClose,     // HTTP/1.0, body longer than the reply buffer: no length, close after it
    NoLength,       // a HEAD reply whose body would be empty or longer than the reply buffer
};

enum class ConnectionField : unsigned char { None, Close, KeepAlive };

// Why a request must be the last one on its connection, if it must. Ordered: a later cause
// outranks an earlier one.
enum class MustClose : unsigned char {
    No,
    // The reply says so only where the version's own rule calls for "Connection: close": a
    // length that cannot be trusted, a body the client may hold back for a go-ahead.
    Quietly,
    // The reply says "Connection: close" in any version: an expectation refused, a body too
    // long to throw away.
    Saying,
};

// What the reply's framing and the connection's future depend on: the request's version,
// method and "Connection" tokens, the session's own reasons to close, and the body so far.
struct ReplyFacts {
    bool http10 = false;
    bool head_request = false;
    bool close_token = false;       // the request's "Connection" holds "close"
    bool keep_alive_token = false;  // the request's "Connection" holds "keep-alive"
    MustClose must_close = MustClose::No;
    // body_bytes: body bytes produced so far, at most kReplyBufferBytes + 1 (for HEAD, the
    // bytes the handler wrote); body_complete: the handler is done and that is all of it.
    bool body_complete = true;
    std::size_t body_bytes = 0;
};

struct ReplyDecision {
    Framing framing = Framing::ContentLength;
    bool keep_alive = true;  // the connection reads the next request after this reply
    ConnectionField connection = ConnectionField::None;
};

// Every rule that ties a reply's framing to the connection's persistence (RFC 9112 6.3,
// 9.3, 9.6), decided in one place so the head it goes into and the close after it never
// disagree.
[[nodiscard]] ReplyDecision DecideReply(const ReplyFacts& facts);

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

// Request-head parsing: the request line and header fields of one request, from raw bytes
// to the few facts the engine acts on, or to the one named reason the head is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace http {

// 1 MiB of head, plus the 4096 bytes of slack a reader is allowed before giving up.
inline constexpr std::size_t kMaxHeadBytes = 1048576 + 4096;

// Why a head is refused; each maps to exactly one reply (RefusalReply in reply_framer.h).
enum class HeadError {
    TooLarge,                     // no complete head within kMaxHeadBytes: 431
    BadRequest,                   // plain 400: request line, method, version, field line,
                                  // target escapes, Content-Length, several codings
    MissingHost,                  // HTTP/1.1 without Host (CONNECT aside)
    TooManyHosts,                 // more than one Host field
    MalformedHost,                // Host value that is no valid host
    InvalidHeaderName,            // a byte outside tchar in a field name
    InvalidHeaderValue,           // a control character other than HTAB in a value
    UnsupportedVersion,           // major version other than 1 (the HTTP/2 preface aside)
    UnsupportedTransferEncoding,  // a coding other than chunked and identity: 501
};

enum class BodyFraming {
    None,           // no body at all
    ContentLength,  // exactly content_length bytes
    Chunked,        // RFC 9112 7.1 chunked coding
};

// What the engine needs of a parsed head. Views point into the buffer that was passed to
// the last HeadParser::Parse call and stay valid as long as those bytes do.
struct RequestHead {
    std::string_view method;
    std::string_view target;
    int major = 1;
    int minor = 1;

    BodyFraming framing = BodyFraming::None;
    std::uint64_t content_length = 0;
    // Both Transfer-Encoding: chunked and Content-Length were present. The body is read
    // chunked, but the connection is not trusted with a further request (RFC 9112 6.3).
    bool length_conflict = false;

    bool connection_close = false;       // a "close" token in Connection
    bool connection_keep_alive = false;  // a "keep-alive" token in Connection
    bool expect_present = false;         // an Expect field was sent
    bool expect_continue = false;        // and its value was 100-continue

    // HTTP/1.1 and later keep the connection open by default.
    [[nodiscard]] bool AtLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
};

// Incremental parser for one request head. Each call gets every byte of this request seen so
// far (the same prefix as before, possibly at a new address, plus whatever arrived since);
// it resumes from where the previous call stopped, so a head is scanned once in total no
// matter how it is split across reads.
class HeadParser {
public:
    enum class Status { NeedMore, Done, Error };
    struct Result {
        Status status = Status::NeedMore;
        // Done: the head's length in bytes, including the empty line that ends it; the body
        // or the next request starts there.
        std::size_t head_length = 0;
        HeadError error = HeadError::BadRequest;  // Error only
    };

    // Never reads past buf.end(). NeedMore until a whole head is present; TooLarge once
    // kMaxHeadBytes are present without one. After Done, head() describes the request with
    // views into buf.
    [[nodiscard]] Result Parse(std::string_view buf);
    [[nodiscard]] const RequestHead& head() const { return head_; }

    // Ready for the next request.
    void Reset();

private:
    [[nodiscard]] Result Fail(HeadError error);
    // Each takes one complete line without its line end; off is where it starts in buf.
    [[nodiscard]] std::optional<HeadError> ParseRequestLine(std::string_view line, std::size_t off);
    [[nodiscard]] std::optional<HeadError> ParseFieldLine(std::string_view line, std::size_t off);
    // The checks that need the whole head, run once the empty line has arrived.
    [[nodiscard]] std::optional<HeadError> FinishHead(std::string_view buf);
    void BindViews(std::string_view buf);

    RequestHead head_;
    // Resume state. Offsets, not pointers: the engine may move the bytes between calls.
    std::size_t line_start_ = 0;   // first byte of the line not yet parsed
    std::size_t scan_from_ = 0;    // bytes before this were already searched for LF
    std::size_t empty_lines_ = 0;  // empty lines seen before the request line
    bool request_line_done_ = false;
    bool done_ = false;
    bool failed_ = false;
    HeadError error_ = HeadError::BadRequest;
    std::size_t head_length_ = 0;
    std::size_t method_off_ = 0, method_len_ = 0, target_off_ = 0, target_len_ = 0;

    // What the field lines said, kept as counts, flags and offsets so no field allocates.
    std::size_t host_count_ = 0;
    bool host_valid_ = false;  // the first Host value, OWS trimmed, is a valid host
    std::size_t te_count_ = 0;
    std::size_t te_off_ = 0, te_len_ = 0;  // the first Transfer-Encoding value
    std::size_t content_length_count_ = 0;
    bool content_length_invalid_ = false;  // a bad value, or two that differ
    std::uint64_t content_length_ = 0;
    std::size_t expect_count_ = 0;
    bool expect_continue_ = false;  // the last Expect value was 100-continue
};

}  // namespace http

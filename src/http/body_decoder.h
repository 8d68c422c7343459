// Request bodies without their transfer framing: a counted body or the chunked coding,
// decoded as bytes arrive, in any split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request_head.h"

namespace http {

class BodyDecoder {
public:
    enum class Status {
        NeedMore,  // every input byte was consumed and the body is not complete
        Done,      // the body (and for chunked, its trailer section) is complete
        Error,     // malformed chunked coding; nothing after it can be trusted
    };
    struct Result {
        Status status = Status::NeedMore;
        std::size_t consumed = 0;  // input bytes used; bytes past a Done belong to the next
                                   // request
    };

    BodyDecoder() = default;
    BodyDecoder(BodyFraming framing, std::uint64_t content_length);

    // Decodes from in, appending body bytes to *out when out is not null (a null out
    // discards them, as the engine does for bodies nobody reads). Stops at the end of the
    // body; never reads past in.end().
    [[nodiscard]] Result Feed(std::string_view in, std::string* out);

    [[nodiscard]] bool done() const;
    // Body bytes decoded so far.
    [[nodiscard]] std::uint64_t decoded() const { return decoded_; }

private:
    // Private state of the chunked-coding machine; one value per place in RFC 9112 7.1.
    // Every chunked line must end in CR LF exactly: a peer that ends lines with a bare LF
    // or CR, or that reads an extension more loosely, would otherwise see a different
    // chunk boundary than we do, and the bytes between the two could smuggle a request.
    enum class State {
        Counted,         // Content-Length body: `remaining_` bytes to go
        Size,            // chunk-size hex digits
        ExtBws,          // blanks after the size or an extension's value: only ";" may follow
        ExtNameBws,      // after ";": blanks, then the extension's name
        ExtName,         // chunk-ext-name (a token)
        ExtNameEndBws,   // blanks after the name: "=" or ";" must follow
        ExtValueBws,     // after "=": blanks, then a token or a quoted string
        ExtToken,        // chunk-ext-val as a token
        ExtQuoted,       // inside a quoted-string value
        ExtQuotedPair,   // the byte after a backslash in a quoted string
        ExtQuotedEnd,    // just past the closing quote
        SizeLineEnd,     // LF after CR of the chunk-size line
        Data,            // chunk-data: `remaining_` bytes to go
        DataCr,          // CR after chunk-data
        DataLf,          // LF after chunk-data
        Trailer,         // a trailer field line, or the empty line that ends the body
        TrailerLineEnd,  // LF after CR of a trailer line
        Finished,
        Failed,
    };
    // The state after one byte of chunk-ext (or the CR ending the size line) in state at;
    // Failed for a byte that has no place there.
    [[nodiscard]] static State ExtensionStep(State at, char c);
    [[nodiscard]] Result Fail(std::size_t consumed);

    State state_ = State::Finished;
    // Counted and Data: bytes still to come; Size: the chunk-size read so far.
    std::uint64_t remaining_ = 0;
    std::uint64_t decoded_ = 0;
    std::size_t size_digits_ = 0;      // hex digits of the current chunk-size so far
    std::size_t extension_bytes_ = 0;  // bytes of the current chunk-ext so far
    std::size_t trailer_bytes_ = 0;    // bytes of the whole trailer section so far
    std::size_t trailer_line_length_ = 0;
};

}  // namespace http

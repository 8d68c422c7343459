// Request-body de-framing: counted bodies and the chunked coding of RFC 9112 7.1, as a
// byte-driven state machine that can stop and resume at any byte.
#include "http/body_decoder.h"

#include <algorithm>

#include "common/ascii.h"

namespace http {
namespace {

// Far beyond any body we accept, and small enough that size * 16 + 15 cannot overflow.
constexpr std::uint64_t kMaxChunkSize = std::uint64_t{1} << 62;
constexpr std::size_t kMaxSizeDigits = 16;
// Extensions carry nothing we use; a long one is only a way to make us read.
constexpr std::size_t kMaxExtensionBytes = 4096;
// Trailer fields are skipped, so they are only bounded.
constexpr std::size_t kMaxTrailerBytes = 64 * 1024;

// RFC 9110 5.6.4: qdtext = HTAB / SP / %x21 / %x23-5B / %x5D-7E / obs-text
bool IsQuotedText(char c) {
    return c == '\t' || (!ascii::IsControl(c) && c != '"' && c != '\\');
}

// quoted-pair = "\" ( HTAB / SP / VCHAR / obs-text )
bool IsQuotable(char c) {
    return c == '\t' || !ascii::IsControl(c);
}

}  // namespace

BodyDecoder::BodyDecoder(BodyFraming framing, std::uint64_t content_length) {
    switch (framing) {
        case BodyFraming::None:
            state_ = State::Finished;
            break;
        case BodyFraming::ContentLength:
            state_ = content_length == 0 ? State::Finished : State::Counted;
            remaining_ = content_length;
            break;
        case BodyFraming::Chunked:
            state_ = State::Size;
            break;
    }
}

bool BodyDecoder::done() const {
    return state_ == State::Finished;
}

BodyDecoder::Result BodyDecoder::Fail(std::size_t consumed) {
    state_ = State::Failed;
    return Result{Status::Error, consumed};
}

// RFC 9112 7.1.1: chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] ),
// chunk-ext-name = token, chunk-ext-val = token / quoted-string. Extensions are read byte by
// byte and thrown away, but to the letter: a parser in front of us that takes, say, "2 XX" or
// "2;\nXX" some other way frames the chunks differently from us.
BodyDecoder::State BodyDecoder::ExtensionStep(State at, char c) {
    switch (at) {
        case State::ExtBws:
            if (ascii::IsBlank(c)) {
                return at;
            }
            if (c == ';') {
                return State::ExtNameBws;
            }
            break;
        case State::ExtNameBws:
            if (ascii::IsBlank(c)) {
                return at;
            }
            if (ascii::IsTokenChar(c)) {
                return State::ExtName;
            }
            break;
        case State::ExtName:
        case State::ExtNameEndBws:
            if (at == State::ExtName && ascii::IsTokenChar(c)) {
                return at;
            }
            if (ascii::IsBlank(c)) {
                return State::ExtNameEndBws;
            }
            if (c == '=') {
                return State::ExtValueBws;
            }
            if (c == ';') {
                return State::ExtNameBws;
            }
            if (c == '\r' && at == State::ExtName) {
                return State::SizeLineEnd;
            }
            break;
        case State::ExtValueBws:
            if (ascii::IsBlank(c)) {
                return at;
            }
            if (ascii::IsTokenChar(c)) {
                return State::ExtToken;
            }
            if (c == '"') {
                return State::ExtQuoted;
            }
            break;
        case State::ExtQuoted:
            if (c == '"') {
                return State::ExtQuotedEnd;
            }
            if (c == '\\') {
                return State::ExtQuotedPair;
            }
            if (IsQuotedText(c)) {
                return at;
            }
            break;
        case State::ExtQuotedPair:
            if (IsQuotable(c)) {
                return State::ExtQuoted;
            }
            break;
        case State::ExtToken:
        case State::ExtQuotedEnd:
            if (at == State::ExtToken && ascii::IsTokenChar(c)) {
                return at;
            }
            if (ascii::IsBlank(c)) {
                return State::ExtBws;
            }
            if (c == ';') {
                return State::ExtNameBws;
            }
            if (c == '\r') {
                return State::SizeLineEnd;
            }
            break;
        default:  // not a chunk-ext state
            break;
    }
    return State::Failed;
}

BodyDecoder::Result BodyDecoder::Feed(std::string_view in, std::string* out) {
    std::size_t pos = 0;
    while (pos < in.size()) {
        // Body bytes are taken in runs; everything else goes one byte at a time.
        if (state_ == State::Counted || state_ == State::Data) {
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - pos));
            if (out != nullptr) {
                out->append(in.data() + pos, take);
            }
            pos += take;
            remaining_ -= take;
            decoded_ += take;
            if (remaining_ == 0) {
                state_ = state_ == State::Counted ? State::Finished : State::DataCr;
            }
            if (state_ == State::Finished) {
                return Result{Status::Done, pos};
            }
            continue;
        }

        const char c = in[pos];
        // The whole trailer section, line ends included, counts against its bound.
        if ((state_ == State::Trailer || state_ == State::TrailerLineEnd) &&
            ++trailer_bytes_ > kMaxTrailerBytes) {
            return Fail(pos);
        }
        bool size_line_ended = false;
        bool trailer_line_ended = false;
        switch (state_) {
            case State::Size:
                // RFC 9112 7.1: chunk-size = 1*HEXDIG
                if (const int digit = ascii::HexValue(c); digit >= 0) {
                    if (size_digits_ == kMaxSizeDigits) {
                        return Fail(pos);
                    }
                    remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
                    ++size_digits_;
                    if (remaining_ > kMaxChunkSize) {
                        return Fail(pos);
                    }
                } else if (size_digits_ == 0) {  // NOLINT(bugprone-branch-clone): no digit
                    return Fail(pos);
                } else if (c == ';' || ascii::IsBlank(c)) {
                    state_ = c == ';' ? State::ExtNameBws : State::ExtBws;
                    extension_bytes_ = 0;
                } else if (c == '\r') {
                    state_ = State::SizeLineEnd;
                } else {
                    // A bare LF included: the size line ends in CR LF only.
                    return Fail(pos);
                }
                break;
            case State::ExtBws:
            case State::ExtNameBws:
            case State::ExtName:
            case State::ExtNameEndBws:
            case State::ExtValueBws:
            case State::ExtToken:
            case State::ExtQuoted:
            case State::ExtQuotedPair:
            case State::ExtQuotedEnd:
                if (c != '\r' && ++extension_bytes_ > kMaxExtensionBytes) {
                    return Fail(pos);
                }
                state_ = ExtensionStep(state_, c);
                if (state_ == State::Failed) {
                    return Fail(pos);
                }
                break;
            case State::SizeLineEnd:
                if (c != '\n') {
                    return Fail(pos);
                }
                size_line_ended = true;
                break;
            case State::DataCr:
                // RFC 9112 7.1: chunk-data is followed by CRLF, exactly.
                if (c != '\r') {
                    return Fail(pos);
                }
                state_ = State::DataLf;
                break;
            case State::DataLf:
                if (c != '\n') {
                    return Fail(pos);
                }
                state_ = State::Size;
                break;
            case State::Trailer:
                // RFC 9112 7.1.2: trailer fields are skipped; the empty line ends the body.
                // Each line, the empty one too, ends in CR LF only.
                if (c == '\r') {
                    state_ = State::TrailerLineEnd;
                } else if (ascii::IsControl(c) && c != '\t') {
                    return Fail(pos);
                } else {
                    ++trailer_line_length_;
                }
                break;
            case State::TrailerLineEnd:
                if (c != '\n') {
                    return Fail(pos);
                }
                trailer_line_ended = true;
                break;
            case State::Finished:
                return Result{Status::Done, pos};
            case State::Failed:
                return Result{Status::Error, pos};
            case State::Counted:
            case State::Data:
                break;  // handled above
        }
        ++pos;

        if (size_line_ended) {
            // RFC 9112 7.1: last-chunk = 1*("0") [ chunk-ext ] CRLF, then the trailer section.
            state_ = remaining_ == 0 ? State::Trailer : State::Data;
            size_digits_ = 0;
            trailer_line_length_ = 0;
        }
        if (trailer_line_ended) {
            if (trailer_line_length_ == 0) {
                state_ = State::Finished;
                return Result{Status::Done, pos};
            }
            trailer_line_length_ = 0;
            state_ = State::Trailer;
        }
    }
    if (state_ == State::Finished) {
        return Result{Status::Done, pos};
    }
    if (state_ == State::Failed) {
        return Result{Status::Error, 0};
    }
    return Result{Status::NeedMore, pos};
}

}  // namespace http

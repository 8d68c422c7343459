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
                } else if (size_digits_ == 0) {
                    return Fail(pos);
                } else if (c == ';' || c == ' ' || c == '\t') {
                    // RFC 9112 7.1.1: chunk-ext = *( BWS ";" BWS chunk-ext-name ... )
                    state_ = State::Extension;
                    extension_bytes_ = 0;
                } else if (c == '\r') {
                    state_ = State::SizeLineEnd;
                } else if (c == '\n') {
                    size_line_ended = true;
                } else {
                    return Fail(pos);
                }
                break;
            case State::Extension:
                // Extensions are skipped unread; only their length and bytes are checked.
                if (c == '\r') {
                    state_ = State::SizeLineEnd;
                } else if (c == '\n') {
                    size_line_ended = true;
                } else if ((ascii::IsControl(c) && c != '\t') ||
                           ++extension_bytes_ > kMaxExtensionBytes) {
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
                // RFC 9112 7.1: chunk-data is followed by CRLF (a bare LF accepted, 2.2).
                if (c == '\r') {
                    state_ = State::DataLf;
                } else if (c == '\n') {
                    state_ = State::Size;
                } else {
                    return Fail(pos);
                }
                break;
            case State::DataLf:
                if (c != '\n') {
                    return Fail(pos);
                }
                state_ = State::Size;
                break;
            case State::Trailer:
                // RFC 9112 7.1.2: trailer fields are skipped; the empty line ends the body.
                if (c == '\r') {
                    state_ = State::TrailerLineEnd;
                } else if (c == '\n') {
                    trailer_line_ended = true;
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

// The JSON text of a divisor reply, rendered piece by piece into whatever room the caller
// offers, so that a list of many thousand divisors is never held as text whole.
#include "endpoints/teiler_body.h"

#include <algorithm>
#include <string_view>

#include "endpoints/decimal.h"

namespace endpoints {
namespace {

constexpr std::string_view kOpening = "{\"Wert\":";
constexpr std::string_view kListStart = ",\"Teiler\":[";
constexpr std::string_view kClosing = "]}";

char* Put(char* dst, std::string_view text) {
    return std::copy(text.begin(), text.end(), dst);
}

// Plain decimal, as RFC 8259 section 6 writes an integer: '-' for negatives, no leading
// zeros, no exponent. Takes 21 bytes of room: the sign and PutDecimal's.
char* PutNumber(char* dst, std::int64_t v) {
    if (v < 0) {
        *dst++ = '-';
    }
    return PutDecimal(dst,
                      v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v));
}

// A divisor and the comma before it: the room RenderDivisors keeps free for each.
constexpr std::size_t kDivisorRoom = 1 + kDecimalRoom;

}  // namespace

std::size_t TeilerText::RenderPiece(char* dst) {
    char* end = dst;
    if (part_ == Part::Opening) {
        end = Put(end, kOpening);
        end = PutNumber(end, wert_);
        end = Put(end, kListStart);
        part_ = Part::Divisors;
        return static_cast<std::size_t>(end - dst);
    }
    if (in_block_ == block_.size() && more_ != nullptr) {
        block_ = more_->Next();
        in_block_ = 0;
    }
    if (in_block_ == block_.size()) {
        end = Put(end, kClosing);
        part_ = Part::Done;
        return static_cast<std::size_t>(end - dst);
    }
    if (!first_divisor_) {
        *end++ = ',';
    }
    first_divisor_ = false;
    end = PutNumber(end, block_[in_block_++]);
    return static_cast<std::size_t>(end - dst);
}

// The bulk of a long reply: one pass over the block at hand, as far as the room goes, with
// no per-piece state to keep.
std::size_t TeilerText::RenderDivisors(std::span<char> out) {
    char* const begin = out.data();
    char* const last = begin + out.size() - kDivisorRoom;  // the room holds at least kMaxPiece
    char* end = begin;
    const std::int64_t* next = block_.data() + in_block_;
    const std::int64_t* const stop = block_.data() + block_.size();
    if (first_divisor_) {
        first_divisor_ = false;
        end = PutDecimal(end, static_cast<std::uint64_t>(*next++));
    }
    end = PutDecimalList(next, stop, end, last);
    in_block_ = static_cast<std::size_t>(next - block_.data());
    return static_cast<std::size_t>(end - begin);
}

std::size_t TeilerText::Read(std::span<char> out) {
    std::size_t written = 0;
    while (written < out.size()) {
        if (held_begin_ != held_end_) {
            const std::size_t n = std::min(held_end_ - held_begin_, out.size() - written);
            std::copy_n(held_.begin() + static_cast<std::ptrdiff_t>(held_begin_), n,
                        out.begin() + static_cast<std::ptrdiff_t>(written));
            held_begin_ += n;
            written += n;
        } else if (part_ == Part::Done) {
            break;
        } else if (out.size() - written >= kMaxPiece) {
            const bool in_list = part_ == Part::Divisors && in_block_ < block_.size();
            written +=
                in_list ? RenderDivisors(out.subspan(written)) : RenderPiece(out.data() + written);
        } else {
            held_begin_ = 0;
            held_end_ = RenderPiece(held_.data());
        }
    }
    return written;
}

std::size_t TeilerTextLength(std::int64_t wert, std::span<const std::int64_t> teiler) {
    std::size_t length = kOpening.size() + SignedDecimalLength(wert) + kListStart.size() +
                         kClosing.size() + (teiler.empty() ? 0 : teiler.size() - 1);
    for (const std::int64_t d : teiler) {
        length += SignedDecimalLength(d);
    }
    return length;
}

std::size_t RenderTeilerText(std::int64_t wert, std::span<const std::int64_t> teiler, char* dst) {
    char* end = Put(dst, kOpening);
    end = PutNumber(end, wert);
    end = Put(end, kListStart);
    for (std::size_t i = 0; i < teiler.size(); ++i) {
        if (i != 0) {
            *end++ = ',';
        }
        // The divisors of a small number, and the first few of any, have one or two digits:
        // those are written as they are, the rest in whole words.
        const auto d = static_cast<std::uint64_t>(teiler[i]);
        if (d < 10) {
            *end++ = static_cast<char>('0' + d);
        } else if (d < 100) {
            end[0] = static_cast<char>('0' + d / 10);
            end[1] = static_cast<char>('0' + d % 10);
            end += 2;
        } else {
            end = PutDecimal(end, d);
        }
    }
    end = Put(end, kClosing);
    return static_cast<std::size_t>(end - dst);
}

}  // namespace endpoints

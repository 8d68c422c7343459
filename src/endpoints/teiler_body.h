// The JSON text of a divisor reply, rendered piece by piece into whatever room the caller
// offers, so that a list of many thousand divisors is never held as text whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "endpoints/teiler.h"
#include "factor/divisors.h"
#include "factor/factorize.h"
#include "http/handler.h"

namespace endpoints {

// The compact text {"Wert":<wert>,"Teiler":[<d1>,<d2>,...]} of a value and its divisors,
// taken from a list, or from a generator block by block.
class TeilerText {
public:
    // Keeps a view of teiler, which must outlive it.
    TeilerText(std::int64_t wert, std::span<const std::int64_t> teiler)
        : wert_(wert), block_(teiler) {}
    // Takes the divisors from blocks as it renders them; blocks must outlive it.
    TeilerText(std::int64_t wert, factor::DivisorBlocks& blocks) : wert_(wert), more_(&blocks) {}

    // Copies the next bytes of the text into out and returns how many: out.size() bytes
    // until the text is nearly complete, then the rest, then 0. Any size of out works; a
    // number that does not fit is continued in the next call.
    std::size_t Read(std::span<char> out);

    // The room one piece may take: the opening with the value is the longest,
    // {"Wert": and 20 characters of -9223372036854775808 and ,"Teiler":[.
    static constexpr std::size_t kMaxPiece = 8 + 20 + 11;

private:
    // One state per stretch of the text still to render.
    enum class Part {
        Opening,   // {"Wert":<wert>,"Teiler":[
        Divisors,  // the divisors, comma-separated
        Done,      // the closing ]} has been rendered
    };

    // Renders the next piece (the opening, one divisor with its separator, or the closing)
    // into dst, which has room for kMaxPiece bytes, and returns its length.
    std::size_t RenderPiece(char* dst);
    // Renders divisors of the block at hand, each with its separator, into out, which has
    // room for at least kMaxPiece bytes and one divisor left in the block, and returns the
    // length. The text stops where out has too little room left for another divisor.
    std::size_t RenderDivisors(std::span<char> out);

    std::int64_t wert_;
    std::span<const std::int64_t> block_;    // the divisors at hand
    std::size_t in_block_ = 0;               // how many of them are rendered
    factor::DivisorBlocks* more_ = nullptr;  // where the next block comes from, if anywhere
    Part part_ = Part::Opening;
    bool first_divisor_ = true;
    // A piece that did not fit in the caller's room, and how much of it was handed out.
    std::array<char, kMaxPiece> held_{};
    std::size_t held_begin_ = 0;
    std::size_t held_end_ = 0;
};

// The number of bytes that TeilerText renders for these values.
[[nodiscard]] std::size_t TeilerTextLength(std::int64_t wert, std::span<const std::int64_t> teiler);

// The same text as TeilerText, rendered whole in one pass into dst, for a list known to be
// short; returns its length. dst must have room for the text and kDecimalRoom bytes more,
// as numbers are written in whole words.
[[nodiscard]] std::size_t RenderTeilerText(std::int64_t wert, std::span<const std::int64_t> teiler,
                                           char* dst);

// A divisor reply that owns its record and hands out its text as the engine asks for it.
class TeilerBody final : public http::BodySource {
public:
    explicit TeilerBody(TeilerAntwort antwort)
        : antwort_(std::move(antwort)), text_(antwort_.Wert, antwort_.Teiler) {}
    TeilerBody(const TeilerBody&) = delete;
    TeilerBody& operator=(const TeilerBody&) = delete;

    std::size_t Read(std::span<char> out) override { return text_.Read(out); }

private:
    TeilerAntwort antwort_;
    TeilerText text_;  // views antwort_.Teiler, so it is declared after it
};

// A divisor reply for a number with more divisors than are worth listing: it keeps the
// generator, not the list, and renders the divisors a block at a time as the engine asks
// for text. What a stalled reader of the longest reply holds is this object, 53 KiB at most,
// instead of the 1.3 MB list.
class TeilerStream final : public http::BodySource {
public:
    // wert must be the positive number that f factorises.
    TeilerStream(std::int64_t wert, const factor::Factorization& f)
        : blocks_(f), text_(wert, blocks_) {}
    TeilerStream(const TeilerStream&) = delete;
    TeilerStream& operator=(const TeilerStream&) = delete;

    std::size_t Read(std::span<char> out) override { return text_.Read(out); }

private:
    factor::DivisorBlocks blocks_;
    TeilerText text_;  // draws on blocks_, so it is declared after it
};

}  // namespace endpoints

// The divisor endpoint, GET /teiler/{zahl}: the number written in the path and all its
// positive divisors, as JSON.
#include "endpoints/teiler.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "common/small_decimal.h"
#include "endpoints/decimal.h"
#include "endpoints/teiler_body.h"
#include "factor/divisors.h"
#include "factor/factorize.h"

namespace endpoints {
namespace {

// Numbers with at most this many divisors (nearly every request) list them on the stack.
constexpr std::size_t kInlineDivisors = 128;

// Up to this many divisors the list is made whole (at most 16 KB, no more than the block
// generator itself takes); longer lists are generated block by block as the client reads,
// so a reader that stalls holds the generator, never the list.
constexpr std::size_t kListedDivisors = factor::DivisorBlocks::kBlock;

// The text of a list that lives on the handler's stack, offered for the engine to hold
// whole; it is read within that call only.
class ListedText final : public http::BodySource {
public:
    ListedText(std::int64_t wert, std::span<const std::int64_t> teiler)
        : text_(wert, teiler), length_(TeilerTextLength(wert, teiler)) {}
    std::size_t Read(std::span<char> out) override { return text_.Read(out); }
    // Counting is far cheaper than rendering, and spares a text too long to hold from being
    // rendered twice.
    [[nodiscard]] std::optional<std::size_t> Length() const override { return length_; }

private:
    TeilerText text_;
    std::size_t length_;
};

// The text but the numbers: {"Wert":,"Teiler":[]} with its sign.
constexpr std::size_t kTextAround = 8 + 11 + 2 + 1;

// Below this, a number's divisors are found by trying each candidate up to its square root:
// at most 32 tries, cheaper than factorising and merging prime powers for the small numbers
// most requests ask about. Every such number has at most 32 divisors of at most four digits,
// so its whole text is short.
constexpr std::int64_t kSmallNumbers = 1024;
constexpr std::size_t kSmallTextRoom = 256;

// The whole reply text of 0 < n < kSmallNumbers into dst (kSmallTextRoom bytes); returns its
// length. Divisors d <= sqrt(n) come out ascending, and their partners n / d descending, so
// the partners are kept in reverse and written after the small ones.
std::size_t RenderSmallTeiler(unsigned n, char* dst) {
    constexpr std::string_view kOpen = "{\"Wert\":";
    constexpr std::string_view kMiddle = ",\"Teiler\":[";
    char* p = std::copy(kOpen.begin(), kOpen.end(), dst);
    p = small_decimal::Put(p, n);
    p = std::copy(kMiddle.begin(), kMiddle.end(), p);
    std::array<unsigned, 32> partners;
    std::size_t count = 0;
    unsigned d = 1;
    for (; d * d < n; ++d) {
        if (n % d == 0) {
            p = small_decimal::Put(p, d);
            *p++ = ',';
            partners[count++] = n / d;
        }
    }
    if (d * d == n) {
        p = small_decimal::Put(p, d);
        *p++ = ',';
    }
    while (count > 0) {
        p = small_decimal::Put(p, partners[--count]);
        *p++ = ',';
    }
    p[-1] = ']';  // every n has the divisor 1, so the list is never empty
    *p++ = '}';
    return static_cast<std::size_t>(p - dst);
}

void ServeTeiler(http::ResponseWriter& w, http::Request& r) {
    // Set before the input is looked at, so that the 400 reply carries it too.
    w.Header().Set("Content-Type", "application/json");
    const std::optional<std::int64_t> wert = ParseZahl(r.PathValue("zahl"));
    if (!wert) {
        w.WriteStatus(400);
        return;
    }
    if (*wert > 0 && *wert < kSmallNumbers) {
        std::array<char, kSmallTextRoom> text;
        w.Write(std::string_view(text.data(),
                                 RenderSmallTeiler(static_cast<unsigned>(*wert), text.data())));
        return;
    }
    std::array<std::int64_t, kInlineDivisors> inline_list;
    std::array<std::int64_t, kInlineDivisors / 2> inline_scratch;
    std::vector<std::int64_t> heap_list;
    std::vector<std::int64_t> heap_scratch;
    std::span<std::int64_t> ergebnis;  // stays empty for 0 and the negative numbers
    if (*wert > 0) {
        // Computing the list from the prime factors bounds the work for every accepted
        // number to about a millisecond, instead of trying every candidate up to the number.
        const factor::Factorization factors = factor::Factorize(static_cast<std::uint64_t>(*wert));
        const std::size_t count = factor::DivisorCount(factors);
        if (count > kListedDivisors) {
            w.WriteFrom(std::make_unique<TeilerStream>(*wert, factors));
            return;
        }
        ergebnis = std::span(inline_list).first(std::min(count, kInlineDivisors));
        std::span<std::int64_t> scratch = inline_scratch;
        if (count > kInlineDivisors) {
            heap_list.resize(count);
            heap_scratch.resize(count / 2);
            ergebnis = heap_list;
            scratch = heap_scratch;
        }
        factor::ListDivisors(factors, ergebnis, scratch);
    }
    // Every divisor has at most as many digits as the number, so this many bytes always hold
    // the text. Within the reply buffer (nearly every list) the text is rendered on the stack
    // and handed over whole, with no counting pass and no body source to pull from.
    const std::size_t digits = SignedDecimalLength(*wert);
    const std::size_t most = kTextAround + digits + ergebnis.size() * (digits + 1);
    if (most <= http::kReplyBufferBytes) {
        std::array<char, http::kReplyBufferBytes + kDecimalRoom> rendered;
        w.Write(
            std::string_view(rendered.data(), RenderTeilerText(*wert, ergebnis, rendered.data())));
        return;
    }
    // The engine decides whether the text is short enough to go out whole.
    ListedText text(*wert, ergebnis);
    if (w.TryHold(text)) {
        return;
    }
    // The body source owns the list; an inline one is copied out first.
    if (heap_list.empty()) {
        heap_list.assign(ergebnis.begin(), ergebnis.end());
    }
    w.WriteFrom(std::make_unique<TeilerBody>(TeilerAntwort{*wert, std::move(heap_list)}));
}

}  // namespace

std::optional<std::int64_t> ParseZahl(std::string_view text) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        i = 1;
    }
    if (i == text.size()) {
        return std::nullopt;  // empty, or a sign alone
    }
    // Up to 18 digits stay below 10^18 < 2^63: no range check per digit.
    if (text.size() - i <= 18) {
        std::uint64_t magnitude = 0;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
        }
        const auto value = static_cast<std::int64_t>(magnitude);
        return negative ? -value : value;
    }
    // The magnitude may reach 2^63 only with a '-'.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (limit - digit) / 10) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + digit;
    }
    // Two's complement: negating the magnitude modulo 2^64 gives -2^63 for 2^63 as well.
    return negative ? static_cast<std::int64_t>(0 - magnitude)
                    : static_cast<std::int64_t>(magnitude);
}

http::Handler GetTeilerHandler() {
    return {&ServeTeiler, false};
}

}  // namespace endpoints

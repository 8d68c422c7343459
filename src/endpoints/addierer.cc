// The adder handler: body checks, the one atomic addition, and the compact reply.
#include "endpoints/addierer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "json/reader.h"

namespace endpoints {

std::atomic<std::int64_t> addierer{0};

namespace {

// {"Hinzu":-9223372036854775808,"Addierer":-9223372036854775808} is 62 bytes.
constexpr std::size_t kMaxReplyBytes = 64;

// Writes the reply record as compact JSON into out and returns the bytes used.
std::string_view Encode(const AddiererAntwort& antwort, std::array<char, kMaxReplyBytes>& out) {
    char* next = out.data();
    char* const end = out.data() + out.size();
    // The bound check never fails (the buffer fits the longest reply) but lets the compiler
    // see that no copy runs past the buffer.
    const auto append = [&](std::string_view text) {
        if (text.size() <= static_cast<std::size_t>(end - next)) {
            next = std::copy(text.begin(), text.end(), next);
        }
    };
    append(R"({"Hinzu":)");
    next = std::to_chars(next, end, antwort.Hinzu).ptr;
    append(R"(,"Addierer":)");
    next = std::to_chars(next, end, antwort.Addierer).ptr;
    append("}");
    return {out.data(), static_cast<std::size_t>(next - out.data())};
}

void ServeAddierer(http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    if (!r.body || r.body->size() > kMaxBodyBytes) {
        w.WriteStatus(400);
        return;
    }
    const json::MemberLookup wert_member = json::ReadMember(*r.body, "Wert");
    if (wert_member.error != json::ReadError::None || wert_member.kind != json::Kind::Number) {
        w.WriteStatus(400);
        return;
    }
    const double cp = wert_member.number;
    // Truncation toward zero is defined only for doubles whose integer part fits. The rest,
    // 9223372036854775807 as written included (it reads as the double 2^63), would otherwise
    // be added as some arbitrary value, so they are refused like any other unusable body.
    if (!(cp >= -0x1p63 && cp < 0x1p63)) {
        w.WriteStatus(400);
        return;
    }
    const auto wert = static_cast<std::int64_t>(cp);
    // One read-modify-write: every request sees the total right after its own addition, and
    // no addition is lost. Relaxed order suffices, since nothing else is published with it.
    const std::int64_t previous = addierer.fetch_add(wert, std::memory_order_relaxed);
    // The same wrapping sum again, in unsigned arithmetic where overflow is defined.
    const auto total = static_cast<std::int64_t>(static_cast<std::uint64_t>(previous) +
                                                 static_cast<std::uint64_t>(wert));
    w.WriteStatus(201);
    std::array<char, kMaxReplyBytes> reply;
    w.Write(Encode({.Hinzu = wert, .Addierer = total}, reply));
}

}  // namespace

http::Handler PostAddiererHandler() {
    return {.serve = &ServeAddierer, .reads_body = true, .max_body = kMaxBodyBytes};
}

}  // namespace endpoints

// Request-target splitting (RFC 9112 3.2) and percent-decoding of the path (RFC 3986 2.1).
#include "http/target.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/ascii.h"

namespace http {
namespace {

// RFC 3986 3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool IsSchemeChar(char c) {
    return ascii::IsAlpha(c) || ascii::IsDigit(c) || c == '+' || c == '-' || c == '.';
}

// What one pass over a target finds: whether it is well formed, where its query starts, and
// whether the part before the query has any escape to decode. One pass, since every request
// has a target and the three questions look at the same bytes.
struct TargetScan {
    bool well_formed = true;
    std::size_t query = std::string_view::npos;  // the first "?"
    bool escaped = false;                        // a "%" before it
};

// How ScanTarget sees each byte: most bytes need nothing, so the scan skips runs of them
// with one table look-up each.
enum ByteKind : unsigned char { kPlain, kControl, kQuestion, kPercent };
constexpr std::array<unsigned char, 256> kByteKinds = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<std::size_t>(c)] = ascii::IsControl(static_cast<char>(c)) ? kControl
                                             : c == '?'                             ? kQuestion
                                             : c == '%'                             ? kPercent
                                                                                    : kPlain;
    }
    return table;
}();

// RFC 3986 2.1: pct-encoded = "%" HEXDIG HEXDIG. The grammar allows "%" only in that shape
// in the path and in the query alike, so one scan checks the whole target.
TargetScan ScanTarget(std::string_view target) {
    TargetScan scan;
    const std::size_t size = target.size();
    for (std::size_t i = 0; i < size; ++i) {
        // Whole words first, while none of their bytes is a control, "?" or "%".
        while (i + 8 <= size) {
            std::uint64_t word = 0;
            std::memcpy(&word, target.data() + i, sizeof word);
            if (ascii::AnyByteBelow(word, 0x20) || ascii::AnyByteIs(word, 0x7F) ||
                ascii::AnyByteIs(word, '?') || ascii::AnyByteIs(word, '%')) {
                break;
            }
            i += 8;
        }
        while (i < size && kByteKinds[static_cast<unsigned char>(target[i])] == kPlain) {
            ++i;
        }
        if (i == size) {
            break;
        }
        const unsigned char kind = kByteKinds[static_cast<unsigned char>(target[i])];
        if (kind == kControl) {
            scan.well_formed = false;
            return scan;
        }
        if (kind == kQuestion) {
            if (scan.query == std::string_view::npos) {
                scan.query = i;
            }
        } else {
            if (i + 2 >= size || ascii::HexValue(target[i + 1]) < 0 ||
                ascii::HexValue(target[i + 2]) < 0) {
                scan.well_formed = false;
                return scan;
            }
            scan.escaped = scan.escaped || scan.query == std::string_view::npos;
            i += 2;
        }
    }
    return scan;
}

// Length of "scheme://" at the start of s, or 0 when s is not in absolute form.
std::size_t SchemePrefixLength(std::string_view s) {
    if (s.empty() || !ascii::IsAlpha(s[0])) {
        return 0;
    }
    std::size_t i = 1;
    while (i < s.size() && IsSchemeChar(s[i])) {
        ++i;
    }
    if (s.substr(i, 3) != "://") {
        return 0;
    }
    return i;
}

// Decodes raw, which the caller has checked with ScanTarget and found to hold an escape, into
// out.
void PercentDecode(std::string_view raw, std::string& out) {
    out.clear();
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%') {
            const int value = ascii::HexValue(raw[i + 1]) * 16 + ascii::HexValue(raw[i + 2]);
            out.push_back(static_cast<char>(static_cast<unsigned char>(value)));
            i += 2;
        } else {
            out.push_back(raw[i]);
        }
    }
}

}  // namespace

bool ParseTarget(std::string_view target, Target& out) {
    // Every field is set anew but decoded, whose room a reused Target keeps, so it decodes
    // without allocating.
    out.scheme = {};
    out.authority = {};
    out.raw_path = {};
    out.raw_query = {};
    out.has_query = false;
    out.path = {};
    const TargetScan scan = ScanTarget(target);
    if (!scan.well_formed) {
        return false;
    }

    std::string_view before_query = target;
    if (scan.query != std::string_view::npos) {
        before_query = target.substr(0, scan.query);
        out.raw_query = target.substr(scan.query + 1);
        out.has_query = true;
    }

    // Origin form (RFC 9112 3.2.1) starts with "/", even "//": no authority is read from
    // it. Absolute form (3.2.2) is "scheme://authority" and then the path, which may be
    // empty. Everything else (the asterisk form "*", CONNECT's "host:port", stray text) is
    // taken whole as the path; the router then answers it with a redirect or a 404.
    out.raw_path = before_query;
    if (!before_query.starts_with('/')) {
        if (const std::size_t scheme_length = SchemePrefixLength(before_query)) {
            out.scheme = before_query.substr(0, scheme_length);
            const std::string_view rest = before_query.substr(scheme_length + 3);
            const std::size_t slash = rest.find('/');
            out.authority = rest.substr(0, slash);
            out.raw_path =
                slash == std::string_view::npos ? rest.substr(rest.size()) : rest.substr(slash);
        }
    }
    if (scan.escaped) {
        PercentDecode(out.raw_path, out.decoded);
        out.path = out.decoded;
    } else {
        out.path = out.raw_path;
    }
    return true;
}

void BindTarget(std::string_view text, const Target& parsed, Request& request) {
    request.target = text;
    request.path = parsed.path;
    request.raw_query = parsed.raw_query;
    request.has_query = parsed.has_query;
    request.scheme = parsed.scheme;
    request.authority = parsed.authority;
}

}  // namespace http

// Request-target splitting (RFC 9112 3.2) and percent-decoding of the path (RFC 3986 2.1).
#include "http/target.h"

#include <cstddef>
#include <utility>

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

// RFC 3986 2.1: pct-encoded = "%" HEXDIG HEXDIG. The grammar allows "%" only in that shape
// in the path and in the query alike, so one scan checks the whole target.
TargetScan ScanTarget(std::string_view target) {
    TargetScan scan;
    for (std::size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        if (ascii::IsControl(c)) {
            scan.well_formed = false;
            return scan;
        }
        if (c == '?' && scan.query == std::string_view::npos) {
            scan.query = i;
        } else if (c == '%') {
            if (i + 2 >= target.size() || ascii::HexValue(target[i + 1]) < 0 ||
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

// Decodes raw into out, which the caller has checked with ScanTarget; escaped false says
// raw has no escape in it.
void PercentDecode(std::string_view raw, bool escaped, std::string& out) {
    out.clear();
    if (!escaped) {
        out.assign(raw);
        return;
    }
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
    // Reset every field but keep path's storage, so a reused Target decodes without
    // allocating.
    std::string path = std::move(out.path);
    out = Target{};
    out.path = std::move(path);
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
    PercentDecode(out.raw_path, scan.escaped, out.path);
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

// Request-head parsing: request line and field lines, one line at a time as its line end
// arrives, then the checks that need the whole head (Host, framing).
#include "http/request_head.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "common/ascii.h"

namespace http {
namespace {

// Clients that send a stray CRLF after a body get a few empty lines for free (RFC 9112 2.2);
// an endless stream of them is not a request.
constexpr std::size_t kMaxLeadingEmptyLines = 16;

// A length that fits a signed 64-bit count, so nothing downstream has to worry about sign.
constexpr std::uint64_t kMaxContentLength =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::string_view TrimOws(std::string_view s) {
    while (!s.empty() && ascii::IsBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && ascii::IsBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Each byte's ASCII lower case: a table, since every field name is compared through it.
constexpr std::array<char, 256> kLower = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<std::size_t>(c)] =
            static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return table;
}();

// lower must already be lower case.
bool EqualsIgnoreCase(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (kLower[static_cast<unsigned char>(s[i])] != lower[i]) {
            return false;
        }
    }
    return true;
}

// Calls f with each element of a comma-separated list (RFC 9110 5.6.1), OWS trimmed; empty
// elements are skipped, as the list rule allows them.
template <typename F>
void ForEachListElement(std::string_view list, F&& f) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view element = TrimOws(list.substr(0, comma));
        if (!element.empty()) {
            f(element);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
}

// RFC 3986 2.3 unreserved and 2.2 sub-delims. A table, since every byte of every Host value
// goes through it.
constexpr std::array<bool, 256> kUnreservedOrSubDelim = [] {
    std::array<bool, 256> table{};
    for (char c : std::string_view("-._~!$&'()*+,;=0123456789abcdefghijklmnopqrstuvwxyz"
                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ")) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}();

bool IsUnreservedOrSubDelim(char c) {
    return kUnreservedOrSubDelim[static_cast<unsigned char>(c)];
}

// The bytes a request-target may hold on the request line (no blank, no control), and the
// bytes a field value may not hold (RFC 9110 5.5: controls other than HTAB): tables, since
// every byte of every target and value goes through one of them.
constexpr std::array<bool, 256> kTargetByte = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<std::size_t>(c)] = c != ' ' && !ascii::IsControl(static_cast<char>(c));
    }
    return table;
}();
constexpr std::array<bool, 256> kBadValueByte = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<std::size_t>(c)] = c != '\t' && ascii::IsControl(static_cast<char>(c));
    }
    return table;
}();

bool HasBadValueByte(std::string_view value) {
    for (const char c : value) {
        if (kBadValueByte[static_cast<unsigned char>(c)]) {
            return true;
        }
    }
    return false;
}

// RFC 9110 7.2: Host = uri-host [ ":" port ], with RFC 3986 3.2.2 host = IP-literal /
// IPv4address / reg-name. Permissive inside the brackets (any unreserved, sub-delims or ":"),
// strict about what may never be there (blanks, "@", "/", controls, non-ASCII). An empty
// value is allowed (RFC 9110 7.2 for targets without authority).
bool IsValidHost(std::string_view host) {
    std::size_t i = 0;
    if (!host.empty() && host[0] == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos || close == 1) {
            return false;
        }
        for (i = 1; i < close; ++i) {
            if (!IsUnreservedOrSubDelim(host[i]) && host[i] != ':') {
                return false;
            }
        }
        i = close + 1;
    } else {
        // reg-name = *( unreserved / pct-encoded / sub-delims ); IPv4 is a subset of it.
        // It ends at the first byte that is none of these: the port's ":" or a bad byte.
        for (;;) {
            while (i < host.size() && IsUnreservedOrSubDelim(host[i])) {
                ++i;
            }
            if (i == host.size() || host[i] != '%') {
                break;
            }
            if (i + 2 >= host.size() || !ascii::IsHexDigit(host[i + 1]) ||
                !ascii::IsHexDigit(host[i + 2])) {
                return false;
            }
            i += 3;
        }
    }
    if (i == host.size()) {
        return true;
    }
    // port = *DIGIT
    if (host[i] != ':') {
        return false;
    }
    for (++i; i < host.size(); ++i) {
        if (!ascii::IsDigit(host[i])) {
            return false;
        }
    }
    return true;
}

// RFC 9110 8.6: Content-Length = 1*DIGIT; no sign, no blanks, no list.
std::optional<std::uint64_t> ParseContentLength(std::string_view value) {
    if (value.empty() || !std::all_of(value.begin(), value.end(), ascii::IsDigit)) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc{} || end != value.data() + value.size() || n > kMaxContentLength) {
        return std::nullopt;
    }
    return n;
}

}  // namespace

void HeadParser::Reset() {
    // Made anew where it stands: every member back to its initial value, with no temporary
    // built and copied over, as this runs for every request of a pipeline.
    static_assert(std::is_trivially_destructible_v<HeadParser>);
    ::new (static_cast<void*>(this)) HeadParser;
}

HeadParser::Result HeadParser::Fail(HeadError error) {
    failed_ = true;
    error_ = error;
    return Result{Status::Error, 0, error};
}

void HeadParser::BindViews(std::string_view buf) {
    head_.method = buf.substr(method_off_, method_len_);
    head_.target = buf.substr(target_off_, target_len_);
}

HeadParser::Result HeadParser::Parse(std::string_view buf) {
    if (failed_) {
        return Result{Status::Error, 0, error_};
    }
    if (done_) {
        BindViews(buf);
        return Result{Status::Done, head_length_, HeadError::BadRequest};
    }
    // Bytes beyond the limit are never looked at: a head must end within it.
    const std::size_t limit = std::min(buf.size(), kMaxHeadBytes);
    while (scan_from_ < limit) {
        // Only bytes that arrived since the last call are searched, so a long line that
        // trickles in costs its length once.
        const void* lf = std::memchr(buf.data() + scan_from_, '\n', limit - scan_from_);
        if (lf == nullptr) {
            scan_from_ = limit;
            break;
        }
        const std::size_t lf_at =
            static_cast<std::size_t>(static_cast<const char*>(lf) - buf.data());
        const std::size_t off = line_start_;
        std::string_view line(buf.data() + off, lf_at - off);
        line_start_ = lf_at + 1;
        scan_from_ = line_start_;
        // RFC 9112 2.2: a line ends in CRLF, or in a bare LF, which we accept too.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }

        std::optional<HeadError> error;
        if (!request_line_done_) {
            if (line.empty()) {
                // RFC 9112 2.2: ignore empty lines before the request line.
                if (++empty_lines_ > kMaxLeadingEmptyLines) {
                    return Fail(HeadError::BadRequest);
                }
                continue;
            }
            error = ParseRequestLine(line, off);
            request_line_done_ = true;
        } else if (line.empty()) {
            error = FinishHead(buf);
            if (!error) {
                done_ = true;
                head_length_ = line_start_;
                BindViews(buf);
                return Result{Status::Done, head_length_, HeadError::BadRequest};
            }
        } else {
            error = ParseFieldLine(line, off);
        }
        if (error) {
            return Fail(*error);
        }
    }
    if (buf.size() >= kMaxHeadBytes) {
        return Fail(HeadError::TooLarge);
    }
    return Result{};
}

// RFC 9112 3: request-line = method SP request-target SP HTTP-version
// One pass from the left, as the line is short and every request has one: the method up to
// the first SP, the target up to the next, and the version as the rest, which has no SP in
// it. A line with any other number of SPs fails one of the three.
std::optional<HeadError> HeadParser::ParseRequestLine(std::string_view line, std::size_t off) {
    // RFC 9110 9.1: method = token (case-sensitive).
    std::size_t sp1 = 0;
    while (sp1 < line.size() && ascii::IsTokenChar(line[sp1])) {
        ++sp1;
    }
    if (sp1 == 0 || sp1 == line.size() || line[sp1] != ' ') {
        return HeadError::BadRequest;
    }
    // The target is checked in depth later; here it only has to be one non-empty run without
    // blanks or controls, ended by the SP before the version.
    std::size_t sp2 = sp1 + 1;
    // Whole words first, while none of their bytes is a blank or a control.
    while (sp2 + 8 <= line.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, line.data() + sp2, sizeof word);
        if (ascii::AnyByteBelow(word, 0x21) || ascii::AnyByteIs(word, 0x7F)) {
            break;
        }
        sp2 += 8;
    }
    while (sp2 < line.size() && kTargetByte[static_cast<unsigned char>(line[sp2])]) {
        ++sp2;
    }
    if (sp2 == sp1 + 1 || sp2 == line.size() || line[sp2] != ' ') {
        return HeadError::BadRequest;
    }
    // Unchecked views: sp1 < sp2 < line.size() was made sure of above.
    const std::string_view method(line.data(), sp1);
    const std::string_view target(line.data() + sp1 + 1, sp2 - sp1 - 1);
    // RFC 9112 2.3: HTTP-version = "HTTP" "/" DIGIT "." DIGIT, case-sensitive.
    const std::string_view version(line.data() + sp2 + 1, line.size() - sp2 - 1);
    if (version.size() != 8 || std::memcmp(version.data(), "HTTP/", 5) != 0 ||
        !ascii::IsDigit(version[5]) || version[6] != '.' || !ascii::IsDigit(version[7])) {
        return HeadError::BadRequest;
    }
    const int major = version[5] - '0';
    const int minor = version[7] - '0';
    // The HTTP/2 connection preface (RFC 9113 3.4) reads as a request line; it goes on like
    // one, so the client gets a reply it understands rather than a version error.
    const bool preface = major == 2 && minor == 0 && method == "PRI" && target == "*";
    if (major != 1 && !preface) {
        return HeadError::UnsupportedVersion;
    }
    head_.major = major;
    head_.minor = minor;
    method_off_ = off;
    method_len_ = method.size();
    target_off_ = off + sp1 + 1;
    target_len_ = target.size();
    return std::nullopt;
}

// RFC 9112 5: field-line = field-name ":" OWS field-value OWS
std::optional<HeadError> HeadParser::ParseFieldLine(std::string_view line, std::size_t off) {
    // RFC 9112 5.2: obs-fold is rejected (also as the first field line, RFC 9112 2.2).
    if (ascii::IsBlank(line.front())) {
        return HeadError::BadRequest;
    }
    // RFC 9112 5.1: no whitespace between name and colon; RFC 9110 5.1: name = token. The
    // name's token characters are taken up to the first other byte, which for a good line is
    // the colon; only a bad line is looked at again, for the reason to give.
    std::size_t colon = 0;
    while (colon < line.size() && ascii::IsTokenChar(line[colon])) {
        ++colon;
    }
    if (colon == 0 || colon == line.size() || line[colon] != ':') {
        colon = line.find(':');
        if (colon == std::string_view::npos) {
            return HeadError::BadRequest;
        }
        // A CR that does not end the line breaks the line structure, not just the name.
        return line.substr(0, colon).find('\r') != std::string_view::npos
                   ? HeadError::BadRequest
                   : HeadError::InvalidHeaderName;
    }
    // Unchecked views: colon < line.size() was made sure of above.
    const std::string_view name(line.data(), colon);
    // RFC 9110 5.5: field-vchar and obs-text, SP and HTAB inside; no other controls.
    const std::string_view value = TrimOws({line.data() + colon + 1, line.size() - colon - 1});
    const std::size_t value_off = off + static_cast<std::size_t>(value.data() - line.data());

    const bool is_host = EqualsIgnoreCase(name, "host");
    if (is_host && host_count_++ == 0) {
        // The first Host value is checked here, while its bytes are at hand; a valid host
        // has no control in it, so only an invalid one is looked at again, for a control
        // that makes this line's error. Its own fault is told once the head is complete,
        // after a missing or repeated Host.
        host_valid_ = IsValidHost(value);
        if (!host_valid_ && HasBadValueByte(value)) {
            return HeadError::InvalidHeaderValue;
        }
        return std::nullopt;
    }
    if (HasBadValueByte(value)) {
        return HeadError::InvalidHeaderValue;
    }
    if (is_host) {
        // A further Host, counted above: the head is refused once it is complete.
    } else if (EqualsIgnoreCase(name, "transfer-encoding")) {
        if (te_count_++ == 0) {
            te_off_ = value_off;
            te_len_ = value.size();
        }
    } else if (EqualsIgnoreCase(name, "content-length")) {
        // RFC 9112 6.3: repeats of the same length are harmless, differing ones are not.
        const std::optional<std::uint64_t> n = ParseContentLength(value);
        if (!n || (content_length_count_ > 0 && *n != content_length_)) {
            content_length_invalid_ = true;
        } else {
            content_length_ = *n;
        }
        ++content_length_count_;
    } else if (EqualsIgnoreCase(name, "connection")) {
        // RFC 9110 7.6.1: Connection = #connection-option, case-insensitive.
        ForEachListElement(value, [this](std::string_view option) {
            if (EqualsIgnoreCase(option, "close")) {
                head_.connection_close = true;
            } else if (EqualsIgnoreCase(option, "keep-alive")) {
                head_.connection_keep_alive = true;
            }
        });
    } else if (EqualsIgnoreCase(name, "expect")) {
        ++expect_count_;
        expect_continue_ = EqualsIgnoreCase(value, "100-continue");
    }
    return std::nullopt;
}

std::optional<HeadError> HeadParser::FinishHead(std::string_view buf) {
    // RFC 9112 3.2: a client sends Host in every HTTP/1.1 request; CONNECT names its
    // authority in the target instead, and the HTTP/2 preface (the only major version 2 that
    // gets this far) never carries one: it goes on like a request.
    if (head_.AtLeast11() && head_.major == 1 && host_count_ == 0 &&
        buf.substr(method_off_, method_len_) != "CONNECT") {
        return HeadError::MissingHost;
    }
    if (host_count_ > 1) {
        return HeadError::TooManyHosts;
    }
    if (host_count_ == 1 && !host_valid_) {
        return HeadError::MalformedHost;
    }

    // RFC 9112 6.1: only chunked is decoded here; a list of codings (and so anything
    // applied on top of chunked) is refused as a whole.
    bool chunked = false;
    if (te_count_ > 1) {
        return HeadError::BadRequest;
    }
    if (te_count_ == 1) {
        std::size_t codings = 0;
        std::string_view coding;
        ForEachListElement(buf.substr(te_off_, te_len_), [&](std::string_view element) {
            ++codings;
            coding = element;
        });
        if (codings != 1) {
            return HeadError::BadRequest;
        }
        if (EqualsIgnoreCase(coding, "chunked")) {
            chunked = true;
        } else if (!EqualsIgnoreCase(coding, "identity")) {
            return HeadError::UnsupportedTransferEncoding;
        }
    }

    if (content_length_invalid_) {
        return HeadError::BadRequest;
    }

    // RFC 9112 6.3: chunked wins over Content-Length; the pair is a smuggling sign, so the
    // engine is told to close the connection after this request. RFC 9112 6.1: so is any
    // transfer coding in an HTTP/1.0 message, which that version does not define.
    if (chunked) {
        head_.framing = BodyFraming::Chunked;
        head_.length_conflict = content_length_count_ > 0 || !head_.AtLeast11();
        head_.content_length = 0;
    } else if (content_length_ > 0) {
        head_.framing = BodyFraming::ContentLength;
        head_.content_length = content_length_;
        // "identity" frames nothing, but the pair is the same sign as above.
        head_.length_conflict = te_count_ == 1 && content_length_count_ > 0;
    } else {
        head_.framing = BodyFraming::None;
        head_.content_length = 0;
    }
    head_.expect_present = expect_count_ > 0;
    head_.expect_continue = expect_count_ == 1 && expect_continue_;
    return std::nullopt;
}

}  // namespace http

// The strict JSON reader: an explicit stack of container kinds instead of recursion, strings
// scanned in place, numbers checked against the RFC 8259 grammar before conversion.
#include "json/reader.h"

#include <array>
#include <cassert>
#include <charconv>
#include <system_error>

#include "common/ascii.h"

namespace json {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// An exponent beyond this decides nothing more: the number is already far outside any double.
constexpr std::int64_t kExponentCap = 1'000'000'000'000;

// RFC 8259 2: insignificant whitespace is space, tab, line feed and carriage return only.
bool IsWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the well-formed UTF-8 sequence that starts at text[at] (RFC 3629 4: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0 when the byte there starts none.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) -> unsigned {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
    };
    const unsigned lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned low = 0x80;  // bounds of the second byte, narrower after some lead bytes
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        low = 0xA0;
    } else if (lead == 0xED) {
        length = 3;
        high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        length = 3;
    } else if (lead == 0xF0) {
        length = 4;
        low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4;
        high = 0x8F;
    } else {
        return 0;
    }
    if (byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

// Compares the decoded bytes of a member name with the wanted name piece by piece, so the
// name never has to be copied out.
class NameMatcher {
public:
    explicit NameMatcher(std::string_view want) : want_(want) {}

    void Feed(std::string_view bytes) {
        if (!equal_) {
            return;
        }
        if (want_.size() - matched_ < bytes.size() ||
            want_.substr(matched_, bytes.size()) != bytes) {
            equal_ = false;
            return;
        }
        matched_ += bytes.size();
    }
    void FeedCodePoint(std::uint32_t code_point) {
        std::array<char, 4> out{};
        std::size_t n = 0;
        if (code_point < 0x80) {
            out[n++] = static_cast<char>(code_point);
        } else if (code_point < 0x800) {
            out[n++] = static_cast<char>(0xC0 | (code_point >> 6));
            out[n++] = static_cast<char>(0x80 | (code_point & 0x3F));
        } else if (code_point < 0x10000) {
            out[n++] = static_cast<char>(0xE0 | (code_point >> 12));
            out[n++] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (code_point & 0x3F));
        } else {
            out[n++] = static_cast<char>(0xF0 | (code_point >> 18));
            out[n++] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
            out[n++] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (code_point & 0x3F));
        }
        Feed({out.data(), n});
    }
    [[nodiscard]] bool Matches() const { return equal_ && matched_ == want_.size(); }

private:
    std::string_view want_;
    std::size_t matched_ = 0;
    bool equal_ = true;
};

class Reader {
public:
    Reader(std::string_view text, std::string_view name) : text_(text), name_(name) {}

    MemberLookup Run();

private:
    // Each scanner starts at the first byte of its token and leaves pos_ just past it. On a
    // fault they set error_ and return false.
    bool ScanString(NameMatcher* matcher);
    bool ScanEscape(NameMatcher* matcher);
    bool ScanNumber(double& value);
    bool ScanLiteral(std::string_view word);
    // A member name, the whitespace around it and the colon after it. Sets member_wanted_.
    bool ScanMemberName();

    bool Fail(ReadError error) {
        error_ = error;
        return false;
    }
    void SkipWhitespace() {
        while (pos_ < text_.size() && IsWhitespace(text_[pos_])) {
            ++pos_;
        }
    }
    [[nodiscard]] bool At(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    [[nodiscard]] bool UnicodeEscapeAt(std::size_t at) const;
    [[nodiscard]] std::uint32_t CodeUnitAt(std::size_t at) const;

    void Push(bool is_object) {
        const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
        if (is_object) {
            open_[depth_ / 64] |= bit;
        } else {
            open_[depth_ / 64] &= ~bit;
        }
        ++depth_;
    }
    [[nodiscard]] bool InObject() const {
        return ((open_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1u) != 0;
    }

    std::string_view text_;
    std::string_view name_;
    std::size_t pos_ = 0;
    ReadError error_ = ReadError::None;
    // One bit per open container, set for an object; depth_ of them are in use.
    std::array<std::uint64_t, kMaxDepth / 64> open_{};
    std::size_t depth_ = 0;
    // The value about to be read belongs to a top-level member with the wanted name.
    bool member_wanted_ = false;
};

static_assert(kMaxDepth % 64 == 0, "the stack holds whole words of bits");

MemberLookup Reader::Run() {
    MemberLookup found;
    Kind top = Kind::Absent;
    bool want_value = true;
    for (;;) {
        SkipWhitespace();
        if (want_value) {
            if (pos_ == text_.size()) {
                return {.error = ReadError::Syntax};
            }
            Kind kind = Kind::Absent;
            double number = 0;
            bool ok = true;
            switch (text_[pos_]) {
                case '{':
                case '[':
                    kind = text_[pos_] == '{' ? Kind::Object : Kind::Array;
                    if (depth_ == kMaxDepth) {
                        return {.error = ReadError::TooDeep};
                    }
                    break;
                case '"':
                    kind = Kind::String;
                    ok = ScanString(nullptr);
                    break;
                case 't':
                    kind = Kind::True;
                    ok = ScanLiteral("true");
                    break;
                case 'f':
                    kind = Kind::False;
                    ok = ScanLiteral("false");
                    break;
                case 'n':
                    kind = Kind::Null;
                    ok = ScanLiteral("null");
                    break;
                default:
                    kind = Kind::Number;
                    ok = ScanNumber(number);
                    break;
            }
            if (!ok) {
                return {.error = error_};
            }
            if (depth_ == 0) {
                top = kind;
            }
            if (member_wanted_) {
                // RFC 8259 4 leaves duplicate names open; here the later member replaces.
                found.kind = kind;
                found.number = number;
                member_wanted_ = false;
            }
            if (kind != Kind::Object && kind != Kind::Array) {
                want_value = false;
                continue;
            }
            ++pos_;
            Push(kind == Kind::Object);
            SkipWhitespace();
            if (At(kind == Kind::Object ? '}' : ']')) {
                ++pos_;
                --depth_;
                want_value = false;
            } else if (kind == Kind::Object && !ScanMemberName()) {
                return {.error = error_};
            }
            continue;
        }
        if (depth_ == 0) {
            if (pos_ != text_.size()) {
                return {.error = ReadError::TrailingData};
            }
            break;
        }
        // RFC 8259 4 and 5: after a value inside a container comes a comma or its closing
        // bracket; a comma must be followed by another value, so no trailing comma.
        const bool in_object = InObject();
        if (At(',')) {
            ++pos_;
            want_value = true;
            if (in_object && !ScanMemberName()) {
                return {.error = error_};
            }
        } else if (At(in_object ? '}' : ']')) {
            ++pos_;
            --depth_;
        } else {
            return {.error = ReadError::Syntax};
        }
    }
    if (top == Kind::Null) {
        return {.top_level_null = true};
    }
    if (top != Kind::Object) {
        return {.error = ReadError::NotAnObject};
    }
    return found;
}

bool Reader::ScanMemberName() {
    SkipWhitespace();
    if (!At('"')) {
        return Fail(ReadError::Syntax);  // RFC 8259 4: a name is a string, quoted
    }
    // Only names of the top-level object are ever compared; others are just validated.
    NameMatcher matcher(name_);
    const bool top_level = depth_ == 1;
    if (!ScanString(top_level ? &matcher : nullptr)) {
        return false;
    }
    SkipWhitespace();
    if (!At(':')) {
        return Fail(ReadError::Syntax);
    }
    ++pos_;
    member_wanted_ = top_level && matcher.Matches();
    return true;
}

bool Reader::ScanString(NameMatcher* matcher) {
    ++pos_;  // the opening quote
    for (;;) {
        if (pos_ == text_.size()) {
            return Fail(ReadError::Syntax);
        }
        const auto byte = static_cast<unsigned char>(text_[pos_]);
        if (byte == '"') {
            ++pos_;
            return true;
        }
        if (byte < 0x20) {
            return Fail(ReadError::Syntax);  // RFC 8259 7: control characters must be escaped
        }
        if (byte == '\\') {
            if (!ScanEscape(matcher)) {
                return false;
            }
            continue;
        }
        // Bytes of a string nobody compares need no decoding: invalid UTF-8 is no error, and
        // no byte of a multi-byte sequence can be a quote or a backslash.
        if (matcher == nullptr) {
            ++pos_;
            continue;
        }
        const std::size_t length = Utf8SequenceLength(text_, pos_);
        if (length == 0) {
            matcher->Feed(kReplacementCharacter);  // each byte that starts no valid sequence
            ++pos_;
        } else {
            matcher->Feed(text_.substr(pos_, length));
            pos_ += length;
        }
    }
}

bool Reader::UnicodeEscapeAt(std::size_t at) const {
    if (text_.size() - at < 6 || text_[at] != '\\' || text_[at + 1] != 'u') {
        return false;
    }
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        if (ascii::HexValue(text_[i]) < 0) {
            return false;
        }
    }
    return true;
}

std::uint32_t Reader::CodeUnitAt(std::size_t at) const {
    std::uint32_t unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        unit = unit * 16 + static_cast<std::uint32_t>(ascii::HexValue(text_[i]));
    }
    return unit;
}

bool Reader::ScanEscape(NameMatcher* matcher) {
    if (text_.size() - pos_ < 2) {
        return Fail(ReadError::Syntax);
    }
    char decoded = 0;
    // RFC 8259 7: the two-character escapes, and \u with exactly four hex digits.
    switch (text_[pos_ + 1]) {
        case '"':
            decoded = '"';
            break;
        case '\\':
            decoded = '\\';
            break;
        case '/':
            decoded = '/';
            break;
        case 'b':
            decoded = '\b';
            break;
        case 'f':
            decoded = '\f';
            break;
        case 'n':
            decoded = '\n';
            break;
        case 'r':
            decoded = '\r';
            break;
        case 't':
            decoded = '\t';
            break;
        case 'u':
            break;
        default:
            return Fail(ReadError::Syntax);
    }
    if (decoded != 0) {
        if (matcher != nullptr) {
            matcher->Feed({&decoded, 1});
        }
        pos_ += 2;
        return true;
    }
    if (!UnicodeEscapeAt(pos_)) {
        return Fail(ReadError::Syntax);
    }
    std::uint32_t code_point = CodeUnitAt(pos_);
    pos_ += 6;
    if (code_point >= 0xD800 && code_point <= 0xDBFF && UnicodeEscapeAt(pos_)) {
        // RFC 8259 7: a character outside the BMP is a high and a low surrogate escape.
        const std::uint32_t low = CodeUnitAt(pos_);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
            pos_ += 6;
        }
    }
    if (matcher != nullptr) {
        if (code_point >= 0xD800 && code_point <= 0xDFFF) {
            matcher->Feed(kReplacementCharacter);  // a surrogate without its partner
        } else {
            matcher->FeedCodePoint(code_point);
        }
    }
    return true;
}

bool Reader::ScanNumber(double& value) {
    // RFC 8259 6: number = [ minus ] int [ frac ] [ exp ]; int = zero / ( digit1-9 *DIGIT ).
    // Alongside, note the decimal exponent of the first significant digit, which tells an
    // overflow from an underflow below.
    const std::size_t start = pos_;
    const bool negative = At('-');
    if (negative) {
        ++pos_;
    }
    std::int64_t integer_digits = 0;  // 0 when the integer part is zero
    std::int64_t fraction_zeros = 0;  // zeros after the point before a significant digit
    if (At('0')) {
        ++pos_;
    } else if (pos_ < text_.size() && IsDigit(text_[pos_])) {
        while (pos_ < text_.size() && IsDigit(text_[pos_])) {
            ++pos_;
            ++integer_digits;
        }
    } else {
        return Fail(ReadError::Syntax);  // no digit: a lone minus, a plus, NaN, a quote ...
    }
    if (At('.')) {
        ++pos_;
        if (pos_ == text_.size() || !IsDigit(text_[pos_])) {
            return Fail(ReadError::Syntax);
        }
        bool significant = integer_digits > 0;
        while (pos_ < text_.size() && IsDigit(text_[pos_])) {
            significant = significant || text_[pos_] != '0';
            if (!significant) {
                ++fraction_zeros;
            }
            ++pos_;
        }
    }
    std::int64_t exponent = 0;
    if (At('e') || At('E')) {
        ++pos_;
        const bool exponent_negative = At('-');
        if (exponent_negative || At('+')) {
            ++pos_;
        }
        if (pos_ == text_.size() || !IsDigit(text_[pos_])) {
            return Fail(ReadError::Syntax);
        }
        while (pos_ < text_.size() && IsDigit(text_[pos_])) {
            if (exponent < kExponentCap) {
                exponent = exponent * 10 + (text_[pos_] - '0');
            }
            ++pos_;
        }
        if (exponent_negative) {
            exponent = -exponent;
        }
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec == std::errc{}) {
        assert(end == last);
        return true;
    }
    if (ec != std::errc::result_out_of_range) {
        return Fail(ReadError::Syntax);  // not expected once the grammar above holds
    }
    // from_chars reports a result rounded to zero the same way as one rounded to infinity,
    // and leaves value untouched. A number too small for a double is 0 and no fault: its
    // first significant digit sits far right of the point, an overflowing one far left.
    const std::int64_t leading_exponent =
        integer_digits > 0 ? integer_digits - 1 + exponent : exponent - fraction_zeros - 1;
    if (leading_exponent >= 0) {
        return Fail(ReadError::NumberTooLarge);
    }
    value = negative ? -0.0 : 0.0;
    return true;
}

bool Reader::ScanLiteral(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
        return Fail(ReadError::Syntax);
    }
    pos_ += word.size();
    return true;
}

}  // namespace

MemberLookup ReadMember(std::string_view text, std::string_view name) {
    return Reader(text, name).Run();
}

}  // namespace json

/*
 * Writes a UTC time as fixed-position HTTP date text and keeps the current second's text per
 * thread. CurrentHttpDate calls FormatHttpDate only when the clock's second differs from the one
 * it last formatted, and otherwise returns a view of the same buffer.
 */
#include "http/http_date.h"

#include <array>

namespace http {
namespace {

// v must be below 100 for both characters to be digits; 7 gives "07".
void TwoDigits(unsigned v, char* out) {
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void FormatHttpDate(std::time_t t, char* out) {
    static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                              "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&t, &tm);
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    const auto day = kDays[static_cast<std::size_t>(tm.tm_wday)];
    const auto month = kMonths[static_cast<std::size_t>(tm.tm_mon)];
    const auto year = static_cast<unsigned>(tm.tm_year + 1900);
    out[0] = day[0];
    out[1] = day[1];
    out[2] = day[2];
    out[3] = ',';
    out[4] = ' ';
    TwoDigits(static_cast<unsigned>(tm.tm_mday), out + 5);
    out[7] = ' ';
    out[8] = month[0];
    out[9] = month[1];
    out[10] = month[2];
    out[11] = ' ';
    // Year 1994 splits into 19 and 94, filling offsets 12 to 15.
    TwoDigits(year / 100 % 100, out + 12);
    TwoDigits(year % 100, out + 14);
    out[16] = ' ';
    TwoDigits(static_cast<unsigned>(tm.tm_hour), out + 17);
    out[19] = ':';
    TwoDigits(static_cast<unsigned>(tm.tm_min), out + 20);
    out[22] = ':';
    TwoDigits(static_cast<unsigned>(tm.tm_sec), out + 23);
    out[25] = ' ';
    out[26] = 'G';
    out[27] = 'M';
    // Offset 28 is the last of the 29 bytes; no terminating NUL is written.
    out[28] = 'T';
}

std::string_view CurrentHttpDate() {
    thread_local std::time_t cached_second = -1;
    thread_local std::array<char, kHttpDateLength> text{};
    const std::time_t now = std::time(nullptr);
    // Testing for inequality also refreshes the text when the clock steps back.
    if (now != cached_second) {
        FormatHttpDate(now, text.data());
        cached_second = now;
    }
    return {text.data(), text.size()};
}

}  // namespace http

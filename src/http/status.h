// Reason phrases for the status codes this server sends (RFC 9110 15).
#pragma once

#include <string_view>

namespace http {

// Maps a numeric status code to its fixed phrase through one switch, with no state and no
// allocation. The views refer to string literals, so a caller may keep one for the life of the
// program, and constexpr lets a constant code be resolved at compile time.
[[nodiscard]] constexpr std::string_view ReasonPhrase(int code) {
    switch (code) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Content Too Large";
        case 417:
            return "Expectation Failed";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 505:
            return "HTTP Version Not Supported";
        // Takes any int without a case above, such as 418 or -1, so an unlisted code neither
        // throws nor runs off the end.
        default:
            return "";
    }
}

}  // namespace http

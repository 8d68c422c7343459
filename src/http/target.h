// The request target: split into path and query, the path percent-decoded.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"

namespace http {

struct Target {
    std::string_view scheme;     // absolute-form only ("http" in http://host/x), as sent
    std::string_view authority;  // absolute-form only
    std::string_view raw_path;   // as sent, before the first "?"
    std::string_view raw_query;  // everything after the first "?", unchanged
    bool has_query = false;      // the target contained a "?", even with nothing after it
    // raw_path percent-decoded; "*" for the target "*". A view of raw_path itself when that
    // has no escape (nearly every target), else of decoded.
    std::string_view path;
    std::string decoded;  // the decoded path when it needed decoding; its room is reused
};

// Splits and decodes a request target. Views point into target, and path may point into
// out.decoded, so out must stay where it is while the views are used. Returns false (the server
// then answers a plain 400) for a "%" not followed by two hex digits or a control character
// anywhere in the target. "+" is not a blank here; an escaped "/" becomes a separator.
[[nodiscard]] bool ParseTarget(std::string_view target, Target& out);

// Points the request's target views at text (the target as it arrived) and at parsed, which
// ParseTarget made from it; both must outlive the request's use.
void BindTarget(std::string_view text, const Target& parsed, Request& request);

}  // namespace http

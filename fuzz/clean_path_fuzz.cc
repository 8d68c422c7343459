// Fuzzes target decoding, path cleaning and the "Location" encoding together: the input is
// one request target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/target.h"
#include "router/clean_path.h"

namespace {

void Require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    http::Target parsed;
    if (!http::ParseTarget(target, parsed)) {
        return 0;
    }

    // Cleaning is idempotent and the quick check agrees with it.
    const std::string clean = router::CleanPath(parsed.path);
    Require(!clean.empty() && clean[0] == '/');
    Require(router::CleanPath(clean) == clean);
    Require(router::IsCleanPath(clean));
    Require(router::IsCleanPath(parsed.path) == (clean == parsed.path));

    // A redirect's path, read back by a server, is exactly the clean path: the encoding
    // leaves no "?", no control byte and no stray "%" for the parser to trip on.
    std::string encoded;
    router::AppendEncodedPath(clean, encoded);
    http::Target back;
    Require(http::ParseTarget(encoded, back));
    Require(!back.has_query && back.scheme.empty());
    Require(back.path == clean);
    return 0;
}

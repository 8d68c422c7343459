// Fuzzes target decoding, path cleaning and the "Location" encoding together: the input is
// one request target.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/target.h"
#include "router/clean_path.h"
#include "support/fuzz_check.h"

using testing_support::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    http::Target parsed;
    if (!http::ParseTarget(target, parsed)) {
        return 0;
    }

    // Cleaning is idempotent and the quick check agrees with it.
    const std::string clean = router::CleanPath(parsed.path);
    Check(!clean.empty() && clean[0] == '/', "clean path not rooted");
    Check(router::CleanPath(clean) == clean, "cleaning twice changes the path");
    Check(router::IsCleanPath(clean), "the quick check refuses a clean path");
    Check(router::IsCleanPath(parsed.path) == (clean == parsed.path),
          "the quick check disagrees with cleaning");

    // A redirect's path, read back by a server, is exactly the clean path: the encoding
    // leaves no "?", no control byte and no stray "%" for the parser to trip on.
    std::string encoded;
    router::AppendEncodedPath(clean, encoded);
    http::Target back;
    Check(http::ParseTarget(encoded, back), "the encoded path does not parse");
    Check(!back.has_query && back.scheme.empty(), "the encoded path reads as more than a path");
    Check(back.path == clean, "the encoded path reads back differently");
    return 0;
}

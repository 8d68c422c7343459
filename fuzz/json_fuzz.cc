// Fuzzes the JSON reader and the adder handler on arbitrary bodies: no crash, no over-read,
// the same answer twice, and a reply that agrees with what the reader found.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "endpoints/addierer.h"
#include "json/reader.h"
#include "support/fuzz_check.h"
#include "support/recording_writer.h"

namespace {

using testing_support::Check;

// NaN compares unequal to itself, so the plain comparison alone would call two identical NaN
// results different. Here they count as the same, and the finiteness check in the target is what
// rejects them.
bool Same(const json::MemberLookup& a, const json::MemberLookup& b) {
    return a.error == b.error && a.top_level_null == b.top_level_null && a.kind == b.kind &&
           (a.number == b.number || (std::isnan(a.number) && std::isnan(b.number)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const json::MemberLookup found = json::ReadMember(text, "Wert");
    Check(Same(found, json::ReadMember(text, "Wert")), "a second read finds the same");
    Check(std::isfinite(found.number), "number not finite");
    if (found.error != json::ReadError::None) {
        // Together with the next check this chains: an error implies Absent, and anything but
        // Number implies a zero number.
        Check(found.kind == json::Kind::Absent && !found.top_level_null,
              "an error still finds something");
    }
    if (found.kind != json::Kind::Number) {
        Check(found.number == 0, "a number where none was found");
    }
    if (found.top_level_null) {
        Check(found.kind == json::Kind::Absent, "a member in a top-level null");
    }

    // The total lives as long as the process and carries over from one input to the next, so the
    // checks below compare with this reading and not with 0.
    const std::int64_t before = endpoints::addierer.load();
    http::Request request;
    request.body = text;
    testing_support::RecordingWriter w;
    endpoints::PostAddiererHandler().serve(w, request);
    Check(w.header.Get("Content-Type") == "application/json", "Content-Type missing");
    // Mirrors the handler's own conditions. The upper bound is exclusive because 2^63 does not fit
    // the signed type, while -2^63 does: 9223372036854775807 reads as the double 2^63 and must be
    // refused.
    const bool usable = found.error == json::ReadError::None && found.kind == json::Kind::Number &&
                        found.number >= -0x1p63 && found.number < 0x1p63 &&
                        size <= endpoints::kMaxBodyBytes;
    if (!usable) {
        Check(w.status == 400 && w.status_calls == 1 && w.write_calls == 0,
              "unusable body without one 400");
        Check(endpoints::addierer.load() == before, "an unusable body changed the total");
        return 0;
    }
    // Defined only because of the range test above. It drops the fraction toward zero, so 2.9
    // gives 2, -2.9 gives -2, and 0.5 adds 0 yet still expects a 201.
    const auto wert = static_cast<std::int64_t>(found.number);
    // Added as unsigned so that overflow wraps as the atomic addition does: a total of
    // 9223372036854775807 plus 1 becomes -9223372036854775808.
    const auto total = static_cast<std::int64_t>(static_cast<std::uint64_t>(before) +
                                                 static_cast<std::uint64_t>(wert));
    Check(w.status == 201 && w.write_calls == 1, "usable body without one 201 write");
    Check(w.body ==
              "{\"Hinzu\":" + std::to_string(wert) + ",\"Addierer\":" + std::to_string(total) + "}",
          "reply body");
    Check(endpoints::addierer.load() == total, "total not added to");
    return 0;
}

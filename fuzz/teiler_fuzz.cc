// Fuzzes the divisor endpoint: the number's syntax against std::from_chars, and the reply
// against what a divisor list must be (ascending, each one divides, 1 first and the number
// last, as many as the factorisation gives), also when the body is generated block by block
// and read in odd sizes. The first input byte picks the read sizes; the rest is `zahl`.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "endpoints/teiler.h"
#include "endpoints/teiler_body.h"
#include "factor/divisors.h"
#include "factor/factorize.h"
#include "support/fuzz_check.h"
#include "support/recording_writer.h"

namespace {

using testing_support::Check;

// The number's syntax, the plain way: one optional sign, then digits only, in range.
std::optional<std::int64_t> ReferenceZahl(std::string_view text) {
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text[0] == '-') {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || text == "-") {
        return std::nullopt;
    }
    return value;
}

// The list inside {"Wert":<wert>,"Teiler":[...]}, or nullopt when the frame is wrong.
std::optional<std::vector<std::int64_t>> ListOf(std::string_view body, std::int64_t wert) {
    const std::string opening = "{\"Wert\":" + std::to_string(wert) + ",\"Teiler\":[";
    if (body.substr(0, opening.size()) != opening || body.size() < opening.size() + 2 ||
        body.substr(body.size() - 2) != "]}") {
        return std::nullopt;
    }
    std::string_view list = body.substr(opening.size(), body.size() - opening.size() - 2);
    std::vector<std::int64_t> out;
    while (!list.empty()) {
        std::int64_t d = 0;
        const auto [end, ec] = std::from_chars(list.data(), list.data() + list.size(), d);
        if (ec != std::errc() || end == list.data()) {
            return std::nullopt;
        }
        out.push_back(d);
        list.remove_prefix(static_cast<std::size_t>(end - list.data()));
        if (!list.empty()) {
            if (list[0] != ',' || list.size() == 1) {
                return std::nullopt;
            }
            list.remove_prefix(1);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t plan = data[0];
    const std::string zahl(reinterpret_cast<const char*>(data) + 1, size - 1);

    const std::optional<std::int64_t> wert = endpoints::ParseZahl(zahl);
    Check(wert == ReferenceZahl(zahl), "ParseZahl disagrees with from_chars");

    http::Request request;
    request.path_vars[0] = {"zahl", zahl};
    request.path_var_count = 1;
    testing_support::RecordingWriter w;
    endpoints::GetTeilerHandler().serve(w, request);
    Check(w.header.Get("Content-Type") == "application/json", "Content-Type missing");
    if (!wert) {
        Check(w.status == 400 && w.body.empty(), "refused number without 400");
        return 0;
    }
    Check(w.status == 200 && w.write_calls == 1, "accepted number without one 200 write");
    const std::optional<std::vector<std::int64_t>> teiler = ListOf(w.body, *wert);
    Check(teiler.has_value(), "body is not the reply frame");
    if (*wert <= 0) {
        Check(teiler->empty(), "divisors of a number below 1");
        return 0;
    }
    const factor::Factorization f = factor::Factorize(static_cast<std::uint64_t>(*wert));
    Check(teiler->size() == factor::DivisorCount(f), "divisor count");
    Check(teiler->front() == 1 && teiler->back() == *wert, "first or last divisor");
    for (std::size_t i = 0; i < teiler->size(); ++i) {
        Check(*wert % (*teiler)[i] == 0, "listed number does not divide");
        Check(i == 0 || (*teiler)[i - 1] < (*teiler)[i], "not strictly ascending");
    }

    // The generated body, read in sizes taken from the plan byte: the same text.
    endpoints::TeilerStream stream(*wert, f);
    std::vector<char> buffer(1 + plan % 64);
    std::string streamed;
    for (unsigned step = plan;; step = step * 33 + 7) {
        const std::size_t room = 1 + step % buffer.size();
        const std::size_t n = stream.Read(std::span(buffer).first(room));
        if (n == 0) {
            break;
        }
        Check(n <= room, "read past the room given");
        streamed.append(buffer.data(), n);
    }
    Check(streamed == w.body, "generated body differs");
    return 0;
}

// Fuzzes a whole connection: any byte stream, with or without the client's end, must give
// the same reply bytes and the same ending however it is split into arrivals and however the
// output is taken, must never hold more than the output bound plus what one step adds, and
// must never read outside the bytes it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "endpoints/addierer.h"
#include "http/handler.h"
#include "http/request_head.h"
#include "http/session.h"
#include "support/fixed_date.h"
#include "support/fuzz_check.h"
#include "support/service_routes.h"
#include "support/session_driver.h"

namespace {

using testing_support::Check;

struct Outcome {
    std::string out;
    http::Session::Next last = http::Session::Next::Read;
};

// Output may pass the bound by what one step adds (see kOutputHighWater): one reply head,
// whose redirect Location may take three bytes per request-head byte, plus under 512 bytes of
// other fields, and then the held body or one stream slice, with 16 bytes of chunk framing.
constexpr std::size_t kMostPending =
    http::kOutputHighWater + 3 * http::kMaxHeadBytes + 512 +
    std::max(http::kStreamSliceBytes, http::kReplyBufferBytes + 1) + 16;

// Feeds input in pieces of the given sizes (cycled), taking output in writes of take bytes.
Outcome Run(std::string_view input, const std::vector<std::size_t>& pieces, std::size_t take,
            bool end) {
    endpoints::addierer = 0;
    http::Session session(testing_support::ServiceRoutes(), &testing_support::FixedDate);
    testing_support::SessionDriver driver(session);
    driver.on_step = [](std::string_view output) {
        Check(output.size() <= kMostPending, "output over its bound");
    };
    driver.take = [take](std::string_view pending) { return std::min(pending.size(), take); };
    std::vector<std::size_t> ends;
    for (std::size_t at = 0, i = 0; at < input.size(); ++i) {
        at += std::min(input.size() - at, pieces[i % pieces.size()]);
        ends.push_back(at);
    }
    driver.Feed(input, ends, end);
    return {driver.out, driver.last};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    // The first bytes choose the arrival sizes, the write size and whether the client ends.
    const std::vector<std::size_t> pieces = {std::size_t{data[0]} + 1,
                                             std::size_t{data[1]} % 7 + 1};
    const std::size_t take = std::size_t{data[2]} * 37 + 1;
    const bool end = (data[2] & 1) != 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 3, size - 3);

    const Outcome whole = Run(input, {input.size() + 1}, std::size_t{1} << 30, end);
    const Outcome split = Run(input, pieces, take, end);
    Check(split.out == whole.out, "reply bytes depend on how the input was split");
    Check(split.last == whole.last, "the ending depends on how the input was split");
    return 0;
}

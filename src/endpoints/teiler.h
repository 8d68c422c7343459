// The divisor endpoint, GET /teiler/{zahl}: the number written in the path and all its
// positive divisors, as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace endpoints {

// The reply record; its JSON form is the whole reply body, members in this order:
// {"Wert":12,"Teiler":[1,2,3,4,6,12]}. Teiler is empty (written []) for 0 and negatives.
struct TeilerAntwort {
    std::int64_t Wert = 0;
    std::vector<std::int64_t> Teiler;
};

// Reads a signed 64-bit decimal integer: an optional single '+' or '-', then one or more
// ASCII digits and nothing else. Leading zeros and the length of the text are not limited;
// the value must lie in [-2^63, 2^63 - 1]. -0 is 0. nullopt for anything else.
[[nodiscard]] std::optional<std::int64_t> ParseZahl(std::string_view text);

// The divisor handler. It sets "Content-Type: application/json" on every reply; for a
// refused `zahl` it writes status 400 and no body, otherwise the body above with status
// 200. Bodies of up to 2048 bytes go out in one Write; longer ones as a BodySource that
// renders the text piece by piece. Reads only the path variable `zahl`, never the body.
[[nodiscard]] http::Handler GetTeilerHandler();

}  // namespace endpoints

// Numbers with many divisors, or divisors laid out awkwardly for generating them block by
// block: shared by the divisor generator's tests and the streamed reply's.
#pragma once

#include <cstdint>

namespace testing_support {

// Numbers whose divisors crowd together, spread out, or split unevenly between the two
// groups the generator multiplies.
inline constexpr std::int64_t kManyDivisors[] = {
    1,
    2,
    9223372036854775783,  // prime: two divisors 2^63 apart
    4611686018427387904,  // 2^62: one prime, so one group is empty
    4052555153018976267,  // 3^39
    9223372036854775807,  // 7^2 * 73 * 127 * 337 * 92737 * 649657
    61917549976092672,    // 2^20 * 3^10 * 1000003: a large prime over a dense cluster
    276756480,            // 768 divisors, all below 2^29
    963761198400,         // 6720
    614889782588491410,   // the product of the first 15 primes: 32768 divisors
    6064949221531200,     // 40320
    897612484786617600,   // 103680
    9200527969062830400,  // 161280, the most of any accepted number
};

}  // namespace testing_support

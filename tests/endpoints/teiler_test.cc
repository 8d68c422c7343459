// Tests of the divisor endpoint: replies for the texts bound to `zahl`, the divisor lists
// against their definition, factorisation of hard numbers, the streamed body, and the
// divisors generated block by block against the whole list.
#include "endpoints/teiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "endpoints/divisors.h"
#include "endpoints/factorize.h"
#include "endpoints/teiler_body.h"
#include "support/recording_writer.h"

namespace {

using endpoints::Divisors;

struct ReplyCase {
    std::string name;
    std::string zahl;
    int status;
    std::string body;
};

const ReplyCase kReplies[] = {
    {"twelve", "12", 200, R"({"Wert":12,"Teiler":[1,2,3,4,6,12]})"},
    {"one", "1", 200, R"({"Wert":1,"Teiler":[1]})"},
    {"prime", "7", 200, R"({"Wert":7,"Teiler":[1,7]})"},
    {"plus sign", "+7", 200, R"({"Wert":7,"Teiler":[1,7]})"},
    {"leading zeros", "007", 200, R"({"Wert":7,"Teiler":[1,7]})"},
    {"28 leading zeros", std::string(28, '0') + "12", 200,
     R"({"Wert":12,"Teiler":[1,2,3,4,6,12]})"},
    {"zero", "0", 200, R"({"Wert":0,"Teiler":[]})"},
    {"minus zero", "-0", 200, R"({"Wert":0,"Teiler":[]})"},
    {"negative", "-5", 200, R"({"Wert":-5,"Teiler":[]})"},
    {"smallest", "-9223372036854775808", 200, R"({"Wert":-9223372036854775808,"Teiler":[]})"},
    {"smallest with zeros", "-0009223372036854775808", 200,
     R"({"Wert":-9223372036854775808,"Teiler":[]})"},
    {"largest prime", "9223372036854775783", 200,
     R"({"Wert":9223372036854775783,"Teiler":[1,9223372036854775783]})"},
    {"above the largest", "9223372036854775808", 400, ""},
    {"below the smallest", "-9223372036854775809", 400, ""},
    {"far above", "99999999999999999999999", 400, ""},
    {"empty", "", 400, ""},
    {"plus alone", "+", 400, ""},
    {"minus alone", "-", 400, ""},
    {"letters after", "12abc", 400, ""},
    {"exponent", "1e3", 400, ""},
    {"fraction", "1.5", 400, ""},
    {"hex prefix", "0x10", 400, ""},
    {"group separator", "1_000", 400, ""},
    {"plus minus", "+-5", 400, ""},
    {"two minus", "--5", 400, ""},
    {"two plus", "++7", 400, ""},
    {"minus plus", "-+7", 400, ""},
    {"blank before", " 12", 400, ""},
    {"blank after", "12 ", 400, ""},
    {"tab after", "12\t", 400, ""},
    {"non-ASCII digits", "\xd9\xa1\xd9\xa2", 400, ""},
    {"NUL inside",
     std::string("1\0"
                 "2",
                 3),
     400, ""},
};

TEST(TeilerHandler, RepliesToEachText) {
    const http::Handler handler = endpoints::GetTeilerHandler();
    EXPECT_FALSE(handler.reads_body);
    for (const ReplyCase& c : kReplies) {
        SCOPED_TRACE(c.name);
        http::Request request;
        request.path_vars[0] = {"zahl", c.zahl};
        request.path_var_count = 1;
        testing_support::RecordingWriter w;
        handler.serve(w, request);
        EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(w.status_calls, 1);
        EXPECT_EQ(w.body, c.body);
        EXPECT_EQ(w.write_calls, c.status == 200 ? 1 : 0);
    }
}

TEST(TeilerHandler, RefusesWhenZahlIsNotBound) {
    http::Request request;
    request.path_vars[0] = {"andere", "12"};
    request.path_var_count = 1;
    testing_support::RecordingWriter w;
    endpoints::GetTeilerHandler().serve(w, request);
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, "");
}

// The reply text as the definition states it, built the plain way.
std::string ReferenceBody(std::int64_t wert, const std::vector<std::int64_t>& teiler) {
    std::string body = "{\"Wert\":" + std::to_string(wert) + ",\"Teiler\":[";
    for (std::size_t i = 0; i < teiler.size(); ++i) {
        body += (i == 0 ? "" : ",") + std::to_string(teiler[i]);
    }
    return body + "]}";
}

TEST(TeilerHandler, LongBodiesMatchTheirDefinition) {
    // From a few hundred bytes (held whole) to the longest list (about 3 MB, streamed).
    for (const std::int64_t n :
         {std::int64_t{720720}, std::int64_t{7207200}, std::int64_t{9223372036854775807},
          std::int64_t{9200527969062830400}}) {
        SCOPED_TRACE(n);
        http::Request request;
        const std::string zahl = std::to_string(n);
        request.path_vars[0] = {"zahl", zahl};
        request.path_var_count = 1;
        testing_support::RecordingWriter w;
        endpoints::GetTeilerHandler().serve(w, request);
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(w.write_calls, 1);
        EXPECT_EQ(w.body, ReferenceBody(n, Divisors(n)));
    }
}

// Every i from 1 to n that leaves no remainder, as the definition reads.
std::vector<std::int64_t> DivisorsByDefinition(std::int64_t n) {
    std::vector<std::int64_t> d;
    for (std::int64_t i = 1; i <= n; ++i) {
        if (n % i == 0) {
            d.push_back(i);
        }
    }
    return d;
}

// The same list from pairing each i up to sqrt(n) with n / i.
std::vector<std::int64_t> DivisorsByPairing(std::int64_t n) {
    std::vector<std::int64_t> low;
    std::vector<std::int64_t> high;
    for (std::int64_t i = 1; i <= n / i; ++i) {
        if (n % i == 0) {
            low.push_back(i);
            if (i != n / i) {
                high.push_back(n / i);
            }
        }
    }
    low.insert(low.end(), high.rbegin(), high.rend());
    return low;
}

TEST(Divisors, MatchTheDefinition) {
    for (std::int64_t n = -3; n <= 2000; ++n) {
        ASSERT_EQ(Divisors(n), DivisorsByDefinition(n)) << n;
    }
    for (std::int64_t n = 2001; n <= 100000; ++n) {
        ASSERT_EQ(Divisors(n), DivisorsByPairing(n)) << n;
    }
    EXPECT_EQ(Divisors(INT64_MIN), std::vector<std::int64_t>{});
    // Divisors of a six-digit count, where the pairing is still quick.
    EXPECT_EQ(Divisors(963761198400), DivisorsByPairing(963761198400));
}

TEST(IsPrime, AgreesWithASieve) {
    // Past 2048^2 = 2^22 the Miller-Rabin test decides, so the range reaches beyond it.
    constexpr std::size_t kLimit = (1 << 22) + (1 << 18);
    std::vector<bool> composite(kLimit);
    for (std::size_t i = 2; i * i < kLimit; ++i) {
        if (!composite[i]) {
            for (std::size_t j = i * i; j < kLimit; j += i) {
                composite[j] = true;
            }
        }
    }
    for (std::size_t n = 0; n < kLimit; ++n) {
        ASSERT_EQ(endpoints::IsPrime(n), n >= 2 && !composite[n]) << n;
    }
    // Strong pseudoprimes to every base from 2 to 7, and from 2 to 23.
    EXPECT_FALSE(endpoints::IsPrime(3215031751));
    EXPECT_FALSE(endpoints::IsPrime(3825123056546413051));
    EXPECT_TRUE(endpoints::IsPrime(18446744073709551557u));  // the largest prime below 2^64
}

// Numbers that are hard to factor or have very long lists. The counts come from the known
// factorisations, so a list that is strictly ascending, divides n and has that length is
// exactly the set of divisors.
struct HardCase {
    const char* name;
    std::int64_t n;
    std::size_t count;
};

constexpr HardCase kHard[] = {
    {"largest prime below 2^63", 9223372036854775783, 2},
    {"two primes near 2^31", 4611685975477714963, 4},    // 2147483629 * (2^31 - 1)
    {"two primes near 2^31.5", 9215812603984517963, 4},  // 2986928201 * 3085381363
    {"unbalanced semiprime", 9223372021822390277, 4},    // (2^31 - 1) * 4294967291
    {"square of the largest prime below sqrt(2^63)", 9223371994482243049, 3},  // 3037000493^2
    {"cube of a prime", 9223253290108583207, 4},                               // 2097143^3
    {"square of two primes above the trial bound", 17938096444921, 9},         // (2053 * 2063)^2
    {"a prime square times a prime", 9223209310020958717, 6},       // 2097143^2 * 2097133
    {"strong pseudoprime to bases 2..23", 3825123056546413051, 8},  // 149491*747451*34233211
    {"twice a prime", 9223372036854775694, 4},
    {"2^62", std::int64_t{1} << 62, 63},
    {"largest 64-bit value", 9223372036854775807, 96},  // 7^2 * 73 * 127 * 337 * 92737 * 649657
    {"103680 divisors", 897612484786617600, 103680},
    {"161280 divisors", 9200527969062830400, 161280},
};

TEST(Divisors, HardNumbers) {
    for (const HardCase& c : kHard) {
        SCOPED_TRACE(c.name);
        const std::vector<std::int64_t> d = Divisors(c.n);
        ASSERT_EQ(d.size(), c.count);
        EXPECT_EQ(d.front(), 1);
        EXPECT_EQ(d.back(), c.n);
        EXPECT_TRUE(std::adjacent_find(d.begin(), d.end(), std::greater_equal<>()) == d.end())
            << "not strictly ascending";
        EXPECT_TRUE(std::all_of(d.begin(), d.end(), [&](std::int64_t i) { return c.n % i == 0; }));
    }
}

TEST(TeilerBody, AnyReadSizeGivesTheSameText) {
    // Read sizes below, at and above the longest piece (the opening with the smallest value).
    for (const std::int64_t n : {INT64_MIN, std::int64_t{0}, std::int64_t{7207200}}) {
        const std::vector<std::int64_t> teiler = Divisors(n);
        const std::string want = ReferenceBody(n, teiler);
        EXPECT_EQ(endpoints::TeilerTextLength(n, teiler), want.size()) << n;
        for (const std::size_t piece : {1, 7, 38, 39, 40, 4096}) {
            SCOPED_TRACE(testing::Message() << n << " read by " << piece);
            endpoints::TeilerBody body({n, teiler});
            std::string got;
            std::vector<char> buffer(piece);
            while (const std::size_t k = body.Read(buffer)) {
                ASSERT_LE(k, piece);
                got.append(buffer.data(), k);
            }
            EXPECT_EQ(got, want);
            EXPECT_EQ(body.Read(buffer), 0u);  // stays complete
        }
    }
}

// Every block the generator hands out, joined; each block checked to be non-empty and within
// the bound, and the generator to stay empty once it is done.
std::vector<std::int64_t> AllBlocks(std::int64_t n,
                                    std::uint64_t first_width = endpoints::DivisorBlocks::kBlock) {
    endpoints::DivisorBlocks blocks(endpoints::Factorize(static_cast<std::uint64_t>(n)),
                                    first_width);
    std::vector<std::int64_t> all;
    for (std::span<const std::int64_t> b = blocks.Next(); !b.empty(); b = blocks.Next()) {
        EXPECT_LE(b.size(), endpoints::DivisorBlocks::kBlock);
        all.insert(all.end(), b.begin(), b.end());
    }
    EXPECT_TRUE(blocks.Next().empty());
    return all;
}

// Numbers whose divisors crowd together, spread out, or split unevenly between the two
// groups the generator multiplies.
constexpr std::int64_t kManyDivisors[] = {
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

TEST(DivisorBlocks, JoinToTheWholeList) {
    for (const std::int64_t n : kManyDivisors) {
        SCOPED_TRACE(n);
        const std::vector<std::int64_t> want = Divisors(n);
        EXPECT_EQ(AllBlocks(n), want);
        // A first window of one value, and one so wide that it overfills and is halved again
        // and again.
        EXPECT_EQ(AllBlocks(n, 1), want);
        EXPECT_EQ(AllBlocks(n, std::uint64_t{1} << 62), want);
    }
    // Every number up to 20 000, and products of random prime powers below 2^63.
    for (std::int64_t n = 1; n <= 20000; ++n) {
        ASSERT_EQ(AllBlocks(n), Divisors(n)) << n;
    }
    std::mt19937_64 random(11);
    constexpr std::int64_t kPrimes[] = {2,  3,  5,  7,  11, 13, 17,   19,    23,
                                        29, 31, 37, 41, 43, 47, 1009, 65537, 2147483647};
    for (int round = 0; round < 300; ++round) {
        std::int64_t n = 1;
        for (const std::int64_t p : kPrimes) {
            for (auto e = random() % 4; e > 0 && n <= INT64_MAX / p; --e) {
                n *= p;
            }
        }
        ASSERT_EQ(AllBlocks(n), Divisors(n)) << n;
    }
}

TEST(TeilerStream, AnyReadSizeGivesTheWholeText) {
    // Reads of one byte, below, at and above the longest piece, the size the test writer
    // uses, an engine slice, and sizes that change from read to read.
    const std::vector<std::vector<std::size_t>> read_plans = {
        {1}, {7}, {38, 39, 40}, {1000}, {16384}, {3, 4096, 1, 17, 65536, 2}};
    for (const std::int64_t n : kManyDivisors) {
        const std::vector<std::int64_t> teiler = Divisors(n);
        const std::string want = ReferenceBody(n, teiler);
        for (const std::vector<std::size_t>& plan : read_plans) {
            if (plan.front() == 1 && teiler.size() > 10000) {
                continue;  // a byte at a time adds minutes under the sanitizers, nothing else
            }
            SCOPED_TRACE(testing::Message() << n << " read by " << plan.front() << "...");
            endpoints::TeilerStream body(n, endpoints::Factorize(static_cast<std::uint64_t>(n)));
            std::string got;
            std::vector<char> buffer;
            for (std::size_t i = 0;; ++i) {
                buffer.resize(plan[i % plan.size()]);
                const std::size_t k = body.Read(buffer);
                if (k == 0) {
                    break;
                }
                ASSERT_LE(k, buffer.size());
                got.append(buffer.data(), k);
            }
            EXPECT_EQ(got, want);
            buffer.resize(100);
            EXPECT_EQ(body.Read(buffer), 0u);  // stays complete
        }
    }
}

}  // namespace

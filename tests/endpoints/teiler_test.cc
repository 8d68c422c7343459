// Tests of the divisor endpoint: replies for the texts bound to `zahl`, long replies against
// their definition, and the body rendered whole or streamed block by block, in any read size.
#include "endpoints/teiler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "endpoints/decimal.h"
#include "endpoints/teiler_body.h"
#include "factor/divisors.h"
#include "factor/factorize.h"
#include "support/many_divisors.h"
#include "support/recording_writer.h"

namespace {

using factor::Divisors;
using testing_support::kManyDivisors;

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
    {"eighteen digits", "-999999999999999999", 200, R"({"Wert":-999999999999999999,"Teiler":[]})"},
    {"eighteen digits, one not", "-99999999999999999x", 400, ""},
    {"nineteen digits in range", "-1000000000000000000", 200,
     R"({"Wert":-1000000000000000000,"Teiler":[]})"},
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

// Every number from 1 to 4096, each found by trying every candidate: the short lists of
// every length, squares and primes, on both sides of any size the handler treats apart.
// The handler's answer for n, as the router would bind it.
testing_support::RecordingWriter ServeTeiler(std::int64_t n) {
    http::Request request;
    const std::string zahl = std::to_string(n);
    request.path_vars[0] = {"zahl", zahl};
    request.path_var_count = 1;
    testing_support::RecordingWriter w;
    endpoints::GetTeilerHandler().serve(w, request);
    return w;
}

TEST(TeilerHandler, EveryNumberUpTo4096MatchesItsDefinition) {
    for (std::int64_t n = 1; n <= 4096; ++n) {
        std::vector<std::int64_t> teiler;
        for (std::int64_t d = 1; d <= n; ++d) {
            if (n % d == 0) {
                teiler.push_back(d);
            }
        }
        const testing_support::RecordingWriter w = ServeTeiler(n);
        ASSERT_EQ(w.status, 200) << n;
        ASSERT_EQ(w.write_calls, 1) << n;
        ASSERT_EQ(w.body, ReferenceBody(n, teiler)) << n;
    }
}

TEST(TeilerHandler, LongBodiesMatchTheirDefinition) {
    // From a few hundred bytes (held whole) to the longest list (about 3 MB, streamed).
    for (const std::int64_t n :
         {std::int64_t{720720}, std::int64_t{7207200}, std::int64_t{9223372036854775807},
          std::int64_t{9200527969062830400}}) {
        SCOPED_TRACE(n);
        const testing_support::RecordingWriter w = ServeTeiler(n);
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(w.write_calls, 1);
        EXPECT_EQ(w.body, ReferenceBody(n, Divisors(n)));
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

TEST(TeilerBody, WholeTextStaysWithinItsRoom) {
    // The extremes of the value, an empty list, one long number, many short ones: the text
    // rendered in one pass is the definition's, and nothing is stored past the room it is
    // promised (the text and kDecimalRoom bytes).
    for (const std::int64_t n : {INT64_MIN, std::int64_t{-5}, std::int64_t{0}, std::int64_t{1},
                                 std::int64_t{9223372036854775783}, std::int64_t{720720}}) {
        SCOPED_TRACE(n);
        const std::vector<std::int64_t> teiler = Divisors(n);
        const std::string want = ReferenceBody(n, teiler);
        std::string room(want.size() + endpoints::kDecimalRoom + 8, '#');
        const std::size_t length = endpoints::RenderTeilerText(n, teiler, room.data());
        EXPECT_EQ(room.substr(0, length), want);
        EXPECT_EQ(room.substr(want.size() + endpoints::kDecimalRoom), "########");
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
            endpoints::TeilerStream body(n, factor::Factorize(static_cast<std::uint64_t>(n)));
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

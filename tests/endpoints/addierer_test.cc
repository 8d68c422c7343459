// The adder handler driven directly with a recording writer: replies, the running total, and
// the total under concurrent requests.
#include "endpoints/addierer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/recording_writer.h"

namespace {

using testing_support::RecordingWriter;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Runs the handler to its end on the calling thread and returns what it wrote. An empty optional
// stands for a body that could not be read, unlike "", which is a body of no bytes. The addition
// itself lands in the global endpoints::addierer, so callers set that first.
RecordingWriter Post(std::optional<std::string_view> body) {
    http::Request request;
    request.body = body;
    RecordingWriter w;
    endpoints::PostAddiererHandler().serve(w, request);
    return w;
}

// The total is one global that outlives each test. Zeroing it on both sides keeps a test
// independent of which ones ran before it.
class Addierer : public ::testing::Test {
protected:
    void SetUp() override { endpoints::addierer.store(0); }
    void TearDown() override { endpoints::addierer.store(0); }
};

// One step of the adder: the total is set to before, body is posted, then the reply text and the
// new total must match exactly.
struct AddCase {
    std::string_view body;
    std::int64_t before;
    std::string_view reply;
    std::int64_t after;
};

// The expected values follow from reading the number as a double and then cutting towards zero.
// 2.9999999999999999 is already 3.0 as a double, so it adds 3, and 9007199254740993 (2^53 + 1)
// becomes 9007199254740992. Of members with the same name the last one counts, even after one of
// the wrong type.
constexpr AddCase kAdded[] = {
    {R"({"Wert":5})", 0, R"({"Hinzu":5,"Addierer":5})", 5},
    {R"({"Wert":-2.9})", 5, R"({"Hinzu":-2,"Addierer":3})", 3},
    {R"({"Wert":2.9})", 3, R"({"Hinzu":2,"Addierer":5})", 5},
    {R"({"Wert":0})", 5, R"({"Hinzu":0,"Addierer":5})", 5},
    {R"({"Wert":0.5})", 5, R"({"Hinzu":0,"Addierer":5})", 5},
    {R"({"Wert":-0.9})", 5, R"({"Hinzu":0,"Addierer":5})", 5},
    {R"({"Wert":1e-400})", 5, R"({"Hinzu":0,"Addierer":5})", 5},
    {R"({"Wert":5.0})", 0, R"({"Hinzu":5,"Addierer":5})", 5},
    {R"({"Wert":5e0})", 0, R"({"Hinzu":5,"Addierer":5})", 5},
    {R"({"Wert":0.5e1})", 0, R"({"Hinzu":5,"Addierer":5})", 5},
    {R"({"Wert":2.9999999999999999})", 0, R"({"Hinzu":3,"Addierer":3})", 3},
    {R"({"Wert":9007199254740993})", 0, R"({"Hinzu":9007199254740992,"Addierer":9007199254740992})",
     9007199254740992},
    {R"({"Wert":9223372036854774784})", 0,
     R"({"Hinzu":9223372036854774784,"Addierer":9223372036854774784})", 9223372036854774784},
    // The total wraps around modulo 2^64 in both directions.
    {R"({"Wert":1024})", 9223372036854774784, R"({"Hinzu":1024,"Addierer":-9223372036854775808})",
     kMin},
    {R"({"Wert":-1})", kMin, R"({"Hinzu":-1,"Addierer":9223372036854775807})", kMax},
    // -2^63 itself is in range.
    {R"({"Wert":-9223372036854775808})", 0,
     R"({"Hinzu":-9223372036854775808,"Addierer":-9223372036854775808})", kMin},
    {R"({"Wert":-9223372036854775808})", kMin, R"({"Hinzu":-9223372036854775808,"Addierer":0})", 0},
    {R"({"Wert":5,"Wert":7})", 0, R"({"Hinzu":7,"Addierer":7})", 7},
    {R"({"Wert":"x","Wert":7})", 0, R"({"Hinzu":7,"Addierer":7})", 7},
    {R"({"W\u0065rt":5})", 0, R"({"Hinzu":5,"Addierer":5})", 5},
    {R"({"Wert":5,"x":[1,{"y":null}],"z":"text"})", 0, R"({"Hinzu":5,"Addierer":5})", 5},
    {"{\"Wert\":5}\n", 0, R"({"Hinzu":5,"Addierer":5})", 5},
    {"{\"Wert\":5}   ", 0, R"({"Hinzu":5,"Addierer":5})", 5},
    {"{ \"Wert\"\t:\r\n5\n}", 0, R"({"Hinzu":5,"Addierer":5})", 5},
};

TEST_F(Addierer, AddsTheIntegerPart) {
    for (const auto& c : kAdded) {
        SCOPED_TRACE(c.body);
        // Each case sets its own start, so the order of the table does not matter.
        endpoints::addierer.store(c.before);
        const RecordingWriter w = Post(c.body);
        EXPECT_EQ(w.status, 201);
        EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
        EXPECT_EQ(w.body, c.reply);
        // The whole body must arrive in a single write.
        EXPECT_EQ(w.write_calls, 1);
        EXPECT_EQ(endpoints::addierer.load(), c.after);
    }
}

// Each of these must leave the total alone. The member name is matched by exact case and at the
// top level only. A number too large for a double refuses the body wherever it stands, even in
// another member or in an earlier duplicate, whereas an earlier duplicate of the wrong type does
// not.
constexpr std::string_view kRefused[] = {
    "",
    "   ",
    "null",
    "[1]",
    "5",
    R"("Wert")",
    "true",
    "{}",
    R"({"wert":5})",
    R"({"WERT":5})",
    R"({"Wert":"5"})",
    R"({"Wert":true})",
    R"({"Wert":null})",
    R"({"Wert":[5]})",
    R"({"Wert":{}})",
    R"({"Wert":1e400})",
    R"({"Wert":5,"x":-1e400})",
    R"({"Wert":7,"Wert":"x"})",
    R"({"Wert":1e400,"Wert":7})",
    R"({"Wert":5}{"Wert":5})",
    R"({"Wert":5,})",
    R"({"Wert":05})",
    R"({"Wert":+5})",
    R"({"Wert":NaN})",
    "\xEF\xBB\xBF{\"Wert\":5}",
    R"({"x":{"Wert":5}})",
    // Integer parts outside the signed 64-bit range; the first is the double 2^63.
    R"({"Wert":9223372036854775807})",
    R"({"Wert":9223372036854775808})",
    R"({"Wert":-9223372036854777856})",  // the next double below -2^63
    R"({"Wert":1e300})",
    R"({"Wert":-1e300})",
};

TEST_F(Addierer, RefusesUnusableBodiesAndKeepsTheTotal) {
    for (const std::string_view body : kRefused) {
        SCOPED_TRACE(body);
        // A start other than zero shows a total that was reset as well as one that was added to.
        endpoints::addierer.store(42);
        const RecordingWriter w = Post(body);
        EXPECT_EQ(w.status, 400);
        EXPECT_EQ(w.status_calls, 1);
        EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
        EXPECT_EQ(w.write_calls, 0);
        EXPECT_EQ(w.body, "");
        EXPECT_EQ(endpoints::addierer.load(), 42);
    }
}

TEST_F(Addierer, RefusesABodyThatCouldNotBeRead) {
    const RecordingWriter w = Post(std::nullopt);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(endpoints::addierer.load(), 0);
}

TEST_F(Addierer, BodyBound) {
    std::string body = R"({"Wert":1})";
    // Spaces after the object are valid, so the length alone decides: exactly kMaxBodyBytes is
    // accepted, and one byte more is refused.
    body.resize(endpoints::kMaxBodyBytes, ' ');
    EXPECT_EQ(Post(body).status, 201);
    body.push_back(' ');
    EXPECT_EQ(Post(body).status, 400);
    // Only the first of the two posts was added.
    EXPECT_EQ(endpoints::addierer.load(), 1);
}

TEST_F(Addierer, ReplacesAnEarlierContentType) {
    http::Request request;
    request.body = R"({"Wert":1})";
    RecordingWriter w;
    w.header.Set("Content-Type", "text/plain");
    endpoints::PostAddiererHandler().serve(w, request);
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
    // A single entry shows that the old value was replaced, not joined by a second header.
    EXPECT_EQ(w.header.size(), 1u);
}

// Parallel requests lose no addition, and each reply reports a distinct total: together
// they are exactly 1 to n.
TEST_F(Addierer, ConcurrentAdditionsAreIndivisible) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    // Sized before the threads start: each thread appends only to its own inner vector, so no lock
    // is needed.
    std::vector<std::vector<std::int64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it; seen outlives the threads, which are
        // joined below.
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const RecordingWriter w = Post(R"({"Wert":1})");
                const std::string_view body = w.body;
                // The 11 skips the searched text itself. In {"Hinzu":1,"Addierer":37} it is found
                // at 11, so at is 22, where the 37 starts; from_chars then stops at the brace.
                const std::size_t at = body.find(R"("Addierer":)") + 11;
                std::int64_t total = 0;
                std::from_chars(body.data() + at, body.data() + body.size(), total);
                seen[static_cast<std::size_t>(t)].push_back(total);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<std::int64_t> all;
    for (const auto& s : seen) {
        all.insert(all.end(), s.begin(), s.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), std::size_t{kThreads * kPerThread});
    // If two requests both turned 7 into 8, the sorted list would hold 8 twice, and all[8] would
    // be 8 instead of 9.
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i], static_cast<std::int64_t>(i + 1));
    }
    EXPECT_EQ(endpoints::addierer.load(), kThreads * kPerThread);
}

}  // namespace

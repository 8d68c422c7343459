// The connection's rules on byte strings: request bytes in, exact reply bytes out, and what
// the connection does next. Every case is fed whole, split at every point (or, for the long
// ones, at a spread of points and in small pieces), each piece in a fresh exact-size buffer
// that is freed after the call, with the output taken in writes of random sizes.
#include "http/session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "endpoints/addierer.h"
#include "support/fixed_date.h"
#include "support/service_routes.h"
#include "support/session_driver.h"
#include "support/split_feed.h"
#include "support/wire_text.h"

namespace http {
namespace {

using namespace std::string_literals;
using testing_support::BadRequest;
using testing_support::ExactCopy;
using testing_support::FixedDate;
using testing_support::ForEachFeedPlan;
using testing_support::Get;
using testing_support::kFixedDate;
using testing_support::Post;
using testing_support::Refusal;
using testing_support::ServiceRoutes;
using testing_support::SessionDriver;
using testing_support::TeilerBody;
using Next = Session::Next;

// A reply head with the fixed date, fields given in wire order after the status line.
std::string Head(std::string_view status_line, std::string_view before_date,
                 std::string_view after_date) {
    return std::string(status_line) + "\r\n" + std::string(before_date) +
           "Date: " + std::string(kFixedDate) + "\r\n" + std::string(after_date) + "\r\n";
}

std::string Json200(std::string_view body, std::string_view version = "HTTP/1.1",
                    std::string_view connection = "") {
    return Head(std::string(version) + " 200 OK", "Content-Type: application/json\r\n",
                "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                    std::string(connection)) +
           std::string(body);
}

std::string Adder201(std::int64_t hinzu, std::int64_t total) {
    const std::string body =
        "{\"Hinzu\":" + std::to_string(hinzu) + ",\"Addierer\":" + std::to_string(total) + "}";
    return Head("HTTP/1.1 201 Created", "Content-Type: application/json\r\n",
                "Content-Length: " + std::to_string(body.size()) + "\r\n") +
           body;
}

const std::string kTeiler12 = Json200("{\"Wert\":12,\"Teiler\":[1,2,3,4,6,12]}");
const std::string kOptionsOk = Head("HTTP/1.1 200 OK", "Content-Length: 0\r\n", "");

// What a session said over one whole exchange.
struct Transcript {
    std::string out;
    Next last = Next::Read;  // Read: it waits for more; otherwise how it ended
    bool unread = false;     // at the end: whether the client may still send what goes unread
};

// Feeds the input in pieces ending at ends, drains the output in random-size writes after
// every call, and follows Continue until the session wants input or ends. end_input: the
// client closes after its last byte.
Transcript Drive(std::string_view input, const std::vector<std::size_t>& ends, bool end_input,
                 std::mt19937& rng) {
    Session session(ServiceRoutes(), &FixedDate);
    SessionDriver driver(session);
    driver.take = [&](std::string_view pending) {
        return std::uniform_int_distribution<std::size_t>(1, pending.size())(rng);
    };
    driver.Feed(input, ends, end_input);
    return {driver.out, driver.last, session.LeavesInputUnread()};
}

struct SessionCase {
    std::string_view name;
    std::string input;
    std::string want;
    Next last;
    bool end_input = false;
};

// Runs each case under every feed plan (or a sparse one for long input) and compares bytes.
void CheckCases(const std::vector<SessionCase>& cases) {
    std::mt19937 rng(20261215);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto check = [&](const std::string& how, const std::vector<std::size_t>& ends) {
            SCOPED_TRACE(how);
            endpoints::addierer = 0;
            const Transcript t = Drive(c.input, ends, c.end_input, rng);
            ASSERT_EQ(t.out, c.want);
            ASSERT_EQ(t.last, c.last);
        };
        if (c.input.size() <= 600) {
            ForEachFeedPlan(c.input.size(), check);
            continue;
        }
        check("whole", {c.input.size()});
        for (const std::size_t piece : {std::size_t{1000}, std::size_t{65536}}) {
            std::vector<std::size_t> ends;
            for (std::size_t end = piece; end < c.input.size(); end += piece) {
                ends.push_back(end);
            }
            ends.push_back(c.input.size());
            check("pieces of " + std::to_string(piece), ends);
        }
    }
}

TEST(Session, RepliesAndConnectionRules) {
    const std::string big_body(262144, 'x');
    CheckCases({
        {"GET, kept open", Get("/teiler/12"), kTeiler12, Next::Read},
        {"handler's 400 keeps the connection", Get("/teiler/abc"),
         Head("HTTP/1.1 400 Bad Request", "Content-Type: application/json\r\n",
              "Content-Length: 0\r\n"),
         Next::Read},
        {"router's 404", Get("/nichts"),
         Head("HTTP/1.1 404 Not Found",
              "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n",
              "Content-Length: 19\r\n") +
             "404 page not found\n",
         Next::Read},
        {"HEAD: the length, no body", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n",
         Head("HTTP/1.1 404 Not Found",
              "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n",
              "Content-Length: 19\r\n"),
         Next::Read},
        {"1.1 with close", Get("/teiler/12", "HTTP/1.1", "Host: a\r\nConnection: close\r\n"),
         Json200("{\"Wert\":12,\"Teiler\":[1,2,3,4,6,12]}", "HTTP/1.1", "Connection: close\r\n"),
         Next::Close},
        {"1.0 closes", Get("/teiler/12", "HTTP/1.0", ""),
         Json200("{\"Wert\":12,\"Teiler\":[1,2,3,4,6,12]}", "HTTP/1.0"), Next::Close},
        {"1.0 keep-alive", Get("/teiler/12", "HTTP/1.0", "Connection: keep-alive\r\n"),
         Json200("{\"Wert\":12,\"Teiler\":[1,2,3,4,6,12]}", "HTTP/1.0",
                 "Connection: keep-alive\r\n"),
         Next::Read},
        {"2048 bytes: counted", Get("/teiler/32123520"), Json200(TeilerBody(32123520)), Next::Read},
        {"2049 bytes: chunked", Get("/teiler/12474000"),
         Head("HTTP/1.1 200 OK", "Content-Type: application/json\r\n",
              "Transfer-Encoding: chunked\r\n") +
             "801\r\n" + TeilerBody(12474000) + "\r\n0\r\n\r\n",
         Next::Read},
        {"2049 bytes to 1.0 keep-alive: until close",
         Get("/teiler/12474000", "HTTP/1.0", "Connection: keep-alive\r\n"),
         Head("HTTP/1.0 200 OK", "Content-Type: application/json\r\n", "") + TeilerBody(12474000),
         Next::Close},
        {"pipelined, answered in order",
         Get("/teiler/12") + Post("{\"Wert\":5}") + Get("/teiler/12"),
         kTeiler12 + Adder201(5, 5) + kTeiler12, Next::Read},
        {"chunked adder body",
         "POST /addierer HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
         "4\r\n{\"We\r\n6\r\nrt\":2}\r\n0\r\n\r\n",
         Adder201(2, 2), Next::Read},
        {"adder body cut off by the end: 400, closed",
         "POST /addierer HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n{\"Wert\"",
         Head("HTTP/1.1 400 Bad Request", "Content-Type: application/json\r\n",
              "Content-Length: 0\r\nConnection: close\r\n"),
         Next::Close, true},
        // A lenient reading of "2;\n" ends the size line there, takes "XX" and a chunk of 0x10
        // bytes, and then finds a GET of its own; we must refuse the body and close instead of
        // answering it.
        {"chunk size line ending in bare LF: 400, closed, the request in the body unanswered",
         "POST /addierer HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2;\nXX\r\n10\r\n36\r\nAAAABBBBCCCC\r\n0\r\n\r\n"
         "GET /teiler/7 HTTP/1.1\r\nHost: x\r\n\r\n\r\n0\r\n\r\n",
         Head("HTTP/1.1 400 Bad Request", "Content-Type: application/json\r\n",
              "Content-Length: 0\r\nConnection: close\r\n"),
         Next::Close},
        {"adder chunk of a well-formed value, size line ending in bare LF: 400, closed",
         "POST /addierer HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
         "a\n{\"Wert\":0}\r\n0\r\n\r\n" +
             Get("/teiler/12"),
         Head("HTTP/1.1 400 Bad Request", "Content-Type: application/json\r\n",
              "Content-Length: 0\r\nConnection: close\r\n"),
         Next::Close},
        {"head cut off by the end: nothing", "GET /teiler/12 HTTP/1.1\r\nHost: a\r\n", "",
         Next::Close, true},
        {"unread body of 262144 bytes: drained, kept",
         Get("/teiler/12", "HTTP/1.1", "Host: a\r\nContent-Length: 262144\r\n") + big_body +
             Get("/teiler/12"),
         kTeiler12 + kTeiler12, Next::Read},
        // What the first drain did must not carry over: the second body is drained too.
        {"two unread bodies in a row: each drained, kept",
         Get("/teiler/12", "HTTP/1.1", "Host: a\r\nContent-Length: 5\r\n") + "hello" +
             Get("/teiler/12", "HTTP/1.1", "Host: a\r\nContent-Length: 5\r\n") + "hello" +
             Get("/teiler/12"),
         kTeiler12 + kTeiler12 + kTeiler12, Next::Read},
        {"unread body of 262145 bytes: closed",
         Get("/teiler/12", "HTTP/1.1", "Host: a\r\nContent-Length: 262145\r\n") + big_body + "x",
         Json200("{\"Wert\":12,\"Teiler\":[1,2,3,4,6,12]}", "HTTP/1.1", "Connection: close\r\n"),
         Next::Close},
    });
}

TEST(Session, ServersOwnAnswers) {
    const std::string options = "OPTIONS * HTTP/1.1\r\nHost: a\r\n";
    CheckCases({
        {"OPTIONS *", options + "\r\n", kOptionsOk, Next::Read},
        {"OPTIONS * with 4096 body bytes",
         options + "Content-Length: 4096\r\n\r\n" + std::string(4096, 'x') + Get("/teiler/12"),
         kOptionsOk + kTeiler12, Next::Read},
        {"OPTIONS * with 4097 body bytes",
         options + "Content-Length: 4097\r\n\r\n" + std::string(4097, 'x'),
         Head("HTTP/1.1 200 OK", "Content-Length: 0\r\n", "Connection: close\r\n"), Next::Close},
        {"100-continue before the body", Post("{\"Wert\":3}", "Expect: 100-continue\r\n"),
         "HTTP/1.1 100 Continue\r\n\r\n" + Adder201(3, 3), Next::Read},
        {"100-continue, body never read: closed",
         Get("/teiler/12", "HTTP/1.1", "Host: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n"),
         Json200("{\"Wert\":12,\"Teiler\":[1,2,3,4,6,12]}", "HTTP/1.1", "Connection: close\r\n"),
         Next::Close},
        {"another expectation: 417", Post("{\"Wert\":1}", "Expect: 200-ok\r\n"),
         Head("HTTP/1.1 417 Expectation Failed", "", "Content-Length: 0\r\nConnection: close\r\n"),
         Next::Close},
        {"missing Host", "GET /teiler/12 HTTP/1.1\r\n\r\n",
         BadRequest("missing required Host header"), Next::Close},
        {"bad percent escape", Get("/teiler/%zz"), BadRequest(), Next::Close},
        {"unknown coding", "POST /addierer HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
         Refusal("501 Not Implemented", "Unsupported transfer encoding"), Next::Close},
        {"1 MiB and 4096 bytes without a head's end",
         "GET /teiler/12 HTTP/1.1\r\nX: " + std::string(1048576 + 4096, 'a'),
         Refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"),
         Next::CloseAfterPause},
    });
    EXPECT_EQ(endpoints::addierer.load(), 0) << "the 417 reached the adder";
}

// The protocol cases a socket adds nothing to: every refused head, the router's bare
// replies, the framing by length and version, and unread chunked bodies. Where the
// connection stays open a next request shows that it still carries one.
TEST(Session, RefusalsFramingAndUnreadBodies) {
    const std::string limit_body(262144, 'x');
    // Streamed: the held 2049 bytes are the first chunk, the other 110 the next.
    const std::string long_list = TeilerBody(7207200);
    ASSERT_EQ(long_list.size(), 2159U);
    const std::string long_list_chunked = "801\r\n" + long_list.substr(0, 2049) + "\r\n6e\r\n" +
                                          long_list.substr(2049) + "\r\n0\r\n\r\n";
    CheckCases({
        {"two Host fields", Get("/teiler/12", "HTTP/1.1", "Host: a\r\nHost: b\r\n"),
         BadRequest("too many Host headers"), Next::Close},
        {"malformed Host", Get("/teiler/12", "HTTP/1.1", "Host: a b\r\n"),
         BadRequest("malformed Host header"), Next::Close},
        {"invalid header name", Get("/teiler/12", "HTTP/1.1", "Host: a\r\nX(y: 1\r\n"),
         BadRequest("invalid header name"), Next::Close},
        {"control char in value", Get("/teiler/12", "HTTP/1.1", "Host: a\r\nX: a\x01z\r\n"),
         BadRequest("invalid header value"), Next::Close},
        {"HTTP/2.0 GET", Get("/teiler/12", "HTTP/2.0"), BadRequest("unsupported protocol version"),
         Next::Close},
        {"HTTP/3.0", Get("/teiler/12", "HTTP/3.0"), BadRequest("unsupported protocol version"),
         Next::Close},
        {"request line without version", "GET /teiler/12\r\nHost: a\r\n\r\n", BadRequest(),
         Next::Close},
        {"bad method", Get("/teiler/12").replace(0, 3, "G(T"), BadRequest(), Next::Close},
        {"bad version text", Get("/teiler/12", "HTTP/1.x"), BadRequest(), Next::Close},
        {"obs-fold", Get("/teiler/12", "HTTP/1.1", "Host: a\r\nX: 1\r\n  2\r\n"), BadRequest(),
         Next::Close},
        {"control char in target",
         Get("/teiler/1\x01"
             "2"),
         BadRequest(), Next::Close},
        {"invalid Content-Length",
         Get("/teiler/12", "HTTP/1.1", "Host: a\r\nContent-Length: x\r\n"), BadRequest(),
         Next::Close},
        {"differing Content-Lengths",
         Get("/teiler/12", "HTTP/1.1", "Host: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n"),
         BadRequest(), Next::Close},
        {"two transfer codings",
         "POST /addierer HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         BadRequest(), Next::Close},

        {"another expectation, body held back: 417 at once",
         "POST /addierer HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\nContent-Length: 10\r\n\r\n",
         Head("HTTP/1.1 417 Expectation Failed", "", "Content-Length: 0\r\nConnection: close\r\n"),
         Next::Close},

        {"405, bare", Get("/addierer") + Get("/teiler/12"),
         Head("HTTP/1.1 405 Method Not Allowed", "", "Content-Length: 0\r\n") + kTeiler12,
         Next::Read},
        {"301 keeps the query", Get("/teiler//12?x=1") + Get("/teiler/12"),
         Head("HTTP/1.1 301 Moved Permanently", "Location: /teiler/12?x=1\r\n",
              "Content-Length: 0\r\n") +
             kTeiler12,
         Next::Read},
        {"HEAD: no body before the next reply",
         "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n" + Get("/teiler/12"),
         Head("HTTP/1.1 404 Not Found",
              "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n",
              "Content-Length: 19\r\n") +
             kTeiler12,
         Next::Read},
        {"1.1, 2159 bytes: chunked", Get("/teiler/7207200") + Get("/teiler/12"),
         Head("HTTP/1.1 200 OK", "Content-Type: application/json\r\n",
              "Transfer-Encoding: chunked\r\n") +
             long_list_chunked + kTeiler12,
         Next::Read},
        {"1.0, 2048 bytes: counted, closed", Get("/teiler/32123520", "HTTP/1.0", ""),
         Json200(TeilerBody(32123520), "HTTP/1.0"), Next::Close},
        {"1.0, 2049 bytes: until close", Get("/teiler/12474000", "HTTP/1.0", ""),
         Head("HTTP/1.0 200 OK", "Content-Type: application/json\r\n", "") + TeilerBody(12474000),
         Next::Close},
        {"1.0, 2159 bytes: until close", Get("/teiler/7207200", "HTTP/1.0", ""),
         Head("HTTP/1.0 200 OK", "Content-Type: application/json\r\n", "") + long_list,
         Next::Close},

        {"unread chunked body of 262144 bytes: drained, kept",
         Get("/teiler/12", "HTTP/1.1", "Host: a\r\nTransfer-Encoding: chunked\r\n") + "40000\r\n" +
             limit_body + "\r\n0\r\n\r\n" + Get("/teiler/12"),
         kTeiler12 + kTeiler12, Next::Read},
        {"unread chunked body of 262145 bytes: closed",
         Get("/teiler/12", "HTTP/1.1", "Host: a\r\nTransfer-Encoding: chunked\r\n") + "40001\r\n" +
             limit_body + "x\r\n0\r\n\r\n",
         Json200("{\"Wert\":12,\"Teiler\":[1,2,3,4,6,12]}", "HTTP/1.1", "Connection: close\r\n"),
         Next::Close},
    });

    // The go-ahead goes out as soon as the head is in, since the client holds its body back
    // until then.
    endpoints::addierer = 0;
    Session session(ServiceRoutes(), &FixedDate);
    session.Receive(
        "POST /addierer HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
    EXPECT_EQ(session.Output(), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(session.next(), Next::Read);
    session.Sent(session.Output().size());
    session.Receive("{\"Wert\":3}");
    EXPECT_EQ(session.Output(), Adder201(3, 3));
    EXPECT_EQ(session.next(), Next::Read);
}

// The handler is looked up once per request, also for one whose body comes in later arrivals,
// and the request it gets is still whole by then, though the arrival buffers are gone.
TEST(Session, OneLookUpPerRequest) {
    class Counting final : public Dispatcher {
    public:
        const Handler* Find(Request& request) const override {
            ++finds;
            return ServiceRoutes().Find(request);
        }
        mutable int finds = 0;
    };
    const Counting counting;
    Session session(counting, &FixedDate);
    endpoints::addierer = 0;
    const std::string post = Post("{\"Wert\":4}");
    const std::string redirect =
        Get("//teiler/12?q", "HTTP/1.1", "Host: a\r\nContent-Length: 4\r\n") + "abcd";
    std::string out;
    for (const std::string_view piece : {std::string_view(post).substr(0, post.size() - 3),
                                         std::string_view(post).substr(post.size() - 3),
                                         std::string_view(redirect).substr(0, redirect.size() - 2),
                                         std::string_view(redirect).substr(redirect.size() - 2)}) {
        const ExactCopy copy(piece);
        session.Receive(copy.view());
        out.append(session.Output());
        session.Sent(session.Output().size());
    }
    EXPECT_EQ(out, Adder201(4, 4) + Head("HTTP/1.1 301 Moved Permanently",
                                         "Location: /teiler/12?q\r\n", "Content-Length: 0\r\n"));
    EXPECT_EQ(counting.finds, 2);
}

TEST(Session, LongPipelineNeedsNoMoreThanTheOutputBound) {
    // Ten thousand requests in one arrival: the session answers as many as the output bound
    // allows, keeps the rest, and goes on each time the output has gone.
    std::string input;
    std::string want;
    for (int i = 0; i < 10000; ++i) {
        input += Get("/teiler/12");
        want += kTeiler12;
    }
    Session session(ServiceRoutes(), &FixedDate);
    SessionDriver driver(session);
    driver.on_step = [](std::string_view output) { EXPECT_LE(output.size(), 64U * 1024 + 4096); };
    driver.Receive(input);
    EXPECT_EQ(driver.out, want);
    EXPECT_EQ(session.next(), Next::Read);
    EXPECT_GT(driver.continues, 1);
}

// Whether a closing session leaves the client bytes it may still be sending: closing the
// socket over them would reset the connection and destroy the reply still on its way, so
// the socket layer closes gracefully exactly then. A body declared too long to drain is
// unread whether or not any of it has come yet.
TEST(Session, ClosingWithInputStillToCome) {
    const std::string teiler_close =
        Json200("{\"Wert\":12,\"Teiler\":[1,2,3,4,6,12]}", "HTTP/1.1", "Connection: close\r\n");
    const std::string long_body_head =
        Get("/teiler/12", "HTTP/1.1", "Host: a\r\nContent-Length: 262145\r\n");
    const std::string chunked_head =
        Get("/teiler/12", "HTTP/1.1", "Host: a\r\nTransfer-Encoding: chunked\r\n");
    struct UnreadCase {
        std::string_view name;
        std::string input;
        std::string want;
        Next last;
        bool unread;
        bool end_input = false;
    };
    const UnreadCase cases[] = {
        {"close asked for, nothing after it",
         Get("/teiler/12", "HTTP/1.1", "Host: a\r\nConnection: close\r\n"), teiler_close,
         Next::Close, false},
        {"1.0, nothing after it", Get("/teiler/12", "HTTP/1.0", ""),
         Json200("{\"Wert\":12,\"Teiler\":[1,2,3,4,6,12]}", "HTTP/1.0"), Next::Close, false},
        {"262145 body bytes declared, none here yet", long_body_head, teiler_close, Next::Close,
         true},
        {"262145 body bytes declared, 100 here", long_body_head + std::string(100, 'x'),
         teiler_close, Next::Close, true},
        {"chunked body past 262144 bytes, its end still to come",
         chunked_head + "40001\r\n" + std::string(262145, 'x'), teiler_close, Next::Close, true},
        {"body cut short by the client's end",
         Get("/teiler/12", "HTTP/1.1", "Host: a\r\nContent-Length: 10\r\n") + "xyz", teiler_close,
         Next::Close, false, true},
        {"refused head", "GET /teiler/12 HTTP/1.1\r\n\r\n",
         BadRequest("missing required Host header"), Next::Close, true},
        {"431", "GET /teiler/12 HTTP/1.1\r\nX: " + std::string(1048576 + 4096, 'a'),
         Refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"),
         Next::CloseAfterPause, true},
    };
    std::mt19937 rng(20261216);
    for (const UnreadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto check = [&](const std::string& how, const std::vector<std::size_t>& ends) {
            SCOPED_TRACE(how);
            const Transcript t = Drive(c.input, ends, c.end_input, rng);
            ASSERT_EQ(t.out, c.want);
            ASSERT_EQ(t.last, c.last);
            ASSERT_EQ(t.unread, c.unread);
        };
        if (c.input.size() <= 600) {
            ForEachFeedPlan(c.input.size(), check);
        } else {
            check("whole", {c.input.size()});
            check("head, then the rest", {c.input.find("\r\n\r\n") + 4, c.input.size()});
        }
    }
}

TEST(Session, FourRequestsPerTurn) {
    // Ten pipelined requests in one arrival: each call answers 4 of them and hands back, so
    // the connection's loop can serve others between turns; the last turn has the 2 left.
    std::string input;
    std::string want;
    for (int n = 1; n <= 10; ++n) {
        input += Get("/teiler/" + std::to_string(n));
        want += Json200(TeilerBody(n));
    }
    Session session(ServiceRoutes(), &FixedDate);
    SessionDriver driver(session);
    std::vector<std::size_t> per_turn;
    driver.on_step = [&](std::string_view out) {
        std::size_t replies = 0;
        for (std::size_t at = 0; (at = out.find("HTTP/1.1 200 OK\r\n", at)) != std::string::npos;
             ++at) {
            ++replies;
        }
        per_turn.push_back(replies);
    };
    driver.Receive(input);
    EXPECT_EQ(per_turn, (std::vector<std::size_t>{4, 4, 2}));
    EXPECT_EQ(driver.out, want);
    EXPECT_EQ(session.next(), Next::Read);
}

// An adder reply in the given version, with the Connection line the rules call for.
std::string AdderReply(std::string_view status_line, std::string_view body,
                       std::string_view connection = "") {
    return Head(status_line, "Content-Type: application/json\r\n",
                "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                    std::string(connection)) +
           std::string(body);
}

TEST(Session, WhatKeepsAConnectionOpen) {
    const std::string adder_4 = R"({"Hinzu":4,"Addierer":4})";
    const std::string teiler_12 = R"({"Wert":12,"Teiler":[1,2,3,4,6,12]})";
    // Chunked wins over the length, but a request that carries both may be read differently
    // by a proxy in front of us, so nothing after it on the connection is trusted.
    const std::string both_lengths =
        "Content-Length: 15\r\nTransfer-Encoding: chunked\r\n\r\na\r\n{\"Wert\":4}\r\n0\r\n\r\n";
    CheckCases({
        {"1.1 with Content-Length and Transfer-Encoding: answered, closed",
         "POST /addierer HTTP/1.1\r\nHost: a\r\n" + both_lengths + Get("/teiler/12"),
         AdderReply("HTTP/1.1 201 Created", adder_4, "Connection: close\r\n"), Next::Close},
        {"1.0 keep-alive with Content-Length and Transfer-Encoding: answered, closed",
         "POST /addierer HTTP/1.0\r\nConnection: keep-alive\r\n" + both_lengths + Get("/teiler/12"),
         AdderReply("HTTP/1.0 201 Created", adder_4), Next::Close},
        {"1.1 with Content-Length and Transfer-Encoding identity: answered, closed",
         "POST /addierer HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n"
         "Content-Length: 10\r\n\r\n{\"Wert\":4}" +
             Get("/teiler/12"),
         AdderReply("HTTP/1.1 201 Created", adder_4, "Connection: close\r\n"), Next::Close},
        {"1.0 keep-alive, close: close wins",
         Get("/teiler/12", "HTTP/1.0", "Connection: keep-alive, close\r\n") + Get("/teiler/12"),
         Json200(teiler_12, "HTTP/1.0"), Next::Close},
        {"1.0 close, then keep-alive in a second field: close wins",
         Get("/teiler/12", "HTTP/1.0", "Connection: close\r\nConnection: Keep-Alive\r\n") +
             Get("/teiler/12"),
         Json200(teiler_12, "HTTP/1.0"), Next::Close},
        // A HEAD reply has no body, so its missing length does not end a 1.0 connection.
        {"HEAD 1.0 keep-alive, 405 without a length: kept",
         "HEAD /teiler/abc HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + Get("/teiler/12"),
         Head("HTTP/1.0 405 Method Not Allowed", "", "Connection: keep-alive\r\n") + kTeiler12,
         Next::Read},
    });
}

TEST(Session, ExpectationsOfOldAndNewClients) {
    const std::string adder_3 = R"({"Hinzu":3,"Addierer":3})";
    CheckCases({
        // HTTP/1.0 has no interim replies: the client sends its body without waiting.
        {"1.0 with 100-continue: no interim reply",
         "POST /addierer HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"
         "{\"Wert\":3}",
         AdderReply("HTTP/1.0 201 Created", adder_3), Next::Close},
        {"1.0 keep-alive with 100-continue, body nobody reads: drained, kept",
         Get("/teiler/12", "HTTP/1.0",
             "Connection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: 3\r\n") +
             "abc" + Get("/teiler/12"),
         Json200(R"({"Wert":12,"Teiler":[1,2,3,4,6,12]})", "HTTP/1.0",
                 "Connection: keep-alive\r\n") +
             kTeiler12,
         Next::Read},
    });
}

TEST(Session, AdderBodyBound) {
    const std::string continued = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string refused = Head("HTTP/1.1 400 Bad Request",
                                     "Content-Type: application/json\r\n", "Content-Length: 0\r\n");
    const std::string refused_closed =
        Head("HTTP/1.1 400 Bad Request", "Content-Type: application/json\r\n",
             "Content-Length: 0\r\nConnection: close\r\n");
    std::string padded = "{\"Wert\":5}";
    padded.resize(1048576, ' ');
    CheckCases({
        {"1048576 bytes: added", Post(padded), Adder201(5, 5), Next::Read},
        // Refused as soon as byte 1048577 is in, not after the two million promised.
        {"1048577 of 2000000 bytes: refused, closed",
         "POST /addierer HTTP/1.1\r\nHost: a\r\nContent-Length: 2000000\r\n\r\n" +
             std::string(1048577, 'x'),
         refused_closed, Next::Close},
        // The client was told to go on and sent it all; 100 bytes over the bound are thrown
        // away and the connection carries on.
        {"1048676 bytes after 100-continue: refused, the rest drained, kept",
         "POST /addierer HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
         "Content-Length: 1048676\r\n\r\n" +
             std::string(1048676, 'x') + Get("/teiler/12"),
         continued + refused + kTeiler12, Next::Read},
    });
    EXPECT_EQ(endpoints::addierer.load(), 0) << "a refused body reached the total";
}

TEST(Session, HeadBounds) {
    const std::string request = Get("/teiler/12");
    const std::string prefix = "GET /teiler/12 HTTP/1.1\r\nHost: a\r\nX: ";
    // Heads whose end falls exactly at, or one byte past, 1 MiB plus 4096 bytes.
    std::string whole_at_limit = prefix + std::string(1048576 + 4096 - prefix.size() - 4, 'a');
    whole_at_limit += "\r\n\r\n";
    std::string whole_past_limit =
        prefix + std::string(1048576 + 4096 + 1 - prefix.size() - 4, 'a');
    whole_past_limit += "\r\n\r\n";
    ASSERT_EQ(whole_at_limit.size(), 1052672U);
    ASSERT_EQ(whole_past_limit.size(), 1052673U);
    const std::string too_large =
        Refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
    std::string blank_lines;
    for (int i = 0; i < 16; ++i) {
        blank_lines += "\r\n";
    }
    CheckCases({
        {"16 empty lines before the request line", blank_lines + request, kTeiler12, Next::Read},
        {"17 empty lines before the request line", blank_lines + "\r\n" + request, BadRequest(),
         Next::Close},
        {"head ending at byte 1052672: served", whole_at_limit + request, kTeiler12 + kTeiler12,
         Next::Read},
        {"head ending at byte 1052673: 431", whole_past_limit, too_large, Next::CloseAfterPause},
        {"1052671 bytes without a head's end: still waiting",
         prefix + std::string(1048576 + 4096 - 1 - prefix.size(), 'a'), "", Next::Read},
        {"1052672 bytes without a head's end: 431",
         prefix + std::string(1048576 + 4096 - prefix.size(), 'a'), too_large,
         Next::CloseAfterPause},
    });
}

TEST(Session, OneStepMayPassTheOutputBoundByOneLongReplyHead) {
    // "//" makes the router redirect to the clean path; every 0xFF byte of it comes back as
    // "%FF" in Location, so the reply head is three times the request's path. Replies to
    // short requests first fill the output to just under 65536 bytes.
    const std::size_t replies = 65535 / kTeiler12.size();
    std::string input;
    for (std::size_t i = 0; i < replies; ++i) {
        input += Get("/teiler/12");
    }
    const std::string line_end = " HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::size_t path_bytes = 1048576 + 4096 - 6 - line_end.size() - 100;
    input += "GET //" + std::string(path_bytes, '\xFF') + line_end;
    std::string location = "/";
    for (std::size_t i = 0; i < path_bytes; ++i) {
        location += "%FF";
    }
    const std::string redirect = "HTTP/1.1 301 Moved Permanently\r\nLocation: " + location +
                                 "\r\nDate: " + std::string(kFixedDate) +
                                 "\r\nContent-Length: 0\r\n\r\n";

    Session session(ServiceRoutes(), &FixedDate);
    session.Receive(input);
    // A few requests per turn: the turns go on, output unsent, until the bound stops them.
    while (session.next() == Next::Continue && session.Output().size() < 65536) {
        session.Continue();
    }
    const std::string_view out = session.Output();
    EXPECT_EQ(out.size(), replies * kTeiler12.size() + redirect.size());
    EXPECT_TRUE(out.substr(replies * kTeiler12.size()) == redirect) << "the 301 differs";
    // Less than 65536 bytes waited before the step; it added one reply head whose Location is
    // at most three bytes per head byte, plus under 512 bytes of other fields, plus at most a
    // 16384-byte slice of body with 16 bytes of chunk framing.
    EXPECT_LE(out.size(), 65536 + 3 * (1048576 + 4096) + 512 + 16384 + 16);
    session.Sent(out.size());
    // The step ended over the bound, so the session was held back; going on finds nothing.
    EXPECT_EQ(session.next(), Next::Continue);
    session.Continue();
    EXPECT_EQ(session.Output(), "");
    EXPECT_EQ(session.next(), Next::Read);
}

}  // namespace
}  // namespace http

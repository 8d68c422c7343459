// The server over real loopback sockets: refused heads, reply framing, persistent
// connections, pipelining, OPTIONS *, Expect, unread bodies, the head limit, and many
// clients at once.
#include "server/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "endpoints/addierer.h"
#include "http/request_head.h"
#include "server/server_fixture.h"
#include "support/wire_text.h"

namespace wire {
namespace {

using namespace std::string_literals;
using namespace testing_support;

const std::string kTeiler12 =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: "
    "35\r\n\r\n{\"Wert\":12,\"Teiler\":[1,2,3,4,6,12]}";

// The connection still carries requests: a further GET on it is answered.
void ExpectStillServes(Client& c) {
    ASSERT_TRUE(c.Send(Get("/teiler/12")));
    const auto replies = c.ReadReplies(1);
    ASSERT_EQ(replies.size(), 1U) << "no answer on the kept connection";
    EXPECT_EQ(replies[0].raw, kTeiler12);
}

TEST_F(ServerTest, RefusedHeadsGetFixedReplyAndClose) {
    struct RefusedCase {
        std::string_view name;
        std::string request;
        std::string want;
    };
    const RefusedCase cases[] = {
        {"1.1 without Host", "GET /teiler/12 HTTP/1.1\r\n\r\n",
         BadRequest("missing required Host header")},
        {"two Host fields", Get("/teiler/12", "HTTP/1.1", "Host: a\r\nHost: b\r\n"),
         BadRequest("too many Host headers")},
        {"malformed Host", Get("/teiler/12", "HTTP/1.1", "Host: a b\r\n"),
         BadRequest("malformed Host header")},
        {"invalid header name", Get("/teiler/12", "HTTP/1.1", "Host: a\r\nX(y: 1\r\n"),
         BadRequest("invalid header name")},
        {"control char in value", Get("/teiler/12", "HTTP/1.1", "Host: a\r\nX: a\x01z\r\n"),
         BadRequest("invalid header value")},
        {"HTTP/2.0 GET", Get("/teiler/12", "HTTP/2.0"), BadRequest("unsupported protocol version")},
        {"HTTP/3.0", Get("/teiler/12", "HTTP/3.0"), BadRequest("unsupported protocol version")},
        {"unknown transfer coding",
         "POST /addierer HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
         Refusal("501 Not Implemented", "Unsupported transfer encoding")},
        {"request line without version", "GET /teiler/12\r\nHost: a\r\n\r\n", BadRequest()},
        {"bad method", Get("/teiler/12").replace(0, 3, "G(T"), BadRequest()},
        {"bad version text", Get("/teiler/12", "HTTP/1.x"), BadRequest()},
        {"obs-fold", Get("/teiler/12", "HTTP/1.1", "Host: a\r\nX: 1\r\n  2\r\n"), BadRequest()},
        {"bad percent escape", Get("/teiler/%zz"), BadRequest()},
        {"control char in target",
         Get("/teiler/1\x01"
             "2"),
         BadRequest()},
        {"invalid Content-Length",
         Get("/teiler/12", "HTTP/1.1", "Host: a\r\nContent-Length: x\r\n"), BadRequest()},
        {"differing Content-Lengths",
         Get("/teiler/12", "HTTP/1.1", "Host: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n"),
         BadRequest()},
        {"two transfer codings",
         "POST /addierer HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         BadRequest()},
        {"unknown expectation", Post("{\"Wert\":1}", "Expect: 200-ok\r\n"),
         "HTTP/1.1 417 Expectation Failed\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: "
         "close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client = Connect();
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.Send(c.request));
        EXPECT_EQ(MaskDate(client.ReadToClose()), c.want);
        EXPECT_TRUE(client.closed_by_peer());
    }
    EXPECT_EQ(endpoints::addierer.load(), 0) << "a refused request reached the adder";
}

TEST_F(ServerTest, NoReplyToAHeadCutShort) {
    Client c = Connect();
    ASSERT_TRUE(c.Send("GET /teiler/12 HTTP/1.1\r\nHost: a\r\n"));
    c.ShutdownWrite();
    EXPECT_TRUE(c.ServerClosesQuietly());
}

TEST_F(ServerTest, RepliesFramedExactly) {
    struct FramedCase {
        std::string_view name;
        std::string request;
        std::string want;
        bool head_request = false;
    };
    const FramedCase cases[] = {
        {"divisors of 12", Get("/teiler/12"), kTeiler12},
        {"refused number: 400 with the handler's Content-Type", Get("/teiler/abc"),
         "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nDate: "
         "<date>\r\nContent-Length: 0\r\n\r\n"},
        {"not found", Get("/nichts"),
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
         "404 page not found\n"},
        {"method not allowed, bare", Get("/addierer"),
         "HTTP/1.1 405 Method Not Allowed\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
        {"redirect keeps the query", Get("/teiler//12?x=1"),
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /teiler/12?x=1\r\nDate: "
         "<date>\r\nContent-Length: 0\r\n\r\n"},
        {"HEAD: the length of the body it would have had, and no body",
         "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client = Connect();
        ASSERT_TRUE(client.Send(c.request));
        const auto replies = client.ReadReplies(1, c.head_request);
        ASSERT_EQ(replies.size(), 1U);
        EXPECT_EQ(replies[0].raw, c.want);
        // Every one of these keeps the connection (a HEAD reply too): nothing else follows.
        ExpectStillServes(client);
    }
}

TEST_F(ServerTest, BodyLengthDecidesFraming) {
    struct LengthCase {
        std::string_view name;
        std::int64_t zahl;
        std::string_view version;
        std::size_t body_bytes;
        bool chunked;
        bool counted;
        bool closes;
    };
    // Divisor bodies of known sizes: 32123520 gives exactly 2048 bytes, 12474000 one more.
    constexpr LengthCase kCases[] = {
        {"1.1, 2048 bytes: counted", 32123520, "HTTP/1.1", 2048, false, true, false},
        {"1.1, 2049 bytes: chunked", 12474000, "HTTP/1.1", 2049, true, false, false},
        {"1.1, long list: chunked", 7207200, "HTTP/1.1", 2159, true, false, false},
        {"1.0, 2048 bytes: counted, closed", 32123520, "HTTP/1.0", 2048, false, true, true},
        {"1.0, 2049 bytes: until close", 12474000, "HTTP/1.0", 2049, false, false, true},
        {"1.0, long list: until close", 7207200, "HTTP/1.0", 2159, false, false, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string want_body = TeilerBody(c.zahl);
        ASSERT_EQ(want_body.size(), c.body_bytes);
        Client client = Connect();
        ASSERT_TRUE(client.Send(Get("/teiler/" + std::to_string(c.zahl), c.version)));
        const auto replies = client.ReadReplies(1);
        ASSERT_EQ(replies.size(), 1U);
        const Reply& r = replies[0];
        EXPECT_EQ(r.status_line, std::string(c.version) + " 200 OK");
        EXPECT_EQ(r.body, want_body);
        EXPECT_EQ(r.chunked, c.chunked);
        EXPECT_EQ(r.Field("Content-Length"),
                  c.counted ? std::to_string(c.body_bytes) : std::string());
        EXPECT_FALSE(r.Has("Connection"));
        if (c.closes) {
            EXPECT_TRUE(client.ServerClosesQuietly());
        } else {
            ExpectStillServes(client);
        }
    }
}

TEST_F(ServerTest, PersistentConnectionRules) {
    struct KeepCase {
        std::string_view name;
        std::string request;
        std::string_view connection_field;  // empty: no such field
        bool stays_open;
    };
    const KeepCase cases[] = {
        {"1.1 keeps by default", Get("/teiler/12"), "", true},
        {"1.1 with close", Get("/teiler/12", "HTTP/1.1", "Host: a\r\nConnection: close\r\n"),
         "close", false},
        {"1.0 closes by default, Host not needed", Get("/teiler/12", "HTTP/1.0", ""), "", false},
        {"1.0 asking for keep-alive", Get("/teiler/12", "HTTP/1.0", "Connection: keep-alive\r\n"),
         "keep-alive", true},
        {"1.0 keep-alive with a body of unknown length",
         Get("/teiler/7207200", "HTTP/1.0", "Connection: keep-alive\r\n"), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client = Connect();
        ASSERT_TRUE(client.Send(c.request));
        const auto replies = client.ReadReplies(1);
        ASSERT_EQ(replies.size(), 1U);
        EXPECT_EQ(replies[0].status(), 200);
        EXPECT_EQ(replies[0].Field("Connection"), c.connection_field);
        if (c.stays_open) {
            ExpectStillServes(client);
        } else {
            EXPECT_TRUE(client.ServerClosesQuietly());
        }
    }
}

TEST_F(ServerTest, PipelinedRequestsAnsweredInOrder) {
    const std::string requests = Get("/teiler/12") + Post("{\"Wert\":5}") + Get("/teiler/7");
    for (const std::size_t piece : {requests.size(), std::size_t{1}}) {
        SCOPED_TRACE(piece == 1 ? "one byte per send" : "one send");
        endpoints::addierer = 0;
        Client c = Connect();
        ASSERT_TRUE(c.SendInPieces(requests, piece));
        const auto replies = c.ReadReplies(3);
        ASSERT_EQ(replies.size(), 3U);
        EXPECT_EQ(replies[0].raw, kTeiler12);
        EXPECT_EQ(replies[1].status(), 201);
        EXPECT_EQ(replies[1].body, "{\"Hinzu\":5,\"Addierer\":5}");
        EXPECT_EQ(replies[2].body, "{\"Wert\":7,\"Teiler\":[1,7]}");
    }
}

TEST_F(ServerTest, ClientThatDoesNotReadGetsEveryReplyOnceItDoes) {
    // More reply bytes than loopback buffers hold (about 4 MB here): the server must park the
    // rest of a reply, stop reading, and go on in order once the client catches up. Once
    // with counted replies, once with streamed ones.
    struct FloodCase {
        std::string_view name;
        std::int64_t zahl;
        std::size_t requests;
    };
    const FloodCase cases[] = {
        {"counted replies of 1.2 KB", 720720, 8000},
        {"streamed replies of 50 KB", 963761198400, 250},
    };
    for (const auto& f : cases) {
        SCOPED_TRACE(f.name);
        const std::string body = TeilerBody(f.zahl);
        std::string requests;
        for (std::size_t i = 0; i < f.requests; ++i) {
            requests += Get("/teiler/" + std::to_string(f.zahl));
        }
        Client c = Connect();
        // A small receive buffer keeps the kernel from absorbing the replies.
        const int small = 64 * 1024;
        ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        bool sent = false;
        std::thread sender([&] { sent = c.Send(requests); });
        std::this_thread::sleep_for(std::chrono::milliseconds(600));  // let the buffers fill
        // Meanwhile the stalled connection holds up no one: a client on each event loop is
        // answered.
        for (int other = 0; other < 2; ++other) {
            Client o = Connect();
            ASSERT_TRUE(o.Send(Get("/teiler/12")));
            const auto answer = o.ReadReplies(1);
            ASSERT_EQ(answer.size(), 1U) << "client " << other << " was held up";
            EXPECT_EQ(answer[0].raw, kTeiler12);
        }
        const auto replies = c.ReadReplies(f.requests);
        sender.join();
        EXPECT_TRUE(sent);
        ASSERT_EQ(replies.size(), f.requests);
        for (std::size_t i = 0; i < f.requests; ++i) {
            ASSERT_EQ(replies[i].body, body) << "reply " << i;
        }
    }
}

TEST_F(ServerTest, OptionsStarIsTheServersOwn) {
    const std::string kHead = "OPTIONS * HTTP/1.1\r\nHost: a\r\n";
    const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n";
    struct OptionsCase {
        std::string_view name;
        std::string request;
        std::string want;
        bool stays_open;
    };
    const OptionsCase cases[] = {
        {"no body", kHead + "\r\n", kOk + "\r\n", true},
        {"body of 4096 bytes is read away",
         kHead + "Content-Length: 4096\r\n\r\n" + std::string(4096, 'x'), kOk + "\r\n", true},
        {"body of 4097 bytes closes",
         kHead + "Content-Length: 4097\r\n\r\n" + std::string(4097, 'x'),
         kOk + "Connection: close\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client = Connect();
        ASSERT_TRUE(client.Send(c.request));
        const auto replies = client.ReadReplies(1);
        ASSERT_EQ(replies.size(), 1U);
        EXPECT_EQ(replies[0].raw, c.want);
        if (c.stays_open) {
            ExpectStillServes(client);
        } else {
            EXPECT_TRUE(client.ServerClosesQuietly());
        }
    }
}

TEST_F(ServerTest, ExpectContinueBeforeTheBody) {
    Client c = Connect();
    const std::string body = "{\"Wert\":3}";
    ASSERT_TRUE(
        c.Send("POST /addierer HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n"));
    // The client holds the body back until it is told to go on.
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    EXPECT_EQ(c.ReadExactly(kContinue.size()), kContinue);
    ASSERT_TRUE(c.Send(body));
    const auto replies = c.ReadReplies(1);
    ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].raw,
              "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nDate: "
              "<date>\r\nContent-Length: 24\r\n\r\n{\"Hinzu\":3,\"Addierer\":3}");
    ExpectStillServes(c);
}

TEST_F(ServerTest, ExpectContinueNeverAnsweredClosesAfterReply) {
    // The divisor handler never reads a body, so no go-ahead is sent and the body the client
    // still holds can never be told apart from the next request.
    Client c = Connect();
    ASSERT_TRUE(c.Send(
        Get("/teiler/12", "HTTP/1.1", "Host: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n")));
    const auto replies = c.ReadReplies(1);
    ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].status(), 200);
    EXPECT_EQ(replies[0].body, "{\"Wert\":12,\"Teiler\":[1,2,3,4,6,12]}");
    EXPECT_TRUE(c.ServerClosesQuietly());
}

TEST_F(ServerTest, UnreadBodyDrainedUpTo256KiB) {
    struct DrainCase {
        std::string_view name;
        std::string framing;  // the field line that declares the body
        std::string body;     // as sent on the wire
        bool stays_open;
    };
    const std::size_t limit = 262144;
    const std::string exact(limit, 'x');
    const std::string over(limit + 1, 'x');
    const DrainCase cases[] = {
        {"Content-Length, exactly the limit", "Content-Length: 262144\r\n", exact, true},
        {"Content-Length, one byte more", "Content-Length: 262145\r\n", over, false},
        {"chunked, exactly the limit", "Transfer-Encoding: chunked\r\n",
         "40000\r\n" + exact + "\r\n0\r\n\r\n", true},
        {"chunked, one byte more", "Transfer-Encoding: chunked\r\n",
         "40001\r\n" + over + "\r\n0\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client = Connect();
        ASSERT_TRUE(client.Send(Get("/teiler/12", "HTTP/1.1", "Host: a\r\n" + c.framing) + c.body));
        const auto replies = client.ReadReplies(1);
        ASSERT_EQ(replies.size(), 1U);
        EXPECT_EQ(replies[0].status(), 200);
        if (c.stays_open) {
            EXPECT_FALSE(replies[0].Has("Connection"));
            ExpectStillServes(client);
        } else {
            EXPECT_EQ(replies[0].Field("Connection"), "close");
            EXPECT_TRUE(client.ServerClosesQuietly());
        }
    }
}

TEST_F(ServerTest, OversizedHeadGets431ThenCloseAfterAPause) {
    using Clock = std::chrono::steady_clock;
    Client c = Connect();
    // No line end in sight: one field that never ends.
    const std::string head =
        "GET /teiler/12 HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(http::kMaxHeadBytes, 'a');
    ASSERT_TRUE(c.Send(head));
    EXPECT_EQ(c.ReadToClose(), Refusal("431 Request Header Fields Too Large",
                                       "431 Request Header Fields Too Large"));
    const Clock::time_point reply_at = Clock::now();

    // The pause holds no thread: other clients are answered meanwhile, on both loops.
    for (int i = 0; i < 2; ++i) {
        Client other = Connect();
        ASSERT_TRUE(other.Send(Get("/teiler/12")));
        const auto replies = other.ReadReplies(1);
        ASSERT_EQ(replies.size(), 1U);
        EXPECT_EQ(replies[0].raw, kTeiler12);
    }
    const auto others_done = Clock::now() - reply_at;

    // The server has stopped sending but keeps the socket for a while: bytes sent to it are
    // taken until it closes, after which they draw a reset and sending fails.
    Clock::duration closed_after{};
    bool closed = false;
    while (Clock::now() - reply_at < std::chrono::seconds(5)) {
        if (::send(c.fd(), "x", 1, MSG_NOSIGNAL) < 0) {
            closed_after = Clock::now() - reply_at;
            closed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(closed) << "still open 5 s after the 431";
    EXPECT_GE(closed_after, std::chrono::milliseconds(400));
    EXPECT_LT(others_done, std::chrono::milliseconds(400));
}

TEST_F(ServerTest, AdderOverTheWire) {
    {
        SCOPED_TRACE("chunked body split across sends");
        Client c = Connect();
        const std::string request =
            "POST /addierer HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
            "4\r\n{\"We\r\n6\r\nrt\":7}\r\n0\r\n\r\n";
        ASSERT_TRUE(c.SendInPieces(request, 5));
        const auto replies = c.ReadReplies(1);
        ASSERT_EQ(replies.size(), 1U);
        EXPECT_EQ(replies[0].status(), 201);
        EXPECT_EQ(replies[0].body, "{\"Hinzu\":7,\"Addierer\":7}");
    }
    {
        SCOPED_TRACE("body broken off by the client");
        Client c = Connect();
        ASSERT_TRUE(
            c.Send("POST /addierer HTTP/1.1\r\nHost: a\r\nContent-Length: 20\r\n\r\n"
                   "{\"Wert\":"));
        c.Close();
        const auto replies = Exchange(Post("{\"Wert\":1}"));
        ASSERT_EQ(replies.size(), 1U);
        EXPECT_EQ(replies[0].body, "{\"Hinzu\":1,\"Addierer\":8}");
    }
}

TEST_F(ServerTest, ServesIpv6Loopback) {
    if (!HasIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 on this host";
    }
    Client c = Connect("::1");
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send(Get("/teiler/12")));
    const auto replies = c.ReadReplies(1);
    ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].raw, kTeiler12);
}

TEST_F(ServerTest, ConcurrentAddersLoseNothing) {
    constexpr int kClients = 64;
    std::vector<std::string> bodies(kClients);
    std::latch ready(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            Client c = Connect();
            ready.arrive_and_wait();  // all connected, then all send at once
            if (c.Send(Post("{\"Wert\":1}"))) {
                const auto replies = c.ReadReplies(1);
                if (replies.size() == 1 && replies[0].status() == 201) {
                    bodies[static_cast<std::size_t>(i)] = replies[0].body;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(endpoints::addierer.load(), kClients);
    std::vector<std::string> want;
    for (int n = 1; n <= kClients; ++n) {
        want.push_back("{\"Hinzu\":1,\"Addierer\":" + std::to_string(n) + "}");
    }
    std::sort(bodies.begin(), bodies.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(bodies, want);  // each total from 1 to n exactly once
}

TEST_F(ServerTest, LongComputationHoldsUpOnlyItsOwnConnection) {
    const std::string big = Get("/teiler/9200527969062830400");
    std::thread busy([&] {
        Client c = Connect();
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(c.Send(big));
            const auto replies = c.ReadReplies(1);
            ASSERT_EQ(replies.size(), 1U);
            EXPECT_TRUE(replies[0].chunked);
        }
    });
    const auto replies = Exchange(Get("/teiler/12"));
    ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].raw, kTeiler12);
    busy.join();
}

}  // namespace
}  // namespace wire

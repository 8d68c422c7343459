// The server over real loopback sockets, for what only sockets show: connections closed or
// kept as the session decides, pipelining over the wire, a client that does not read, the
// pause after a 431, clients that go away, IPv6 and many clients at once. The replies'
// bytes themselves are the session's tests.
#include "server/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "endpoints/addierer.h"
#include "http/request_head.h"
#include "support/server_fixture.h"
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

TEST_F(ServerTest, RefusedHeadsAnsweredThenClosed) {
    struct RefusedCase {
        std::string_view name;
        std::string request;
        std::string want;
    };
    const RefusedCase cases[] = {
        {"1.1 without Host", "GET /teiler/12 HTTP/1.1\r\n\r\n",
         BadRequest("missing required Host header")},
        // The body is left unread in the socket: the reply still arrives before the close.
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

// Closed or kept as the session says: a kept connection carries a further request, a closed
// one ends quietly, and a body without a length ends with the close.
TEST_F(ServerTest, ConnectionClosedOrKept) {
    struct KeepCase {
        std::string_view name;
        std::int64_t zahl;
        std::string_view version;
        std::string fields;
        bool stays_open;
    };
    const KeepCase cases[] = {
        {"1.1 keeps by default", 12, "HTTP/1.1", "Host: a\r\n", true},
        {"1.1 with close", 12, "HTTP/1.1", "Host: a\r\nConnection: close\r\n", false},
        {"1.0 keep-alive with a body of unknown length", 7207200, "HTTP/1.0",
         "Connection: keep-alive\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client = Connect();
        ASSERT_TRUE(client.Send(Get("/teiler/" + std::to_string(c.zahl), c.version, c.fields)));
        const auto replies = client.ReadReplies(1);
        ASSERT_EQ(replies.size(), 1U);
        EXPECT_EQ(replies[0].status(), 200);
        EXPECT_EQ(replies[0].body, TeilerBody(c.zahl));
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
    // About half a second: the pause, and no graceful close of a few seconds after it.
    EXPECT_GE(closed_after, std::chrono::milliseconds(400));
    EXPECT_LT(closed_after, std::chrono::milliseconds(1500));
    EXPECT_LT(others_done, std::chrono::milliseconds(400));
}

TEST_F(ServerTest, AdderBodyBrokenOffByTheClient) {
    Client c = Connect();
    ASSERT_TRUE(
        c.Send("POST /addierer HTTP/1.1\r\nHost: a\r\nContent-Length: 20\r\n\r\n"
               "{\"Wert\":"));
    c.Close();
    const auto replies = Exchange(Post("{\"Wert\":1}"));
    ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].body, "{\"Hinzu\":1,\"Addierer\":1}");  // the broken one never counted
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

TEST_F(ServerTestOneLoop, EveryReplyNamesItsOwnNumber) {
    // 200 connections on one loop ask for distinct numbers, all of them at once, forty times
    // over, while other clients keep opening a connection, asking with "Connection: close"
    // and going. The bytes of every arrival pass through buffers the loop shares between its
    // connections (on a ring, a pool lent to the kernel): a buffer handed out twice, or one
    // still in use by the connection that is going, would give one client's request to
    // another, and the reply would name someone else's number.
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;  // 200 connections
    constexpr int kRounds = 40;
    std::atomic<int> wrong = 0;
    std::atomic<int> answered = 0;
    std::atomic<int> churned = 0;
    std::atomic<bool> done = false;
    std::vector<std::thread> churn;
    for (int t = 0; t < 2; ++t) {
        churn.emplace_back([&, t] {
            for (std::int64_t n = 5000000 + t; !done.load() && wrong.load() == 0; n += 2) {
                Client c = Connect();
                if (!c.Send(Get("/teiler/" + std::to_string(n), "HTTP/1.1",
                                "Host: a\r\nConnection: close\r\n"))) {
                    ++wrong;
                    continue;
                }
                const auto replies = c.ReadReplies(1);
                if (replies.size() != 1 || replies[0].body != TeilerBody(n)) {
                    ++wrong;
                }
                ++churned;
            }
        });
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<Client> clients;
            for (int i = 0; i < kPerThread; ++i) {
                clients.push_back(Connect());
            }
            // A wrong reply leaves later ones missing, each a read's timeout: stop at once.
            for (int round = 0; round < kRounds && wrong.load() == 0; ++round) {
                const auto number = [&](int i) {
                    return std::int64_t{1000000} + (t * kPerThread + i) * kRounds + round;
                };
                for (int i = 0; i < kPerThread; ++i) {
                    (void)clients[static_cast<std::size_t>(i)].Send(
                        Get("/teiler/" + std::to_string(number(i))));
                }
                for (int i = 0; i < kPerThread; ++i) {
                    const auto replies = clients[static_cast<std::size_t>(i)].ReadReplies(1);
                    if (replies.size() == 1 && replies[0].body == TeilerBody(number(i))) {
                        ++answered;
                    } else {
                        ++wrong;
                    }
                }
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    done = true;
    for (std::thread& c : churn) {
        c.join();
    }
    EXPECT_EQ(answered.load(), kThreads * kPerThread * kRounds);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(churned.load(), 0);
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

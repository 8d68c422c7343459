// How connections reach the loops: one loop accepts and hands each new connection on, and
// connections that arrive together end up spread evenly, whichever way the loops wait.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "router/router.h"
#include "server/listener.h"
#include "server/serve.h"
#include "support/wire_client.h"

namespace server {
namespace {

// Answers with a number naming the thread, so the client learns which loop served it.
void WhichThread(http::ResponseWriter& w, http::Request& /*request*/) {
    w.Write(std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
}

// Serves on a thread of its own for as long as it is in scope. Ending serving and joining on
// the way out means a failed assertion that leaves a test early is reported as a failure
// instead of taking the whole test binary down with an unjoined thread.
class Serving {
public:
    Serving(int listener, const router::Router& routes, std::size_t loops, Engine engine)
        : listener_(listener), thread_([listener, &routes, loops, engine] {
              (void)Serve(listener, routes, loops, engine);
          }) {}
    ~Serving() {
        (void)::shutdown(listener_, SHUT_RDWR);  // accepting fails for good: serving ends
        thread_.join();
        ::close(listener_);
    }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

private:
    int listener_;
    std::thread thread_;
};

class Spread : public ::testing::TestWithParam<Engine> {};

TEST_P(Spread, ConnectionsOpenAtOnceAreSharedEquallyByTheLoops) {
    constexpr std::size_t kLoops = 4;
    constexpr std::size_t kPerLoop = 3;
    router::Router routes;
    routes.Handle("/thread", http::Handler{&WhichThread}).Methods({"GET"});
    const ListenResult listener = Listen(0);
    ASSERT_GE(listener.fd, 0) << listener.error;
    const Serving serving(listener.fd, routes, kLoops, GetParam());

    std::vector<wire::Client> clients;
    std::map<std::string, std::size_t> per_thread;
    for (std::size_t i = 0; i < kLoops * kPerLoop; ++i) {
        // Each stays open, so every loop's count grows as the connections come.
        clients.emplace_back("127.0.0.1", BoundPort(listener.fd));
        ASSERT_TRUE(clients.back().Send("GET /thread HTTP/1.1\r\nHost: a\r\n\r\n"))
            << clients.back().failure();
        const std::vector<wire::Reply> replies = clients.back().ReadReplies(1);
        ASSERT_EQ(replies.size(), 1U);
        ++per_thread[replies[0].body];
    }
    EXPECT_EQ(per_thread.size(), kLoops);
    for (const auto& [thread, connections] : per_thread) {
        EXPECT_EQ(connections, kPerLoop) << "thread " << thread;
    }
}

// Connections that wait together are accepted in one batch and go to the loops eight at a
// time: a loop woken for new connections starts several in one turn, rather than being
// woken once for each. Yet they still spread evenly: with 64 connections for each loop, no
// loop serves more than half as many again as another.
TEST_P(Spread, ABurstGoesToTheLoopsInRunsAndStillSpreadsEvenly) {
    constexpr std::size_t kLoops = 4;
    constexpr std::size_t kConnections = kLoops * 64;
    router::Router routes;
    routes.Handle("/thread", http::Handler{&WhichThread}).Methods({"GET"});
    const ListenResult listener = Listen(0);
    ASSERT_GE(listener.fd, 0) << listener.error;
    // All of them wait, request sent, before any loop runs: the acceptor finds them queued
    // in the order they were opened.
    std::vector<wire::Client> clients;
    for (std::size_t i = 0; i < kConnections; ++i) {
        clients.emplace_back("127.0.0.1", BoundPort(listener.fd));
        ASSERT_TRUE(clients.back().Send("GET /thread HTTP/1.1\r\nHost: a\r\n\r\n"))
            << clients.back().failure();
    }
    const Serving serving(listener.fd, routes, kLoops, GetParam());

    std::map<std::string, std::size_t> per_thread;
    std::size_t runs = 0;
    std::string previous;
    for (wire::Client& c : clients) {
        const std::vector<wire::Reply> replies = c.ReadReplies(1);
        ASSERT_EQ(replies.size(), 1U);
        ++per_thread[replies[0].body];
        runs += replies[0].body != previous ? 1 : 0;
        previous = replies[0].body;
    }
    // Runs of eight, give or take: two in a row may go to one loop, and where one accept
    // batch ends and the next begins a run may be cut short (a batch is as large as the
    // loops' counts, read while connections are on their way). Handed over one at a time,
    // nearly every connection would start a run of its own.
    EXPECT_LE(runs, kConnections / 4);
    ASSERT_EQ(per_thread.size(), kLoops);
    std::size_t most = 0;
    std::size_t fewest = kConnections;
    for (const auto& [thread, connections] : per_thread) {
        most = std::max(most, connections);
        fewest = std::min(fewest, connections);
    }
    EXPECT_LE(most * 2, fewest * 3) << "busiest " << most << ", idlest " << fewest;
}

// The accepting loop serves a connection that asks for one reply within the batch that
// accepted it, so by the next look its count is down again, while the other loops' counts
// still hold theirs. Taken at face value that count would send it ever more connections on
// top of the accepting it does for all; it gets its turns and no more.
TEST_P(Spread, TheAcceptingLoopGetsNoMoreThanItsTurns) {
    router::Router routes;
    routes.Handle("/thread", http::Handler{&WhichThread}).Methods({"GET"});
    const ListenResult listener = Listen(0);
    ASSERT_GE(listener.fd, 0) << listener.error;
    const Serving serving(listener.fd, routes, /*loops=*/4, GetParam());

    // The first connection goes to the accepting loop (the first in turn). Its connections
    // end at once, the others' stay open.
    std::vector<wire::Client> kept;
    std::string accepting;
    int on_accepting = 0;
    for (int i = 0; i < 40; ++i) {
        wire::Client c("127.0.0.1", BoundPort(listener.fd));
        ASSERT_TRUE(c.Send("GET /thread HTTP/1.1\r\nHost: a\r\n\r\n")) << c.failure();
        const std::vector<wire::Reply> replies = c.ReadReplies(1);
        ASSERT_EQ(replies.size(), 1U);
        if (i == 0) {
            accepting = replies[0].body;
        }
        if (replies[0].body != accepting) {
            kept.push_back(std::move(c));
            continue;
        }
        ++on_accepting;
        // Seen closed by the client only once the loop no longer counts it.
        ASSERT_TRUE(c.Send("GET /thread HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"))
            << c.failure();
        (void)c.ReadToClose();
    }
    // 40 connections over 4 loops: 10 turns each.
    EXPECT_LE(on_accepting, 10);
}

// A connection is started as soon as it is accepted, by reading what it brought. One that
// brought nothing must cost that read and no more: a read that waited for bytes would stop
// the whole loop, and with it every connection accepted after.
TEST_P(Spread, ASilentConnectionHoldsUpNoOneAcceptedAfterIt) {
    router::Router routes;
    routes.Handle("/thread", http::Handler{&WhichThread}).Methods({"GET"});
    const ListenResult listener = Listen(0);
    ASSERT_GE(listener.fd, 0) << listener.error;
    // Without the deferred accept the silent client is handed over at once, ahead of the
    // next one, instead of a second or more later.
    const int no_defer = 0;
    ASSERT_EQ(::setsockopt(listener.fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &no_defer, sizeof no_defer),
              0);
    const wire::Client silent("127.0.0.1", BoundPort(listener.fd));
    const Serving serving(listener.fd, routes, /*loops=*/1, GetParam());

    for (int i = 0; i < 3; ++i) {
        wire::Client client("127.0.0.1", BoundPort(listener.fd));
        ASSERT_TRUE(client.Send("GET /thread HTTP/1.1\r\nHost: a\r\n\r\n")) << client.failure();
        EXPECT_EQ(client.ReadReplies(1).size(), 1U) << "client " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(BothWaysOfWaiting, Spread,
                         ::testing::Values(Engine::Ring, Engine::Readiness),
                         [](const ::testing::TestParamInfo<Engine>& param) {
                             return param.param == Engine::Ring ? "Ring" : "Readiness";
                         });

}  // namespace
}  // namespace server

// The connection driver's own rules, over a scripted transport instead of a socket: the
// share of a wake-up, the lingering close and its budget, the pause after a refused head,
// idle after a stalled reply, a send that reports a wake-up later, and a peer that resets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "http/handler.h"
#include "server/connection.h"
#include "server/loop.h"
#include "server/memory.h"
#include "support/scripted_transport.h"
#include "support/service_routes.h"

namespace server {
namespace {

using std::chrono::duration;
using std::chrono::steady_clock;
using testing_support::ScriptedTransport;

// Runs the loop turn by turn: after each turn of its queue, step sees what happened (the
// turn's number from 0) and may script more; false ends the run.
void RunTurns(Loop& loop, std::function<bool(int)> step) {
    struct Stepper final : Task {
        Stepper(Loop& l, std::function<bool(int)> s) : loop(l), step(std::move(s)) {}
        void Run() override {
            if (step(turn++)) {
                loop.Post(*this);
            } else {
                loop.Stop();
            }
        }
        void Ready(bool, bool, bool) override {}
        Loop& loop;
        std::function<bool(int)> step;
        int turn = 0;
    } stepper(loop, std::move(step));
    loop.Post(stepper);
    loop.Run();
}

// Runs the loop (sleeping between timers) until the transport closes, or limit has gone.
void RunUntilClosed(Loop& loop, ScriptedTransport& transport, steady_clock::duration limit) {
    struct Guard final : Timer {
        explicit Guard(Loop& l) : loop(l) {}
        void Expired() override { loop.Stop(); }
        Loop& loop;
    } guard(loop);
    transport.stop_on_close = true;
    loop.ArmAfter(guard, limit);
    loop.Run();
}

std::string Get(std::string_view target, std::string_view fields = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(fields) + "\r\n";
}

std::size_t Count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos;
         at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Answers every request with "ok", after sleeping for a while where asked.
struct OneHandler final : http::Dispatcher {
    explicit OneHandler(http::HandlerFn fn) : handler{fn} {}
    [[nodiscard]] const http::Handler* Find(http::Request& /*request*/) const override {
        return &handler;
    }
    http::Handler handler;
};
void Ok(http::ResponseWriter& w, http::Request& /*r*/) {
    w.Write("ok");
}
void SlowOk(http::ResponseWriter& w, http::Request& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    Ok(w, r);
}

TEST(ConnectionDriver, AWakeUpsShareEndsAfter64RoundsOrAMillisecond) {
    // One request per receive, 200 of them waiting: each wake-up reads at most 64 (its
    // rounds), a handler that takes 3 ms ends it after the first request or so (its time),
    // and the connection goes to the back of the queue in between, until all are answered.
    struct Case {
        const char* name;
        http::HandlerFn handler;
        std::size_t most_per_turn;
    };
    for (const Case& c : {Case{"rounds", &Ok, 64}, Case{"time", &SlowOk, 3}}) {
        SCOPED_TRACE(c.name);
        Loop loop(Engine::Readiness);
        ScriptedTransport transport(loop);
        const OneHandler dispatcher(c.handler);
        StartConnection(transport, -1, dispatcher);
        constexpr std::size_t kRequests = 200;  // and one more
        std::size_t most = 0;
        std::size_t before = 0;
        int turns = 0;
        RunTurns(loop, [&](int turn) {
            if (turn == 0) {
                for (std::size_t i = 0; i < kRequests; ++i) {
                    transport.Queue(Get("/x"));
                }
                transport.Deliver(Get("/x"));
            }
            most = std::max(most, transport.receives - before);
            before = transport.receives;
            turns = turn;
            return Count(transport.sent, "\r\n\r\nok") <= kRequests && turn < 1000;
        });
        EXPECT_EQ(Count(transport.sent, "\r\n\r\nok"), kRequests + 1);
        EXPECT_LE(most, c.most_per_turn);
        EXPECT_GE(turns, 3);  // 200 requests in shares of at most 64
        EXPECT_FALSE(transport.closed);
    }
}

TEST(ConnectionDriver, LingeringCloseReadsAtMost16MiBThenCloses) {
    // A last request with more bytes behind it: the reply goes, the sending side is shut,
    // and the client's bytes are read and thrown away up to 16 MiB, a wake-up's share at a
    // time, before the socket is closed.
    Loop loop(Engine::Readiness);
    ScriptedTransport transport(loop);
    transport.bytes_wait = true;
    StartConnection(transport, -1, testing_support::ServiceRoutes());
    std::size_t most = 0;
    std::size_t before = 0;
    RunTurns(loop, [&](int turn) {
        if (turn == 0) {
            transport.Deliver(Get("/teiler/12", "Connection: close\r\n"));
            before = transport.receives;
            transport.Flood(4096);
        }
        most = std::max(most, transport.receives - before);
        before = transport.receives;
        return !transport.closed && turn < 100000;
    });
    EXPECT_TRUE(transport.shut);
    EXPECT_TRUE(transport.closed);
    EXPECT_EQ(transport.discarded, std::size_t{16} * 1024 * 1024);
    EXPECT_LE(most, 64U);
    EXPECT_EQ(Count(transport.sent, "HTTP/1.1 200"), 1U);
}

TEST(ConnectionDriver, ClosesThatWaitEndOnTheirDeadline) {
    // A lingering close whose client sends nothing more ends after 3 s; a refused head
    // (over 1048576 + 4096 bytes) gets its 431, half a second to read it, and is then closed
    // outright: nothing it still sends is read.
    struct Case {
        const char* name;
        std::string input;
        const char* status;
        double earliest, latest;
        bool reads_after_shut;
    };
    const Case cases[] = {
        {"linger", Get("/teiler/12", "Connection: close\r\n"), "HTTP/1.1 200", 2.0, 6.0, true},
        {"431", "GET / HTTP/1.1\r\nX: " + std::string(1048576 + 4096, 'a') + "\r\n\r\n",
         "HTTP/1.1 431", 0.3, 1.5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop(Engine::Readiness);
        ScriptedTransport transport(loop);
        transport.bytes_wait = true;
        StartConnection(transport, -1, testing_support::ServiceRoutes());
        transport.Deliver(c.input);
        ASSERT_TRUE(transport.shut);
        const std::size_t receives = transport.receives;
        if (!c.reads_after_shut) {
            transport.Deliver("more");  // still sending: the pause reads none of it
        }
        RunUntilClosed(loop, transport, std::chrono::seconds(10));
        ASSERT_TRUE(transport.closed);
        const double waited = duration<double>(transport.closed_at - transport.shut_at).count();
        EXPECT_GE(waited, c.earliest);
        EXPECT_LE(waited, c.latest);
        EXPECT_EQ(transport.sent.rfind(c.status, 0), 0U) << transport.sent.substr(0, 40);
        if (!c.reads_after_shut) {
            EXPECT_EQ(transport.receives, receives);
        }
    }
}

TEST(ConnectionDriver, StalledReplyWaitsWithinItsBoundAndIdleCountsOneRelease) {
    // The longest reply to a client that takes 4 KiB at a time, a wake-up apart, told by
    // refused writes or by late reports of part of a send. What waits to be sent stays
    // within the output bound: 64 KiB, or one 16 KiB slice where 16 or more connections of
    // the loop have a send on its way that keeps its bytes in their buffers (each holds that
    // much until its report); either passed by at most one step (a slice, its framing, the
    // head). Once all of it went out and the connection waits for its next request, it
    // counts one release (the loop trims its heap after such), and only one.
    struct Case {
        const char* name;
        ScriptedTransport::Sends sends;
        std::size_t others_holding_sends;
        std::size_t least_send, most_send;
    };
    const Case cases[] = {
        {"at once", ScriptedTransport::Sends::AtOnce, 0, 65536, 65536 + 16384 + 512 + 16},
        {"later, 15 others", ScriptedTransport::Sends::Later, 15, 65536, 65536 + 16384 + 512 + 16},
        {"later, 16 others", ScriptedTransport::Sends::Later, 16, 16384, 16384 + 16384 + 512 + 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop(Engine::Readiness);
        ScriptedTransport transport(loop, c.sends);
        transport.others_holding_sends = c.others_holding_sends;
        transport.Window(0);
        StartConnection(transport, -1, testing_support::ServiceRoutes());
        const std::size_t releases = MemoryReleasesOnThisThread();
        transport.Deliver(Get("/teiler/9200527969062830400"));
        EXPECT_EQ(transport.sent, "");
        RunTurns(loop, [&](int turn) {
            transport.Window(4096);
            transport.FinishSend(4096);
            return transport.sent.find("\r\n0\r\n\r\n") == std::string::npos && turn < 100000;
        });
        EXPECT_EQ(transport.sent.size() - transport.sent.find("\r\n0\r\n\r\n"), 7U);
        EXPECT_GE(transport.largest_send, c.least_send);
        EXPECT_LE(transport.largest_send, c.most_send);
        EXPECT_EQ(transport.awaiting, Transport::Want::Receive);
        EXPECT_EQ(MemoryReleasesOnThisThread(), releases + 1);
        EXPECT_FALSE(transport.closed);
    }
}

TEST(ConnectionDriver, SendReportedAWakeUpLaterIsLongOnlyWhenPartialOrPastTheBound) {
    // A transport that reports every send later (as a ring does): the driver sends nothing
    // more while one is on its way and goes on once it reports. A short reply whose send went
    // whole is not a long exchange, however late the report; one whose first report took
    // only part of it is, and so is a streamed reply past 65536 bytes (192 301, several
    // sends), as it would be over readiness, although each of its sends went whole.
    struct Case {
        const char* name;
        const char* target;
        std::size_t first_report;  // bytes the first report says went
        std::size_t releases;
    };
    const Case cases[] = {
        {"whole", "/teiler/12", std::size_t(-1), 0},
        {"whole, streamed", "/teiler/3497296636753920", std::size_t(-1), 1},
        {"whole, streamed, 50 380 bytes", "/teiler/963761198400", std::size_t(-1), 0},
        {"partial", "/teiler/12", 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop(Engine::Readiness);
        ScriptedTransport transport(loop, ScriptedTransport::Sends::Later);
        StartConnection(transport, -1, testing_support::ServiceRoutes());
        const std::size_t releases = MemoryReleasesOnThisThread();
        transport.Deliver(Get(c.target));
        ASSERT_TRUE(transport.in_flight_now());
        transport.FinishSend(c.first_report);
        while (transport.in_flight_now()) {
            transport.FinishSend();
        }
        EXPECT_EQ(transport.sends_while_in_flight, 0U);
        EXPECT_EQ(Count(transport.sent, "HTTP/1.1 200"), 1U);
        EXPECT_EQ(transport.awaiting, Transport::Want::Receive);
        EXPECT_EQ(MemoryReleasesOnThisThread(), releases + c.releases);
        // The connection goes on with the next request.
        transport.Deliver(Get("/teiler/13"));
        transport.FinishSend();
        EXPECT_EQ(Count(transport.sent, "HTTP/1.1 200"), 2U);
        EXPECT_NE(transport.sent.find("[1,13]"), std::string::npos);
    }
}

TEST(ConnectionDriver, PeerThatResetsIsClosedAtOnce) {
    // Reset while the driver reads, or while its reply waits for a window: closed in that
    // wake-up, without a lingering close.
    struct Case {
        const char* name;
        std::size_t window;
    };
    for (const Case& c : {Case{"reading", std::size_t(-1)}, Case{"sending", 0}}) {
        SCOPED_TRACE(c.name);
        Loop loop(Engine::Readiness);
        ScriptedTransport transport(loop);
        transport.Window(c.window);
        StartConnection(transport, -1, testing_support::ServiceRoutes());
        transport.Deliver(Get("/teiler/12"));
        // A loaded machine can end the wake-up's share (a millisecond) before the reply is
        // made: the connection then waits in the loop's queue, awaiting nothing, and a reset
        // reported meanwhile is its next turn's business. Its turns come first here.
        RunTurns(loop, [&](int turn) {
            return turn < 16 && transport.awaiting == Transport::Want::Nothing;
        });
        ASSERT_NE(transport.awaiting, Transport::Want::Nothing);
        ASSERT_FALSE(transport.closed);
        transport.ResetByPeer();
        EXPECT_TRUE(transport.closed);
        EXPECT_FALSE(transport.shut);
    }
}

}  // namespace
}  // namespace server

// What a session keeps between requests: nothing on the heap. Request state, leftover input
// and the output buffer exist only while a request is in progress or output waits; an idle
// keep-alive connection must cost no more than the socket and the session object itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/session.h"
#include "support/fixed_date.h"
#include "support/live_heap.h"
#include "support/service_routes.h"
#include "support/session_driver.h"
#include "support/wire_text.h"

namespace http {
namespace {

using testing_support::FixedDate;
using testing_support::Get;
using testing_support::LiveHeapBytes;
using testing_support::Post;
using testing_support::ServiceRoutes;
using testing_support::SessionDriver;

// Feeds the pieces one wake-up each, as the socket layer does (the thread's spare output
// buffer lent and given back around every call, all output taken), and returns the reply
// bytes. The session is left idle between requests.
std::string Serve(Session& session, const std::vector<std::string>& pieces,
                  std::unique_ptr<std::string>& spare) {
    SessionDriver driver(session);
    for (const std::string& piece : pieces) {
        session.BorrowOutput(spare);
        driver.Receive(piece);
        session.ReturnOutput(spare);
    }
    return driver.out;
}

TEST(SessionMemory, NothingHeldBetweenRequests) {
    const std::string head = Get("/teiler/12");
    const std::string post = Post("{\"Wert\":7}", "Expect: 100-continue\r\n");
    const std::size_t post_body_at = post.size() - 10;
    std::string ten;
    for (int i = 0; i < 10; ++i) {
        ten += Get("/teiler/12");
    }
    struct HeapCase {
        std::string_view name;
        std::vector<std::string> pieces;
    };
    const std::vector<HeapCase> cases = {
        {"a head in two pieces", {head.substr(0, 20), head.substr(20)}},
        {"a body after its head, with 100 Continue",
         {post.substr(0, post_body_at), post.substr(post_body_at)}},
        {"a chunked reply of 2049 bytes", {Get("/teiler/12474000")}},
        {"the longest reply, streamed", {Get("/teiler/9200527969062830400")}},
        {"ten pipelined in one piece, one cut",
         {ten.substr(0, ten.size() - 5), ten.substr(ten.size() - 5)}},
        {"an unread body drained",
         {Get("/teiler/12", "HTTP/1.1", "Host: a\r\nContent-Length: 70000\r\n"),
          std::string(70000, 'x')}},
    };
    for (const HeapCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The first round builds whatever the endpoints keep for good (tables, the date);
        // the second must end where it began.
        for (int round = 0; round < 2; ++round) {
            std::unique_ptr<std::string> spare;
            Session session(ServiceRoutes(), &FixedDate);
            const std::size_t idle = LiveHeapBytes();
            ASSERT_NE(Serve(session, c.pieces, spare).find("HTTP/1.1 20"), std::string::npos);
            ASSERT_EQ(session.next(), Session::Next::Read);
            spare.reset();  // the thread's, not the session's
            if (round == 1) {
                EXPECT_EQ(LiveHeapBytes(), idle);
            }
        }
    }
}

TEST(SessionMemory, BufferKeptForASlowReaderIsFreedOnceTheThreadHasOne) {
    // A reader that does not keep up keeps its own output buffer across wake-ups. Once it
    // has caught up while the thread has a warm buffer again (another connection gave one
    // back meanwhile), its buffer is freed, not swapped for the thread's: otherwise every
    // connection that once stalled would keep a buffer for good.
    std::unique_ptr<std::string> spare;
    Session session(ServiceRoutes(), &FixedDate);
    const std::size_t idle = LiveHeapBytes();
    session.BorrowOutput(spare);
    session.Receive(Get("/teiler/9200527969062830400"));
    session.Sent(1000);  // the client takes a little, then stalls
    session.ReturnOutput(spare);
    ASSERT_EQ(spare, nullptr) << "output still waits; the buffer is the connection's";

    spare = std::make_unique<std::string>(std::string(4096, 'w'));
    const std::size_t with_thread_buffer = LiveHeapBytes();
    for (;;) {
        session.BorrowOutput(spare);
        session.Sent(session.Output().size());
        if (session.next() == Session::Next::Continue) {
            session.Continue();
        }
        session.ReturnOutput(spare);
        if (session.next() == Session::Next::Read && session.Output().empty()) {
            break;
        }
    }
    EXPECT_LE(LiveHeapBytes(), with_thread_buffer);
    ASSERT_NE(spare, nullptr);
    spare.reset();
    EXPECT_LT(LiveHeapBytes(), idle + 4096) << "the idle session still holds a buffer";
}

TEST(SessionMemory, ReaderThatTakesALittleAtATimeHoldsOnlyTheBound) {
    // The longest reply, taken a few kilobytes at a time, so the output never quite empties:
    // what the session holds stays near its output bound plus the reply's generator (some
    // 53 KiB), never growing with what was already sent.
    Session session(ServiceRoutes(), &FixedDate);
    const std::size_t idle = LiveHeapBytes();
    session.Receive(Get("/teiler/9200527969062830400"));
    std::size_t most = 0;
    std::size_t taken = 0;
    while (!(session.Output().empty() && session.next() == Session::Next::Read)) {
        const std::size_t n = std::min<std::size_t>(session.Output().size(), 5000);
        session.Sent(n);
        taken += n;
        if (session.next() == Session::Next::Continue) {
            session.Continue();
        }
        most = std::max(most, LiveHeapBytes() - idle);
    }
    EXPECT_GT(taken, 1771206U);
    EXPECT_LT(most, 256U * 1024) << "bytes held at the most while the reply went out";
}

}  // namespace
}  // namespace http

// One client pipelines a very long run of requests on one connection while it reads the
// replies. Every kind of request the engine cannot answer in a single step (a body still to
// be read, the server's own OPTIONS answer, a reply streamed in pieces) must be served one
// after another without the engine's stack or memory growing with the length of the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "endpoints/addierer.h"
#include "support/server_fixture.h"

namespace wire {
namespace {

// Counts status lines in a reply stream that arrives in arbitrary pieces. The reply bodies
// of these requests never contain the text, so each occurrence is one reply.
class StatusLineCounter {
public:
    explicit StatusLineCounter(std::string_view status_line) : needle_(status_line) {}

    void Feed(std::string_view bytes) {
        carry_.append(bytes);
        std::size_t scanned = 0;
        for (std::size_t at = 0; (at = carry_.find(needle_, at)) != std::string::npos;) {
            ++count_;
            at += needle_.size();
            scanned = at;
        }
        // Keep just enough of the tail for a status line split across two pieces.
        const std::size_t keep = std::min(carry_.size(), needle_.size() - 1);
        carry_.erase(0, std::max(scanned, carry_.size() - keep));
    }
    [[nodiscard]] std::size_t count() const { return count_; }

private:
    std::string needle_;
    std::string carry_;
    std::size_t count_ = 0;
};

TEST_F(ServerTest, HundredThousandPipelinedRequestsAllAnswered) {
    struct PipelineCase {
        std::string_view name;
        std::string_view request;
        std::string_view status_line;
    };
    const PipelineCase cases[] = {
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"chunked adder body",
         "POST /addierer HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
         "a\r\n{\"Wert\":1}\r\n0\r\n\r\n",
         "HTTP/1.1 201 Created\r\n"},
        // 2049 bytes of divisors: one byte over what goes out with a length, so streamed.
        {"streamed divisor reply", "GET /teiler/12474000 HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\n"},
    };
    constexpr std::size_t kRequests = 100000;
    for (const auto& p : cases) {
        SCOPED_TRACE(p.name);
        endpoints::addierer = 0;
        std::string stream;
        stream.reserve(p.request.size() * kRequests);
        for (std::size_t i = 0; i < kRequests; ++i) {
            stream.append(p.request);
        }
        Client c = Connect();
        ASSERT_TRUE(c.connected());
        bool sent = false;
        std::thread sender([&] { sent = c.Send(stream); });
        StatusLineCounter counter(p.status_line);
        while (counter.count() < kRequests) {
            const std::string piece = c.ReadChunk();
            if (piece.empty()) {
                break;  // the server closed the connection or stopped answering
            }
            counter.Feed(piece);
        }
        sender.join();
        EXPECT_TRUE(sent);
        EXPECT_EQ(counter.count(), kRequests);
        if (p.name == "chunked adder body") {
            EXPECT_EQ(endpoints::addierer.load(), static_cast<std::int64_t>(kRequests));
        }
    }
}

}  // namespace
}  // namespace wire

// Damaged and oddly split request streams over real sockets: whatever arrives, the server
// neither crashes nor hangs, ends every connection once the client has stopped sending, and
// goes on serving. Under the sanitizers this also checks the engine's buffer handling when
// bytes move between its buffers mid-request.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "support/server_fixture.h"

namespace wire {
namespace {

// Requests that between them take every path of the engine: counted and streamed replies,
// counted and chunked bodies, 100-continue, OPTIONS *, HTTP/1.0 keep-alive, HEAD.
constexpr std::array<std::string_view, 8> kRequests = {
    "GET /teiler/12 HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET /teiler/7207200 HTTP/1.1\r\nHost: a\r\n\r\n",
    "POST /addierer HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n{\"Wert\":1}",
    "POST /addierer HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
    "4\r\n{\"We\r\n6\r\nrt\":2}\r\n0\r\n\r\n",
    "POST /addierer HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"
    "{\"Wert\":3}",
    "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
    "GET /teiler//12?x=1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n",
};

std::string DamagedStream(std::mt19937& rng) {
    std::string stream;
    const int count = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int i = 0; i < count; ++i) {
        stream +=
            kRequests[std::uniform_int_distribution<std::size_t>(0, kRequests.size() - 1)(rng)];
    }
    const int damages = std::uniform_int_distribution<int>(0, 3)(rng);
    for (int i = 0; i < damages && !stream.empty(); ++i) {
        const std::size_t at =
            std::uniform_int_distribution<std::size_t>(0, stream.size() - 1)(rng);
        const auto byte = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
        switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
            case 0:
                stream[at] = byte;
                break;
            case 1:
                stream.insert(at, 1, byte);
                break;
            case 2:
                stream.erase(at, std::uniform_int_distribution<std::size_t>(1, 16)(rng));
                break;
            default:
                stream.insert(at, stream.substr(at, 24));
                break;
        }
    }
    return stream;
}

TEST_F(ServerTest, DamagedStreamsNeitherCrashNorHang) {
    std::mt19937 rng(20261215);  // fixed: a failure can be replayed
    constexpr std::array<std::size_t, 4> kPieces = {1 << 20, 97, 13, 1};
    for (int round = 0; round < 150; ++round) {
        const std::string stream = DamagedStream(rng);
        // One byte per send only for short streams, to keep the test quick.
        std::size_t piece = kPieces[std::uniform_int_distribution<std::size_t>(0, 3)(rng)];
        if (piece == 1 && stream.size() > 120) {
            piece = 13;
        }
        SCOPED_TRACE("round " + std::to_string(round) + ", pieces of " + std::to_string(piece));
        Client c = Connect();
        ASSERT_TRUE(c.connected());
        (void)c.SendInPieces(stream, piece);  // the server may close early; that is fine
        c.ShutdownWrite();
        (void)c.ReadToClose();
        ASSERT_TRUE(c.closed_by_peer()) << "the server kept a finished connection open";
    }
    // And it still serves.
    const auto replies = Exchange("GET /teiler/12 HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].body, "{\"Wert\":12,\"Teiler\":[1,2,3,4,6,12]}");
}

}  // namespace
}  // namespace wire

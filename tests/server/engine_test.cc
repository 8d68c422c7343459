// The two ways a loop waits: completion rings where the kernel allows them, readiness where it
// does not (or where a system-call filter refuses rings). The choice is made silently, and a
// client must not be able to tell which one served it.
#include <gtest/gtest.h>

#if defined(SERVICE_HAVE_URING)
#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/loop.h"
#include "support/server_fixture.h"
#include "support/wire_client.h"

namespace server {
namespace {

#if defined(SERVICE_HAVE_URING)
// Whether this kernel gives this process rings with everything the server asks of them: the
// call itself may be refused (the knob in /proc, a container's filter) or the kernel may be
// older than 5.19, which lacks the buffer pools. Then readiness is right, and there is
// nothing to check here.
bool KernelOffersRings() {
    io_uring_params params{};
    const long fd = ::syscall(__NR_io_uring_setup, 1, &params);
    if (fd < 0) {
        return false;
    }
    ::close(static_cast<int>(fd));
    utsname name{};
    int major = 0;
    int minor = 0;
    return ::uname(&name) == 0 && std::sscanf(name.release, "%d.%d", &major, &minor) == 2 &&
           (major > 5 || (major == 5 && minor >= 19));
}
#endif

TEST(Engine, RingWhereAllowedReadinessOtherwise) {
    const Loop readiness(Engine::Readiness);
    EXPECT_EQ(readiness.ring(), nullptr);
    EXPECT_EQ(readiness.error(), 0);

    const Loop preferred(Engine::Ring);
    EXPECT_EQ(preferred.error(), 0);  // a refused ring is no error: readiness takes over
    const char* rings = std::getenv("SERVICE_TEST_RINGS");
    if (rings != nullptr && std::string(rings) == "refused") {
        EXPECT_EQ(preferred.ring(), nullptr);
        return;
    }
#if defined(SERVICE_HAVE_URING)
    if (!KernelOffersRings()) {
        GTEST_SKIP() << "this kernel does not offer the rings the server needs";
    }
    EXPECT_NE(preferred.ring(), nullptr);
#else
    EXPECT_EQ(preferred.ring(), nullptr);
#endif
}

// Every byte each client receives, Date values masked, from a server on the given engine.
std::vector<std::string> Conversations(Engine engine, const std::vector<std::string>& sent) {
    wire::TestServer server(wire::ServerSetup{1, 0, engine});
    std::vector<std::string> received;
    for (const std::string& bytes : sent) {
        wire::Client c("127.0.0.1", server.port());
        // The heads a few bytes per read, the rest as it comes.
        const std::size_t split = std::min<std::size_t>(bytes.size(), 120);
        EXPECT_TRUE(c.SendInPieces(bytes.substr(0, split), 7));
        EXPECT_TRUE(c.Send(bytes.substr(split)));
        c.ShutdownWrite();
        // Every conversation ends with the server's close, the client having sent its end.
        const std::string bytes_back = wire::MaskDate(c.ReadToClose());
        received.push_back(bytes_back + (c.closed_by_peer() ? "<closed>" : "<still open>"));
    }
    return received;
}

TEST(Engine, ClientsCannotTellTheEnginesApart) {
    const std::string long_body(200000, 'x');
    const std::vector<std::string> sent = {
        // Pipelined keep-alive requests, ended by the client's close.
        "GET /teiler/12 HTTP/1.1\r\nHost: a\r\n\r\nHEAD /teiler/-7 HTTP/1.1\r\nHost: a\r\n\r\n"
        "GET /teiler/abc HTTP/1.1\r\nHost: a\r\n\r\n",
        // A long streamed reply.
        "GET /teiler/9200527969062830400 HTTP/1.1\r\nHost: a\r\n\r\n",
        // A body in pieces, chunked, then one with a length; the close asked for.
        "POST /addierer HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "a\r\n{\"Wert\":2}\r\n0\r\n\r\n"
        "POST /addierer HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
        "{\"Wert\":3}",
        // HTTP/1.0, and a body the server refuses to read whole.
        "GET /teiler/1 HTTP/1.0\r\n\r\n",
        "POST /addierer HTTP/1.1\r\nHost: a\r\nContent-Length: 200000\r\n\r\n" + long_body,
        // Broken requests.
        "GET /teiler/1 HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
        "BREW /teiler/1 HTTP/1.1\r\nHost: a\r\n\r\n",
        "\r\n\r\nGET / HTTP/1.1\r\n\r\n",
    };
    endpoints::addierer = 0;
    const std::vector<std::string> on_ring = Conversations(Engine::Ring, sent);
    endpoints::addierer = 0;
    const std::vector<std::string> on_readiness = Conversations(Engine::Readiness, sent);
    ASSERT_EQ(on_ring.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(on_ring[i].starts_with("HTTP/1.")) << sent[i].substr(0, 60);
        EXPECT_TRUE(on_ring[i].ends_with("<closed>")) << sent[i].substr(0, 60);
        EXPECT_EQ(on_ring[i], on_readiness[i]) << sent[i].substr(0, 60);
    }
}

}  // namespace
}  // namespace server

// The ring transport's closing reply, on a real ring and a real TCP connection, with the loop
// never taking a turn: the last bytes before a close must reach the client together with the
// end of the connection within the calls the driver makes in one wake-up (send, probe,
// close). Anything that puts one of those steps on the ring instead leaves reply or end
// waiting for the loop's next turn, which under a busy loop is a whole round of the others.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "server/loop.h"
#include "server/transport.h"

namespace server {
namespace {

// A connected pair over loopback TCP: the server's end blocking, as a ring's sockets are.
struct TcpPair {
    int client = -1;
    int server = -1;
    TcpPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (listener >= 0) {
                ::close(listener);
            }
            return;
        }
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
            server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
        ::close(listener);
    }
    ~TcpPair() {
        for (const int fd : {client, server}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;
};

// A connection as the transport sees it, counting its reports.
struct Recorder final : Endpoint {
    Recorder(Transport& t, int fd) : Endpoint(t, fd) {}
    void Run() override {}
    void Ready(bool, bool, bool) override {}
    void Received(std::string_view) override {}
    void ReceivedEnd() override {}
    void Sent(std::size_t n) override { sent += n; }
    void Woken() override {}
    void Probed(bool) override { ++probed_later; }
    void Closed() override { closed = true; }
    std::size_t sent = 0;
    int probed_later = 0;
    bool closed = false;
};

// What the client reads up to the end of the connection; ended is false when nothing more
// came for a few seconds (the end never came without a turn of the loop).
struct Read {
    std::string bytes;
    bool ended = false;
};
Read ReadToEnd(int fd) {
    Read r;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) {
            return r;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) {
            r.ended = true;
            return r;
        }
        if (n < 0) {
            return r;
        }
        r.bytes.append(buf, static_cast<std::size_t>(n));
    }
}

struct Case {
    const char* name;
    // What the client sent that the server never read: the close then waits for the
    // client's end (the driver lingers), after stopping the sending side.
    std::string_view unread;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class RingClosingReply : public ::testing::TestWithParam<Case> {};

TEST_P(RingClosingReply, LeavesWithTheEndWithinTheWakeUp) {
    const Case& c = GetParam();
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
        "Content-Length: 35\r\n\r\n{\"Wert\":12,\"Teiler\":[1,2,3,4,6,12]}";
    // In a thread of its own: a thread that used a ring is interrupted when the ring goes.
    std::thread([&] {
        Loop loop(Engine::Ring);
        if (loop.ring() == nullptr) {
            GTEST_SKIP() << "no completion ring here";
        }
        TcpPair pair;
        ASSERT_GE(pair.server, 0);
        if (!c.unread.empty()) {
            ASSERT_EQ(::send(pair.client, c.unread.data(), c.unread.size(), 0),
                      static_cast<ssize_t>(c.unread.size()));
            pollfd p{pair.server, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 3000), 1);
        }
        Transport& transport = loop.transport();
        Recorder e(transport, pair.server);
        ASSERT_TRUE(transport.Start(e));

        // The driver's calls of one wake-up, and no turn of the loop anywhere between them.
        ASSERT_EQ(transport.Send(e, reply, /*last=*/true), Transport::Io::Done)
            << "the last bytes waited for the ring";
        EXPECT_EQ(e.sent, reply.size());
        const Transport::Unread unread = transport.Probe(e);
        ASSERT_NE(unread, Transport::Unread::Later)
            << "the probe before the close went on the ring";
        EXPECT_EQ(unread, c.unread.empty() ? Transport::Unread::No : Transport::Unread::Yes);
        // Closed reported means the connection may go: its end closes the descriptor.
        const auto close = [&] {
            transport.Close(e);
            EXPECT_TRUE(e.closed) << "the close waited for the ring";
            if (e.closed) {
                transport.Release(e.socket());
                pair.server = -1;
            }
        };
        if (unread == Transport::Unread::Yes) {
            transport.ShutdownSend(e);  // the client's end is awaited after this
        } else {
            close();
        }

        const Read got = ReadToEnd(pair.client);
        EXPECT_EQ(got.bytes, reply);
        EXPECT_TRUE(got.ended) << "the end waited for a turn of the loop";
        EXPECT_EQ(e.probed_later, 0);
        if (unread == Transport::Unread::Yes) {
            close();
        }
    }).join();
}

INSTANTIATE_TEST_SUITE_P(, RingClosingReply,
                         ::testing::Values(Case{"NothingUnread", ""},
                                           Case{"RequestLeftUnread", "GET / HTTP/1.1\r\n"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace server

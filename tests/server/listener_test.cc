// Every accepted connection gets keep-alive probes (15 s idle, 15 s apart) and no-delay, and
// every socket of the server is non-blocking and closed on exec. On Linux the accept path
// sets no option itself and relies on the kernel handing the listener's settings on to each
// accepted socket; elsewhere each accepted socket gets them. Either way the socket the
// event loops accept is what is checked, for IPv4 and IPv6 clients alike. The clients here
// send a byte first, as every HTTP client does: on Linux a connection is handed over with
// its first bytes.
#include "server/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "support/wire_client.h"

namespace server {
namespace {

int Option(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    return ::getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

// The next connection on the listener, waiting for it up to ms milliseconds; -1 if none came.
int AcceptWithin(int listener, int ms) {
    pollfd p{listener, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 ? AcceptConnection(listener) : -1;
}

TEST(Listener, AcceptedSocketsCarryKeepAliveAndNoDelay) {
    const ListenResult listener = Listen(0);
    ASSERT_GE(listener.fd, 0) << listener.error;
    for (const std::string host : {"127.0.0.1", "::1"}) {
        if (host == "::1" && !wire::HasIpv6Loopback()) {
            continue;
        }
        SCOPED_TRACE(host);
        wire::Client client(host, BoundPort(listener.fd));
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.Send("G"));
        const int fd = AcceptWithin(listener.fd, 1000);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(Option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
#if defined(TCP_KEEPIDLE)
        EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
#endif
#if defined(TCP_KEEPINTVL)
        EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
#endif
        EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
        ::close(fd);
    }
    ::close(listener.fd);
}

// A loop that blocked in accept or on one connection would stall every other connection on
// it, and a descriptor left open across exec would leak into any program started.
TEST(Listener, SocketsAreNonBlockingAndClosedOnExec) {
    const ListenResult listener = Listen(0);
    ASSERT_GE(listener.fd, 0) << listener.error;
    EXPECT_EQ(AcceptConnection(listener.fd), -1) << "nobody has connected yet";
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    wire::Client client("127.0.0.1", BoundPort(listener.fd));
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send("G"));
    const int accepted = AcceptWithin(listener.fd, 1000);
    ASSERT_GE(accepted, 0);
    for (const int fd : {listener.fd, accepted}) {
        SCOPED_TRACE(fd == accepted ? "accepted" : "listening");
        EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    ::close(accepted);
    ::close(listener.fd);
}

#if defined(__linux__) && !defined(SERVICE_POSIX_ONLY)
// On Linux a connection reaches accept with its request, so one wake-up serves both. A client
// that stays silent is still handed over, after about a second (the kernel's first repeat
// of its handshake reply); a longer deferral (each further second doubles the wait) would
// leave such a client uncounted for seconds.
TEST(Listener, ConnectionsArriveWithTheirFirstBytesOrAfterASecond) {
    const ListenResult listener = Listen(0);
    ASSERT_GE(listener.fd, 0) << listener.error;
    const wire::Client silent("127.0.0.1", BoundPort(listener.fd));
    ASSERT_TRUE(silent.connected());
    const auto connected = std::chrono::steady_clock::now();
    wire::Client talking("127.0.0.1", BoundPort(listener.fd));
    ASSERT_TRUE(talking.connected());
    ASSERT_TRUE(talking.Send("G"));
    const int first = AcceptWithin(listener.fd, 500);
    ASSERT_GE(first, 0);
    char byte = 0;
    EXPECT_EQ(::recv(first, &byte, 1, MSG_DONTWAIT), 1)
        << "the first accepted is the one that sent";
    EXPECT_EQ(byte, 'G');
    const int second = AcceptWithin(listener.fd, 2500);
    const auto waited = std::chrono::steady_clock::now() - connected;
    ASSERT_GE(second, 0) << "a silent client must not be left out";
    EXPECT_GE(waited, std::chrono::milliseconds(500)) << "the silent client came at once";
    ::close(first);
    ::close(second);
    ::close(listener.fd);
}
#endif

// The failure line's text: the step that failed and the system's words for why, on one line.
TEST(Listener, TakenPortGivesBindError) {
    const ListenResult first = Listen(0);
    ASSERT_GE(first.fd, 0) << first.error;
    const std::uint16_t port = BoundPort(first.fd);
    const ListenResult second = Listen(port);
    EXPECT_EQ(second.fd, -1);
    EXPECT_EQ(second.error,
              "listen tcp :" + std::to_string(port) + ": bind: Address already in use");
    ::close(first.fd);
}

TEST(Listener, AcceptErrorTexts) {
    const ListenResult listener = Listen(0);
    ASSERT_GE(listener.fd, 0) << listener.error;
    const std::string port = ":" + std::to_string(BoundPort(listener.fd)) + ": accept";
    // What the failure line and the error log say, word for word, for the errors they report.
    const struct {
        int err;
        std::string_view text;
    } cases[] = {
        {EMFILE, "Too many open files"},    {ENFILE, "Too many open files in system"},
        {ENOMEM, "Cannot allocate memory"}, {ENOBUFS, "No buffer space available"},
        {EINVAL, "Invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = AcceptErrorText(listener.fd, c.err);
        const std::string reason = ": " + std::string(c.text);
        EXPECT_EQ(text.rfind("accept tcp ", 0), 0U) << text;
        EXPECT_NE(text.find(port), std::string::npos) << text;
        ASSERT_GE(text.size(), reason.size());
        EXPECT_EQ(text.substr(text.size() - reason.size()), reason);
    }
    ::close(listener.fd);
}

}  // namespace
}  // namespace server

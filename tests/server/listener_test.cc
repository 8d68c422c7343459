// Every accepted connection gets keep-alive probes (15 s idle, 15 s apart) and no-delay. The
// accept path sets nothing itself: it relies on the kernel handing the listener's settings on
// to each accepted socket, which is what this checks, for IPv4 and IPv6 clients alike.
#include "server/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "server/wire_client.h"

namespace server {
namespace {

int Option(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    return ::getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

TEST(Listener, AcceptedSocketsCarryKeepAliveAndNoDelay) {
    const ListenResult listener = Listen(0);
    ASSERT_GE(listener.fd, 0) << listener.error;
    for (const std::string host : {"127.0.0.1", "::1"}) {
        if (host == "::1" && !wire::HasIpv6Loopback()) {
            continue;
        }
        SCOPED_TRACE(host);
        const wire::Client client(host, BoundPort(listener.fd));
        ASSERT_TRUE(client.connected());
        const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(Option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
        EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
        EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
        ::close(fd);
    }
    ::close(listener.fd);
}

}  // namespace
}  // namespace server

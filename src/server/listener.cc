#include "server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "server/console.h"
#include "server/platform.h"

namespace server {
namespace {

// Error texts come from the system in the C locale (the process never changes it): US English.
ListenResult Failure(std::string_view step, std::uint16_t port, int err, int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
    return {-1, Join({"listen tcp :", std::to_string(port), ": ", step, ": ",
                      platform::ErrorText(err)})};
}

}  // namespace

bool IsTemporaryAcceptError(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

bool IsConnectionAcceptError(int err) {
    return err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO || err == EPERM ||
           err == ENETDOWN || err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET ||
           err == EHOSTUNREACH || err == EOPNOTSUPP || err == ENETUNREACH;
}

namespace {

std::string LocalAddressText(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return "";
    }
    char host[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        return Join({"[", host, "]:", std::to_string(ntohs(a->sin6_port))});
    }
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return Join({host, ":", std::to_string(ntohs(a->sin_port))});
}

}  // namespace

ListenResult Listen(std::uint16_t port) {
    // Non-blocking: the acceptor takes connections until the queue is empty, and must then
    // hear so (EAGAIN) instead of blocking in accept.
    int fd = platform::OpenStreamSocket(AF_INET6);
    const bool v6 = fd >= 0;
    if (!v6) {
        if (errno != EAFNOSUPPORT) {
            return Failure("socket", port, errno, -1);
        }
        fd = platform::OpenStreamSocket(AF_INET);
        if (fd < 0) {
            return Failure("socket", port, errno, -1);
        }
    }
    // A restarted server may bind while old connections sit in TIME_WAIT; a live listener
    // on the port still makes bind fail.
    platform::SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    // Keep-alive and no-delay for the connections, where the system hands them on.
    platform::TuneListeningSocket(fd);
    int rc = 0;
    if (v6) {
        // IPv4 clients arrive as ::ffff:a.b.c.d
        platform::SetOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_any;
        addr.sin6_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) {
        return Failure("bind", port, errno, fd);
    }
    // The kernel caps the backlog at its own maximum (net.core.somaxconn).
    if (::listen(fd, INT_MAX) != 0) {
        return Failure("listen", port, errno, fd);
    }
    return {fd, ""};
}

std::uint16_t BoundPort(int listen_fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return 0;
    }
    if (addr.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

int AcceptConnection(int listen_fd, bool blocking) {
    const int fd = platform::Accept(listen_fd, blocking);
    if (fd >= 0) {
        platform::TuneAcceptedSocket(fd);
    }
    return fd;
}

std::string AcceptErrorText(int listen_fd, int err) {
    return Join({"accept tcp ", LocalAddressText(listen_fd), ": ", platform::AcceptCallName(), ": ",
                 platform::ErrorText(err)});
}

}  // namespace server

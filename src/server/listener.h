// The listening socket, and how accept errors are classified and worded (server/console.h
// writes their lines): the only code that opens or binds a socket. The first event loop does the
// accepting.
#pragma once

#include <cstdint>
#include <string>

namespace server {

// A listening socket, or the text of why it could not be opened, in the form
// "listen tcp :8080: bind: Address already in use".
struct ListenResult {
    int fd = -1;
    std::string error;
};

// Listens on every local address: one dual-stack IPv6 socket where the host has IPv6,
// IPv4 alone where it has not. The socket is non-blocking and closed on exec. Port 0 picks a
// free port (tests). Backlog: the system's maximum.
[[nodiscard]] ListenResult Listen(std::uint16_t port);

// One connection from the listening socket, as the accepting loop takes it: non-blocking,
// closed on exec, with keep-alive probes (15 s idle, 15 s apart) and no-delay. -1 with errno
// when none could be taken (EAGAIN: none waits).
// blocking: for a loop on a completion ring.
[[nodiscard]] int AcceptConnection(int listen_fd, bool blocking = false);

// The port a listening socket is bound to.
[[nodiscard]] std::uint16_t BoundPort(int listen_fd);

// Out of descriptors or memory: accepting may work again later, after a pause.
[[nodiscard]] bool IsTemporaryAcceptError(int err);
// Failures that concern only the one connection being accepted: nothing to report, and no
// reason to slow down the next accept.
[[nodiscard]] bool IsConnectionAcceptError(int err);
// "accept tcp [::]:8080: accept4: Too many open files"
[[nodiscard]] std::string AcceptErrorText(int listen_fd, int err);
}  // namespace server

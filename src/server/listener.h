// The listening socket and the accept loop: the only code that opens, binds or accepts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace server {

// A listening socket, or the text of why it could not be opened, in the form
// "listen tcp :8080: bind: Address already in use".
struct ListenResult {
    int fd = -1;
    std::string error;
};

// Listens on every local address: one dual-stack IPv6 socket where the host has IPv6,
// IPv4 alone where it has not. Port 0 picks a free port (tests). Backlog: the system's
// maximum.
[[nodiscard]] ListenResult Listen(std::uint16_t port);

// The port a listening socket is bound to.
[[nodiscard]] std::uint16_t BoundPort(int listen_fd);

// Accepts connections until accepting fails with an error that is not temporary, and
// returns that error's text. Each accepted socket gets keep-alive probes (15 s idle, 15 s
// apart) and no-delay, then goes to on_accept. Temporary failures (out of descriptors or
// memory) are written to standard error and retried after 5 ms, doubling to at most 1 s.
[[nodiscard]] std::string AcceptLoop(int listen_fd, const std::function<void(int fd)>& on_accept);

// "Startproblem:  <error>" and a line feed on standard output.
void WriteFailureLine(const std::string& error);

}  // namespace server

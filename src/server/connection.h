// The connection engine: one task per accepted connection, reading request heads,
// running the router, framing replies and deciding whether the connection stays open.
#pragma once

#include <asio/io_context.hpp>
#include <cstddef>

#include "router/router.h"

namespace server {

// After a reply head, this much of a request body nobody read is read and thrown away so the
// connection can carry the next request; a longer remainder closes the connection.
inline constexpr std::size_t kUnreadBodyDrainBytes = 256 * 1024;
// The body of "OPTIONS *" is read and thrown away up to this size.
inline constexpr std::size_t kOptionsBodyBytes = 4096;

// Serves the connected socket fd (non-blocking, already tuned) on loop until either side
// closes it. Must be called on loop's thread; never blocks it.
void StartConnection(asio::io_context& loop, int fd, const router::Router& router);

}  // namespace server

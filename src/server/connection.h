// One accepted connection on one event loop: the socket around the connection's session.
#pragma once

#include <asio/io_context.hpp>
#include <cstddef>

#include "http/handler.h"

namespace server {

// Serves the connected socket fd (non-blocking, already tuned; family AF_INET or AF_INET6) on
// loop until either side closes it. Must be called on loop's thread; never blocks it.
void StartConnection(asio::io_context& loop, int fd, int family,
                     const http::Dispatcher& dispatcher);

// How many times so far a connection on the calling thread ended, or went idle after an
// exchange that outlasted one wake-up; the event loop gives freed memory back to the system
// after such events.
[[nodiscard]] std::size_t MemoryReleasesOnThisThread();

}  // namespace server

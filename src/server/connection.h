// One accepted connection on one event loop: the driver around the connection's session.
#pragma once

#include "http/handler.h"
#include "server/loop.h"

namespace server {

class Transport;

// Serves the connected socket fd (non-blocking, already tuned) on loop until either side
// closes it. Must be called on loop's thread; never blocks it. Without memory for it, or
// when the loop cannot watch it, the connection is closed at once and the loop goes on.
void StartConnection(Loop& loop, int fd, const http::Dispatcher& dispatcher);
// The same over a given transport (of a loop, on that loop's thread): the loop's own, or
// one that a test scripts.
void StartConnection(Transport& transport, int fd, const http::Dispatcher& dispatcher);

}  // namespace server

// One accepted connection on one event loop: the socket around the connection's session.
#pragma once

#include <cstddef>

#include "http/handler.h"
#include "server/loop.h"

namespace server {

// Serves the connected socket fd (non-blocking, already tuned) on loop until either side
// closes it. Must be called on loop's thread; never blocks it. Without memory for it, or
// when the loop cannot watch it, the connection is closed at once and the loop goes on.
void StartConnection(Loop& loop, int fd, const http::Dispatcher& dispatcher);

// How many times so far a connection on the calling thread ended, or went idle after an
// exchange that outlasted one wake-up; the event loop gives freed memory back to the system
// after such events.
[[nodiscard]] std::size_t MemoryReleasesOnThisThread();

// The buffers that the calling thread's connections borrow for a wake-up (the read buffer,
// the warm output buffer): whether they were used since the last call, and, between
// wake-ups of a loop at rest, giving their memory back to the system.
[[nodiscard]] bool TakeThreadBuffersUsed();
void ReleaseThreadBuffers();

}  // namespace server

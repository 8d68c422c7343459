// The event-loop threads: one event loop (server/loop.h) per CPU the process may use
// (server/cpus.h). The first also accepts, for all of them, and hands each new connection to
// a loop (server/handoff.h), where it lives for good.
#pragma once

#include <cstddef>
#include <string>

#include "http/handler.h"
#include "server/loop.h"

namespace server {

// Runs `loops` event loops, the calling thread as one of them, until accepting fails with an
// error that is not temporary; returns that error's text. Temporary failures (out of
// descriptors or memory) are written to standard error and retried after 5 ms, doubling to
// at most 1 s, one pause at a time for all loops together. The loops wait on completion
// rings where the kernel allows them, and on readiness otherwise (or when engine says so):
// the same bytes and lines either way.
[[nodiscard]] std::string Serve(int listen_fd, const http::Dispatcher& dispatcher,
                                std::size_t loops, Engine engine = Engine::Ring);

}  // namespace server

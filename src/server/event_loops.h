// The event-loop threads: one single-threaded I/O context per core, each running the
// connections handed to it, so a connection's coroutine always resumes on the same thread.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "router/router.h"

namespace server {

class EventLoops {
public:
    // threads == 0 means one per processor.
    explicit EventLoops(std::size_t threads = 0);
    ~EventLoops();
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    // Hands an accepted socket to the next loop in turn, which serves it with router. Called
    // from the accepting thread only.
    void Serve(int fd, const router::Router& router);

private:
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
};

}  // namespace server

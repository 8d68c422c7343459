#include "server/event_loops.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "server/connection.h"

namespace server {

EventLoops::EventLoops(std::size_t threads) {
    if (threads == 0) {
        threads = std::max(1U, std::thread::hardware_concurrency());
    }
    for (std::size_t i = 0; i < threads; ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        guards_.emplace_back(contexts_.back()->get_executor());
        // A timer makes the loop open its reactor (epoll, wake-up and timer descriptors)
        // now, at start-up: made lazily by the first connection, it would fail exactly when
        // descriptors run short.
        asio::steady_timer warm_up(*contexts_.back());
    }
    for (auto& ctx : contexts_) {
        threads_.emplace_back([c = ctx.get()] {
            // Whatever one connection's handler throws must not end the loop, and with it
            // every other connection on the thread.
            for (;;) {
                try {
                    c->run();
                    return;
                } catch (const std::exception&) {
                }
            }
        });
    }
}

EventLoops::~EventLoops() {
    for (auto& ctx : contexts_) {
        ctx->stop();
    }
    for (auto& t : threads_) {
        t.join();
    }
}

void EventLoops::Serve(int fd, const router::Router& router) {
    asio::io_context& ctx = *contexts_[next_];
    next_ = (next_ + 1) % contexts_.size();
    asio::post(ctx, [&ctx, fd, &router] { StartConnection(ctx, fd, router); });
}

}  // namespace server

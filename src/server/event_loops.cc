#include "server/event_loops.h"

#include <asio/post.hpp>

#include "server/connection.h"

namespace server {

EventLoops::EventLoops(std::size_t threads) {
    if (threads == 0) {
        threads = std::max(1U, std::thread::hardware_concurrency());
    }
    for (std::size_t i = 0; i < threads; ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        guards_.emplace_back(contexts_.back()->get_executor());
    }
    for (auto& ctx : contexts_) {
        threads_.emplace_back([c = ctx.get()] { c->run(); });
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

// Connections accepted on one loop and served on another. One loop accepts for all of them
// (threads that accept from one listening socket queue on its lock, and split connections
// unevenly), and hands each connection to the loop that has the fewest: the handoff is a
// short queue per loop, guarded by a lock that only the acceptor and that loop ever take.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "http/handler.h"
#include "server/loop.h"

namespace server {

class Inbox final : public Task {
public:
    // Becomes loop's wake task. arrive_blocking: how the acceptor takes its sockets (as its
    // own loop's engine wants them), which may not be this loop's way.
    Inbox(Loop& loop, const http::Dispatcher& dispatcher, bool arrive_blocking);
    // Connections handed over but never started are closed.
    ~Inbox();
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // From the accepting thread: fd is to be served on this inbox's loop. False, and fd left to the
    // caller, when there is no memory to queue it. The loop learns of it at the next Notify: an
    // acceptor that takes several connections in a row wakes each loop once for all it handed over.
    [[nodiscard]] bool Hand(int fd);
    void Notify() { loop_.Wake(); }
    // Connections on the loop, the ones on their way included: what the acceptor compares.
    [[nodiscard]] std::size_t load() const {
        return loop_.live() + waiting_.load(std::memory_order_relaxed);
    }

    // On the loop: starts every connection handed over so far.
    void Run() override;
    void Ready(bool /*readable*/, bool /*writable*/, bool /*ended*/) override {}

private:
    Loop& loop_;
    const http::Dispatcher& dispatcher_;
    bool arrive_blocking_;
    std::mutex mutex_;
    std::vector<int> handed_;  // guarded by mutex_
    std::vector<int> taking_;  // the loop's own: swapped with handed_, so both keep room
    std::atomic<std::size_t> waiting_{0};
};

}  // namespace server

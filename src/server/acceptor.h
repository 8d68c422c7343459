// The accepting side of the loops: the listening socket's one reader, which takes
// connections in batches and hands each to a loop, and the back-off that all loops share
// when accepting fails for a while.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/handler.h"
#include "server/handoff.h"
#include "server/loop.h"
#include "server/readiness.h"

namespace server {

// What the loops share: the one back-off schedule for accept errors, and the end of serving.
class AcceptControl {
public:
    // A connection was accepted: the next failure starts the schedule from 5 ms again.
    void Accepted();
    // A temporary failure: when no pause is running, starts the next one and writes its line.
    // Returns when to try again.
    Clock::time_point Failed(const std::string& text);
    // A failure that is not temporary ends serving; the first one's text is the result.
    void Stop(const std::string& text);
    void AddLoop(Loop* loop) { loops_.push_back(loop); }
    [[nodiscard]] std::string error() const { return error_.value_or(""); }

private:
    std::mutex mutex_;
    std::atomic<bool> failing_{false};
    std::chrono::milliseconds delay_{0};
    Clock::time_point pause_until_{};
    std::optional<std::string> error_;
    std::vector<Loop*> loops_;  // complete before any loop runs
};

// The listening socket's one reader, on the first loop. It accepts for every loop and hands
// each connection to the loop with fewer connections of two: the next in turn and one more
// picked at random. With every loop alike that is a strict turn, so connections that
// arrive together spread evenly; a loop that keeps its connections longer (the acceptor's
// own, which also accepts) gets fewer new ones. Two looks per connection, whatever the
// number of loops.
class Acceptor final : public Task {
public:
    // inboxes: one per loop, nullptr for the acceptor's own.
    Acceptor(Loop& loop, int listen_fd, const http::Dispatcher& dispatcher, AcceptControl& control,
             std::vector<Inbox*> inboxes)
        : loop_(loop),
          listen_fd_(listen_fd),
          dispatcher_(dispatcher),
          control_(control),
          inboxes_(std::move(inboxes)),
          pause_(*this) {}
    ~Acceptor() { loop_.Release(*this); }
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    // Watches the listening socket for good; the text of the failure when it cannot.
    [[nodiscard]] std::string Start();

    // On a ring: the listening socket may have connections waiting. The ring's watch stops
    // after an error (no "more" flag) and is renewed, at once or after the shortest pause.
    // A ring that failed watches no more: the loop's readiness takes the acceptor's source
    // instead (or, without a descriptor for that, the shortest pause and another try).
    void Completed(unsigned /*operation*/, const Ring::Completion& c) override;

    void Ready(bool readable, bool /*writable*/, bool /*ended*/) override;
    void Run() override { AcceptSome(); }

private:
    struct Pause final : Timer {
        explicit Pause(Acceptor& a) : acceptor(a) {}
        void Expired() override;
        Acceptor& acceptor;
    };

    bool WatchOnRing();
    void Wait();
    void Hold();

    // Accepts until the queue is empty (readiness is reported as edges, so nothing may be
    // left behind before waiting again), or until one batch is done. Whatever happens, the
    // loop leaves with the next accept arranged, or with serving ended: an acceptor that
    // silently stopped would leave every new connection waiting for ever.
    void AcceptSome();
    void AcceptBatch();
    [[nodiscard]] std::size_t Load(std::size_t i) const;

    // The loop for the next connection: the next in turn, unless a randomly picked other
    // one has fewer.
    std::size_t Pick();
    void Place(int fd);
    void NotifyHandedOver();

    Loop& loop_;
    int listen_fd_;
    const http::Dispatcher& dispatcher_;
    AcceptControl& control_;
    std::vector<Inbox*> inboxes_;
    std::vector<char> handed_ = std::vector<char>(inboxes_.size());  // to notify, per loop
    std::size_t next_ = 0;
    std::uint64_t random_ = 0x9e3779b97f4a7c15ULL;
    bool waiting_ = false;  // for the next edge (not in a pause, not in the queue)
    // On a ring: the readiness source that holds the listening socket, and whether the
    // ring's watch of it goes on.
    std::optional<platform::Poller> listen_watch_;
    bool watching_ = false;
    bool on_readiness_ = false;  // the ring failed: the loop's readiness watches that source
    Pause pause_;
};

}  // namespace server

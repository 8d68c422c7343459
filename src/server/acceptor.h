// The accepting side of the loops: the listening socket's one reader, which takes
// connections in batches and hands each to a loop, and the back-off that all loops share
// when accepting fails for a while.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/handler.h"
#include "server/handoff.h"
#include "server/loop.h"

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

class Acceptor;

// How the acceptor hears that connections may be waiting, whichever way its loop waits: the
// batch, the hand-over and the back-off are written once, against this.
class ListenWatch {
public:
    virtual ~ListenWatch() = default;
    // Starts watching the listening socket; "" or the failure's text.
    [[nodiscard]] virtual std::string Start() = 0;
    // The queue was found empty: the next connection to arrive is to be reported. False when
    // no report can be arranged now (the acceptor tries again after the shortest pause).
    [[nodiscard]] virtual bool Arm() = 0;
    // The acceptor takes no reports for now (it is in a pause, or has its turn queued).
    virtual void Hold() = 0;
    // Whether accepted sockets stay blocking, as the loop's way of waiting wants them.
    [[nodiscard]] virtual bool AcceptsBlocking() const = 0;
    // Descriptors the loop has asked to close but not yet closed go now; false when there
    // were none. For an accept that failed for want of descriptors.
    [[nodiscard]] virtual bool CloseQueued() = 0;

protected:
    ListenWatch() = default;
    ListenWatch(const ListenWatch&) = delete;
    ListenWatch& operator=(const ListenWatch&) = delete;
};

// The listening socket's one reader, on the first loop. It accepts for every loop and hands
// a batch's connections over in short runs, each run to the loop with fewer connections of
// two: the next in turn and one more picked at random among the others. With every loop
// alike that is a strict turn, so connections that arrive together spread evenly; a loop
// that keeps its connections longer gets fewer new ones. The acceptor's own loop is never
// the one picked at random: it gets at most its turns. Two looks per run, whatever the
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
    ~Acceptor();
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    // Watches the listening socket for good; the text of the failure when it cannot.
    [[nodiscard]] std::string Start();

    // From the watch: connections may be waiting. They are accepted in the loop's next
    // round of queued tasks, after the rest of this wake-up's reports: more arrive
    // meanwhile, and one batch accepts them with one last call that finds the queue empty,
    // and wakes each loop it hands to once for all of them.
    void Arrived() {
        if (waiting_) {
            Hold();
            loop_.Post(*this);
        }
    }

    void Ready(bool /*readable*/, bool /*writable*/, bool /*ended*/) override {}
    void Run() override { AcceptSome(); }

private:
    struct Pause final : Timer {
        explicit Pause(Acceptor& a) : acceptor(a) {}
        void Expired() override { acceptor.AcceptSome(); }
        Acceptor& acceptor;
    };

    // Waits for the watch's next report, or, when it cannot report, for the shortest pause.
    void Wait();
    void Hold();
    void RetrySoon();

    // Accepts until the queue is empty (readiness is reported as edges, so nothing may be
    // left behind before waiting again), or until one batch is done. Whatever happens, the
    // loop leaves with the next accept arranged, or with serving ended: an acceptor that
    // silently stopped would leave every new connection waiting for ever.
    void AcceptSome();
    void AcceptBatch();
    [[nodiscard]] std::size_t Load(std::size_t i) const;

    // The loop for the next run: the next in turn, unless a randomly picked other one has
    // fewer.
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
    std::size_t run_loop_ = 0;  // where the batch's current run of connections goes
    std::size_t run_left_ = 0;  // connections that run may still take
    std::uint64_t random_ = 0x9e3779b97f4a7c15ULL;
    bool waiting_ = false;  // for the next report (not in a pause, not in the queue)
    std::unique_ptr<ListenWatch> watch_;
    Pause pause_;
};

}  // namespace server

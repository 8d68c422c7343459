// The accepting side of the loops: a duty that passes from loop to loop, so that one loop at
// a time reads the listening socket and keeps what it accepts, and the back-off that all
// loops share when accepting fails for a while.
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
    // Where loops on rings watch the listening socket: one readiness source holding it, opened
    // before the loops run, that whichever loop holds the duty watches through its ring.
    // nullptr, errno set, when it cannot be opened.
    [[nodiscard]] platform::Poller* ListenSource(int listen_fd);

private:
    std::mutex mutex_;
    std::atomic<bool> failing_{false};
    std::chrono::milliseconds delay_{0};
    Clock::time_point pause_until_{};
    std::optional<std::string> error_;
    std::vector<Loop*> loops_;  // complete before any loop runs
    std::optional<platform::Poller> source_;
    int source_error_ = 0;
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
    // The duty went to another loop: no more reports here, not even a wake-up, until the next
    // Arm.
    virtual void Release() = 0;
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

// One per loop; at any moment one of them holds the accepting duty. The holder watches the
// listening socket, serves what it accepts on its own loop, and after a turn hands the duty
// to the next loop in order: a turn ends with eight connections, or earlier when the queue
// is found empty after at least one. So no connection moves between threads, and a loop is
// woken once per turn of the duty rather than once per run of connections it is handed; the
// others never touch the listening socket, so no two threads queue on its lock. With the
// duty going round in order, connections that arrive together, or one after another, spread
// evenly: a turn puts one loop at most eight ahead of another.
class Acceptor final : public Task {
public:
    // inboxes: one per loop, in the order the duty goes round; self: this loop's place.
    Acceptor(Loop& loop, int listen_fd, const http::Dispatcher& dispatcher, AcceptControl& control,
             std::vector<Inbox*> inboxes, std::size_t self)
        : loop_(loop),
          listen_fd_(listen_fd),
          dispatcher_(dispatcher),
          control_(control),
          inboxes_(std::move(inboxes)),
          self_(self),
          pause_(*this) {}
    ~Acceptor();
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    // Prepares the watch of the listening socket, and with duty, starts watching it for good;
    // the text of the failure when it cannot.
    [[nodiscard]] std::string Start(bool duty);

    // From the watch: connections may be waiting. They are accepted in the loop's next
    // round of queued tasks, after the rest of this wake-up's reports: more arrive
    // meanwhile, and one batch accepts them with one last call that finds the queue empty.
    void Arrived() {
        if (waiting_) {
            Hold();
            loop_.Post(*this);
        }
    }

    void Ready(bool /*readable*/, bool /*writable*/, bool /*ended*/) override {}
    // Queued by a report, by a batch that lets the loop's other tasks go first, or by the
    // inbox when the duty arrives: the holder before it may have left connections queued.
    void Run() override {
        if (!duty_) {
            duty_ = true;
            left_ = kTurn;
        }
        AcceptSome();
    }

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
    // The turn is over: the duty goes to the next loop. False when this loop is the only one
    // and keeps it, with a new turn.
    bool PassDuty();

    // Connections one loop accepts in a turn of the duty, at most. Small enough that
    // connections that arrive together still spread evenly; under a new connection per
    // request, a turn costs the next loop one wake-up for as many connections.
    static constexpr std::size_t kTurn = 8;

    Loop& loop_;
    int listen_fd_;
    const http::Dispatcher& dispatcher_;
    AcceptControl& control_;
    std::vector<Inbox*> inboxes_;
    std::size_t self_;
    bool duty_ = false;     // this loop accepts now
    std::size_t left_ = 0;  // connections this turn may still take
    bool waiting_ = false;  // for the next report (not in a pause, not in the queue)
    std::unique_ptr<ListenWatch> watch_;
    Pause pause_;
};

}  // namespace server

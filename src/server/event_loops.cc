#include "server/event_loops.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "server/connection.h"
#include "server/handoff.h"
#include "server/listener.h"
#include "server/loop.h"
#include "server/platform.h"
#include "server/readiness.h"

namespace server {
namespace {

using std::chrono::milliseconds;

// Connections one loop accepts in a row before it lets its connections have a turn.
constexpr int kAcceptBatch = 64;

// What the loops share: the one back-off schedule for accept errors, and the end of serving.
class AcceptControl {
public:
    // A connection was accepted: the next failure starts the schedule from 5 ms again.
    void Accepted() {
        if (failing_.load(std::memory_order_relaxed)) {
            const std::lock_guard lock(mutex_);
            delay_ = milliseconds{0};
            failing_.store(false, std::memory_order_relaxed);
        }
    }
    // A temporary failure: when no pause is running, starts the next one and writes its line.
    // Returns when to try again.
    Clock::time_point Failed(const std::string& text) {
        const std::lock_guard lock(mutex_);
        const Clock::time_point now = Clock::now();
        if (now < pause_until_) {
            return pause_until_;  // another loop is already waiting this pause out
        }
        delay_ = delay_.count() == 0 ? milliseconds{5} : std::min(delay_ * 2, milliseconds{1000});
        failing_.store(true, std::memory_order_relaxed);
        WriteAcceptErrorLine(text, delay_);
        pause_until_ = now + delay_;
        return pause_until_;
    }
    // A failure that is not temporary ends serving; the first one's text is the result.
    void Stop(const std::string& text) {
        {
            const std::lock_guard lock(mutex_);
            if (!error_) {
                error_ = text;
            }
        }
        for (Loop* loop : loops_) {
            loop->Stop();
        }
    }
    void AddLoop(Loop* loop) { loops_.push_back(loop); }
    [[nodiscard]] std::string error() const { return error_.value_or(""); }

private:
    std::mutex mutex_;
    std::atomic<bool> failing_{false};
    milliseconds delay_{0};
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
    [[nodiscard]] std::string Start() {
        if (loop_.ring() != nullptr) {
            // A ring holds on to whatever it watches until the kernel has taken it down, some
            // milliseconds after the process ended; holding the listening socket would keep the
            // port taken for that long, and a restart right after a stop would fail. So the
            // ring watches a readiness source of the acceptor's own that holds the socket.
            listen_watch_.emplace(/*wakeable=*/false);
            if (listen_watch_->error() != 0) {
                return AcceptErrorText(listen_fd_, listen_watch_->error());
            }
            if (!listen_watch_->Add(listen_fd_, this) || !WatchOnRing()) {
                return AcceptErrorText(listen_fd_, errno);
            }
            Wait();
            return "";
        }
        if (!loop_.Watch(listen_fd_, *this)) {
            return AcceptErrorText(listen_fd_, errno);
        }
        Wait();
        return "";
    }

    // On a ring: the listening socket may have connections waiting. The ring's watch stops
    // after an error (no "more" flag) and is renewed, at once or after the shortest pause.
    // A ring that failed watches no more: the loop's readiness takes the acceptor's source
    // instead (or, without a descriptor for that, the shortest pause and another try).
    void Completed(unsigned /*operation*/, const Ring::Completion& c) override {
        if (Ring::NotRun(c.result)) {
            watching_ = false;
            on_readiness_ = on_readiness_ || loop_.Watch(listen_watch_->descriptor(), *this);
            if (!on_readiness_) {
                Hold();
                loop_.ArmAfter(pause_, milliseconds(5));
                return;
            }
        } else if (!Ring::More(c.flags)) {
            watching_ = false;
            if (!WatchOnRing()) {
                Hold();
                loop_.ArmAfter(pause_, milliseconds(5));
                return;
            }
        }
        if (waiting_) {
            AcceptSome();
        }
    }

    void Ready(bool readable, bool /*writable*/, bool /*ended*/) override {
        if (waiting_ && readable) {
            AcceptSome();
        }
    }
    void Run() override { AcceptSome(); }

private:
    struct Pause final : Timer {
        explicit Pause(Acceptor& a) : acceptor(a) {}
        void Expired() override {
            if (acceptor.loop_.ring() != nullptr && !acceptor.watching_ &&
                !acceptor.WatchOnRing()) {
                acceptor.loop_.ArmAfter(*this, milliseconds(5));
                return;
            }
            acceptor.AcceptSome();
        }
        Acceptor& acceptor;
    };

    bool WatchOnRing() {
        if (on_readiness_) {
            return true;
        }
        watching_ = loop_.ring()->WatchReadable(listen_watch_->descriptor(), RingTag(*this, 0));
        return watching_;
    }

    void Wait() {
        waiting_ = true;
        loop_.Want(listen_fd_, true, false);
    }
    void Hold() {
        waiting_ = false;
        loop_.Want(listen_fd_, false, false);
    }

    // Accepts until the queue is empty (readiness is reported as edges, so nothing may be
    // left behind before waiting again), or until one batch is done. Whatever happens, the
    // loop leaves with the next accept arranged, or with serving ended: an acceptor that
    // silently stopped would leave every new connection waiting for ever.
    void AcceptSome() {
        try {
            AcceptBatch();
        } catch (const std::exception&) {
            // Out of memory for an error line: try again after the shortest pause. The pause
            // is part of the acceptor, so arming it needs no memory.
            Hold();
            loop_.ArmAfter(pause_, milliseconds(5));
        }
    }

    void AcceptBatch() {
        struct NotifyAtEnd {
            Acceptor& a;
            ~NotifyAtEnd() { a.NotifyHandedOver(); }
        } notify{*this};
        Hold();
        const bool blocking = loop_.ring() != nullptr;
        for (int i = 0; i < kAcceptBatch; ++i) {
            const int fd = AcceptConnection(listen_fd_, blocking);
            if (fd >= 0) {
                control_.Accepted();
                Place(fd);
                continue;
            }
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                Wait();
                return;
            }
            if (IsConnectionAcceptError(err)) {
                continue;
            }
            // On a ring, the closes of connections that ended are queued with the turn's other
            // operations: descriptors they free are not free until handed over.
            if (IsTemporaryAcceptError(err) && loop_.ring() != nullptr && loop_.ring()->Queued()) {
                loop_.ring()->Submit();
                continue;
            }
            const std::string text = AcceptErrorText(listen_fd_, err);
            if (!IsTemporaryAcceptError(err)) {
                control_.Stop(text);
                return;
            }
            loop_.ArmAt(pause_, control_.Failed(text));
            return;
        }
        loop_.Post(*this);  // the others on this loop get their turn first
    }

    [[nodiscard]] std::size_t Load(std::size_t i) const {
        return inboxes_[i] != nullptr ? inboxes_[i]->load() : loop_.live();
    }

    // The loop for the next connection: the next in turn, unless a randomly picked other
    // one has fewer.
    std::size_t Pick() {
        const std::size_t n = inboxes_.size();
        const std::size_t turn = next_;
        next_ = next_ + 1 == n ? 0 : next_ + 1;
        if (n == 1) {
            return 0;
        }
        random_ = random_ * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::size_t other = (turn + 1 + (random_ >> 33) % (n - 1)) % n;
        return Load(other) < Load(turn) ? other : turn;
    }

    void Place(int fd) {
        const std::size_t i = Pick();
        Inbox* inbox = inboxes_[i];
        if (inbox != nullptr && inbox->Hand(fd)) {
            handed_[i] = true;
        } else {
            StartConnection(loop_, fd, dispatcher_);  // its own, or no memory to hand it over
        }
    }

    void NotifyHandedOver() {
        for (std::size_t i = 0; i < handed_.size(); ++i) {
            if (handed_[i]) {
                handed_[i] = false;
                inboxes_[i]->Notify();
            }
        }
    }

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

// Gives memory back to the system; looks once a second. The allocator keeps freed memory for
// reuse and returns only the top of a heap by itself, so after a burst of connections (each
// with its buffers and replies in progress) the process would stay at its peak for good:
// when connections ended or long replies finished meanwhile, the heaps are trimmed (whole
// free pages anywhere in them go back). What the loop keeps for its connections, the ring's
// receive pool (256 KiB once a busy loop has cycled through it) and the thread's read and
// output buffers, stays while the loop serves, and goes back once the loop has rested for
// kRestingLooks looks in a row: a loop at rest holds little of its own however many loops
// there are, and a loop that pauses between requests does not fault its pages in again.
class Trimmer final : public Timer {
public:
    explicit Trimmer(Loop& loop) : loop_(loop) {}
    void Start() { loop_.ArmAfter(*this, std::chrono::seconds(1)); }
    void Expired() override {
        const std::size_t released = MemoryReleasesOnThisThread();
        if (released != trimmed_at_ && platform::TrimsHeap()) {
            trimmed_at_ = released;
            platform::TrimHeap();
        }
        Ring* ring = loop_.ring();
        const bool pool_used = ring != nullptr && ring->TakeBuffersUsed();
        if (TakeThreadBuffersUsed() || pool_used) {
            resting_ = 0;
        } else if (++resting_ == kRestingLooks) {
            if (ring != nullptr) {
                ring->ReleaseIdleBuffers();
            }
            ReleaseThreadBuffers();
        }
        Start();
    }

private:
    // Three looks: the buffers go back 3 to 4 s after the loop's last receive.
    static constexpr int kRestingLooks = 3;
    Loop& loop_;
    std::size_t trimmed_at_ = 0;
    int resting_ = kRestingLooks;  // nothing to give back before the first use
};

}  // namespace

std::string Serve(int listen_fd, const http::Dispatcher& dispatcher, std::size_t loops,
                  Engine engine) {
    loops = std::max<std::size_t>(loops, 1);
    // Large blocks get pages of their own, so they leave no holes pinned by the small
    // objects of connections that stay open.
    platform::TuneAllocator();
    platform::PrepareSending();
    AcceptControl control;
    // Declared first, so they go last: connections still open are dropped with their loops,
    // after the acceptor, inboxes and trimmers that refer to those loops.
    std::vector<std::unique_ptr<Loop>> event_loops;
    std::vector<std::unique_ptr<Inbox>> inboxes;
    std::unique_ptr<Acceptor> acceptor;
    std::vector<std::unique_ptr<Trimmer>> trimmers;
    std::vector<Inbox*> handoff{nullptr};  // the first loop accepts, and keeps its share
    for (std::size_t i = 0; i < loops; ++i) {
        // Every loop opens its readiness source at start-up: done lazily by the first
        // connection, it would fail exactly when descriptors run short.
        event_loops.push_back(std::make_unique<Loop>(engine));
        Loop& loop = *event_loops.back();
        if (loop.error() != 0) {
            return std::string(loop.failed_call())
                .append(": ")
                .append(platform::ErrorText(loop.error()));
        }
        control.AddLoop(&loop);
        if (i > 0) {
            // The first loop accepts sockets as its own engine wants them.
            inboxes.push_back(
                std::make_unique<Inbox>(loop, dispatcher, event_loops[0]->ring() != nullptr));
            handoff.push_back(inboxes.back().get());
        }
        trimmers.push_back(std::make_unique<Trimmer>(loop));
        trimmers.back()->Start();
    }
    acceptor = std::make_unique<Acceptor>(*event_loops[0], listen_fd, dispatcher, control, handoff);
    if (std::string failed = acceptor->Start(); !failed.empty()) {
        return failed;
    }
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops; ++i) {
        threads.emplace_back([loop = event_loops[i].get()] { loop->Run(); });
    }
    event_loops[0]->Run();
    for (std::thread& t : threads) {
        t.join();
    }
    trimmers.clear();
    acceptor.reset();
    inboxes.clear();
    event_loops.clear();
    return control.error();
}

}  // namespace server

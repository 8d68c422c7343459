#include "server/acceptor.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>

#include "server/connection.h"
#include "server/console.h"
#include "server/listener.h"
#include "server/readiness.h"

namespace server {
namespace {

using std::chrono::milliseconds;

// Connections one loop accepts in a row before it lets its connections have a turn, at the
// least; once the loops serve more, as many as they serve. A turn of accepting then costs
// about what a round of serving does, so under a storm of new connections the loop's time
// is split about evenly between the two, and the number served doubles each round: a crowd
// of thousands arriving at once waits a few rounds to be accepted, not a round per 64 of
// them, while the connections already open still get a turn between batches.
constexpr std::size_t kAcceptBatch = 64;

}  // namespace

void AcceptControl::Accepted() {
    if (failing_.load(std::memory_order_relaxed)) {
        const std::lock_guard lock(mutex_);
        delay_ = milliseconds{0};
        failing_.store(false, std::memory_order_relaxed);
    }
}

Clock::time_point AcceptControl::Failed(const std::string& text) {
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

platform::Poller* AcceptControl::ListenSource(int listen_fd) {
    if (!source_ && source_error_ == 0) {
        source_.emplace(/*wakeable=*/false);
        if (source_->error() != 0) {
            source_error_ = source_->error();
        } else if (!source_->Add(listen_fd, this)) {
            source_error_ = errno;
        }
    }
    if (source_error_ != 0) {
        errno = source_error_;
        return nullptr;
    }
    return &*source_;
}

void AcceptControl::Stop(const std::string& text) {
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

namespace {

// Where the loop waits on readiness: its readiness source watches the listening socket.
class ReadinessWatch final : public ListenWatch, public Task {
public:
    ReadinessWatch(Loop& loop, int listen_fd, Acceptor& acceptor)
        : loop_(loop), listen_fd_(listen_fd), acceptor_(acceptor) {}
    ~ReadinessWatch() override { loop_.Release(*this); }

    std::string Start() override { return ""; }
    // Watched only while this loop holds the duty: on edges every loop watching the socket
    // would be woken for each connection.
    bool Arm() override {
        if (!watched_) {
            watched_ = loop_.Watch(listen_fd_, *this);
            if (!watched_) {
                return false;
            }
        }
        loop_.Want(listen_fd_, true, false);
        return true;
    }
    void Hold() override {
        if (watched_) {
            loop_.Want(listen_fd_, false, false);
        }
    }
    void Release() override {
        if (watched_) {
            loop_.Unwatch(listen_fd_);
            watched_ = false;
        }
    }
    [[nodiscard]] bool AcceptsBlocking() const override { return false; }
    bool CloseQueued() override { return false; }

    void Ready(bool readable, bool /*writable*/, bool /*ended*/) override {
        if (readable) {
            acceptor_.Arrived();
        }
    }
    void Run() override {}

private:
    Loop& loop_;
    int listen_fd_;
    Acceptor& acceptor_;
    bool watched_ = false;
};

// Where the loop waits on a ring. A ring holds on to whatever it watches until the kernel has
// taken it down, some milliseconds after the process ended; holding the listening socket
// would keep the port taken for that long, and a restart right after a stop would fail. So
// the ring watches a readiness source that holds the socket, one for all loops (a descriptor
// each would be one fewer for connections); only the duty's holder has its ring watch it.
// The ring's watch stops after an error (no "more" flag), or once cancelled when the duty
// moves on, and is renewed at the next Arm; once the ring has failed, the loop's readiness
// takes that source instead.
class RingWatch final : public ListenWatch, public Task {
public:
    RingWatch(Loop& loop, int listen_fd, Acceptor& acceptor, AcceptControl& control)
        : loop_(loop), listen_fd_(listen_fd), acceptor_(acceptor), control_(control) {}
    ~RingWatch() override { loop_.Release(*this); }

    std::string Start() override {
        source_ = control_.ListenSource(listen_fd_);
        return source_ != nullptr ? "" : AcceptErrorText(listen_fd_, errno);
    }
    bool Arm() override {
        if (on_readiness_ || watching_) {
            return true;
        }
        Ring* ring = loop_.ring();
        if (ring == nullptr || ring->failed()) {
            // False without a descriptor for the loop's readiness source: the shortest pause
            // and another try.
            on_readiness_ = loop_.Watch(source_->descriptor(), *this);
            return on_readiness_;
        }
        watching_ = ring->WatchReadable(source_->descriptor(), RingTag(*this, 0));
        return watching_;
    }
    void Hold() override {}
    // A report that comes after the cancel finds the acceptor not waiting and is dropped.
    void Release() override {
        if (on_readiness_) {
            loop_.Unwatch(source_->descriptor());
            on_readiness_ = false;
        }
        Ring* ring = loop_.ring();
        if (watching_ && ring != nullptr && !ring->failed()) {
            (void)ring->Cancel(RingTag(*this, 0));
        }
    }
    [[nodiscard]] bool AcceptsBlocking() const override { return true; }
    // The closes of connections that ended are queued with the turn's other operations:
    // descriptors they free are not free until handed over.
    bool CloseQueued() override {
        Ring* ring = loop_.ring();
        if (ring == nullptr || !ring->Queued()) {
            return false;
        }
        ring->Submit();
        return true;
    }

    void Completed(unsigned /*operation*/, const Ring::Completion& c) override {
        if (Ring::NotRun(c.result) || !Ring::More(c.flags)) {
            watching_ = false;  // renewed, or moved to readiness, by the next Arm
        }
        acceptor_.Arrived();
    }
    void Ready(bool readable, bool /*writable*/, bool /*ended*/) override {
        if (readable) {
            acceptor_.Arrived();
        }
    }
    void Run() override {}

private:
    Loop& loop_;
    int listen_fd_;
    Acceptor& acceptor_;
    AcceptControl& control_;
    platform::Poller* source_ = nullptr;
    bool watching_ = false;      // the ring's watch goes on
    bool on_readiness_ = false;  // the ring failed: the loop's readiness watches the source
};

}  // namespace

Acceptor::~Acceptor() {
    watch_.reset();
    loop_.Release(*this);
}

std::string Acceptor::Start(bool duty) {
    try {
        if (loop_.ring() != nullptr) {
            watch_ = std::make_unique<RingWatch>(loop_, listen_fd_, *this, control_);
        } else {
            watch_ = std::make_unique<ReadinessWatch>(loop_, listen_fd_, *this);
        }
    } catch (const std::exception&) {
        return AcceptErrorText(listen_fd_, ENOMEM);
    }
    if (std::string failed = watch_->Start(); !failed.empty()) {
        return failed;
    }
    if (duty) {
        duty_ = true;
        left_ = kTurn;
        if (!watch_->Arm()) {
            return AcceptErrorText(listen_fd_, errno);
        }
        waiting_ = true;
    }
    return "";
}

void Acceptor::Wait() {
    waiting_ = true;
    if (!watch_->Arm()) {
        RetrySoon();
    }
}

void Acceptor::Hold() {
    waiting_ = false;
    watch_->Hold();
}

void Acceptor::RetrySoon() {
    Hold();
    loop_.ArmAfter(pause_, milliseconds(5));
}

void Acceptor::AcceptSome() {
    try {
        AcceptBatch();
    } catch (const std::exception&) {
        // Out of memory for an error line: try again after the shortest pause. The pause
        // is part of the acceptor, so arming it needs no memory.
        RetrySoon();
    }
}

void Acceptor::AcceptBatch() {
    // A turn's connections start once it is over, however it ends: the duty is with the next
    // loop by then, which accepts while this one reads their first requests (a long one would
    // otherwise keep the duty, and every new connection, waiting).
    struct StartAtEnd {
        Acceptor& a;
        std::array<int, kTurn> taken{};
        std::size_t count = 0;
        void StartAll() {
            for (std::size_t i = 0; i < count; ++i) {
                StartConnection(a.loop_, taken[i], a.dispatcher_);
            }
            count = 0;
        }
        ~StartAtEnd() { StartAll(); }
    } turn{*this};
    Hold();
    const bool blocking = watch_->AcceptsBlocking();
    std::size_t served = 0;
    for (std::size_t i = 0; i < inboxes_.size(); ++i) {
        served += Load(i);
    }
    const std::size_t batch = std::max(kAcceptBatch, served);
    for (std::size_t i = 0; i < batch; ++i) {
        const int fd = AcceptConnection(listen_fd_, blocking);
        if (fd >= 0) {
            control_.Accepted();
            turn.taken[turn.count++] = fd;
            if (--left_ == 0) {
                if (PassDuty()) {
                    return;
                }
                turn.StartAll();  // the only loop: a new turn of its own
            }
            continue;
        }
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            // A turn that took some ends here: the next connection, whenever it comes, is
            // the next loop's. One that took none waits for one.
            if (left_ < kTurn && PassDuty()) {
                return;
            }
            Wait();
            return;
        }
        if (IsConnectionAcceptError(err)) {
            continue;
        }
        if (IsTemporaryAcceptError(err) && watch_->CloseQueued()) {
            continue;
        }
        const std::string text = AcceptErrorText(listen_fd_, err);
        if (!IsTemporaryAcceptError(err)) {
            control_.Stop(text);
            return;
        }
        // The holder waits the pause out and keeps the duty: one schedule, one loop trying.
        loop_.ArmAt(pause_, control_.Failed(text));
        return;
    }
    loop_.Post(*this);  // the others on this loop get their turn first
}

std::size_t Acceptor::Load(std::size_t i) const {
    return inboxes_[i]->load();
}

bool Acceptor::PassDuty() {
    const std::size_t next = self_ + 1 == inboxes_.size() ? 0 : self_ + 1;
    left_ = kTurn;
    if (next == self_) {
        return false;
    }
    duty_ = false;
    Hold();
    watch_->Release();
    inboxes_[next]->GiveDuty();
    return true;
}

}  // namespace server

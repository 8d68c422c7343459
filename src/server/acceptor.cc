#include "server/acceptor.h"

#include <algorithm>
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

// Connections of one batch that go to the same loop in a row, at most. A loop woken for
// several starts them in one turn: under new connections per request, a wake for each one
// (an interrupt, a switch to the loop's thread, its wait ended and begun again) costs about
// as much as serving it. Small enough that connections that arrive together still spread
// evenly: a run makes one loop at most that many connections ahead of another.
constexpr std::size_t kHandOverRun = 8;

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

    std::string Start() override {
        return loop_.Watch(listen_fd_, *this) ? "" : AcceptErrorText(listen_fd_, errno);
    }
    bool Arm() override {
        loop_.Want(listen_fd_, true, false);
        return true;
    }
    void Hold() override { loop_.Want(listen_fd_, false, false); }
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
};

// Where the loop waits on a ring. A ring holds on to whatever it watches until the kernel has
// taken it down, some milliseconds after the process ended; holding the listening socket
// would keep the port taken for that long, and a restart right after a stop would fail. So
// the ring watches a readiness source of the watch's own that holds the socket. The ring's
// watch stops after an error (no "more" flag) and is renewed at the next Arm; once the ring
// has failed, the loop's readiness takes that source instead.
class RingWatch final : public ListenWatch, public Task {
public:
    RingWatch(Loop& loop, int listen_fd, Acceptor& acceptor)
        : loop_(loop), listen_fd_(listen_fd), acceptor_(acceptor), source_(/*wakeable=*/false) {}
    ~RingWatch() override { loop_.Release(*this); }

    std::string Start() override {
        if (source_.error() != 0) {
            return AcceptErrorText(listen_fd_, source_.error());
        }
        if (!source_.Add(listen_fd_, this) || !Arm()) {
            return AcceptErrorText(listen_fd_, errno);
        }
        return "";
    }
    bool Arm() override {
        if (on_readiness_ || watching_) {
            return true;
        }
        Ring* ring = loop_.ring();
        if (ring == nullptr || ring->failed()) {
            // False without a descriptor for the loop's readiness source: the shortest pause
            // and another try.
            on_readiness_ = loop_.Watch(source_.descriptor(), *this);
            return on_readiness_;
        }
        watching_ = ring->WatchReadable(source_.descriptor(), RingTag(*this, 0));
        return watching_;
    }
    void Hold() override {}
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
    platform::Poller source_;
    bool watching_ = false;      // the ring's watch goes on
    bool on_readiness_ = false;  // the ring failed: the loop's readiness watches the source
};

}  // namespace

Acceptor::~Acceptor() {
    watch_.reset();
    loop_.Release(*this);
}

std::string Acceptor::Start() {
    try {
        if (loop_.ring() != nullptr) {
            watch_ = std::make_unique<RingWatch>(loop_, listen_fd_, *this);
        } else {
            watch_ = std::make_unique<ReadinessWatch>(loop_, listen_fd_, *this);
        }
    } catch (const std::exception&) {
        return AcceptErrorText(listen_fd_, ENOMEM);
    }
    if (std::string failed = watch_->Start(); !failed.empty()) {
        return failed;
    }
    Wait();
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
    struct NotifyAtEnd {
        Acceptor& a;
        ~NotifyAtEnd() { a.NotifyHandedOver(); }
    } notify{*this};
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
        if (IsTemporaryAcceptError(err) && watch_->CloseQueued()) {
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

std::size_t Acceptor::Load(std::size_t i) const {
    return inboxes_[i] != nullptr ? inboxes_[i]->load() : loop_.live();
}

std::size_t Acceptor::Pick() {
    const std::size_t n = inboxes_.size();
    const std::size_t turn = next_;
    next_ = next_ + 1 == n ? 0 : next_ + 1;
    if (n == 1) {
        return 0;
    }
    random_ = random_ * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::size_t other = (turn + 1 + (random_ >> 33) % (n - 1)) % n;
    // The accepting loop takes its turn and no more: its count leaves out the accepting it
    // does for all, and the connections it serves in the batch that accepted them, gone
    // before the next look, would make it look idle.
    if (inboxes_[other] == nullptr) {
        return turn;
    }
    return Load(other) < Load(turn) ? other : turn;
}

void Acceptor::Place(int fd) {
    if (run_left_ == 0) {
        run_loop_ = Pick();
        run_left_ = kHandOverRun;
    }
    --run_left_;
    const std::size_t i = run_loop_;
    Inbox* inbox = inboxes_[i];
    if (inbox != nullptr && inbox->Hand(fd)) {
        handed_[i] = true;
    } else {
        StartConnection(loop_, fd, dispatcher_);  // its own, or no memory to hand it over
    }
}

void Acceptor::NotifyHandedOver() {
    // The next batch picks afresh: the counts it compares have moved meanwhile.
    run_left_ = 0;
    for (std::size_t i = 0; i < handed_.size(); ++i) {
        if (handed_[i]) {
            handed_[i] = false;
            inboxes_[i]->Notify();
        }
    }
}

}  // namespace server

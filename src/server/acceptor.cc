#include "server/acceptor.h"

#include <algorithm>
#include <cerrno>
#include <exception>

#include "server/connection.h"
#include "server/console.h"
#include "server/listener.h"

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

std::string Acceptor::Start() {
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

void Acceptor::Completed(unsigned /*operation*/, const Ring::Completion& c) {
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

void Acceptor::Ready(bool readable, bool /*writable*/, bool /*ended*/) {
    if (waiting_ && readable) {
        AcceptSome();
    }
}

void Acceptor::Pause::Expired() {
    if (acceptor.loop_.ring() != nullptr && !acceptor.watching_ && !acceptor.WatchOnRing()) {
        acceptor.loop_.ArmAfter(*this, milliseconds(5));
        return;
    }
    acceptor.AcceptSome();
}

bool Acceptor::WatchOnRing() {
    if (on_readiness_) {
        return true;
    }
    watching_ = loop_.ring()->WatchReadable(listen_watch_->descriptor(), RingTag(*this, 0));
    return watching_;
}

void Acceptor::Wait() {
    waiting_ = true;
    loop_.Want(listen_fd_, true, false);
}

void Acceptor::Hold() {
    waiting_ = false;
    loop_.Want(listen_fd_, false, false);
}

void Acceptor::AcceptSome() {
    try {
        AcceptBatch();
    } catch (const std::exception&) {
        // Out of memory for an error line: try again after the shortest pause. The pause
        // is part of the acceptor, so arming it needs no memory.
        Hold();
        loop_.ArmAfter(pause_, milliseconds(5));
    }
}

void Acceptor::AcceptBatch() {
    struct NotifyAtEnd {
        Acceptor& a;
        ~NotifyAtEnd() { a.NotifyHandedOver(); }
    } notify{*this};
    Hold();
    const bool blocking = loop_.ring() != nullptr;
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
    return Load(other) < Load(turn) ? other : turn;
}

void Acceptor::Place(int fd) {
    const std::size_t i = Pick();
    Inbox* inbox = inboxes_[i];
    if (inbox != nullptr && inbox->Hand(fd)) {
        handed_[i] = true;
    } else {
        StartConnection(loop_, fd, dispatcher_);  // its own, or no memory to hand it over
    }
}

void Acceptor::NotifyHandedOver() {
    for (std::size_t i = 0; i < handed_.size(); ++i) {
        if (handed_[i]) {
            handed_[i] = false;
            inboxes_[i]->Notify();
        }
    }
}

}  // namespace server

#include "server/handoff.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <utility>

#include "server/connection.h"

namespace server {

Inbox::Inbox(Loop& loop, const http::Dispatcher& dispatcher)
    : loop_(loop), dispatcher_(dispatcher) {
    loop_.SetWakeTask(*this);
}

Inbox::~Inbox() {
    loop_.Release(*this);
    const std::lock_guard lock(mutex_);
    for (const Handed& h : handed_) {
        ::close(h.fd);
    }
}

bool Inbox::Hand(int fd, bool blocking) {
    try {
        const std::lock_guard lock(mutex_);
        handed_.push_back({fd, blocking});
    } catch (const std::exception&) {
        return false;
    }
    waiting_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void Inbox::Run() {
    taking_.clear();
    {
        const std::lock_guard lock(mutex_);
        std::swap(taking_, handed_);
    }
    // A loop on a ring takes its sockets blocking (the ring never blocks on them), one on
    // readiness non-blocking; a loop whose ring could not be opened serves on readiness, so
    // the acceptor's choice may not be this loop's.
    const bool blocking = loop_.ring() != nullptr;
    for (const Handed& h : taking_) {
        if (h.blocking != blocking) {
            const int flags = ::fcntl(h.fd, F_GETFL);
            (void)::fcntl(h.fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
        }
        StartConnection(loop_, h.fd, dispatcher_);
        waiting_.fetch_sub(1, std::memory_order_relaxed);
    }
    taking_.clear();
}

}  // namespace server

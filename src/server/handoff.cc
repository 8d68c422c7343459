#include "server/handoff.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <utility>

#include "server/connection.h"

namespace server {

Inbox::Inbox(Loop& loop, const http::Dispatcher& dispatcher, bool arrive_blocking)
    : loop_(loop), dispatcher_(dispatcher), arrive_blocking_(arrive_blocking) {
    loop_.SetWakeTask(*this);
}

Inbox::~Inbox() {
    loop_.Release(*this);
    const std::lock_guard lock(mutex_);
    for (const int fd : handed_) {
        ::close(fd);
    }
}

bool Inbox::Hand(int fd) {
    try {
        const std::lock_guard lock(mutex_);
        handed_.push_back(fd);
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
    for (const int fd : taking_) {
        if (arrive_blocking_ != blocking) {
            const int flags = ::fcntl(fd, F_GETFL);
            (void)::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
        }
        // No longer on its way before it starts: a connection answers its first request
        // inside StartConnection, and a client that then opens its next connection must
        // find this one counted once, as live, not twice.
        waiting_.fetch_sub(1, std::memory_order_relaxed);
        StartConnection(loop_, fd, dispatcher_);
    }
    taking_.clear();
}

}  // namespace server

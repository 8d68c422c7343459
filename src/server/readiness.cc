// The epoll back-end and its poll fallback side by side (server/system.h says which this
// build compiles).
#include "server/readiness.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>

#include "server/platform.h"
#include "server/system.h"

#if SERVICE_LINUX
#include <sys/epoll.h>
#include <sys/eventfd.h>
#endif

namespace server::platform {

void Poller::Fail(const char* call) {
    if (error_ == 0) {
        error_ = errno;
        failed_call_ = call;
    }
}

#if SERVICE_LINUX
// Every descriptor is added once with all it may ever wait for, edge-triggered: its owner
// hears of readiness only when it changes, reads or writes until the socket says it is
// done, and never has to re-arm anything. That keeps a request at its reading and writing
// calls, with one epoll_wait shared by every connection that became ready meanwhile.
Poller::Poller(bool wakeable) {
    fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd_ < 0) {
        Fail("epoll_create1");
        return;
    }
    if (!wakeable) {
        return;
    }
    wake_read_ = wake_write_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_read_ < 0) {
        Fail("eventfd");
        return;
    }
    if (!Add(wake_read_, nullptr)) {
        Fail("epoll_ctl");
    }
}
Poller::~Poller() {
    if (wake_read_ >= 0) {
        ::close(wake_read_);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}
bool Poller::Add(int fd, void* tag) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = tag;
    return ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event) == 0;
}
// Registered for everything once; closing the descriptor takes it out of the instance.
void Poller::Want(int /*fd*/, bool /*read*/, bool /*write*/) {}
bool Poller::ReportsEveryChange() {
    return true;
}
void Poller::Forget(int /*fd*/) {}
std::size_t Poller::Wait(Readiness* out, std::size_t max, int timeout_ms) {
    constexpr std::size_t kBatch = 256;
    epoll_event events[kBatch];
    const int n = ::epoll_wait(fd_, events, static_cast<int>(std::min(max, kBatch)), timeout_ms);
    std::size_t reported = 0;
    for (int i = 0; i < n; ++i) {
        const std::uint32_t e = events[i].events;
        if (events[i].data.ptr == nullptr) {
            std::uint64_t count = 0;
            (void)::read(wake_read_, &count, sizeof count);
            continue;
        }
        const bool trouble = (e & (EPOLLHUP | EPOLLERR)) != 0;
        const bool ended = trouble || (e & EPOLLRDHUP) != 0;
        out[reported++] = {events[i].data.ptr, ended || (e & EPOLLIN) != 0,
                           trouble || (e & EPOLLOUT) != 0, ended};
    }
    return reported;
}
void Poller::Wake() {
    const std::uint64_t one = 1;
    (void)::write(wake_write_, &one, sizeof one);
}
#else
// poll over a table indexed by descriptor number: each wait looks at every descriptor whose
// owner waits for something, which is fine for a port's first steps, not for 10 000 idle
// connections. Readiness is a level here, so an owner states what it waits for.
Poller::Poller(bool /*wakeable*/) {
    // No rings here, so every poller is a loop's and is woken.
    int ends[2];
    if (::pipe(ends) != 0) {
        Fail("pipe");
        return;
    }
    wake_read_ = ends[0];
    wake_write_ = ends[1];
    for (const int end : ends) {
        if (!MakeNonBlockingCloseOnExec(end)) {
            Fail("fcntl");
            return;
        }
    }
    try {
        polled_.reserve(1);
    } catch (const std::exception&) {
        errno = ENOMEM;
        Fail("poll");
    }
}
Poller::~Poller() {
    for (const int end : {wake_read_, wake_write_}) {
        if (end >= 0) {
            ::close(end);
        }
    }
}
bool Poller::Add(int fd, void* tag) {
    try {
        const auto index = static_cast<std::size_t>(fd);
        if (index >= entries_.size()) {
            entries_.resize(index + 1);
        }
        polled_.reserve(entries_.size() + 1);
        entries_[index] = {tag, 0};
        return true;
    } catch (const std::exception&) {
        errno = ENOMEM;
        return false;
    }
}
bool Poller::ReportsEveryChange() {
    return false;  // only what the owner waits for
}
void Poller::Want(int fd, bool read, bool write) {
    entries_[static_cast<std::size_t>(fd)].events =
        static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
}
void Poller::Forget(int fd) {
    // A connection dropped for want of memory is released without ever having been added,
    // or after its Add failed to grow the table: its descriptor may lie past the table's end.
    const auto index = static_cast<std::size_t>(fd);
    if (index < entries_.size()) {
        entries_[index] = {};
    }
}
std::size_t Poller::Wait(Readiness* out, std::size_t max, int timeout_ms) {
    polled_.clear();  // capacity stays: no allocation here
    polled_.push_back({wake_read_, POLLIN, 0});
    for (std::size_t fd = 0; fd < entries_.size(); ++fd) {
        if (entries_[fd].tag != nullptr && entries_[fd].events != 0) {
            polled_.push_back({static_cast<int>(fd), entries_[fd].events, 0});
        }
    }
    const int n = ::poll(polled_.data(), static_cast<nfds_t>(polled_.size()), timeout_ms);
    if (n <= 0) {
        return 0;
    }
    if (polled_[0].revents != 0) {
        char drained[64];
        while (::read(wake_read_, drained, sizeof drained) > 0) {
        }
    }
    // With more descriptors ready than there is room for, the reports begin where the last
    // wait's stopped and go round: in the order of their numbers alone, the newest
    // connections (the highest numbers) would get no turn for as long as enough older ones
    // stayed ready.
    const std::size_t watched = polled_.size() - 1;
    std::size_t first = 0;
    while (first < watched && polled_[1 + first].fd < resume_at_) {
        ++first;
    }
    resume_at_ = 0;
    std::size_t reported = 0;
    for (std::size_t k = 0; k < watched; ++k) {
        const pollfd& p = polled_[1 + (first + k) % watched];
        if (p.revents == 0) {
            continue;
        }
        if (reported == max) {
            resume_at_ = p.fd;
            break;
        }
        const short r = p.revents;
        const bool trouble = (r & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        out[reported++] = {entries_[static_cast<std::size_t>(p.fd)].tag,
                           trouble || (r & POLLIN) != 0, trouble || (r & POLLOUT) != 0, trouble};
    }
    return reported;
}
void Poller::Wake() {
    const char one = 1;
    (void)::write(wake_write_, &one, 1);
}
#endif

}  // namespace server::platform

// Each function below comes in two versions side by side: this system's choice and a plain
// POSIX one (server/system.h says which this build compiles).
#include "server/platform.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "server/system.h"

namespace server::platform {

void SetOption(int fd, int level, int name, int value) {
    // Best effort: a socket that refuses an option still serves.
    (void)::setsockopt(fd, level, name, &value, sizeof value);
}

namespace {

// Keep-alive probes: a client that vanished without a word (a pulled cable, a dead NAT entry)
// frees its connection after about 15 s of silence plus the probes.
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;

}  // namespace

// --- Pages of buffers at rest --------------------------------------------------------------

std::size_t PageSize() {
    static const std::size_t page = [] {
        const long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
    }();
    return page;
}

void ReleasePages(void* data, std::size_t size) {
    const std::size_t page = PageSize();
    char* bytes = static_cast<char*>(data);
    const std::size_t skip = (page - reinterpret_cast<std::uintptr_t>(bytes) % page) % page;
    if (size <= skip) {
        return;
    }
    const std::size_t whole = (size - skip) / page * page;
    if (whole == 0) {
        return;
    }
#if SERVICE_LINUX
    // Private anonymous pages: dropped at once, and zero-filled on the next touch.
    (void)::madvise(bytes + skip, whole, MADV_DONTNEED);
#else
    (void)::posix_madvise(bytes + skip, whole, POSIX_MADV_DONTNEED);
#endif
}

// --- Sending without SIGPIPE ---------------------------------------------------------------
// Writing to a connection the client has closed raises SIGPIPE, which ends the process by
// default. The flag per send is the narrowest cure; an option per socket the next; ignoring
// the signal for the whole process the last, since it changes the disposition for all code
// in the process and is inherited by any program it starts.

#if SERVICE_LINUX
void PrepareSending() {}
ssize_t Send(int fd, const void* data, std::size_t size, bool close_follows) {
    return ::send(fd, data, size, MSG_NOSIGNAL | (close_follows ? MSG_MORE : 0));
}
#else
namespace {
// For each accepted socket, from TuneAcceptedSocket.
void SuppressSigpipe([[maybe_unused]] int fd) {
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
    SetOption(fd, SOL_SOCKET, SO_NOSIGPIPE, 1);  // macOS: no MSG_NOSIGNAL, but this option
#endif
}
}  // namespace

void PrepareSending() {
#if !defined(MSG_NOSIGNAL) && !defined(SO_NOSIGPIPE)
    // Neither the flag nor the option exists: the signal itself must be ignored.
    (void)std::signal(SIGPIPE, SIG_IGN);
#endif
}
ssize_t Send(int fd, const void* data, std::size_t size, bool /*close_follows*/) {
#if defined(MSG_NOSIGNAL)
    return ::send(fd, data, size, MSG_NOSIGNAL);  // POSIX.1-2008; Linux and the BSDs have it
#else
    return ::send(fd, data, size, 0);  // SO_NOSIGPIPE on the socket, or SIGPIPE ignored
#endif
}
#endif

// --- Socket options and accepted sockets ------------------------------------------------

#if SERVICE_LINUX
// Linux hands these on from the listener to each accepted socket (and starts its keep-alive
// timer with them), which spares four system calls per connection.
void TuneListeningSocket(int fd) {
    SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
    SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    // A connection reaches accept with its first bytes: one wake-up serves the accept and the
    // request, where two would otherwise (and the loop sleeps less under many short
    // connections). A client silent for a second is handed over all the same, once it answers
    // the kernel's repeated handshake reply; nothing here waits on a client that has sent
    // nothing, so only when it is counted moves.
    SetOption(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, 1);
}
void TuneAcceptedSocket(int /*fd*/) {}
#else
// POSIX does not say which options an accepted socket inherits, so each one gets them.
void TuneListeningSocket(int /*fd*/) {}
void TuneAcceptedSocket(int fd) {
    SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
#if defined(TCP_KEEPIDLE)
    SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds);
#elif defined(TCP_KEEPALIVE)
    SetOption(fd, IPPROTO_TCP, TCP_KEEPALIVE, kKeepAliveIdleSeconds);  // macOS's name for it
#endif
#if defined(TCP_KEEPINTVL)
    SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
#endif
    SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    SuppressSigpipe(fd);
}
#endif

// --- Error text -----------------------------------------------------------------------

namespace {
// Some systems end their texts with a line break; the texts go inside one console line.
std::string OneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}
}  // namespace

#if SERVICE_GLIBC
// The process never changes its locale, so this is the C locale's US English text. The GNU
// strerror_r returns the text, which may or may not live in buf.
std::string ErrorText(int err) {
    char buf[256];
    return OneLine(strerror_r(err, buf, sizeof buf));
}
#else
// strerror under a lock. The XSI strerror_r would need no lock, but on glibc the GNU one
// takes its name whenever _GNU_SOURCE is set, which g++ always does; strerror is the same
// everywhere. Only this function calls it in the server, and the text is copied before the
// lock goes.
std::string ErrorText(int err) {
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    return OneLine(std::strerror(err));  // NOLINT(concurrency-mt-unsafe): under the lock
}
#endif

// --- Opening and accepting: non-blocking, close-on-exec -----------------------------------

// Both flags after the fact. Between the socket's creation and FD_CLOEXEC, a fork and exec on
// another thread would take the descriptor along; the service starts no programs.
bool MakeNonBlockingCloseOnExec(int fd) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status | O_NONBLOCK) != 0) {
        return false;
    }
    const int descriptor = ::fcntl(fd, F_GETFD);
    return descriptor >= 0 && ::fcntl(fd, F_SETFD, descriptor | FD_CLOEXEC) == 0;
}

#if SERVICE_LINUX
int OpenStreamSocket(int family) {
    return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}
int Accept(int listen_fd, bool blocking) {
    return ::accept4(listen_fd, nullptr, nullptr, (blocking ? 0 : SOCK_NONBLOCK) | SOCK_CLOEXEC);
}
const char* AcceptCallName() {
    return "accept4";
}
#else
int OpenStreamSocket(int family) {
    const int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd >= 0 && !MakeNonBlockingCloseOnExec(fd)) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}
int Accept(int listen_fd, bool /*blocking*/) {
    // No rings here: every socket is watched for readiness and must not block.
    const int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd >= 0 && !MakeNonBlockingCloseOnExec(fd)) {
        // A blocking socket would stall its whole loop: drop this one connection, as for one
        // the client aborted, without a pause or a line in the log.
        ::close(fd);
        errno = ECONNABORTED;
        return -1;
    }
    return fd;
}
const char* AcceptCallName() {
    return "accept";
}
#endif

}  // namespace server::platform

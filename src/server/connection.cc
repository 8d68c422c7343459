// The socket side of a connection: read into the thread's buffer, hand the bytes to the
// session, write everything it has to send in one go, wait for readiness. Every protocol
// decision is the session's; this file only moves bytes and waits.
#include "server/connection.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <asio/basic_waitable_timer.hpp>
#include <asio/bind_allocator.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>

#include "http/http_date.h"
#include "http/session.h"
#include "server/connection_memory.h"
#include "server/platform.h"

namespace server {
namespace {

using asio::ip::tcp;
// Everything here runs on one io_context's thread; naming its executor type (rather than the
// type-erased default) keeps sockets and pending operations small.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;

constexpr std::size_t kReadChunk = 64 * 1024;
// One wake-up's share of the loop for one connection: this many rounds (a read, a session
// turn, a write), and no new round once this much time has gone. Each session turn answers
// at most a few requests, so a connection that pipelines hard numbers gives the others of its
// loop a turn every millisecond or so, plus the one request that runs when the time is up.
constexpr int kRoundsPerWake = 64;
constexpr auto kWorkPerWake = std::chrono::microseconds(1000);
// Closing with input unread: the client gets this long and this many bytes, read and thrown
// away, to finish sending and take the reply, before the socket is closed. Closing while its
// bytes still arrive would reset the connection, and a reset destroys whatever of the reply
// the client has not read yet. A few seconds cover a client reading a long reply at a modest
// pace; the byte budget covers a body the server refused to read (a few MiB of socket
// buffers, and a client that sends on for a while), and bounds what a client that never
// stops costs the loop: one read of 64 KiB per 64 KiB, about a millisecond for the lot.
constexpr auto kLingerTime = std::chrono::seconds(3);
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;

// Per-thread storage that connections borrow for the length of one wake-up only: the read
// buffer, whose bytes the session consumes (or copies) before the wake-up ends, and a warm
// output buffer that the session gives back once everything in it is sent.
struct ThreadBuffers {
    std::array<char, kReadChunk> read;
    std::unique_ptr<std::string> out;
};

ThreadBuffers& Buffers() {
    thread_local const auto buffers = std::make_unique<ThreadBuffers>();
    return *buffers;
}

// Connections that ended, or went idle after an exchange that took more than one wake-up
// (a long reply, a slow reader): both free what the allocator may be asked to give back.
thread_local std::size_t memory_released = 0;

class Connection {
public:
    Connection(Socket socket, const http::Dispatcher& dispatcher)
        : socket_(std::move(socket)), session_(dispatcher, &http::CurrentHttpDate) {}
    ~Connection() { ++memory_released; }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Lives as long as the connection: kept apart from request and reply state.
    static void* operator new(std::size_t size) { return ConnectionMemoryTake(size); }
    static void operator delete(void* p, std::size_t size) noexcept {
        ConnectionMemoryGive(p, size);
    }

    // Works for the connection until it has to wait or its share of this wake-up is used;
    // then arranges to be woken again, or closes. Owns the connection: when nothing is
    // pending any more, it is gone.
    static void Drive(std::unique_ptr<Connection> self);
    static void Start(std::unique_ptr<Connection> self) {
        WaitFor(std::move(self), Socket::wait_read);
    }

private:
    // What a wake-up ends with.
    enum class After { WaitRead, WaitWrite, Yield, Close, CloseAfterPause };
    // The wake-up's work, with the thread's output buffer lent and given back around it.
    // Nothing in it hands the connection on, so nothing in it can outlive the connection.
    After Work();
    After Rounds();
    static void WaitFor(std::unique_ptr<Connection> self, Socket::wait_type what);
    enum class Io {
        Done,     // went through; try again
        Drained,  // went through and left nothing behind: wait before the next read
        Wait,     // would block
        Gone,     // the client has gone
    };
    // Sends what the session has, as far as the socket takes it now.
    Io Flush();
    // One read into the thread's buffer, handed to the session.
    Io Read();
    static void CloseAfterPause(std::unique_ptr<Connection> self);
    // Closes at once, or gracefully when the client may still be sending.
    static void Close(std::unique_ptr<Connection> self);
    void CloseNow();

    // A graceful close in progress: the connection, its deadline and what may still be read.
    // Made only then, so an open connection carries nothing for it.
    struct Lingering {
        explicit Lingering(std::unique_ptr<Connection> c)
            : connection(std::move(c)), timer(connection->socket_.get_executor()) {}
        std::unique_ptr<Connection> connection;
        Timer timer;
        std::size_t bytes_left = kLingerBytes;
    };
    // One wake-up of a graceful close: reads and throws away until the client closes, the
    // socket is empty (then waits again), or the budget is spent.
    static void Linger(const std::shared_ptr<Lingering>& state);

    Socket socket_;
    http::Session session_;
};

Connection::Io Connection::Flush() {
    const int fd = socket_.native_handle();
    for (;;) {
        const std::string_view out = session_.Output();
        if (out.empty()) {
            return Io::Done;
        }
        const ssize_t n = platform::Send(fd, out.data(), out.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // EAGAIN: the client reads slower than we write. Anything else: it has gone, and
            // there is nothing to report.
            return errno == EAGAIN || errno == EWOULDBLOCK ? Io::Wait : Io::Gone;
        }
        session_.Sent(static_cast<std::size_t>(n));
    }
}

Connection::Io Connection::Read() {
    ThreadBuffers& buffers = Buffers();
    const ssize_t n = ::recv(socket_.native_handle(), buffers.read.data(), buffers.read.size(), 0);
    if (n < 0) {
        if (errno == EINTR) {
            return Io::Done;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? Io::Wait : Io::Gone;
    }
    if (n == 0) {
        session_.ReceiveEnd();  // requests that arrived before the end are still answered
        return Io::Done;
    }
    const auto got = static_cast<std::size_t>(n);
    session_.Receive(std::string_view(buffers.read.data(), got));
    // Fewer bytes than there was room for: the socket had nothing more at that moment, and
    // anything arriving later is reported by the reactor as a new edge.
    return got < buffers.read.size() ? Io::Drained : Io::Done;
}

Connection::After Connection::Work() {
    std::unique_ptr<std::string>& spare = Buffers().out;
    session_.BorrowOutput(spare);
    struct GiveBack {
        http::Session& session;
        std::unique_ptr<std::string>& spare;
        // Given back only when all of it went out; a slow reader keeps what it has.
        ~GiveBack() { session.ReturnOutput(spare); }
    } give_back{session_, spare};
    return Rounds();
}

Connection::After Connection::Rounds() {
    using Next = http::Session::Next;
    const auto started = std::chrono::steady_clock::now();
    bool drained = false;  // a read found the socket empty since the last wait
    for (int round = 0;; ++round) {
        const bool share_used = round >= kRoundsPerWake ||
                                std::chrono::steady_clock::now() - started >= kWorkPerWake;
        const Next next = session_.next();
        // Output goes out when the session cannot go on without that (it waits for input,
        // closes, or is over its output bound) or the share is used; a session that merely
        // ended its turn goes on first, so a pipelined burst still leaves in one write.
        if (share_used || next != Next::Continue ||
            session_.Output().size() >= http::kOutputHighWater) {
            switch (Flush()) {
                case Io::Done:
                case Io::Drained:
                    break;
                case Io::Wait:
                    return After::WaitWrite;
                case Io::Gone:
                    return After::Close;
            }
        }
        if (share_used) {
            return After::Yield;
        }
        switch (next) {
            case Next::Read:
                // The reactor reports edges: wait only once the socket is known to be empty,
                // or bytes left unread would never wake us.
                switch (drained ? Io::Wait : Read()) {
                    case Io::Done:
                        continue;
                    case Io::Drained:
                        drained = true;
                        continue;
                    case Io::Wait:
                        return After::WaitRead;
                    case Io::Gone:
                        return After::Close;
                }
                break;
            case Next::Continue:
                session_.Continue();
                continue;
            case Next::Close:
                return After::Close;
            case Next::CloseAfterPause:
                return After::CloseAfterPause;
        }
    }
}

void Connection::Drive(std::unique_ptr<Connection> self) {
    // Output still waiting, or work left over: an exchange that outlasted a wake-up.
    const bool long_exchange = !self->session_.Output().empty() ||
                               self->session_.next() == http::Session::Next::Continue;
    const After after = self->Work();
    if (after == After::WaitRead && long_exchange) {
        ++memory_released;  // idle again: the reply's state and the buffer are gone
    }
    switch (after) {
        case After::WaitRead:
            WaitFor(std::move(self), Socket::wait_read);
            return;
        case After::WaitWrite:
            WaitFor(std::move(self), Socket::wait_write);
            return;
        case After::Yield: {
            // This wake-up's share is used: go to the back of the thread's queue, from the
            // loop's own stack, so a long pipeline or a long body never nests and never
            // starves others.
            const Executor executor = self->socket_.get_executor();
            asio::post(executor, [self = std::move(self)]() mutable { Drive(std::move(self)); });
            return;
        }
        case After::Close:
            Close(std::move(self));
            return;
        case After::CloseAfterPause:
            CloseAfterPause(std::move(self));
            return;
    }
}

void Connection::WaitFor(std::unique_ptr<Connection> self, Socket::wait_type what) {
    Socket& socket = self->socket_;
    // The pending wait lives as long as an idle connection, so it is kept apart too.
    socket.async_wait(what, asio::bind_allocator(ConnectionAllocator<void>(),
                                                 [self = std::move(self)](std::error_code ec) mutable {
                                                     if (ec) {
                                                         return;  // the loop is shutting down
                                                     }
                                                     Drive(std::move(self));
                                                 }));
}

void Connection::CloseAfterPause(std::unique_ptr<Connection> self) {
    // Stop sending, give the client half a second to read the reply, then close. A timer,
    // so the thread goes on serving other connections meanwhile.
    std::error_code ec;
    self->socket_.shutdown(Socket::shutdown_send, ec);
    auto timer = std::make_unique<Timer>(self->socket_.get_executor());
    timer->expires_after(std::chrono::milliseconds(500));
    Timer& t = *timer;
    t.async_wait([self = std::move(self), timer = std::move(timer)](std::error_code) mutable {
        Close(std::move(self));
    });
}

void Connection::Close(std::unique_ptr<Connection> self) {
    const int fd = self->socket_.native_handle();
    // Nothing the client may still send, and nothing unread already here (the usual case):
    // close at once.
    std::array<char, 1> probe{};
    if (!self->session_.LeavesInputUnread() &&
        ::recv(fd, probe.data(), probe.size(), MSG_PEEK) <= 0) {
        self->CloseNow();
        return;
    }
    // The FIN goes after the reply; from here on the client's bytes are only counted.
    (void)::shutdown(fd, SHUT_WR);
    const auto state = std::make_shared<Lingering>(std::move(self));
    state->timer.expires_after(kLingerTime);
    // The timer's handler holds the state until the end in every case: when the budget runs
    // out it closes the socket, which also ends the pending wait for input.
    state->timer.async_wait([state](std::error_code) { state->connection->CloseNow(); });
    Linger(state);
}

void Connection::Linger(const std::shared_ptr<Lingering>& state) {
    Socket& socket = state->connection->socket_;
    if (!socket.is_open()) {
        return;
    }
    std::array<char, kReadChunk>& sink = Buffers().read;
    for (int round = 0; round < kRoundsPerWake; ++round) {
        const ssize_t n = ::recv(socket.native_handle(), sink.data(), sink.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            socket.async_wait(Socket::wait_read, [state](std::error_code ec) {
                if (!ec) {
                    Linger(state);
                }
            });
            return;
        }
        if (n <= 0 || static_cast<std::size_t>(n) >= state->bytes_left) {
            // The client closed (or went), or sends on past the budget.
            state->connection->CloseNow();
            state->timer.cancel();
            return;
        }
        state->bytes_left -= static_cast<std::size_t>(n);
    }
    asio::post(socket.get_executor(), [state] { Linger(state); });
}

void Connection::CloseNow() {
    std::error_code ec;
    socket_.close(ec);
}

}  // namespace

std::size_t MemoryReleasesOnThisThread() {
    return memory_released;
}

void StartConnection(asio::io_context& loop, int fd, int family,
                     const http::Dispatcher& dispatcher) {
    bool adopted = false;  // from then on the socket closes fd, whatever happens
    try {
        Socket socket(loop.get_executor());
        std::error_code ec;
        // The socket is non-blocking from accept on; reads and writes are plain system calls,
        // and Asio only waits for readiness.
        socket.assign(family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        adopted = true;
        // A fresh connection has rarely sent anything yet: wait for it rather than try a read
        // that comes back empty.
        Connection::Start(std::make_unique<Connection>(std::move(socket), dispatcher));
    } catch (const std::exception&) {
        // No memory for this connection: drop it (closed, so its client is not left waiting)
        // and keep serving the others.
        if (!adopted) {
            ::close(fd);
        }
    }
}

}  // namespace server

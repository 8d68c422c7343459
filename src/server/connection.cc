// The socket side of a connection: read into the thread's buffer, hand the bytes to the
// session, write everything it has to send in one go, wait for readiness. Every protocol
// decision is the session's; this file only moves bytes and waits.
#include "server/connection.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <asio/basic_waitable_timer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>

#include "http/http_date.h"
#include "http/session.h"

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
// Reads and session steps one connection may take per wake-up before the thread's other
// connections get their turn: at most this many reads of kReadChunk, or this many times the
// session's output bound.
constexpr int kRoundsPerWake = 16;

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

thread_local std::size_t connections_ended = 0;

class Connection {
public:
    Connection(Socket socket, const http::Dispatcher& dispatcher)
        : socket_(std::move(socket)), session_(dispatcher, &http::CurrentHttpDate) {}
    ~Connection() { ++connections_ended; }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Works for the connection until it has to wait or its share of this wake-up is used;
    // then arranges to be woken again, or closes. Owns the connection: when nothing is
    // pending any more, it is gone.
    static void Drive(std::unique_ptr<Connection> self);
    static void Start(std::unique_ptr<Connection> self) {
        WaitFor(std::move(self), Socket::wait_read);
    }

private:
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
    void Close();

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
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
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

void Connection::Drive(std::unique_ptr<Connection> self) {
    http::Session& session = self->session_;
    std::unique_ptr<std::string>& spare = Buffers().out;
    session.SwapOutputStorage(spare);  // lend the warm buffer
    struct GiveBack {
        http::Session& session;
        std::unique_ptr<std::string>& spare;
        // Taken back only when all of it went out; a slow reader keeps what it has.
        ~GiveBack() { session.SwapOutputStorage(spare); }
    } give_back{session, spare};

    bool drained = false;  // a read found the socket empty since the last wait
    for (int round = 0; round < kRoundsPerWake; ++round) {
        switch (self->Flush()) {
            case Io::Done:
            case Io::Drained:
                break;
            case Io::Wait:
                WaitFor(std::move(self), Socket::wait_write);
                return;
            case Io::Gone:
                self->Close();
                return;
        }
        switch (session.next()) {
            case http::Session::Next::Read: {
                // The reactor reports edges: wait only once the socket is known to be empty,
                // or bytes left unread would never wake us.
                const Io read = drained ? Io::Wait : self->Read();
                switch (read) {
                    case Io::Done:
                        continue;
                    case Io::Drained:
                        drained = true;
                        continue;
                    case Io::Wait:
                        WaitFor(std::move(self), Socket::wait_read);
                        return;
                    case Io::Gone:
                        self->Close();
                        return;
                }
                break;
            }
            case http::Session::Next::Continue:
                session.Continue();
                continue;
            case http::Session::Next::Close:
                self->Close();
                return;
            case http::Session::Next::CloseAfterPause:
                CloseAfterPause(std::move(self));
                return;
        }
    }
    // This wake-up's share is used: go to the back of the thread's queue, from the loop's
    // own stack, so a long pipeline or a long body never nests and never starves others.
    const Executor executor = self->socket_.get_executor();
    asio::post(executor, [self = std::move(self)]() mutable { Drive(std::move(self)); });
}

void Connection::WaitFor(std::unique_ptr<Connection> self, Socket::wait_type what) {
    Socket& socket = self->socket_;
    socket.async_wait(what, [self = std::move(self)](std::error_code ec) mutable {
        if (ec) {
            return;  // the loop is shutting down; the socket closes with the object
        }
        Drive(std::move(self));
    });
}

void Connection::CloseAfterPause(std::unique_ptr<Connection> self) {
    // Stop sending, give the client half a second to read the reply, then close. A timer,
    // so the thread goes on serving other connections meanwhile.
    std::error_code ec;
    self->socket_.shutdown(Socket::shutdown_send, ec);
    auto timer = std::make_unique<Timer>(self->socket_.get_executor());
    timer->expires_after(std::chrono::milliseconds(500));
    Timer& t = *timer;
    t.async_wait(
        [self = std::move(self), timer = std::move(timer)](std::error_code) { self->Close(); });
}

void Connection::Close() {
    const int fd = socket_.native_handle();
    // Closing with unread bytes from the client would reset the connection and destroy a reply
    // still on its way. Nothing unread (the usual case): close at once. Otherwise stop
    // sending, then throw away what the client already sent.
    std::array<char, 1> probe{};
    if (::recv(fd, probe.data(), probe.size(), MSG_PEEK) > 0) {
        (void)::shutdown(fd, SHUT_WR);
        for (int i = 0; i < 4; ++i) {
            if (::recv(fd, Buffers().read.data(), Buffers().read.size(), 0) <= 0) {
                break;
            }
        }
    }
    std::error_code ec;
    socket_.close(ec);
}

}  // namespace

std::size_t ConnectionsEndedOnThisThread() {
    return connections_ended;
}

void StartConnection(asio::io_context& loop, int fd, int family,
                     const http::Dispatcher& dispatcher) {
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
        // A fresh connection has rarely sent anything yet: wait for it rather than try a read
        // that comes back empty.
        Connection::Start(std::make_unique<Connection>(std::move(socket), dispatcher));
    } catch (const std::exception&) {
        // No memory for this connection: drop it, keep serving the others.
    }
}

}  // namespace server

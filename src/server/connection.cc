// The socket side of a connection: read into the thread's buffer, hand the bytes to the
// session, write everything it has to send in one go, wait for readiness. Every protocol
// decision is the session's; this file only moves bytes and waits.
#include "server/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/basic_waitable_timer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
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

bool WouldBlock(const std::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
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

private:
    enum class Io { Done, Wait, Gone };
    // Sends what the session has, as far as the socket takes it now.
    Io Flush();
    // One read into the thread's buffer, handed to the session.
    Io Read();
    static void WaitFor(std::unique_ptr<Connection> self, Socket::wait_type what);
    static void CloseAfterPause(std::unique_ptr<Connection> self);
    void Close();

    Socket socket_;
    http::Session session_;
};

Connection::Io Connection::Flush() {
    for (;;) {
        const std::string_view out = session_.Output();
        if (out.empty()) {
            return Io::Done;
        }
        std::error_code ec;
        const std::size_t n = socket_.write_some(asio::buffer(out.data(), out.size()), ec);
        if (WouldBlock(ec)) {
            return Io::Wait;
        }
        if (ec) {
            return Io::Gone;  // the client has gone; nothing to report
        }
        session_.Sent(n);
    }
}

Connection::Io Connection::Read() {
    ThreadBuffers& buffers = Buffers();
    std::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buffers.read), ec);
    if (WouldBlock(ec)) {
        return Io::Wait;
    }
    if (ec == asio::error::eof || (!ec && n == 0)) {
        session_.ReceiveEnd();  // requests that arrived before the end are still answered
        return Io::Done;
    }
    if (ec) {
        return Io::Gone;
    }
    session_.Receive(std::string_view(buffers.read.data(), n));
    return Io::Done;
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

    for (int round = 0; round < kRoundsPerWake; ++round) {
        switch (self->Flush()) {
            case Io::Done:
                break;
            case Io::Wait:
                WaitFor(std::move(self), Socket::wait_write);
                return;
            case Io::Gone:
                self->Close();
                return;
        }
        switch (session.next()) {
            case http::Session::Next::Read:
                switch (self->Read()) {
                    case Io::Done:
                        continue;
                    case Io::Wait:
                        // Waiting only after a read came back empty: the reactor reports
                        // edges, so bytes left unread would never wake us.
                        WaitFor(std::move(self), Socket::wait_read);
                        return;
                    case Io::Gone:
                        self->Close();
                        return;
                }
                break;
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
    t.async_wait([self = std::move(self), timer = std::move(timer)](std::error_code) {
        self->Close();
    });
}

void Connection::Close() {
    std::error_code ec;
    // Stop sending first, then throw away what the client already sent, so that closing
    // does not reset the connection and destroy a reply still on its way.
    socket_.shutdown(Socket::shutdown_send, ec);
    for (int i = 0; i < 4; ++i) {
        const std::size_t n = socket_.read_some(asio::buffer(Buffers().read), ec);
        if (ec || n == 0) {
            break;
        }
    }
    socket_.close(ec);
}

}  // namespace

std::size_t ConnectionsEndedOnThisThread() {
    return connections_ended;
}

void StartConnection(asio::io_context& loop, int fd, const http::Dispatcher& dispatcher) {
    int domain = AF_INET6;
    socklen_t len = sizeof domain;
    (void)::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
    try {
        Socket socket(loop.get_executor());
        std::error_code ec;
        socket.assign(domain == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
        // Reads and writes are tried first and waited for only when they would block; without
        // this, a try would wait inside the call and stall the whole thread.
        if (!ec) {
            socket.non_blocking(true, ec);
        }
        if (ec) {
            ::close(fd);
            return;
        }
        Connection::Drive(std::make_unique<Connection>(std::move(socket), dispatcher));
    } catch (const std::exception&) {
        // No memory for this connection: drop it, keep serving the others.
    }
}

}  // namespace server

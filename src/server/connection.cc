// The connection driver: hands received bytes to the session, sends what it has, and decides
// every rule of a connection that is not protocol: the share of a wake-up, when to send, when
// an exchange counts as long, the pause after a refused head and the lingering close. How
// bytes move (at once, or reported later) is the transport's; the driver is the same over
// every transport.
#include "server/connection.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "http/http_date.h"
#include "http/session.h"
#include "server/memory.h"
#include "server/transport.h"

namespace server {
namespace {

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
// stops costs the loop.
constexpr auto kLingerTime = std::chrono::seconds(3);
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;
// How much output a connection lets wait before its session stops producing. Where sends
// copy the bytes away, the buffer is free for the next connection at once, and a reply goes
// in few large sends. Where a send on its way keeps its bytes in the connection's buffer (a
// ring), every connection of a busy loop holds a full one at once: once more than a few do,
// one stream slice with its framing at a time, so the peak stays near what the same load
// costs over readiness.
constexpr std::size_t kOutputWhileHeld = http::kStreamSliceBytes;
constexpr std::size_t kSendsHeldAtFullOutput = 16;
// A refused head (431): the client gets this long to read the reply; then the socket is
// closed, reset if the client is still sending.
constexpr auto kPauseBeforeClose = std::chrono::milliseconds(500);

using Io = Transport::Io;
using Want = Transport::Want;

class Connection final : public Endpoint {
public:
    Connection(Transport& transport, int fd, const http::Dispatcher& dispatcher)
        : Endpoint(transport, fd), session_(dispatcher, &http::CurrentHttpDate) {}
    ~Connection() {
        CountMemoryRelease();
        transport().loop().Release(*this);
        transport().Release(socket());
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Lives as long as the connection: kept apart from request and reply state, in a chunk of
    // 128 bytes (the size classes go in steps of 32).
    static void* operator new(std::size_t size) { return ConnectionMemoryTake(size); }
    static void operator delete(void* p, std::size_t size) noexcept {
        ConnectionMemoryGive(p, size);
    }

    // Reads at once where the transport marked the socket readable (a ring: its first bytes
    // are usually there), and otherwise waits for them.
    void Start() { Drive(); }

    // From the loop, through the transport.
    void Ready(bool readable, bool writable, bool ended) override {
        transport().Ready(*this, readable, writable, ended);
    }
    void Completed(unsigned operation, const Ring::Completion& c) override {
        transport().Completed(*this, operation, c);
    }
    void Run() override {
        if (waiting_ == Waiting::Linger) {
            Linger();
        } else {
            Drive();
        }
    }
    void Drop() override { delete this; }

    // Reports of the transport.
    void Received(std::string_view bytes) override {
        if (waiting_ == Waiting::Linger) {
            closing_->bytes_left -= std::min(bytes.size(), closing_->bytes_left);
        } else {
            session_.Receive(bytes);
        }
    }
    void ReceivedEnd() override {
        end_read_ = true;
        if (waiting_ != Waiting::Linger) {
            session_.ReceiveEnd();  // requests that arrived before the end are still answered
        }
    }
    void Sent(std::size_t n) override {
        session_.Sent(n);
        if (exchange_bytes_ <= http::kOutputHighWater) {
            exchange_bytes_ +=
                static_cast<std::uint32_t>(std::min<std::size_t>(n, http::kOutputHighWater));
            long_exchange_ = long_exchange_ || exchange_bytes_ > http::kOutputHighWater;
        }
    }
    void Woken() override { Resume(); }
    void Probed(bool bytes_wait) override { bytes_wait ? CloseGracefully() : CloseNow(); }
    void Closed() override { delete this; }

private:
    enum class Waiting : unsigned char { Read, Write, Pause, Linger };
    // What a wake-up ends with.
    enum class After { WaitRead, WaitWrite, Yield, Close, CloseAfterPause };

    // What a report means for the connection: its next wake-up if what it waits for has come.
    void Resume();
    // Works for the connection until it has to wait or its share of this wake-up is used;
    // then arranges to be woken again, or closes (and is gone).
    void Drive();
    // The wake-up's work: reads, session turns and sends.
    After Rounds();
    // Sends what the session has, as far as the transport takes it now.
    Io Flush();
    // The output is the last: the session closes once it has gone.
    [[nodiscard]] bool CloseFollows() const {
        return session_.next() == http::Session::Next::Close;
    }
    void Wait(Waiting what) {
        waiting_ = what;
        transport().Await(*this, WantOf(what));
    }
    [[nodiscard]] static Want WantOf(Waiting what) {
        switch (what) {
            case Waiting::Read:
                return Want::Receive;
            case Waiting::Write:
                return Want::Send;
            case Waiting::Linger:
                return Want::Discard;
            case Waiting::Pause:
                break;
        }
        return Want::Nothing;
    }
    void CloseAfterPause();
    // Closes at once, or gracefully when the client may still be sending.
    void Close();
    // Stops sending and reads and throws away until the client closes (or the budget ends).
    void CloseGracefully();
    // The start of a close that waits: stops sending, waits for what, and arms the deadline.
    // False (and the connection closed at once) when there is no memory for its state.
    [[nodiscard]] bool StartClosing(Waiting what, Clock::duration deadline);
    // One wake-up of a graceful close: reads and throws away until the client closes, the
    // socket is empty (then waits again), or the budget is spent.
    void Linger();
    // Closes at once, as far as the transport allows: the connection is gone once it has.
    void CloseNow() { transport().Close(*this); }

    // The end of the pause before closing, or of a graceful close, and what the latter may
    // still read. Made only then, so an open connection carries nothing for it.
    struct Closing final : Timer {
        explicit Closing(Connection& c) : connection(c) {}
        void Expired() override {
            // After the pause the socket closes whatever the client still sends: the pause
            // was its time to take the reply, and no graceful close follows it.
            connection.CloseNow();
        }
        Connection& connection;
        std::size_t bytes_left = kLingerBytes;
    };

    Waiting waiting_ = Waiting::Read;
    // The client's end was read: nothing is left in the socket to reset it with.
    bool end_read_ = false;
    // The exchange in progress counts as long (see Drive), and the bytes it sent so far,
    // counted up to a little past the output bound.
    bool long_exchange_ = false;
    std::uint32_t exchange_bytes_ = 0;
    http::Session session_;
    std::unique_ptr<Closing> closing_;
};

void Connection::Resume() {
    if (queued()) {
        return;  // its turn comes anyway, and it will look at what it knows then
    }
    switch (waiting_) {
        case Waiting::Read:
        case Waiting::Write:
            if (transport().MayGoOn(*this, WantOf(waiting_))) {
                Drive();
            }
            return;
        case Waiting::Linger:
            if (transport().MayGoOn(*this, Want::Discard)) {
                Linger();
            }
            return;
        case Waiting::Pause:
            return;
    }
}

Io Connection::Flush() {
    for (;;) {
        const std::string_view out = session_.Output();
        if (out.empty()) {
            return Io::Done;
        }
        const Io io = transport().Send(*this, out, CloseFollows());
        if (io != Io::Done) {
            return io;
        }
    }
}

Connection::After Connection::Rounds() {
    using Next = http::Session::Next;
    // The share's time counts from the loop's last look at the clock, which lags only by
    // what the loop did since (the last round of another connection's wake-up, reports
    // handled meanwhile; after a wait it reads afresh): this share ends that little sooner,
    // and a wake-up of a few rounds reads the clock once a round after the first, which has
    // nothing of its own to time yet.
    Loop& loop = transport().loop();
    const Clock::time_point started = loop.Now();
    for (int round = 0;; ++round) {
        const bool share_used =
            round >= kRoundsPerWake || (round > 0 && loop.ReadClock() - started >= kWorkPerWake);
        const Next next = session_.next();
        // Output goes out when the session cannot go on without that (it waits for input,
        // closes, or is over its output bound) or the share is used; a session that merely
        // ended its turn goes on first, so a pipelined burst still leaves in one send.
        if (share_used || next != Next::Continue || session_.OutputFull()) {
            switch (Flush()) {
                case Io::Done:
                    break;
                case Io::Wait:
                    return After::WaitWrite;
                case Io::Gone:
                    return After::Close;
            }
        }
        // The last output before a close may wait in the socket for the close (see
        // platform::Send): the close comes now, not after a turn of the loop.
        if (share_used && next != Next::Close && next != Next::CloseAfterPause) {
            return After::Yield;
        }
        switch (next) {
            case Next::Read:
                switch (transport().Receive(*this)) {
                    case Io::Done:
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

void Connection::Drive() {
    // An exchange counts as long, for giving memory back, once the client did not keep up
    // (output still waits as the connection wakes: a refused write, or a report of part of a
    // send), the share ran out with work left (below), or its replies passed the output bound
    // in bytes (Sent); it stays long until the connection is idle again. None of these hangs
    // on how a transport paces its sends: a ring reports every send later, also one that
    // took the whole reply at once, and has emptied the output by the time it wakes the
    // connection, so that report alone makes no exchange long (or a busy ring loop would trim
    // its heap every second), while the bytes of a long reply count alike on both.
    long_exchange_ = long_exchange_ || !session_.Output().empty();
    // The output bound suits the transport and the loop of the moment.
    session_.LimitOutput(transport().SendsHeld() < kSendsHeldAtFullOutput ? http::kOutputHighWater
                                                                          : kOutputWhileHeld);
    std::unique_ptr<std::string>* spare = nullptr;
    After after = After::Close;
    try {
        // The thread's buffers are made at their first use, which can fail as well.
        spare = &ThreadOutputSpare();
        session_.BorrowOutput(*spare);
        after = Rounds();
    } catch (const std::exception&) {
        // Out of memory, or a handler that failed: this connection ends, the loop goes on.
        CloseNow();
        return;
    }
    session_.ReturnOutput(*spare);
    if (after == After::WaitRead) {
        if (long_exchange_) {
            CountMemoryRelease();  // idle again: the reply's state and the buffer are gone
        }
        long_exchange_ = false;
        exchange_bytes_ = 0;
    }
    switch (after) {
        case After::WaitRead:
            Wait(Waiting::Read);
            return;
        case After::WaitWrite:
            Wait(Waiting::Write);
            return;
        case After::Yield:
            // This wake-up's share is used: to the back of the loop's queue, so a long
            // pipeline or a long body never nests and never starves others.
            long_exchange_ = long_exchange_ || session_.next() == http::Session::Next::Continue;
            waiting_ = Waiting::Read;  // once its turn has come and gone
            transport().Await(*this, Want::Nothing);
            transport().loop().Post(*this);
            return;
        case After::Close:
            Close();
            return;
        case After::CloseAfterPause:
            CloseAfterPause();
            return;
    }
}

void Connection::CloseAfterPause() {
    // Stop sending, give the client half a second to read the reply, then close. A timer,
    // so the thread goes on serving other connections meanwhile.
    (void)StartClosing(Waiting::Pause, kPauseBeforeClose);
}

void Connection::Close() {
    // Nothing the client may still send, and nothing unread already here (the usual case):
    // close at once. A client whose end was read has nothing left to reset the connection
    // with; otherwise the transport tells whether bytes wait, at once or with a report.
    if (end_read_) {
        CloseNow();
        return;
    }
    if (session_.LeavesInputUnread()) {
        CloseGracefully();
        return;
    }
    switch (transport().Probe(*this)) {
        case Transport::Unread::Yes:
            CloseGracefully();
            return;
        case Transport::Unread::No:
            CloseNow();
            return;
        case Transport::Unread::Later:
            waiting_ = Waiting::Pause;  // the report decides
            return;
    }
}

void Connection::CloseGracefully() {
    // The FIN goes after the reply; from here on the client's bytes are only counted.
    if (StartClosing(Waiting::Linger, kLingerTime)) {
        Linger();
    }
}

bool Connection::StartClosing(Waiting what, Clock::duration deadline) {
    transport().ShutdownSend(*this);
    if (closing_ == nullptr) {
        try {
            closing_ = std::make_unique<Closing>(*this);
        } catch (const std::exception&) {
            CloseNow();
            return false;
        }
    }
    Wait(what);
    transport().loop().ArmAfter(*closing_, deadline);
    return true;
}

void Connection::Linger() {
    for (int round = 0; round < kRoundsPerWake; ++round) {
        switch (transport().Receive(*this)) {
            case Io::Done:
                // The client closed, or sends on past the budget.
                if (end_read_ || closing_->bytes_left == 0) {
                    CloseNow();
                    return;
                }
                continue;
            case Io::Wait:
                transport().Await(*this, Want::Discard);  // the next report, or the deadline
                return;
            case Io::Gone:
                CloseNow();
                return;
        }
    }
    transport().loop().Post(*this);
}

// What an idle connection costs beyond its socket: one chunk of the connection memory.
static_assert(sizeof(Connection) <= 128);

}  // namespace

void StartConnection(Transport& transport, int fd, const http::Dispatcher& dispatcher) {
    std::unique_ptr<Connection> connection;
    try {
        connection = std::make_unique<Connection>(transport, fd, dispatcher);
    } catch (const std::exception&) {
        // No memory for this connection: drop it (closed, so its client is not left waiting)
        // and keep serving the others.
        Socket s;
        s.fd = fd;
        transport.Release(s);
        return;
    }
    // A socket the loop cannot wait on (no memory in the kernel for it) is closed with its
    // connection.
    if (!transport.Start(*connection)) {
        return;
    }
    transport.loop().Adopt(*connection);
    connection.release()->Start();
}

void StartConnection(Loop& loop, int fd, const http::Dispatcher& dispatcher) {
    StartConnection(loop.transport(), fd, dispatcher);
}

}  // namespace server

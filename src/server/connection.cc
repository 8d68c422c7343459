// The socket side of a connection: read into the thread's buffer, hand the bytes to the
// session, write everything it has to send in one go, wait for readiness. Every protocol
// decision is the session's; this file only moves bytes and waits.
//
// The socket is watched once, for everything, and the loop reports changes (edges), not
// states. So the connection keeps what the last call and the last report said: it reads
// only while the socket may hold more (the last read filled the buffer, or a report came
// since it found the socket empty), and writes only while the socket took everything so far
// (or a report came since it refused). A keep-alive request costs one read and one write.
#include "server/connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <string>

#include "http/http_date.h"
#include "http/session.h"
#include "server/memory.h"
#include "server/platform.h"
#include "server/readiness.h"

namespace server {
namespace {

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
// A refused head (431): the client gets this long to read the reply; then the socket is
// closed, reset if the client is still sending.
constexpr auto kPauseBeforeClose = std::chrono::milliseconds(500);

// Per-thread storage that connections borrow for the length of one wake-up only: the read
// buffer, whose bytes the session consumes (or copies) before the wake-up ends, and a warm
// output buffer that the session gives back once everything in it is sent.
struct ThreadBuffers {
    std::array<char, kReadChunk> read;
    std::unique_ptr<std::string> out;
};

ThreadBuffers& Buffers() {
    thread_local const auto buffers = std::make_unique<ThreadBuffers>();
    // The analyzer takes the thread_local for a local that dies at the return.
    return *buffers;  // NOLINT(clang-analyzer-cplusplus.NewDelete)
}
// Whether a connection borrowed the buffers since the last look (TakeThreadBuffersUsed).
thread_local bool thread_buffers_used = false;

// Connections that ended, or went idle after an exchange that took more than one wake-up
// (a long reply, a slow reader): both free what the allocator may be asked to give back.
thread_local std::size_t memory_released = 0;

class Connection final : public Task {
public:
    Connection(Loop& loop, int fd, const http::Dispatcher& dispatcher)
        : loop_(loop),
          fd_(fd),
          on_ring_(loop.ring() != nullptr),
          session_(dispatcher, &http::CurrentHttpDate) {}
    // Closing the socket also takes it out of the loop's readiness source.
    ~Connection() {
        ++memory_released;
        loop_.Release(*this);
        if (Ring* ring = loop_.ring(); ring != nullptr && received_) {
            ring->GiveBack(received_flags_);
        }
        if (fd_ >= 0) {
            loop_.Forget(fd_);
            ::close(fd_);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Lives as long as the connection: kept apart from request and reply state, in a chunk of
    // 128 bytes (the size classes go in steps of 32).
    static void* operator new(std::size_t size) { return ConnectionMemoryTake(size); }
    static void operator delete(void* p, std::size_t size) noexcept {
        ConnectionMemoryGive(p, size);
    }

    // The listener hands a connection over once its first bytes have come (or once the
    // client has been silent for a while): read them now, in this turn, rather than wait to
    // be told that they are there. Where the listener cannot defer, the read comes back
    // empty and the connection waits as before.
    void Start() {
        readable_ = true;
        Drive();
    }

    void Ready(bool readable, bool writable, bool ended) override {
        ended_ = ended_ || ended;
        readable_ = readable_ || readable || ended_;
        writable_ = writable_ || writable;
        Resume();
    }
    void Run() override {
        if (waiting_ == Waiting::Linger) {
            Linger();
        } else {
            Drive();
        }
    }
    void Drop() override { delete this; }
    void Completed(unsigned operation, const Ring::Completion& c) override;

private:
    enum class Waiting : unsigned char { Read, Write, Pause, Linger };
    // What a wake-up ends with.
    enum class After { WaitRead, WaitWrite, Yield, Close, CloseAfterPause };
    enum class Io {
        Done,  // went through; try again
        Wait,  // would block
        Gone,  // the client has gone
    };
    // The operations a connection queues on a ring, as numbered in their tags.
    enum Operation : unsigned { kReceive = 0, kSend = 1, kPeek = 2 };

    // What a report (readiness, or an operation that finished) means for the connection:
    // its next wake-up if what it waits for has come.
    void Resume();
    // Works for the connection until it has to wait or its share of this wake-up is used;
    // then arranges to be woken again, or closes (and is gone).
    void Drive();
    // The wake-up's work: reads, session turns and writes.
    After Rounds();
    // Sends what the session has, as far as the socket takes it now.
    Io Flush();
    // The output is the last: the session closes once it has gone.
    [[nodiscard]] bool CloseFollows() const {
        return session_.next() == http::Session::Next::Close;
    }
    // The next bytes to the session: on a ring from the last receive's report, otherwise (or
    // when the ring's pool ran dry) with one read into the thread's buffer.
    Io Read();
    Io ReadDirectly();
    void Wait(Waiting what) {
        waiting_ = what;
        if (on_ring_) {
            // A send on its way reports by itself; reading needs a receive queued.
            if (what == Waiting::Read || what == Waiting::Linger) {
                QueueReceive();
            }
            return;
        }
        loop_.Want(fd_, what == Waiting::Read || what == Waiting::Linger, what == Waiting::Write);
    }
    // Ring only: the receive for the next bytes, unless one is on its way or its result
    // still waits to be taken.
    void QueueReceive();
    // Ring only: the bytes (or the end, or the error) of the last receive, to the session.
    Io TakeReceived();
    // Ring only: the held report of the last receive, no longer held.
    Ring::Completion TakeReport();
    [[nodiscard]] bool InFlight() const { return receiving_ || sending_; }
    // Ring only: the ring did not run this operation (it refused it, or failed), so nothing
    // was read or sent, and the connection goes on on readiness once nothing else of its own
    // is on the ring's way.
    void NotRun(unsigned operation);
    void MoveToReadiness();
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
    // Closes at once; on a ring, once the operations on their way have reported.
    void CloseNow();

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

    Loop& loop_;
    int fd_;
    Waiting waiting_ = Waiting::Read;
    // What the socket may do, as far as the last call and the reports since then say.
    bool readable_ = false;
    bool writable_ = true;
    // The client has stopped sending: its end waits to be read however short the reads
    // before it came back, and is reported only once.
    bool ended_ = false;
    // On a ring: whether a receive or a send is on its way, a send that failed, a close that
    // waits for the operations on their way, and the report of a receive not yet taken (its
    // buffer held until then).
    bool on_ring_;
    bool receiving_ = false;
    bool sending_ = false;
    bool send_failed_ = false;
    bool closing_down_ = false;
    bool received_ = false;
    bool leaving_ring_ = false;  // for readiness, once what is on its way has reported
    // On a ring: the last output went out directly and waits in the socket for the close,
    // which must then follow at once, not a turn of the loop later.
    bool held_for_close_ = false;
    char probe_ = 0;  // where a peek before closing puts the byte it sees
    int received_result_ = 0;
    unsigned received_flags_ = 0;
    http::Session session_;
    std::unique_ptr<Closing> closing_;
};

void Connection::QueueReceive() {
    if (receiving_ || received_ || ended_) {
        return;
    }
    if (!loop_.ring()->Receive(fd_, RingTag(*this, kReceive))) {
        // No room even after handing the queue over: try again on the next turn.
        loop_.Post(*this);
        return;
    }
    receiving_ = true;
}

void Connection::Completed(unsigned operation, const Ring::Completion& c) {
    if (!closing_down_ && Ring::NotRun(c.result)) {
        NotRun(operation);
        return;
    }
    if (operation == kPeek) {
        receiving_ = false;
        if (!closing_down_ && c.result > 0) {
            CloseGracefully();
        } else {
            CloseNow();
        }
        return;
    }
    if (operation == kReceive) {
        receiving_ = false;
        received_ = true;
        received_result_ = c.result;
        received_flags_ = c.flags;
    } else {
        sending_ = false;
        if (c.result > 0) {
            session_.Sent(static_cast<std::size_t>(c.result));
        } else {
            send_failed_ = true;
        }
    }
    if (closing_down_) {
        CloseNow();  // once the last operation reported
        return;
    }
    if (leaving_ring_) {
        if (!InFlight()) {
            MoveToReadiness();
        }
        return;
    }
    Resume();
}

void Connection::NotRun(unsigned operation) {
    (operation == kSend ? sending_ : receiving_) = false;
    if (operation == kPeek) {
        // Whether bytes wait before the close, asked directly.
        const bool bytes_wait = ::recv(fd_, &probe_, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
        bytes_wait ? CloseGracefully() : CloseNow();
        return;
    }
    leaving_ring_ = true;
    if (!InFlight()) {
        MoveToReadiness();
    }
}

void Connection::MoveToReadiness() {
    leaving_ring_ = false;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0 || !loop_.Watch(fd_, *this)) {
        CloseNow();  // nothing to wait on: the descriptors have run out
        return;
    }
    // A report still held is taken first; the socket may hold more than the ring saw.
    on_ring_ = false;
    readable_ = true;
    writable_ = true;
    if (queued() || waiting_ == Waiting::Pause) {
        return;  // its turn, or its timer, comes anyway
    }
    if (waiting_ == Waiting::Linger) {
        Linger();
    } else {
        Drive();
    }
}

void Connection::Resume() {
    if (queued()) {
        return;  // its turn comes anyway, and it will look at what it knows then
    }
    // On a ring a connection goes on once nothing of its own is on its way (a receive's or a
    // send's report is what woke it); on readiness once the socket can do what it waits for.
    switch (waiting_) {
        case Waiting::Read:
            if (on_ring_ ? !InFlight() : readable_) {
                Drive();
            }
            return;
        case Waiting::Write:
            if (on_ring_ ? !InFlight() : writable_) {
                Drive();
            }
            return;
        case Waiting::Linger:
            if (on_ring_ ? received_ : readable_) {
                Linger();
            }
            return;
        case Waiting::Pause:
            return;
    }
}

Ring::Completion Connection::TakeReport() {
    received_ = false;
    return Ring::Completion{0, received_result_, received_flags_};
}

Connection::Io Connection::TakeReceived() {
    if (!received_) {
        return Io::Wait;
    }
    const Ring::Completion c = TakeReport();
    Ring& ring = *loop_.ring();
    // The buffer (where the report has one) goes back whatever happens, also when the session
    // fails on the bytes (out of memory).
    struct GiveBack {
        Ring& ring;
        unsigned flags;
        ~GiveBack() { ring.GiveBack(flags); }
    } give_back{ring, c.flags};
    if (c.result == -ENOBUFS) {
        // The loop's pool was empty when the bytes came (more receives finished in one turn
        // than it has buffers): take them with a read of our own rather than queue again and
        // risk the same, so a busy loop costs a call, never a client's turn.
        readable_ = true;
        return ReadDirectly();
    }
    if (c.result < 0) {
        return c.result == -EINTR || c.result == -EAGAIN ? Io::Done : Io::Gone;
    }
    if (c.result == 0) {
        ended_ = true;
        session_.ReceiveEnd();
        return Io::Done;
    }
    const std::string_view bytes = ring.Bytes(c);
    // A full buffer: more is likely waiting, and is read directly until the socket is empty.
    readable_ = bytes.size() == Ring::kBufferBytes;
    session_.Receive(bytes);
    return Io::Done;
}

void Connection::CloseNow() {
    if (on_ring_ && InFlight() && loop_.ring() != nullptr) {
        if (!closing_down_) {
            closing_down_ = true;
            // Both reports come back (the cancelled ones too), and only then is the memory
            // they refer to freed. A cancel that cannot be queued leaves the operation to end
            // by itself: the shutdown makes a receive end and a send fail.
            const bool cancelled =
                (!receiving_ || loop_.ring()->Cancel(RingTag(*this, kReceive))) &&
                (!sending_ || loop_.ring()->Cancel(RingTag(*this, kSend)));
            if (!cancelled) {
                (void)::shutdown(fd_, SHUT_RDWR);
            }
        }
        return;
    }
    // On a ring the close goes with the turn's other operations, unless output waits for it.
    if (on_ring_ && !held_for_close_ && loop_.ring() != nullptr && loop_.ring()->Close(fd_)) {
        fd_ = -1;
    }
    delete this;
}

Connection::Io Connection::Flush() {
    if (on_ring_) {
        if (sending_) {
            return Io::Wait;  // its report comes
        }
        if (send_failed_) {
            return Io::Gone;
        }
        const std::string_view out = session_.Output();
        if (out.empty()) {
            return Io::Done;
        }
        // The last output before a close goes out directly, held back for the close that
        // follows in this wake-up, so reply and FIN leave in one segment: sent on the ring it
        // would leave alone, and the close a turn later in a segment of its own. What the
        // socket does not take now goes on the ring, which pushes out the held part too.
        if (CloseFollows()) {
            const ssize_t n =
                ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL | MSG_MORE | MSG_DONTWAIT);
            if (n > 0) {
                session_.Sent(static_cast<std::size_t>(n));
                if (session_.Output().empty()) {
                    held_for_close_ = true;
                    return Io::Done;
                }
                return Flush();
            }
        }
        // The session's output stays where it is until the report: nothing runs the session
        // while a send is on its way.
        if (!loop_.ring()->Send(fd_, out, RingTag(*this, kSend))) {
            throw std::bad_alloc();
        }
        sending_ = true;
        return Io::Wait;
    }
    for (;;) {
        const std::string_view out = session_.Output();
        if (out.empty()) {
            return Io::Done;
        }
        if (!writable_) {
            return Io::Wait;  // the socket refused the last write; its report comes
        }
        const ssize_t n = platform::Send(fd_, out.data(), out.size(), CloseFollows());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // EAGAIN: the client reads slower than we write. Anything else: it has gone, and
            // there is nothing to report.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                writable_ = false;
                return Io::Wait;
            }
            return Io::Gone;
        }
        session_.Sent(static_cast<std::size_t>(n));
    }
}

Connection::Io Connection::Read() {
    if (received_ || (on_ring_ && !readable_)) {
        return TakeReceived();
    }
    return ReadDirectly();
}

Connection::Io Connection::ReadDirectly() {
    if (!readable_) {
        return Io::Wait;  // found empty, and no report since
    }
    ThreadBuffers& buffers = Buffers();
    thread_buffers_used = true;
    // Sockets on a ring are blocking; this read must not be.
    const ssize_t n =
        ::recv(fd_, buffers.read.data(), buffers.read.size(), on_ring_ ? MSG_DONTWAIT : 0);
    if (n < 0) {
        if (errno == EINTR) {
            return Io::Done;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            readable_ = false;
            return Io::Wait;
        }
        return Io::Gone;
    }
    if (n == 0) {
        ended_ = true;
        session_.ReceiveEnd();  // requests that arrived before the end are still answered
        return Io::Done;
    }
    const auto got = static_cast<std::size_t>(n);
    // Fewer bytes than there was room for: the socket had nothing more at that moment, and
    // anything arriving later is reported as a new edge.
    if (got < buffers.read.size() && !ended_) {
        readable_ = false;
    }
    session_.Receive(std::string_view(buffers.read.data(), got));
    return Io::Done;
}

Connection::After Connection::Rounds() {
    using Next = http::Session::Next;
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0;; ++round) {
        const bool share_used =
            round >= kRoundsPerWake || std::chrono::steady_clock::now() - started >= kWorkPerWake;
        const Next next = session_.next();
        // Output goes out when the session cannot go on without that (it waits for input,
        // closes, or is over its output bound) or the share is used; a session that merely
        // ended its turn goes on first, so a pipelined burst still leaves in one write.
        if (share_used || next != Next::Continue ||
            session_.Output().size() >= http::kOutputHighWater) {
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
                switch (Read()) {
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
    // Output still waiting, or work left over: an exchange that outlasted a wake-up. A ring
    // reports every send, also one that took the whole reply at once: that report alone
    // makes no exchange long, or a busy ring loop would trim its heap every second.
    const bool long_exchange =
        !session_.Output().empty() || session_.next() == http::Session::Next::Continue;
    // The thread's warm output buffer, lent for the wake-up; given back only when all of it
    // went out, so a slow reader keeps what it has.
    std::unique_ptr<std::string>& spare = Buffers().out;
    thread_buffers_used = true;
    session_.BorrowOutput(spare);
    After after = After::Close;
    try {
        after = Rounds();
    } catch (const std::exception&) {
        // Out of memory, or a handler that failed: this connection ends, the loop goes on.
        CloseNow();
        return;
    }
    session_.ReturnOutput(spare);
    if (after == After::WaitRead && long_exchange) {
        ++memory_released;  // idle again: the reply's state and the buffer are gone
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
            waiting_ = Waiting::Read;  // once its turn has come and gone
            loop_.Want(fd_, false, false);
            loop_.Post(*this);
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
    // close at once. Whether bytes wait is known without a call where the last read found
    // the socket empty and no report came since; otherwise a peek tells.
    if (on_ring_) {
        // A client whose end was read has nothing left in the socket to reset it with.
        if (ended_) {
            CloseNow();
        } else if (session_.LeavesInputUnread()) {
            CloseGracefully();
        } else if (held_for_close_) {
            // Output waits for the close: asked now, not a turn later.
            const bool bytes_wait = ::recv(fd_, &probe_, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
            bytes_wait ? CloseGracefully() : CloseNow();
        } else if (loop_.ring()->Peek(fd_, &probe_, RingTag(*this, kPeek))) {
            receiving_ = true;  // its report decides
            waiting_ = Waiting::Pause;
        } else {
            const bool bytes_wait = ::recv(fd_, &probe_, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
            bytes_wait ? CloseGracefully() : CloseNow();
        }
        return;
    }
    // Where reports cover only what was waited for (POSIX poll), bytes that came while the
    // connection waited to write went unreported: there a peek always tells.
    std::array<char, 1> probe{};
    const bool known_empty = !readable_ && platform::Poller::ReportsEveryChange();
    if (!session_.LeavesInputUnread() &&
        (known_empty || ::recv(fd_, probe.data(), probe.size(), MSG_PEEK) <= 0)) {
        CloseNow();
        return;
    }
    CloseGracefully();
}

void Connection::CloseGracefully() {
    // The FIN goes after the reply; from here on the client's bytes are only counted.
    if (StartClosing(Waiting::Linger, kLingerTime)) {
        Linger();
    }
}

bool Connection::StartClosing(Waiting what, Clock::duration deadline) {
    (void)::shutdown(fd_, SHUT_WR);
    if (closing_ == nullptr) {
        try {
            closing_ = std::make_unique<Closing>(*this);
        } catch (const std::exception&) {
            CloseNow();
            return false;
        }
    }
    Wait(what);
    loop_.ArmAfter(*closing_, deadline);
    return true;
}

void Connection::Linger() {
    if (on_ring_) {
        if (!received_) {
            return;  // the receive's report, or the deadline
        }
        const Ring::Completion c = TakeReport();
        loop_.ring()->GiveBack(c.flags);
        if (c.result != -ENOBUFS && c.result != -EINTR) {
            if (c.result <= 0 || static_cast<std::size_t>(c.result) >= closing_->bytes_left) {
                CloseNow();
                return;
            }
            closing_->bytes_left -= static_cast<std::size_t>(c.result);
        }
        QueueReceive();
        return;
    }
    std::array<char, kReadChunk>& sink = Buffers().read;
    thread_buffers_used = true;
    for (int round = 0; round < kRoundsPerWake; ++round) {
        if (!readable_) {
            return;  // the next report, or the deadline
        }
        const ssize_t n = ::recv(fd_, sink.data(), sink.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            readable_ = false;
            return;
        }
        if (n <= 0 || static_cast<std::size_t>(n) >= closing_->bytes_left) {
            // The client closed (or went), or sends on past the budget.
            CloseNow();
            return;
        }
        closing_->bytes_left -= static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < sink.size() && !ended_) {
            readable_ = false;
        }
    }
    loop_.Post(*this);
}

// What an idle connection costs beyond its socket: one chunk of the connection memory.
static_assert(sizeof(Connection) <= 128);

}  // namespace

std::size_t MemoryReleasesOnThisThread() {
    return memory_released;
}

bool TakeThreadBuffersUsed() {
    const bool used = thread_buffers_used;
    thread_buffers_used = false;
    return used;
}

void ReleaseThreadBuffers() {
    ThreadBuffers& buffers = Buffers();
    buffers.out.reset();
    platform::ReleasePages(buffers.read.data(), buffers.read.size());
}

void StartConnection(Loop& loop, int fd, const http::Dispatcher& dispatcher) {
    std::unique_ptr<Connection> connection;
    try {
        connection = std::make_unique<Connection>(loop, fd, dispatcher);
    } catch (const std::exception&) {
        // No memory for this connection: drop it (closed, so its client is not left waiting)
        // and keep serving the others.
        ::close(fd);
        return;
    }
    // Watched once, for good (a ring needs no watch). A socket the loop cannot watch (no
    // memory in the kernel for it) is closed with its connection.
    if (loop.ring() == nullptr && !loop.Watch(fd, *connection)) {
        return;
    }
    loop.Adopt(*connection);
    connection.release()->Start();
}

}  // namespace server

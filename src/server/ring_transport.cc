#include "server/ring_transport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "server/readiness_transport.h"

namespace server {

bool RingTransport::Start(Endpoint& e) {
    // A ring needs no watch. The first bytes are usually there already (the listener defers
    // the hand-over until they come): a direct read takes them in this turn.
    e.socket().readable = true;
    return true;
}

Transport* RingTransport::Moved(Endpoint& e) {
    const Socket& s = e.socket();
    if (!s.moved) {
        return nullptr;
    }
    if (!s.held) {
        e.Use(readiness_);
    }
    return &readiness_;
}

void RingTransport::QueueReceive(Endpoint& e) {
    Socket& s = e.socket();
    Ring* ring = loop().ring();
    if (s.receiving || s.held || s.ended || ring == nullptr) {
        return;
    }
    if (!ring->Receive(s.fd, RingTag(e, kReceive))) {
        // No room even after handing the queue over: try again on the next turn.
        loop().Post(e);
        return;
    }
    s.receiving = true;
}

Transport::Io RingTransport::TakeHeld(Endpoint& e) {
    Socket& s = e.socket();
    s.held = false;
    const Ring::Completion c{0, s.held_result, s.held_flags};
    Ring* ring = loop().ring();
    if (ring == nullptr) {
        return Io::Gone;  // the loop is ending
    }
    // The buffer (where the report has one) goes back whatever happens, also when the
    // connection fails on the bytes (out of memory).
    struct GiveBack {
        Ring& ring;
        unsigned flags;
        ~GiveBack() { ring.GiveBack(flags); }
    } give_back{*ring, c.flags};
    if (c.result == -ENOBUFS) {
        // The loop's pool was empty when the bytes came (more receives finished in one turn
        // than it has buffers): take them with a read of our own rather than queue again and
        // risk the same, so a busy loop costs a call, never a client's turn.
        s.readable = true;
        return ReadinessTransport::ReadOnce(e, MSG_DONTWAIT);
    }
    if (c.result < 0) {
        return c.result == -EINTR || c.result == -EAGAIN ? Io::Done : Io::Gone;
    }
    if (c.result == 0) {
        s.ended = true;
        e.ReceivedEnd();
        return Io::Done;
    }
    const std::string_view bytes = ring->Bytes(c);
    // A full buffer: more is likely waiting, and is read directly until the socket is empty.
    s.readable = bytes.size() == Ring::kBufferBytes;
    e.Received(bytes);
    return Io::Done;
}

Transport::Io RingTransport::Receive(Endpoint& e) {
    Socket& s = e.socket();
    if (s.held) {
        const Io io = TakeHeld(e);
        (void)Moved(e);
        return io;
    }
    if (Transport* t = Moved(e); t != nullptr) {
        return t->Receive(e);
    }
    // Sockets on a ring are blocking; a direct read must not be.
    return ReadinessTransport::ReadOnce(e, MSG_DONTWAIT);
}

Transport::Io RingTransport::Send(Endpoint& e, std::string_view bytes, bool last) {
    if (Transport* t = Moved(e); t != nullptr) {
        return t->Send(e, bytes, last);
    }
    Socket& s = e.socket();
    if (s.sending) {
        return Io::Wait;  // its report comes
    }
    if (s.send_failed) {
        return Io::Gone;
    }
    // The last bytes before a close go out directly, held back for the close that follows
    // in this wake-up, so reply and FIN leave in one segment: sent on the ring they would
    // leave alone, and the close a turn later in a segment of its own. What the socket does
    // not take now goes on the ring, which pushes out the held part too.
    if (last) {
        const ssize_t n =
            ::send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_MORE | MSG_DONTWAIT);
        if (n > 0) {
            s.held_for_close = static_cast<std::size_t>(n) == bytes.size();
            e.Sent(static_cast<std::size_t>(n));
            return Io::Done;
        }
    }
    // The bytes stay where they are until the report: nothing runs the session while a send
    // is on its way. Never corked (see Ring::Send).
    Ring* ring = loop().ring();
    if (ring == nullptr || !ring->Send(s.fd, bytes, RingTag(e, kSend))) {
        throw std::bad_alloc();
    }
    s.sending = true;
    ++sends_held_;
    return Io::Wait;
}

Transport::Unread RingTransport::Probe(Endpoint& e) {
    if (Transport* t = Moved(e); t != nullptr) {
        return t->Probe(e);
    }
    Socket& s = e.socket();
    Ring* ring = loop().ring();
    // Output that waits in the socket for the close: asked now, not a turn later.
    if (!s.held_for_close && ring != nullptr && ring->Peek(s.fd, &s.probe, RingTag(e, kPeek))) {
        s.receiving = true;  // its report answers
        return Unread::Later;
    }
    return ReadinessTransport::PeekFindsBytes(s) ? Unread::Yes : Unread::No;
}

bool RingTransport::MayGoOn(const Endpoint& e, Want want) const {
    // A connection goes on once nothing of its own is on its way (a receive's or a send's
    // report is what woke it); a graceful close once a receive's report is there to count.
    const Socket& s = e.socket();
    if (s.moved) {
        return want != Want::Nothing;  // readiness takes over with everything worth a try
    }
    switch (want) {
        case Want::Receive:
        case Want::Send:
            return !InFlight(s);
        case Want::Discard:
            return s.held;
        case Want::Nothing:
            break;
    }
    return false;
}

void RingTransport::Await(Endpoint& e, Want want) {
    if (Transport* t = Moved(e); t != nullptr) {
        t->Await(e, want);
        return;
    }
    // A send on its way reports by itself; reading needs a receive queued.
    if (want == Want::Receive || want == Want::Discard) {
        QueueReceive(e);
    }
}

void RingTransport::ShutdownSend(Endpoint& e) {
    (void)::shutdown(e.socket().fd, SHUT_WR);
}

void RingTransport::Close(Endpoint& e) {
    Socket& s = e.socket();
    Ring* ring = loop().ring();
    if (!s.moved && InFlight(s) && ring != nullptr) {
        if (!s.closing_down) {
            s.closing_down = true;
            // Every report comes back (the cancelled ones too), and only then is the memory
            // they refer to freed. A cancel that cannot be queued leaves the operation to end
            // by itself: the shutdown makes a receive end and a send fail.
            const bool cancelled = (!s.receiving || ring->Cancel(RingTag(e, kReceive))) &&
                                   (!s.sending || ring->Cancel(RingTag(e, kSend)));
            if (!cancelled) {
                (void)::shutdown(s.fd, SHUT_RDWR);
            }
        }
        return;
    }
    // On a ring the close goes with the turn's other operations, unless output waits in the
    // socket for it; a socket watched for readiness is closed by Release, which first takes
    // it out of the watch.
    if (!s.moved && !s.held_for_close && ring != nullptr && ring->Close(s.fd)) {
        s.fd = -1;
    }
    e.Closed();
}

void RingTransport::Release(Socket& s) {
    if (Ring* ring = loop().ring(); ring != nullptr && s.held) {
        ring->GiveBack(s.held_flags);
        s.held = false;
    }
    if (s.fd >= 0) {
        loop().Forget(s.fd);
        ::close(s.fd);
        s.fd = -1;
    }
}

void RingTransport::Completed(Endpoint& e, unsigned operation, const Ring::Completion& c) {
    Socket& s = e.socket();
    if (operation == kSend) {
        --sends_held_;  // every send reports once, also one not run or cancelled
    }
    if (!s.closing_down && Ring::NotRun(c.result)) {
        NotRun(e, operation);
        return;
    }
    if (operation == kPeek) {
        s.receiving = false;
        if (s.closing_down) {
            Close(e);
        } else {
            e.Probed(c.result > 0);
        }
        return;
    }
    if (operation == kReceive) {
        s.receiving = false;
        s.held = true;
        s.held_result = c.result;
        s.held_flags = c.flags;
    } else {
        s.sending = false;
        if (c.result > 0) {
            e.Sent(static_cast<std::size_t>(c.result));
        } else {
            s.send_failed = true;
        }
    }
    if (s.closing_down) {
        Close(e);  // closes once the last operation reported
        return;
    }
    if (s.leaving) {
        if (!InFlight(s)) {
            MoveToReadiness(e);
        }
        return;
    }
    e.Woken();
}

void RingTransport::NotRun(Endpoint& e, unsigned operation) {
    Socket& s = e.socket();
    (operation == kSend ? s.sending : s.receiving) = false;
    if (operation == kPeek) {
        // Whether bytes wait before the close, asked directly.
        e.Probed(ReadinessTransport::PeekFindsBytes(s));
        return;
    }
    s.leaving = true;
    if (!InFlight(s)) {
        MoveToReadiness(e);
    }
}

void RingTransport::MoveToReadiness(Endpoint& e) {
    Socket& s = e.socket();
    s.leaving = false;
    const int flags = ::fcntl(s.fd, F_GETFL);
    if (flags < 0 || ::fcntl(s.fd, F_SETFL, flags | O_NONBLOCK) != 0 || !loop().Watch(s.fd, e)) {
        Close(e);  // nothing to wait on: the descriptors have run out
        return;
    }
    // A report still held is taken first; the socket may hold more than the ring saw.
    s.moved = true;
    s.readable = true;
    s.writable = true;
    (void)Moved(e);
    e.Woken();
}

}  // namespace server

#include "server/readiness_transport.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "server/memory.h"
#include "server/platform.h"
#include "server/readiness.h"

namespace server {

bool ReadinessTransport::Start(Endpoint& e) {
    // Watched once, for good; the connection waits for the first report rather than read at
    // once. A read before the report takes the bytes, and the report that follows is stale:
    // with the socket's state then taken from it, a later exchange on the connection was
    // now and then answered a turn of the loop late.
    return loop().Watch(e.socket().fd, e);
}

Transport::Io ReadinessTransport::ReadOnce(Endpoint& e, int flags) {
    Socket& s = e.socket();
    if (!s.readable) {
        return Io::Wait;  // found empty, and no report since
    }
    const std::span<char> buffer = ThreadReadBuffer();
    const ssize_t n = ::recv(s.fd, buffer.data(), buffer.size(), flags);
    if (n < 0) {
        if (errno == EINTR) {
            return Io::Done;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            s.readable = false;
            return Io::Wait;
        }
        return Io::Gone;
    }
    if (n == 0) {
        s.ended = true;
        e.ReceivedEnd();
        return Io::Done;
    }
    const auto got = static_cast<std::size_t>(n);
    // Fewer bytes than there was room for: the socket had nothing more at that moment, and
    // anything arriving later is reported as a new edge.
    if (got < buffer.size() && !s.ended) {
        s.readable = false;
    }
    e.Received(std::string_view(buffer.data(), got));
    return Io::Done;
}

bool ReadinessTransport::PeekFindsBytes(const Socket& s) {
    char byte = 0;
    return ::recv(s.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

Transport::Io ReadinessTransport::Receive(Endpoint& e) {
    return ReadOnce(e, 0);
}

Transport::Io ReadinessTransport::Send(Endpoint& e, std::string_view bytes, bool last) {
    Socket& s = e.socket();
    if (!s.writable) {
        return Io::Wait;  // the socket refused the last write; its report comes
    }
    for (;;) {
        const ssize_t n = platform::Send(s.fd, bytes.data(), bytes.size(), last);
        if (n >= 0) {
            e.Sent(static_cast<std::size_t>(n));
            return Io::Done;
        }
        if (errno == EINTR) {
            continue;
        }
        // EAGAIN: the client reads slower than we write. Anything else: it has gone, and
        // there is nothing to report.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            s.writable = false;
            return Io::Wait;
        }
        return Io::Gone;
    }
}

Transport::Unread ReadinessTransport::Probe(Endpoint& e) {
    // Where reports cover only what was waited for (POSIX poll), bytes that came while the
    // connection waited to write went unreported: there a peek always tells.
    const Socket& s = e.socket();
    if (!s.readable && platform::Poller::ReportsEveryChange()) {
        return Unread::No;
    }
    return PeekFindsBytes(s) ? Unread::Yes : Unread::No;
}

bool ReadinessTransport::MayGoOn(const Endpoint& e, Want want) const {
    switch (want) {
        case Want::Receive:
        case Want::Discard:
            return e.socket().readable;
        case Want::Send:
            return e.socket().writable;
        case Want::Nothing:
            break;
    }
    return false;
}

void ReadinessTransport::Await(Endpoint& e, Want want) {
    loop().Want(e.socket().fd, want == Want::Receive || want == Want::Discard, want == Want::Send);
}

void ReadinessTransport::ShutdownSend(Endpoint& e) {
    (void)::shutdown(e.socket().fd, SHUT_WR);
}

void ReadinessTransport::Close(Endpoint& e) {
    e.Closed();  // Release closes the socket, which also takes it out of the readiness source
}

void ReadinessTransport::Release(Socket& s) {
    if (s.fd >= 0) {
        loop().Forget(s.fd);
        ::close(s.fd);
        s.fd = -1;
    }
}

void ReadinessTransport::Ready(Endpoint& e, bool readable, bool writable, bool ended) {
    Socket& s = e.socket();
    s.ended = s.ended || ended;
    s.readable = s.readable || readable || s.ended;
    s.writable = s.writable || writable;
    e.Woken();
}

}  // namespace server

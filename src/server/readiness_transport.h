// The transport over readiness (epoll; poll in the POSIX build): every operation is a call
// made at once, which either goes through or finds the socket not ready, and the loop
// reports changes (edges), not states. So the transport keeps what the last call and the
// last report said: it reads only while the socket may hold more (the last read filled the
// buffer, or a report came since it found the socket empty), and writes only while the
// socket took everything so far (or a report came since it refused). A keep-alive request
// costs one read and one write.
#pragma once

#include "server/transport.h"

namespace server {

class ReadinessTransport final : public Transport {
public:
    using Transport::Transport;

    [[nodiscard]] bool Start(Endpoint& e) override;
    [[nodiscard]] Io Receive(Endpoint& e) override;
    [[nodiscard]] Io Send(Endpoint& e, std::string_view bytes, bool last) override;
    [[nodiscard]] std::size_t SendsHeld() const override { return 0; }
    [[nodiscard]] Unread Probe(Endpoint& e) override;
    [[nodiscard]] bool MayGoOn(const Endpoint& e, Want want) const override;
    void Await(Endpoint& e, Want want) override;
    void ShutdownSend(Endpoint& e) override;
    void Close(Endpoint& e) override;
    void Release(Socket& s) override;
    void Ready(Endpoint& e, bool readable, bool writable, bool ended) override;

    // One read into the thread's buffer, reported to e, while the socket may hold bytes.
    // flags: for the recv call (a ring's sockets are blocking, and this read must not be).
    [[nodiscard]] static Io ReadOnce(Endpoint& e, int flags);
    // Whether bytes wait unread, asked of the socket without taking them.
    [[nodiscard]] static bool PeekFindsBytes(const Socket& s);
};

}  // namespace server

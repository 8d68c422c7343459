// The transport over a completion ring: receives, sends and peeks are queued on the loop's
// ring and report back later; every queued operation reports exactly once (cancelled ones
// too), so a connection stays alive until nothing of its own is on the ring's way. A receive
// lands in a buffer of the ring's pool and is held until the connection takes it; a receive
// that filled its buffer is followed by direct reads, in larger pieces, until the socket is
// empty.
//
// Where the ring refuses an operation (it failed), nothing was read or sent: once nothing
// else of the connection's is on the ring's way, its socket is watched for readiness and the
// connection goes on over the loop's readiness transport.
#pragma once

#include "server/transport.h"

namespace server {

class RingTransport final : public Transport {
public:
    // readiness: where connections go on once the ring refuses their operations.
    RingTransport(Loop& loop, Transport& readiness) : Transport(loop), readiness_(readiness) {}

    [[nodiscard]] bool Start(Endpoint& e) override;
    [[nodiscard]] Io Receive(Endpoint& e) override;
    [[nodiscard]] Io Send(Endpoint& e, std::string_view bytes, bool last) override;
    [[nodiscard]] std::size_t SendsHeld() const override { return sends_held_; }
    [[nodiscard]] Unread Probe(Endpoint& e) override;
    [[nodiscard]] bool MayGoOn(const Endpoint& e, Want want) const override;
    void Await(Endpoint& e, Want want) override;
    void ShutdownSend(Endpoint& e) override;
    void Close(Endpoint& e) override;
    void Release(Socket& s) override;
    void Completed(Endpoint& e, unsigned operation, const Ring::Completion& c) override;

private:
    // The operations a connection queues, as numbered in their tags.
    enum Operation : unsigned { kReceive = 0, kSend = 1, kPeek = 2 };

    [[nodiscard]] static bool InFlight(const Socket& s) { return s.receiving || s.sending; }
    // The receive for the next bytes, unless one is on its way or its result waits.
    void QueueReceive(Endpoint& e);
    // The held report of the last receive, to the connection.
    Io TakeHeld(Endpoint& e);
    // After a move to readiness: the readiness transport, once nothing is held here any more
    // (the connection then uses it directly); nullptr while on the ring.
    Transport* Moved(Endpoint& e);
    // The ring did not run this operation.
    void NotRun(Endpoint& e, unsigned operation);
    void MoveToReadiness(Endpoint& e);

    Transport& readiness_;
    std::size_t sends_held_ = 0;  // queued, not reported yet
};

}  // namespace server

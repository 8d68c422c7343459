// The socket as a connection sees it: operations that either finish at once or report later,
// whatever the loop waits on. A completion ring finishes nearly everything later (the kernel
// runs the operation and reports); readiness finishes nearly everything at once (the call is
// made when the socket is ready). Written against this, the connection holds every rule that
// is not protocol once, and the two ways of waiting differ only in their transport.
//
// A transport is one object per loop and kind, shared by the loop's connections; what it
// keeps per connection lives inside the connection (Socket), so an idle connection costs no
// allocation of its own.
#pragma once

#include <cstddef>
#include <string_view>

#include "server/loop.h"

namespace server {

class Transport;

// What a transport knows of one connection's socket: the descriptor, what the last calls and
// reports said, and on a ring what is on the kernel's way. Only the transport writes it.
struct Socket {
    int fd = -1;
    // Ring: the report of a receive not taken yet (its buffer held until then).
    int held_result = 0;
    unsigned held_flags = 0;
    // What the socket may do, as far as the last call and the reports since say: reading
    // goes on while the last read filled its buffer (or a report came since it found none).
    bool readable : 1 = false;
    bool writable : 1 = true;
    // The peer stopped sending: its end waits to be read however short the reads before it.
    bool ended : 1 = false;
    // Ring: a receive (or a peek) or a send on its way, a send that failed, a report held, a
    // close that waits for what is on its way, and a move to readiness after the ring refused
    // an operation (pending while operations are on their way, done once none is).
    bool receiving : 1 = false;
    bool sending : 1 = false;
    bool send_failed : 1 = false;
    bool held : 1 = false;
    bool closing_down : 1 = false;
    bool leaving : 1 = false;
    bool moved : 1 = false;
    // Ring: the last output went out directly and waits in the socket for the close, which
    // must then follow at once, not a turn of the loop later.
    bool held_for_close : 1 = false;
    char probe = 0;  // where a ring's peek puts the byte it sees
};

// A connection as its transport sees it: where the reports go. Each report is made either
// inside the transport call that asked for it, or later, from the loop (then Woken follows).
class Endpoint : public Task {
public:
    [[nodiscard]] Socket& socket() { return socket_; }
    [[nodiscard]] const Socket& socket() const { return socket_; }
    [[nodiscard]] Transport& transport() const { return *transport_; }
    // From now on the connection goes on over another transport (readiness, once a ring
    // refused one of its operations).
    void Use(Transport& t) { transport_ = &t; }

    // Bytes a receive brought; valid during the call only.
    virtual void Received(std::string_view bytes) = 0;
    // The peer's end was read: it sends nothing more.
    virtual void ReceivedEnd() = 0;
    // n more of the bytes handed to Send are gone.
    virtual void Sent(std::size_t n) = 0;
    // Something the connection may wait for has happened (readiness, a report).
    virtual void Woken() = 0;
    // A probe answered later: whether bytes wait unread.
    virtual void Probed(bool bytes_wait) = 0;
    // The socket is closed and nothing of the connection's is on the transport's way any
    // more: the connection may go.
    virtual void Closed() = 0;

protected:
    Endpoint(Transport& t, int fd) : transport_(&t) { socket_.fd = fd; }
    ~Endpoint() = default;
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

private:
    Transport* transport_;
    Socket socket_;
};

class Transport {
public:
    enum class Io {
        Done,  // went through (its report was made); try again
        Wait,  // nothing now; Woken comes when the socket may go on
        Gone,  // the peer has gone
    };
    // What a connection waits for.
    enum class Want : unsigned char { Nothing, Receive, Send, Discard };
    enum class Unread : unsigned char { Yes, No, Later };

    explicit Transport(Loop& loop) : loop_(loop) {}
    virtual ~Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
    [[nodiscard]] Loop& loop() const { return loop_; }

    // A fresh socket starts being served; false (errno set) when it cannot be waited on.
    [[nodiscard]] virtual bool Start(Endpoint& e) = 0;
    // The next bytes: Done once Received or ReceivedEnd was reported (or nothing came of a
    // call worth repeating).
    [[nodiscard]] virtual Io Receive(Endpoint& e) = 0;
    // Some of bytes: Done once Sent reported how many went; Wait while the socket takes
    // nothing (Sent then comes with a later report). last: the close follows these bytes.
    [[nodiscard]] virtual Io Send(Endpoint& e, std::string_view bytes, bool last) = 0;
    // How many sends of this loop's connections are on their way with their bytes still in
    // the connections' buffers (a ring's, until their reports); 0 where a send copies the
    // bytes away.
    [[nodiscard]] virtual std::size_t SendsHeld() const = 0;
    // Whether bytes wait unread; Later: Probed answers.
    [[nodiscard]] virtual Unread Probe(Endpoint& e) = 0;
    // Whether what the connection waits for may go on now (it was Woken).
    [[nodiscard]] virtual bool MayGoOn(const Endpoint& e, Want want) const = 0;
    // The connection waits for want: Woken comes once that may go on.
    virtual void Await(Endpoint& e, Want want) = 0;
    // Stops the sending side: the peer reads the end after what was sent.
    virtual void ShutdownSend(Endpoint& e) = 0;
    // Closes the socket. Closed follows, at once, or once what is on its way has reported.
    virtual void Close(Endpoint& e) = 0;
    // The connection is going: whatever the transport still holds of it goes too.
    virtual void Release(Socket& s) = 0;

    // Reports from the loop, passed on by the connection.
    virtual void Ready(Endpoint& /*e*/, bool /*readable*/, bool /*writable*/, bool /*ended*/) {}
    virtual void Completed(Endpoint& /*e*/, unsigned /*operation*/, const Ring::Completion& /*c*/) {
    }

private:
    Loop& loop_;
};

}  // namespace server

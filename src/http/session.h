// One HTTP/1.x connection as a pure state machine: request bytes in, reply bytes out, and
// what the connection needs next. Every rule about a connection lives here (head limit and
// refusals, the 431 pause, Expect, OPTIONS *, reading and draining bodies, keep-alive, HEAD,
// the reply framing); the socket code around it only moves bytes and waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace http {

struct Target;
enum class HeadError;

// A request body nobody read is read and thrown away up to this size after the handler, so
// the connection can carry the next request; a longer remainder closes the connection.
inline constexpr std::size_t kUnreadBodyDrainBytes = 256 * 1024;
// The body of "OPTIONS *" is read and thrown away up to this size.
inline constexpr std::size_t kOptionsBodyBytes = 4096;
// A long reply body is pulled from its source in slices of this size.
inline constexpr std::size_t kStreamSliceBytes = 16 * 1024;
// The session stops producing output (and so stops taking requests off its input) once this
// much waits to be sent: a client that does not read holds up only itself, and memory per
// connection stays bounded however long its pipeline.
// The bound is looked at between steps, so one step can pass it by what that step adds: at
// most one reply head and then either the held body (kReplyBufferBytes + 1 = 2049 bytes at
// most, chunk-framed; the service's handlers write anything longer through a body source) or
// one kStreamSliceBytes slice with its chunk framing. A reply head is short except for a
// redirect's Location, which repeats the request's target with every byte possibly
// percent-encoded: up to 3 × kMaxHeadBytes (about 3 MiB) plus under 512 bytes of status line
// and other fields. So what waits never exceeds
//   kOutputHighWater + 3 × kMaxHeadBytes + 512 + kStreamSliceBytes + 16.
inline constexpr std::size_t kOutputHighWater = 64 * 1024;
// Requests answered in one call of Receive or Continue before the session hands back with
// Next::Continue. Bytes say nothing about work: a few hundred pipelined requests for hard
// numbers fit in one read and take a quarter of a second, and the connection's event loop
// serves no one else meanwhile. The socket layer decides how many such turns one wake-up gets.
inline constexpr unsigned kRequestsPerTurn = 4;

// Where the session gets the current HTTP date text (a clock is an input, so tests can fix it).
using DateSource = std::string_view (*)();

class Session {
public:
    // What the connection needs once Output() has been sent in full.
    enum class Next {
        Read,             // more request bytes
        Continue,         // nothing to read is needed: call Continue() for more output
        Close,            // close the connection
        CloseAfterPause,  // stop sending, wait half a second, then close (after a 431)
    };

    Session(const Dispatcher& dispatcher, DateSource date);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Bytes that arrived. They are parsed and served where they lie, as far as the output
    // bound allows; only what is left over (a part of a request, or requests held back by
    // the bound) is copied into the session.
    void Receive(std::string_view bytes);
    // The client will send nothing more.
    void ReceiveEnd();
    // Goes on with held-back work: leftover requests, or the next slices of a long body.
    void Continue();

    // Reply bytes to send, in order, until Sent() reports them gone.
    [[nodiscard]] std::string_view Output() const;
    void Sent(std::size_t n);
    // Only meaningful when Output() is empty.
    [[nodiscard]] Next next() const;

    // How much output may wait before the session stops producing (and taking requests):
    // kOutputHighWater unless the socket layer asks for less.
    void LimitOutput(std::size_t bytes) { output_bound_ = bytes; }
    // Whether the output waiting has reached that bound: it should go out before more comes.
    [[nodiscard]] bool OutputFull() const;

    // The socket layer lends a warm output buffer for the length of one wake-up and takes a
    // buffer back once everything in it went out, so an idle connection holds none. Borrow
    // takes spare only when the session has no buffer of its own (a reader that did not keep
    // up keeps the one it has).
    void BorrowOutput(std::unique_ptr<std::string>& spare);
    // With nothing pending, hands the buffer to spare when spare is empty and the buffer is
    // of a size worth keeping warm, and frees it otherwise; with output pending, keeps it.
    void ReturnOutput(std::unique_ptr<std::string>& spare);

    // Meaningful once next() is Close or CloseAfterPause: the client may still be sending
    // bytes the session will never read (a body left unread, requests after the last one
    // answered, the rest of a refused head). Closing a socket with unread bytes resets the
    // connection and destroys the reply on its way, so the socket layer then closes
    // gracefully: stop sending, read and throw away until the client closes.
    [[nodiscard]] bool LeavesInputUnread() const { return unread_; }

private:
    struct Exchange;
    struct Prepared;
    struct Progress;
    class ReplyWriter;
    enum class Phase : unsigned char;

    void Run(std::string_view fresh);
    // Stores what the steps left of the input, and drops all request state when none is left.
    void Keep(std::string_view rest, bool from_kept);
    // One step of the request in progress; false when it cannot go on without more input (or,
    // streaming, until the output has gone). The loop in Run looks at the phase it leaves.
    bool Step(std::string_view& in);
    bool StepHead(std::string_view& in);
    bool StepBody(std::string_view& in);
    bool StepDrain(std::string_view& in);
    bool StepStream();
    // Binds the head's views to head_bytes, parses the target into target and fills request
    // from both; finds who answers: the server itself (an unmet expectation, OPTIONS *) or
    // the dispatcher's handler. False for a target that cannot be parsed.
    bool Prepare(std::string_view head_bytes, Target& target, Request& request);
    // Reads the body for the handler from in, then dispatches; false when more must arrive.
    bool TakeBody(std::string_view& in, Request& request);
    enum class BodyRead { Complete, Failed, NeedMore };
    // Feeds the body decoder from in until the body ends (Complete), more than limit bytes
    // past start are decoded or the coding is malformed or the client ended (Failed), or in
    // runs out (NeedMore). Decoded bytes go to out unless it is null.
    BodyRead ReadBody(std::string_view& in, std::uint64_t start, std::uint64_t limit,
                      std::string* out);
    // Runs the request's handler and sends its reply.
    void Dispatch(Request& request);
    // Every reply passes through here: it is held while a body nobody read is drained (the
    // Drain step comes back here), then framed.
    void SendReply(ReplyWriter& writer);
    void FrameReply(ReplyWriter& writer);
    void FinishRequest(bool keep_alive);
    void Refuse(HeadError error);
    Progress& progress();
    std::string& Out();
    [[nodiscard]] std::size_t Pending() const;

    const Dispatcher* dispatcher_;
    DateSource date_;
    Phase phase_;
    bool ended_ = false;      // the client sent its last byte
    bool held_back_ = false;  // work was left: the output is over its bound, or the turn is up
    bool unread_ = false;     // closing with input the client may still send
    unsigned answered_ = 0;   // requests answered in this call
    std::unique_ptr<std::string> out_;
    std::size_t sent_ = 0;
    std::size_t output_bound_ = kOutputHighWater;
    // Input left over and the request that spans wake-ups; absent between requests.
    std::unique_ptr<Progress> progress_;
};

}  // namespace http

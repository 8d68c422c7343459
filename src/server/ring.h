// A completion ring for one event loop: receives, sends, peeks and closes are queued here
// and handed to the kernel together, once per turn of the loop, and what finished comes back
// in the same call. Where readiness costs a wait plus a receive plus a send per request, the
// ring costs one call for everything a turn of the loop had queued.
//
// Receives land in buffers the loop lends the kernel up front (one pool per ring); the kernel
// picks one only when bytes arrive, so a connection that waits for its next request holds
// none. Each operation carries a tag (an address with a few low bits saying which operation),
// and every queued operation reports back exactly once, cancelled ones included: whoever
// queues one stays alive until its report came.
//
// Only Linux has such rings, and not every Linux allows them (old kernels, container
// profiles that refuse the calls); Open says no there, and the loop waits on readiness
// instead, with the same behaviour. A ring that opens is not yet one that runs: a filter may
// allow setting it up but refuse entering it, or a kernel may lack one of the operations. So
// Open runs every kind of operation the loop will queue once, on a socket pair of its own,
// and says no unless each came back as it should.
//
// Should the ring still stop working later (entering it fails for good, or the kernel refuses
// an operation it ran at the start), it fails as a whole: nothing more is handed to the
// kernel, whatever was queued reports as not run (NotRun), and the loop and its tasks go on
// on readiness. A close the kernel refuses is done here with the plain call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace server {

class Ring {
public:
    // One finished operation: its tag, the result (bytes, a descriptor, or -errno), and the
    // kernel's flags (which buffer, whether a repeating operation goes on).
    struct Completion {
        std::uint64_t tag;
        int result;
        unsigned flags;
    };

    // A ring with its buffer pool, or nullptr where the kernel has none or refuses one (the
    // loop then waits on readiness).
    [[nodiscard]] static std::unique_ptr<Ring> Open();
    ~Ring();
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Queued until the next Wait. A full submission queue is handed over early; false (errno
    // set) when even that finds no room.
    [[nodiscard]] bool Receive(int fd, std::uint64_t tag);
    // Never corked, not even the last bytes before a close: the send's report, and with it
    // the close that would uncork them, may come a whole turn of a busy loop later.
    [[nodiscard]] bool Send(int fd, std::string_view bytes, std::uint64_t tag);
    // Whether bytes wait to be read, answered at once: 1 byte (copied to byte, not taken off
    // the socket), 0 (the peer's end), or -EAGAIN (nothing).
    [[nodiscard]] bool Peek(int fd, char* byte, std::uint64_t tag);
    // Closes fd; the report is of no interest.
    [[nodiscard]] bool Close(int fd);
    // Reports each time fd may have become readable, until it reports that it stopped (no
    // "more" flag).
    [[nodiscard]] bool WatchReadable(int fd, std::uint64_t tag);
    // Asks the kernel to end the operation with this tag early; it still reports.
    [[nodiscard]] bool Cancel(std::uint64_t tag);
    // Ends a Wait in progress (or the next one) from any thread.
    void Wake();
    // Whether operations are queued that the kernel has not been handed yet.
    [[nodiscard]] bool Queued() const;
    // Hands what is queued to the kernel now, without waiting for anything.
    void Submit();

    // Whether the ring stopped working (see above); from then on every operation queued
    // reports as not run, and the loop waits on readiness.
    [[nodiscard]] bool failed() const;
    // Written by Wake: a readiness source that stands in for a failed ring watches it.
    [[nodiscard]] int wake_descriptor() const;
    // Whether a report says the operation did not happen: the kernel refused it (an opcode or
    // flag it does not know), or it was cancelled because the ring failed. Nothing was read
    // or sent; it says nothing about the client.
    [[nodiscard]] static bool NotRun(int result);
    // Whether a repeating operation (WatchReadable) goes on after this report, and whether
    // a receive's report names a buffer that holds the bytes.
    [[nodiscard]] static bool More(unsigned flags);
    [[nodiscard]] static bool HasBuffer(unsigned flags);
    // The bytes a receive brought, in its buffer; valid until GiveBack.
    [[nodiscard]] std::string_view Bytes(const Completion& c) const;
    // The buffer goes back to the pool (when the report had one).
    void GiveBack(unsigned flags);
    // Whether a receive took a buffer from the pool since the last call.
    [[nodiscard]] bool TakeBuffersUsed();
    // Gives the pages of the pool's buffers that no report holds back to the system; the
    // kernel's next receive into one finds a fresh page. For a loop at rest.
    void ReleaseIdleBuffers();

    // For tests: after a ring has proved itself, the kernel is handed operations of these
    // kinds in a form it refuses (or, for kRefuseEnter, entering fails as under a filter), so the
    // way a ring fails can be tried on a kernel whose rings work. 0 ends it.
    enum Refusal : unsigned {
        kRefuseReceive = 1,
        kRefuseSend = 2,
        kRefusePeek = 4,
        kRefuseClose = 8,
        kRefuseWatch = 16,
        kRefuseEnter = 32,
    };
    static void RefuseForTesting(unsigned refusals);
    // How many rings of this process have failed so far, for tests to see that one did.
    [[nodiscard]] static unsigned FailedForTesting();

    // What one receive brings at most: a request head or a small body whole. A connection
    // whose receive filled its buffer reads what follows directly, in larger pieces.
    static constexpr std::size_t kBufferBytes = 2048;

    // Hands everything queued to the kernel and waits at most timeout_ms (-1: without limit,
    // 0: not at all) for the first report or a Wake; then calls on_completion for every
    // report there is at that moment. Reports that come while those are handled (operations
    // the callbacks queued and a full queue handed over, bytes that arrived meanwhile) are
    // the next Wait's: under many busy connections they never stop coming, and a wait that
    // took them too would never end, leaving everything else the loop does without a turn.
    template <class F>
    void Wait(int timeout_ms, F&& on_completion) {
        Enter(timeout_ms);
        const unsigned end = ReportsEnd();
        Completion batch[kBatch];
        std::size_t kept = 0;
        while (Reap(batch, kBatch, kept, end) > 0) {
            for (std::size_t i = 0; i < kept; ++i) {
                on_completion(batch[i]);
            }
        }
    }

private:
    static constexpr std::size_t kBatch = 64;
    struct State;
    explicit Ring(std::unique_ptr<State> state);
    // Queues one operation: prepare fills in its slot, tag says whose it is, refusal which
    // test refusal applies to it. False (errno set) when even a handed-over queue has no
    // room.
    template <class Prepare>
    bool Queue(std::uint64_t tag, unsigned refusal, Prepare&& prepare);
    // Runs one operation of every kind; false if any did not come back as it should.
    bool Prove();
    void Enter(int timeout_ms);
    // Where the reports there are now end: the kernel adds later ones behind this mark.
    [[nodiscard]] unsigned ReportsEnd() const;
    // Takes at most max reports off the ring, none at or past end; returns how many, and
    // stores those of the callers (kept of them) in out.
    std::size_t Reap(Completion* out, std::size_t max, std::size_t& kept, unsigned end);
    std::unique_ptr<State> state_;
};

}  // namespace server

// Everything the server asks of the host beyond standard C++, one small group of
// functions per concern. platform.cc holds, for each function, this system's choice (Linux,
// with glibc where the C library matters) right beside a plain POSIX version, so a port
// reads and changes one file. Building with SERVICE_POSIX_ONLY compiles the POSIX versions
// on Linux as well, which is how they are tested here. The rest of src/server calls only
// these functions for anything the systems do differently.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace server::platform {

// --- CPU count -------------------------------------------------------------------------
// How many CPUs the process may run on, never less than 1. Linux: the affinity mask, capped
// by a cgroup CPU quota. POSIX: the CPUs online.
[[nodiscard]] std::size_t UsableCpus();

// --- Heap trimming and allocator tuning ----------------------------------------------------
// Once, before the loops start: makes large blocks take pages of their own. Does nothing
// where the allocator offers no such setting.
void TuneAllocator();
// Whether TrimHeap gives anything back; where it does not, the loops run no timer for it.
[[nodiscard]] bool TrimsHeap();
// Gives free pages inside the heaps back to the system.
void TrimHeap();

// --- Pages of buffers at rest --------------------------------------------------------------
[[nodiscard]] std::size_t PageSize();
// The whole pages inside [data, data + size) go back to the system now; the memory stays
// mapped and reads as zeros until written again. Where the system offers only advice, it
// may keep them.
void ReleasePages(void* data, std::size_t size);

// --- Socket options and accepted sockets ------------------------------------------------
// Keep-alive probes (15 s idle, 15 s apart) and no-delay for every accepted connection.
// Where accepted sockets inherit the listener's options, they are set once on the listener
// and TuneAcceptedSocket does nothing; elsewhere each accepted socket gets them itself.
void TuneListeningSocket(int fd);
void TuneAcceptedSocket(int fd);

// --- Error text -----------------------------------------------------------------------
// The system's description of an error number, on one line (no trailing line end).
[[nodiscard]] std::string ErrorText(int err);

// --- Opening and accepting: non-blocking, close-on-exec -----------------------------------
// A TCP socket of the given family, non-blocking and closed on exec; -1 with errno on failure.
[[nodiscard]] int OpenStreamSocket(int family);
// One connection from the listening socket, non-blocking and closed on exec; -1 with errno
// on failure (EAGAIN when none waits). blocking: the socket stays blocking, for a completion
// ring, which never blocks on it (and might take a non-blocking one's EAGAIN for an answer).
[[nodiscard]] int Accept(int listen_fd, bool blocking = false);
// The system call Accept names in accept error texts.
[[nodiscard]] const char* AcceptCallName();

// --- Sending without SIGPIPE ---------------------------------------------------------------
// A client that has gone must cost only its own connection, never the process. Once, before
// the first connection: whatever the process as a whole needs for that.
void PrepareSending();
// send(2) that reports a vanished peer as EPIPE and raises no signal. close_follows: the
// connection is closed right after this, so where the system allows the tail of these bytes
// waits for the close and leaves in one segment with the FIN.
[[nodiscard]] ssize_t Send(int fd, const void* data, std::size_t size, bool close_follows);

// --- Readiness ----------------------------------------------------------------------------
// What a wait reports for one descriptor: the tag it was added with, whether reading or
// writing may now get further (a hang-up or an error counts as both: the next call says
// which), and whether the peer has stopped sending (its end of input, a reset): then a read
// that comes back short does not mean that nothing more is to be read, since the end itself
// is still there, and no further report comes for it.
struct Readiness {
    void* tag;
    bool readable;
    bool writable;
    bool ended;
};

// The readiness source of one event loop, used by that loop's thread only (Wake aside).
// Linux: an epoll instance; each descriptor is added once for input, output and the peer's
// hang-up, edge-triggered, and never changed again; closing a descriptor removes it, so Want
// and Forget do nothing. POSIX: poll over a table of the descriptors, level-triggered, each
// asking only for what its owner waits for (Want), taken out before it is closed (Forget).
// Either way a descriptor's owner learns of new readiness at least once after the call that
// found it not ready.
class Poller {
public:
    // wakeable: with the descriptor Wake needs; a poller that only stands in for the
    // descriptors it holds (watched by a completion ring) goes without. Check error().
    explicit Poller(bool wakeable = true);
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // 0, or the errno of the call that failed while opening, with that call's name.
    [[nodiscard]] int error() const { return error_; }
    [[nodiscard]] const char* failed_call() const { return failed_call_; }
    // Starts watching fd; its reports carry tag. False (errno set) when it cannot.
    [[nodiscard]] bool Add(int fd, void* tag);
    // What fd's owner waits for now. Needed where readiness is a level, not an edge.
    void Want(int fd, bool read, bool write);
    // Whether reports cover every change of a watched descriptor, whatever its owner waits
    // for: then no report since a call found a socket empty means nothing arrived since.
    [[nodiscard]] static bool ReportsEveryChange();
    // Stops watching fd, which is about to be closed.
    void Forget(int fd);
    // Waits at most timeout_ms (-1: without limit) for readiness and stores at most max
    // reports in out; returns how many. A Wake or a signal may end the wait with none.
    [[nodiscard]] std::size_t Wait(Readiness* out, std::size_t max, int timeout_ms);
    // Ends a wait in progress (or the next one) from any thread.
    void Wake();
    // Linux: the epoll instance, readable while reports wait; a completion ring can watch
    // it in place of the descriptors it holds.
    [[nodiscard]] int descriptor() const { return fd_; }

private:
    void Fail(const char* call);
    int error_ = 0;
    const char* failed_call_ = "";
    int fd_ = -1;         // Linux: the epoll instance
    int wake_read_ = -1;  // Linux: an eventfd, both ends; POSIX: a pipe
    int wake_write_ = -1;
    // POSIX only: per descriptor number its tag and the events it waits for, and the poll
    // array, kept large enough that waiting never allocates.
    struct Entry {
        void* tag = nullptr;
        short events = 0;
    };
    std::vector<Entry> entries_;
    std::vector<pollfd> polled_;
};

}  // namespace server::platform

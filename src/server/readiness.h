// The readiness back-end of an event loop, beside the completion ring (server/ring.h): epoll
// on Linux, poll over a table in the POSIX build (SERVICE_POSIX_ONLY), both in readiness.cc
// the same way platform.cc keeps each Linux call beside its POSIX fallback.
#pragma once

#include <poll.h>

#include <cstddef>
#include <vector>

namespace server::platform {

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
    // Stops watching fd, which is about to be closed; also for a descriptor that was never
    // added, or whose Add failed.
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
    // POSIX only: where the next wait's reports begin when the last one had more ready
    // descriptors than room for them.
    int resume_at_ = 0;
};

}  // namespace server::platform

#include "server/ring.h"

#include <cerrno>

#if defined(SERVICE_HAVE_URING)
#include <liburing.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <bitset>
#include <chrono>
#include <ctime>

#include "server/platform.h"
#endif

namespace server {

#if defined(SERVICE_HAVE_URING)

namespace {

// Submission slots: a turn of the loop queues at most a receive or a send per connection that
// took its turn, and a full queue is handed over early, so this only sets how often that
// happens under load. Completion slots: what may finish between two turns; more than that
// waits in the kernel (no report is ever dropped) until the loop has room. Both arrays are
// resident memory of each loop, touched in turn as operations go round: 256 × 64 bytes and
// 2048 × 16 bytes (4096 and 8192 slots cost 384 KiB a loop, which measured as 0.8 KiB more
// per connection after 400 connections had each taken a long reply).
constexpr unsigned kEntries = 256;
constexpr unsigned kCompletionEntries = 2048;
// The receive pool: buffers are picked only when bytes arrive and handed back as soon as the
// session has taken them (within the same turn, unless a send of the connection's is still
// on its way), so a pool covers the receives that finish between two turns, not the
// connections. One that runs dry fails a receive with ENOBUFS, and the connection then reads
// directly. The kernel takes the buffers in turn, so under load every one is touched, 256 KiB
// a loop; at rest the loop gives the pages back (ReleaseIdleBuffers), so a loop that is not
// serving holds none of it, however many loops there are.
constexpr unsigned kBuffers = 128;  // a power of two
constexpr unsigned short kBufferGroup = 0;
// Tags of the ring's own: reports nobody waits for (cancellations), and the wake-up.
constexpr std::uint64_t kIgnored = 0;
constexpr std::uint64_t kWoken = 1;
// A close carries its descriptor, so that one the kernel refused is closed here instead. The
// callers' tags are addresses in user space, which never have the top bit set.
constexpr std::uint64_t kClosing = std::uint64_t{1} << 63;
static_assert(sizeof(void*) == 8, "tags hold an address and flags in 64 bits");
// The tags of the operations Open runs once to prove the ring (below any address).
enum ProofTag : std::uint64_t {
    kProofSend = 8,
    kProofWatch = 16,
    kProofPeek = 24,
    kProofRead = 32
};
// How long Open waits for those at most: on a working ring they all finish at once.
constexpr auto kProofTime = std::chrono::seconds(1);

std::atomic<unsigned> refused_for_testing{0};
std::atomic<unsigned> failed_for_testing{0};

// What entering the ring may return without saying anything about the ring: a signal, the
// timeout, no memory for the moment, completions to be reaped first.
bool Transient(int result) {
    return result >= 0 || result == -EINTR || result == -ETIME || result == -EAGAIN ||
           result == -EBUSY;
}

}  // namespace

struct Ring::State {
    io_uring ring{};
    bool ring_open = false;
    io_uring_buf_ring* buffers_ring = nullptr;
    std::size_t buffers_ring_bytes = 0;
    char* pool = nullptr;  // kBuffers * kBufferBytes, mapped: page-aligned
    // Buffers a report handed out that have not come back yet, and whether any buffer was
    // handed out since the last look (TakeBuffersUsed).
    std::bitset<kBuffers> held;
    bool touched = false;
    bool lent = false;             // the pool is registered with the kernel
    int wake_fd = -1;              // an eventfd: written from any thread, read through the ring
    std::uint64_t wake_count = 0;  // where the ring's read of it lands
    bool wake_armed = false;       // that read is queued or on its way
    // Closes queued whose reports have not come yet (Open waits for its own).
    std::size_t closes_pending = 0;
    // Open's round of every operation came back right; only then do the test refusals apply.
    bool proven = false;
    unsigned refusals = 0;
    // The ring stopped working: nothing more goes to the kernel, and what is queued reports
    // as not run. Whether entering still works (what is on its way is then cancelled and
    // reaped), and a refusal seen in the reports being read, acted on once they are read.
    bool failed = false;
    bool enter_broken = false;
    bool refused = false;
    // A failed ring reports queued operations as not run up to here (what was queued when
    // the wait began; what the reports' owners queue meanwhile goes in the next wait).
    unsigned not_run_end = 0;

    ~State() {
        if (ring_open) {
            io_uring_queue_exit(&ring);  // ends every operation still queued
        }
        if (buffers_ring != nullptr) {
            ::munmap(buffers_ring, buffers_ring_bytes);
        }
        if (pool != nullptr) {
            ::munmap(pool, kBuffers * kBufferBytes);
        }
        if (wake_fd >= 0) {
            ::close(wake_fd);
        }
    }

    // Hands what is queued to the kernel: through the entering call's result, an error that
    // is not transient makes the ring fail.
    void Submit() {
        if (failed) {
            return;
        }
        Entered((refusals & kRefuseEnter) != 0 ? -EPERM : io_uring_submit(&ring));
    }
    void Entered(int result) {
        if (!Transient(result)) {
            enter_broken = true;
            Fail();
        }
    }

    // From now on nothing more goes to the kernel. Where entering still works, a last
    // submission hands over what is queued and cancels everything on its way, so that all of
    // it reports soon (done, or as not run) and its owners can go on without the ring.
    void Fail() {
        if (failed) {
            return;
        }
        if (!enter_broken) {
            if (io_uring_sqe* sqe = io_uring_get_sqe(&ring); sqe != nullptr) {
                io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY);
                io_uring_sqe_set_data64(sqe, kIgnored);
            }
            if (!Transient(io_uring_submit(&ring))) {
                enter_broken = true;
            }
        }
        failed = true;
        if (proven) {
            failed_for_testing.fetch_add(1, std::memory_order_relaxed);
        }
    }

    io_uring_sqe* Slot() {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        if (sqe == nullptr && !failed) {
            Submit();
            sqe = io_uring_get_sqe(&ring);
        }
        if (sqe == nullptr) {
            errno = EBUSY;
        }
        return sqe;
    }

    // Lends the pool's buffers to the kernel, as a ring of their addresses: all but those a
    // report holds, which come back through GiveBack. The ring is emptied before it is
    // registered, so the kernel never sees addresses from an earlier lending.
    bool Lend() {
        if (failed) {
            return false;
        }
        io_uring_buf_ring_init(buffers_ring);
        io_uring_buf_reg reg{};
        reg.ring_addr = reinterpret_cast<std::uintptr_t>(buffers_ring);
        reg.ring_entries = kBuffers;
        reg.bgid = kBufferGroup;
        if (io_uring_register_buf_ring(&ring, &reg, 0) < 0) {
            return false;
        }
        const int mask = io_uring_buf_ring_mask(kBuffers);
        int added = 0;
        for (unsigned i = 0; i < kBuffers; ++i) {
            if (!held.test(i)) {
                io_uring_buf_ring_add(buffers_ring, pool + std::size_t{i} * kBufferBytes,
                                      kBufferBytes, static_cast<unsigned short>(i), mask, added++);
            }
        }
        io_uring_buf_ring_advance(buffers_ring, added);
        lent = true;
        return true;
    }

    // A read of the wake-up counter: its report ends a wait, and reading resets the counter.
    // Queued again after each report, before the next wait.
    bool ArmWake() {
        if (wake_armed || failed) {
            return true;
        }
        io_uring_sqe* sqe = Slot();
        if (sqe == nullptr) {
            return false;
        }
        io_uring_prep_read(sqe, wake_fd, &wake_count, sizeof wake_count, 0);
        io_uring_sqe_set_data64(sqe, kWoken);
        wake_armed = true;
        return true;
    }

    // A report of the ring's own, or one for a caller (true).
    bool Own(std::uint64_t tag, int result, unsigned flags) {
        if (result == -EINVAL || result == -EOPNOTSUPP) {
            refused = true;  // the kernel refuses what it ran at the start
        }
        if (tag == kWoken) {
            wake_armed = false;
            return false;
        }
        if ((tag & kClosing) != 0) {
            --closes_pending;
            // Refused before the descriptor was looked up, so it is still open and still
            // ours. (EBADF: there was none, and the number may be another's by now.)
            if (result < 0 && result != -EBADF) {
                ::close(static_cast<int>(tag & ~kClosing));
            }
            return false;
        }
        if (tag == kIgnored) {
            return false;
        }
        if ((flags & IORING_CQE_F_BUFFER) != 0) {
            held.set(flags >> IORING_CQE_BUFFER_SHIFT);
            touched = true;
        }
        return true;
    }
};

std::unique_ptr<Ring> Ring::Open() {
    auto state = std::make_unique<State>();
    io_uring_params params{};
    // The kernel runs completion work only when the loop enters it, instead of interrupting
    // the loop for it; older kernels refuse the flag, and then the ring goes without.
    params.flags = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_CQSIZE;
    params.cq_entries = kCompletionEntries;
    int err = io_uring_queue_init_params(kEntries, &state->ring, &params);
    if (err == -EINVAL) {
        params = io_uring_params{};
        params.flags = IORING_SETUP_CQSIZE;
        params.cq_entries = kCompletionEntries;
        err = io_uring_queue_init_params(kEntries, &state->ring, &params);
    }
    if (err < 0) {
        return nullptr;  // no rings here (ENOSYS), or not for us (EPERM): readiness it is
    }
    state->ring_open = true;
    // Waiting with a timeout in one call, and no completion ever dropped.
    if ((params.features & IORING_FEAT_EXT_ARG) == 0 ||
        (params.features & IORING_FEAT_NODROP) == 0) {
        return nullptr;
    }
    // The pool, lent to the kernel as a ring of buffer addresses. Kernels without such pools
    // (before 5.19) refuse the registration, and the loop waits on readiness.
    const std::size_t ring_bytes = kBuffers * sizeof(io_uring_buf);
    void* mapped =
        ::mmap(nullptr, ring_bytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    state->buffers_ring = static_cast<io_uring_buf_ring*>(mapped);
    state->buffers_ring_bytes = ring_bytes;
    // Mapped rather than allocated: its pages come and go as a whole (ReleaseIdleBuffers),
    // and none is touched before the kernel writes to it.
    void* pool = ::mmap(nullptr, kBuffers * kBufferBytes, PROT_READ | PROT_WRITE,
                        MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (pool == MAP_FAILED) {
        return nullptr;
    }
    state->pool = static_cast<char*>(pool);
    if (!state->Lend()) {
        return nullptr;
    }
    state->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state->wake_fd < 0 || !state->ArmWake()) {
        return nullptr;
    }
    std::unique_ptr<Ring> ring(new Ring(std::move(state)));
    if (!ring->Prove()) {
        return nullptr;  // it opens but does not run: readiness, as if it had not opened
    }
    ring->state_->proven = true;
    ring->state_->refusals = refused_for_testing.load(std::memory_order_relaxed);
    return ring;
}

bool Ring::Prove() {
    // A socket pair of its own: one byte sent the way replies are, seen by a watch and a
    // peek, taken by a receive into the pool, the watch cancelled, both ends closed, and a
    // wake read back. Each step waits for the one before, as the loop's operations do.
    // Made with the plain system call, not the C library's: the ring closes them, out of
    // sight of tools that follow descriptors through the library (a thread sanitizer would
    // take the number's next owner for a race with this one).
    int ends[2];
    if (::syscall(SYS_socketpair, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return false;
    }
    const char byte = 'x';
    char peeked = 0;
    int sent = 0;
    int watched = 0;
    int peek = 0;
    int read = 0;
    bool watch_ended = false;
    bool woken = false;
    bool strange = false;
    const auto deadline = std::chrono::steady_clock::now() + kProofTime;
    // Waits until done() holds; false if the ring failed or time ran out first.
    const auto until = [&](const auto& done) {
        while (!done()) {
            if (state_->failed || strange || std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            Wait(100, [&](const Completion& c) {
                switch (c.tag) {
                    case kProofSend:
                        sent = c.result;
                        break;
                    case kProofWatch:
                        watched = c.result;
                        watch_ended = watch_ended || !More(c.flags);
                        break;
                    case kProofPeek:
                        peek = c.result;
                        break;
                    case kProofRead:
                        read = c.result;
                        if (c.result != 1 || !HasBuffer(c.flags) || Bytes(c) != "x") {
                            strange = true;
                        }
                        GiveBack(c.flags);
                        break;
                    default:
                        strange = true;
                }
            });
            woken = woken || !state_->wake_armed;
        }
        return !state_->failed && !strange;
    };
    int closes = 0;
    const auto close_both = [&] {
        for (const int end : ends) {
            closes += Close(end) ? 1 : 0;
        }
        return closes == 2;
    };
    const bool proven =
        Send(ends[0], std::string_view(&byte, 1), kProofSend) &&
        WatchReadable(ends[1], kProofWatch) && until([&] { return sent == 1 && watched > 0; }) &&
        Peek(ends[1], &peeked, kProofPeek) && until([&] { return peek == 1 && peeked == 'x'; }) &&
        Receive(ends[1], kProofRead) && until([&] { return read == 1; }) && Cancel(kProofWatch) &&
        until([&] { return watch_ended; }) && close_both() &&
        until([&] { return state_->closes_pending == 0; }) &&
        (Wake(), until([&] { return woken; })) && state_->ArmWake();
    if (closes == 0) {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    // Closes queued but not reported (time ran out) stay with the ring's end: the descriptor
    // may or may not be closed by then, and a number closed twice may be another's.
    return proven;
}
Ring::Ring(std::unique_ptr<State> state) : state_(std::move(state)) {}
Ring::~Ring() = default;

template <class Prepare>
bool Ring::Queue(std::uint64_t tag, unsigned refusal, Prepare&& prepare) {
    io_uring_sqe* sqe = state_->Slot();
    if (sqe == nullptr) {
        return false;
    }
    prepare(sqe);
    if ((state_->refusals & refusal) != 0) {
        sqe->opcode = 0xff;  // no kernel has it: refused with EINVAL
    }
    io_uring_sqe_set_data64(sqe, tag);
    return true;
}

bool Ring::Receive(int fd, std::uint64_t tag) {
    return Queue(tag, kRefuseReceive, [fd](io_uring_sqe* sqe) {
        io_uring_prep_recv(sqe, fd, nullptr, 0, 0);
        // A receive is queued once the connection has answered everything it had, so the
        // next bytes are usually still on their way: wait for them first instead of trying a
        // read that finds nothing.
        sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
        sqe->flags |= IOSQE_BUFFER_SELECT;
        sqe->buf_group = kBufferGroup;
    });
}

bool Ring::Send(int fd, std::string_view bytes, std::uint64_t tag) {
    return Queue(tag, kRefuseSend, [&](io_uring_sqe* sqe) {
        // A client that has gone must cost only its own connection, never the process.
        io_uring_prep_send(sqe, fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    });
}

bool Ring::Peek(int fd, char* byte, std::uint64_t tag) {
    return Queue(tag, kRefusePeek, [&](io_uring_sqe* sqe) {
        io_uring_prep_recv(sqe, fd, byte, 1, MSG_PEEK | MSG_DONTWAIT);
    });
}

bool Ring::Close(int fd) {
    if (!Queue(kClosing | static_cast<std::uint64_t>(fd), kRefuseClose,
               [fd](io_uring_sqe* sqe) { io_uring_prep_close(sqe, fd); })) {
        return false;
    }
    ++state_->closes_pending;
    return true;
}

bool Ring::WatchReadable(int fd, std::uint64_t tag) {
    return Queue(tag, kRefuseWatch,
                 [fd](io_uring_sqe* sqe) { io_uring_prep_poll_multishot(sqe, fd, POLLIN); });
}

bool Ring::Cancel(std::uint64_t tag) {
    return Queue(kIgnored, 0, [tag](io_uring_sqe* sqe) { io_uring_prep_cancel64(sqe, tag, 0); });
}

void Ring::Wake() {
    const std::uint64_t one = 1;
    (void)!::write(state_->wake_fd, &one, sizeof one);
}

bool Ring::failed() const {
    return state_->failed;
}

int Ring::wake_descriptor() const {
    return state_->wake_fd;
}

bool Ring::NotRun(int result) {
    return result == -EINVAL || result == -EOPNOTSUPP || result == -ECANCELED;
}

void Ring::RefuseForTesting(unsigned refusals) {
    refused_for_testing.store(refusals, std::memory_order_relaxed);
}

unsigned Ring::FailedForTesting() {
    return failed_for_testing.load(std::memory_order_relaxed);
}

bool Ring::More(unsigned flags) {
    return (flags & IORING_CQE_F_MORE) != 0;
}

bool Ring::HasBuffer(unsigned flags) {
    return (flags & IORING_CQE_F_BUFFER) != 0;
}

std::string_view Ring::Bytes(const Completion& c) const {
    if (!HasBuffer(c.flags) || c.result <= 0) {
        return {};
    }
    const std::size_t id = c.flags >> IORING_CQE_BUFFER_SHIFT;
    return {state_->pool + id * kBufferBytes, static_cast<std::size_t>(c.result)};
}

void Ring::GiveBack(unsigned flags) {
    if (!HasBuffer(flags)) {
        return;
    }
    const auto id = static_cast<unsigned short>(flags >> IORING_CQE_BUFFER_SHIFT);
    state_->held.reset(id);
    io_uring_buf_ring_add(state_->buffers_ring, state_->pool + std::size_t{id} * kBufferBytes,
                          kBufferBytes, id, io_uring_buf_ring_mask(kBuffers), 0);
    io_uring_buf_ring_advance(state_->buffers_ring, 1);
}

bool Ring::TakeBuffersUsed() {
    State& st = *state_;
    if (!st.lent) {
        (void)st.Lend();  // it could not be lent again last time: receives read directly
    }
    const bool used = st.touched;
    st.touched = false;
    return used;
}

void Ring::ReleaseIdleBuffers() {
    State& st = *state_;
    if (st.failed) {
        return;  // the pool stays as it is until the ring goes
    }
    // The kernel fills a lent buffer in work it runs for this thread whenever the thread
    // comes back from the kernel, an interrupt included, so it may write to one at any
    // moment. So the pool is taken back from the kernel first (a receive that finds no pool
    // meanwhile reports ENOBUFS and its connection reads directly), and lent again after.
    if (st.lent) {
        if (io_uring_unregister_buf_ring(&st.ring, kBufferGroup) < 0) {
            return;
        }
        st.lent = false;
    }
    // Reports already in the completion queue hold their buffers, as taken ones do.
    unsigned head = 0;
    io_uring_cqe* cqe = nullptr;
    io_uring_for_each_cqe(&st.ring, head, cqe) {
        if ((cqe->flags & IORING_CQE_F_BUFFER) != 0) {
            st.held.set(cqe->flags >> IORING_CQE_BUFFER_SHIFT);
        }
    }
    // Each run of free buffers gives back the pages wholly inside it: a page shared with a
    // held buffer is only in part, and keeps its bytes.
    for (std::size_t first = 0; first < kBuffers;) {
        std::size_t end = first;
        while (end < kBuffers && !st.held.test(end)) {
            ++end;
        }
        if (end > first) {
            platform::ReleasePages(st.pool + first * kBufferBytes, (end - first) * kBufferBytes);
        }
        first = end + 1;
    }
    (void)st.Lend();
}

bool Ring::Queued() const {
    return !state_->failed && io_uring_sq_ready(&state_->ring) > 0;
}

void Ring::Submit() {
    if (Queued()) {
        state_->Submit();
    }
}

void Ring::Enter(int timeout_ms) {
    State& st = *state_;
    if (st.proven) {
        st.refusals = refused_for_testing.load(std::memory_order_relaxed);
    }
    io_uring& ring = st.ring;
    if (!st.failed && (st.refusals & kRefuseEnter) != 0) {
        st.Entered(-EPERM);
    }
    if (!st.failed) {
        // Without a slot now, the next turn tries again; meanwhile wakes wait for the
        // timeout or the next report.
        (void)st.ArmWake();
        if (timeout_ms == 0) {
            // Others wait in the run queue: hand over what is queued and collect what
            // finished, without waiting.
            st.Entered(io_uring_submit_and_get_events(&ring));
        } else {
            io_uring_cqe* first = nullptr;
            __kernel_timespec ts{};
            ts.tv_sec = timeout_ms / 1000;
            ts.tv_nsec = static_cast<long long>(timeout_ms % 1000) * 1000000;
            // EINTR and ETIME come back here too; either way the loop looks at what it has.
            st.Entered(io_uring_submit_and_wait_timeout(&ring, &first, 1,
                                                        timeout_ms < 0 ? nullptr : &ts, nullptr));
        }
    } else if (!st.enter_broken && !Transient(io_uring_get_events(&ring))) {
        // A failed ring only collects what is still on its way.
        st.enter_broken = true;
    }
    st.not_run_end = ring.sq.sqe_tail;
}

unsigned Ring::ReportsEnd() const {
    return io_uring_smp_load_acquire(state_->ring.cq.ktail);
}

std::size_t Ring::Reap(Completion* out, std::size_t max, std::size_t& kept, unsigned end) {
    State& st = *state_;
    io_uring& ring = st.ring;
    std::size_t seen = 0;
    kept = 0;
    unsigned head = 0;
    io_uring_cqe* cqe = nullptr;
    io_uring_for_each_cqe(&ring, head, cqe) {
        if (seen == max || head == end) {
            break;
        }
        ++seen;
        if (st.Own(cqe->user_data, cqe->res, cqe->flags)) {
            out[kept++] = Completion{cqe->user_data, cqe->res, cqe->flags};
        }
    }
    io_uring_cq_advance(&ring, static_cast<unsigned>(seen));
    if (seen == 0 && st.failed) {
        // Queued on a failed ring, or not handed over before it failed: never run. The queue's
        // head is the kernel's to move only while it takes entries, which it no longer does.
        unsigned next = *ring.sq.khead;
        while (seen<max&& static_cast<int>(st.not_run_end - next)> 0) {
            const io_uring_sqe& sqe = ring.sq.sqes[next & ring.sq.ring_mask];
            ++next;
            ++seen;
            if (st.Own(sqe.user_data, -ECANCELED, 0)) {
                out[kept++] = Completion{sqe.user_data, -ECANCELED, 0};
            }
        }
        *ring.sq.khead = next;
    }
    if (st.refused) {
        st.refused = false;
        st.Fail();
        st.not_run_end = ring.sq.sqe_tail;
    }
    return seen;
}

#else  // no rings on this system, or built without them

struct Ring::State {};

std::unique_ptr<Ring> Ring::Open() {
    return nullptr;
}
Ring::Ring(std::unique_ptr<State> state) : state_(std::move(state)) {}
Ring::~Ring() = default;
bool Ring::Receive(int, std::uint64_t) {
    errno = ENOSYS;
    return false;
}
bool Ring::Send(int, std::string_view, std::uint64_t) {
    errno = ENOSYS;
    return false;
}
bool Ring::Peek(int, char*, std::uint64_t) {
    errno = ENOSYS;
    return false;
}
bool Ring::Close(int) {
    errno = ENOSYS;
    return false;
}
bool Ring::WatchReadable(int, std::uint64_t) {
    errno = ENOSYS;
    return false;
}
bool Ring::Cancel(std::uint64_t) {
    errno = ENOSYS;
    return false;
}
void Ring::Wake() {}
bool Ring::failed() const {
    return false;
}
int Ring::wake_descriptor() const {
    return -1;
}
bool Ring::NotRun(int) {
    return false;
}
void Ring::RefuseForTesting(unsigned) {}
unsigned Ring::FailedForTesting() {
    return 0;
}
bool Ring::More(unsigned) {
    return false;
}
bool Ring::HasBuffer(unsigned) {
    return false;
}
std::string_view Ring::Bytes(const Completion&) const {
    return {};
}
void Ring::GiveBack(unsigned) {}
bool Ring::TakeBuffersUsed() {
    return false;
}
void Ring::ReleaseIdleBuffers() {}
bool Ring::Queued() const {
    return false;
}
void Ring::Submit() {}
void Ring::Enter(int) {}
unsigned Ring::ReportsEnd() const {
    return 0;
}
std::size_t Ring::Reap(Completion*, std::size_t, std::size_t& kept, unsigned) {
    kept = 0;
    return 0;
}

#endif

}  // namespace server

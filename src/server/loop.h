// One event loop: a readiness source, a run queue and timers, on one thread. Everything the
// server waits for goes through here, and nothing here allocates once the loop runs: the
// queue and the timer lists are links inside the objects that wait, so running out of memory
// can cost a connection but never the loop.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "server/readiness.h"
#include "server/ring.h"

namespace server {

using Clock = std::chrono::steady_clock;
class Loop;
class Transport;

// How a loop learns that work can go on. Ring: operations are queued in a completion ring
// and their results come back, where the kernel offers rings (otherwise the loop silently
// takes readiness). Readiness: descriptors are watched, and their owners make the calls.
enum class Engine { Ring, Readiness };

// Something that takes turns on the loop: from the run queue (Run); once its descriptor is
// watched, when that descriptor becomes ready (Ready); and on a ring, when an operation it
// queued finished (Completed, with the number it gave the operation in its tag). A task the
// loop adopted is dropped (Drop) when the loop ends with it still alive. Ready's ended: the
// peer sends no more.
class Task {
public:
    virtual void Run() = 0;
    virtual void Ready(bool readable, bool writable, bool ended) = 0;
    virtual void Completed(unsigned /*operation*/, const Ring::Completion& /*c*/) {}
    virtual void Drop() {}
    [[nodiscard]] bool queued() const { return queued_; }

protected:
    Task() = default;
    ~Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

private:
    friend class Loop;
    Task* prev_ = nullptr;
    Task* next_ = nullptr;
    bool queued_ = false;   // in the run queue
    bool adopted_ = false;  // in the loop's list of live tasks while not queued
};

class TimerList;

// A deadline and what happens then. Disarmed when destroyed.
class Timer {
public:
    virtual void Expired() = 0;
    [[nodiscard]] bool armed() const { return list_ != nullptr; }

protected:
    Timer() = default;
    ~Timer() { Disarm(); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

public:
    void Disarm();

private:
    friend class Loop;
    friend class TimerList;
    Clock::time_point deadline_{};
    Timer* prev_ = nullptr;
    Timer* next_ = nullptr;
    TimerList* list_ = nullptr;
};

// Timers sorted by deadline, inserted from the back: timers of one delay come due in the
// order they were armed, so with one list per delay every insertion ends at the back at once.
class TimerList {
public:
    void Insert(Timer& t);
    void Remove(Timer& t);
    [[nodiscard]] Timer* front() const { return head_; }

private:
    Timer* head_ = nullptr;
    Timer* tail_ = nullptr;
};

// The tag of a ring operation: the task that queued it, and which of its operations (0 to 7)
// it is; a task's address leaves the low bits free.
inline constexpr std::uint64_t kRingOperationBits = 7;
[[nodiscard]] inline std::uint64_t RingTag(Task& task, unsigned operation) {
    return reinterpret_cast<std::uintptr_t>(&task) | operation;
}

// The padding is the point: what other threads write (wakes) and read (the connection count)
// sits on cache lines of its own, apart from what only the loop's thread touches.
class Loop {  // NOLINT(clang-analyzer-optin.performance.Padding)
public:
    explicit Loop(Engine engine = Engine::Ring);  // check error()
    // Drops every adopted task still alive: connections still open end with their loop.
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // 0, or the errno of the call that failed while opening the readiness source.
    [[nodiscard]] int error() const { return !ring_ && poller_ ? poller_->error() : 0; }
    [[nodiscard]] const char* failed_call() const {
        return !ring_ && poller_ ? poller_->failed_call() : "";
    }
    // The ring this loop waits on; nullptr where it waits on readiness, and once it has ended.
    [[nodiscard]] Ring* ring() const { return ring_.get(); }

    // The socket interface of this loop's connections: the ring's where the loop has one,
    // readiness otherwise; and the readiness one, where a connection goes on once the ring
    // refuses its operations.
    [[nodiscard]] Transport& transport();
    [[nodiscard]] Transport& readiness_transport();

    // Runs until Stop.
    void Run();
    // From any thread: the loop returns from Run at its next turn.
    void Stop();

    // The task that other threads wake: after each Wake it takes a turn on this loop (once,
    // however many wakes came meanwhile). Set before the loop runs.
    void SetWakeTask(Task& task) { wake_task_ = &task; }
    // From any thread: the wake task takes a turn soon. A loop that is busy notices at the end
    // of its turn; only one that sleeps, or is about to, costs a system call to wake.
    void Wake();

    // Connections on this loop: adopted tasks, as a figure other threads may read (a hint,
    // for spreading new connections over the loops).
    [[nodiscard]] std::size_t live() const { return live_.load(std::memory_order_relaxed); }

    // Watches fd for task; false (errno set) when it cannot. fd stays watched until Forget,
    // which must come before it is closed. On a ring only once the ring has failed (a
    // report that says an operation was not run comes only from a failed ring): the loop
    // then opens a readiness source and waits on it.
    [[nodiscard]] bool Watch(int fd, Task& task);
    void Want(int fd, bool read, bool write) {
        if (poller_) {
            poller_->Want(fd, read, write);
        }
    }
    void Forget(int fd) {
        if (poller_) {
            poller_->Forget(fd);
        }
    }

    // The task belongs to the loop from now on: dropped if still alive when the loop ends.
    void Adopt(Task& task);
    // The task is going away: out of the queue and the list of live tasks.
    void Release(Task& task);
    // Puts the task at the back of the run queue (once, however often it is posted).
    void Post(Task& task);

    // The time of the loop's last look at the clock: read afresh at the first ask after a
    // wait (a wait may have lasted any time), otherwise the one the last ReadClock got. So it
    // lags the clock only by work the loop's thread did since, which makes it good for what
    // may start that much early without harm: the start of a connection's share (which then
    // ends a little sooner) and deadlines armed with ArmAfter (which then expire a little
    // sooner); not for how long to wait.
    [[nodiscard]] Clock::time_point Now() { return clock_read_ ? now_ : ReadClock(); }
    // Reads the clock; Now says this until the next read or wait.
    Clock::time_point ReadClock() {
        now_ = Clock::now();
        clock_read_ = true;
        return now_;
    }

    // Arms t for delay from Now. Timers of a handful of delays each get a list of their own.
    void ArmAfter(Timer& t, Clock::duration delay);
    // Arms t for a given moment.
    void ArmAt(Timer& t, Clock::time_point deadline);

private:
    struct EndOfRound final : Task {
        void Run() override {}
        void Ready(bool, bool, bool) override {}
    };
    // Once the ring failed: its wake-ups, read from the readiness source.
    struct WakeOfFailedRing final : Task {
        explicit WakeOfFailedRing(Loop& l) : loop(l) {}
        void Run() override {}
        void Ready(bool, bool, bool) override;
        Loop& loop;
    };
    // On a failed ring: opens the readiness source, if not yet done; false when it cannot.
    bool OpenReadiness();
    void WaitAfterRingFailed(int timeout_ms);
    static void Unlink(Task*& head, Task*& tail, Task& t);
    static void Append(Task*& head, Task*& tail, Task& t);
    void RunDueTimers();
    void RunQueued();
    [[nodiscard]] int Timeout() const;
    void WaitOnReadiness(int timeout_ms);
    void WaitOnRing(int timeout_ms);

    // Interrupts the wait in progress, or the next one.
    void Interrupt();
    // The wake task, posted if a wake came since the last look.
    void TakeWakes();

    std::unique_ptr<Ring> ring_;
    // What Now says, and whether it is still good: false after every wait.
    Clock::time_point now_{};
    bool clock_read_ = false;
    struct Transports;
    std::unique_ptr<Transports> transports_;
    // Where there is no ring, or once the ring failed.
    std::optional<platform::Poller> poller_;
    WakeOfFailedRing wake_of_failed_ring_{*this};
    bool failed_ring_wakes_watched_ = false;
    std::atomic<bool> stopping_{false};
    // A wake came that the loop has not acted on yet, and whether the loop sleeps (or is
    // about to): a waker pays for the interrupt only then.
    // Each on a cache line of its own: the acceptor writes the first, reads the second.
    alignas(64) std::atomic<bool> woken_{false};
    std::atomic<bool> sleeping_{false};
    Task* wake_task_ = nullptr;
    alignas(64) std::atomic<std::size_t> live_{0};
    Task* queue_head_ = nullptr;
    Task* queue_tail_ = nullptr;
    Task* live_head_ = nullptr;  // adopted tasks not in the queue
    Task* live_tail_ = nullptr;
    EndOfRound end_of_round_;
    struct DelayList {
        Clock::duration delay{};
        TimerList list;
    };
    std::array<DelayList, 4> by_delay_{};
    std::size_t delays_used_ = 0;
    TimerList other_;  // timers armed for given moments, and delays past the first few
};

}  // namespace server

#include "server/loop.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>

#include "server/readiness_transport.h"
#include "server/ring_transport.h"

namespace server {
namespace {

// How long a loop whose ring failed waits on readiness at most before it collects what was
// still on the ring's way: the ring no longer wakes it for that.
constexpr int kFailedRingTick = 10;

}  // namespace

void Timer::Disarm() {
    if (list_ != nullptr) {
        list_->Remove(*this);
    }
}

void TimerList::Insert(Timer& t) {
    Timer* after = tail_;
    while (after != nullptr && after->deadline_ > t.deadline_) {
        after = after->prev_;
    }
    t.prev_ = after;
    t.next_ = after != nullptr ? after->next_ : head_;
    (t.next_ != nullptr ? t.next_->prev_ : tail_) = &t;
    (after != nullptr ? after->next_ : head_) = &t;
    t.list_ = this;
}

void TimerList::Remove(Timer& t) {
    (t.prev_ != nullptr ? t.prev_->next_ : head_) = t.next_;
    (t.next_ != nullptr ? t.next_->prev_ : tail_) = t.prev_;
    t.prev_ = t.next_ = nullptr;
    t.list_ = nullptr;
}

struct Loop::Transports {
    explicit Transports(Loop& loop) : readiness(loop), ring(loop, readiness) {}
    ReadinessTransport readiness;
    RingTransport ring;
};

Loop::Loop(Engine engine) : transports_(std::make_unique<Transports>(*this)) {
    if (engine == Engine::Ring) {
        ring_ = Ring::Open();
    }
    if (!ring_) {
        poller_.emplace();
    }
}

Transport& Loop::transport() {
    if (ring_) {
        return transports_->ring;
    }
    return transports_->readiness;
}

Transport& Loop::readiness_transport() {
    return transports_->readiness;
}

Loop::~Loop() {
    // The ring goes first, and with it every operation still queued: the tasks dropped below
    // must not be written to or read from by the kernel once they are gone.
    ring_.reset();
    // A dropped task releases itself, which takes it out of whichever list holds it.
    for (Task** head : {&queue_head_, &live_head_}) {
        while (*head != nullptr) {
            Task& t = **head;
            if (t.adopted_) {
                t.Drop();
            }
            if (*head == &t) {  // not adopted, or it did not release itself
                Release(t);
            }
        }
    }
}

void Loop::Unlink(Task*& head, Task*& tail, Task& t) {
    (t.prev_ != nullptr ? t.prev_->next_ : head) = t.next_;
    (t.next_ != nullptr ? t.next_->prev_ : tail) = t.prev_;
    t.prev_ = t.next_ = nullptr;
}

void Loop::Append(Task*& head, Task*& tail, Task& t) {
    t.prev_ = tail;
    t.next_ = nullptr;
    (tail != nullptr ? tail->next_ : head) = &t;
    tail = &t;
}

void Loop::Adopt(Task& task) {
    if (!task.adopted_) {
        live_.fetch_add(1, std::memory_order_relaxed);
    }
    task.adopted_ = true;
    if (!task.queued_) {
        Append(live_head_, live_tail_, task);
    }
}

void Loop::Release(Task& task) {
    if (task.queued_) {
        Unlink(queue_head_, queue_tail_, task);
    } else if (task.adopted_) {
        Unlink(live_head_, live_tail_, task);
    }
    if (task.adopted_) {
        live_.fetch_sub(1, std::memory_order_relaxed);
    }
    task.queued_ = false;
    task.adopted_ = false;
}

void Loop::Post(Task& task) {
    if (task.queued_) {
        return;
    }
    if (task.adopted_) {
        Unlink(live_head_, live_tail_, task);
    }
    Append(queue_head_, queue_tail_, task);
    task.queued_ = true;
}

void Loop::ArmAfter(Timer& t, Clock::duration delay) {
    t.Disarm();
    t.deadline_ = Now() + delay;
    for (std::size_t i = 0; i < by_delay_.size(); ++i) {
        if (i == delays_used_) {
            by_delay_[i].delay = delay;
            ++delays_used_;
        }
        if (by_delay_[i].delay == delay) {
            by_delay_[i].list.Insert(t);
            return;
        }
    }
    other_.Insert(t);
}

void Loop::ArmAt(Timer& t, Clock::time_point deadline) {
    t.Disarm();
    t.deadline_ = deadline;
    other_.Insert(t);
}

void Loop::RunDueTimers() {
    const Clock::time_point now = Now();
    const auto expire = [now](TimerList& list) {
        for (Timer* t = list.front(); t != nullptr && t->deadline_ <= now; t = list.front()) {
            list.Remove(*t);
            try {
                t->Expired();
            } catch (const std::exception&) {
                // What one timer's owner fails at must not end the loop for the others.
            }
        }
    };
    for (std::size_t i = 0; i < delays_used_; ++i) {
        expire(by_delay_[i].list);
    }
    expire(other_);
}

void Loop::RunQueued() {
    if (queue_head_ == nullptr) {
        return;
    }
    // Tasks posted during this round (a connection whose share is used goes to the back)
    // wait behind the marker for the next round, after the loop has looked for readiness.
    Post(end_of_round_);
    if (ring_ && !ring_->failed()) {
        // Replies queued while the last reports were handled go out before the queued tasks
        // take their turns, and reports that came meanwhile (bytes that arrived while a
        // neighbour used its share) are handled now, not after every queued share once more:
        // a neighbour of a busy connection waits for the rest of one share, not two. What
        // this posts waits behind the marker too.
        WaitOnRing(0);
    }
    for (;;) {
        Task& t = *queue_head_;
        Unlink(queue_head_, queue_tail_, t);
        t.queued_ = false;
        if (&t == &end_of_round_) {
            return;
        }
        if (t.adopted_) {
            Append(live_head_, live_tail_, t);
        }
        try {
            t.Run();
        } catch (const std::exception&) {
        }
    }
}

int Loop::Timeout() const {
    if (queue_head_ != nullptr) {
        return 0;
    }
    const Timer* nearest = other_.front();
    for (std::size_t i = 0; i < delays_used_; ++i) {
        const Timer* t = by_delay_[i].list.front();
        if (t != nullptr && (nearest == nullptr || t->deadline_ < nearest->deadline_)) {
            nearest = t;
        }
    }
    if (nearest == nullptr) {
        return -1;
    }
    const auto left = nearest->deadline_ - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // Rounded up: waking a fraction of a millisecond early would only mean waiting again.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

void Loop::Run() {
    // Time went by outside the loop too (before it ran, between runs): Now reads again.
    clock_read_ = false;
    while (!stopping_.load(std::memory_order_acquire)) {
        RunDueTimers();
        RunQueued();
        if (stopping_.load(std::memory_order_acquire)) {
            break;
        }
        // Announced before the last look at the wakes: a waker either sees the loop asleep
        // and interrupts it, or its wake is seen here (both sides sequentially consistent).
        sleeping_.store(true);
        const int timeout = woken_.load() ? 0 : Timeout();
        if (ring_ && !ring_->failed()) {
            WaitOnRing(timeout);
        } else if (ring_) {
            WaitAfterRingFailed(timeout);
        } else {
            WaitOnReadiness(timeout);
        }
        sleeping_.store(false);
        TakeWakes();
    }
    clock_read_ = false;
}

void Loop::TakeWakes() {
    if (woken_.load(std::memory_order_relaxed) && woken_.exchange(false) && wake_task_ != nullptr) {
        Post(*wake_task_);
    }
}

void Loop::Wake() {
    woken_.store(true);
    if (sleeping_.exchange(false)) {
        Interrupt();
    }
}

bool Loop::Watch(int fd, Task& task) {
    if (ring_ && !OpenReadiness()) {
        return false;
    }
    return poller_->Add(fd, &task);
}

bool Loop::OpenReadiness() {
    if (poller_) {
        return true;
    }
    // Wakes keep coming through the ring's descriptor for them, so this one needs none.
    poller_.emplace(/*wakeable=*/false);
    if (poller_->error() != 0) {
        errno = poller_->error();
        poller_.reset();
        return false;
    }
    return true;
}

void Loop::WakeOfFailedRing::Ready(bool, bool, bool) {
    std::uint64_t count = 0;
    (void)!::read(loop.ring_->wake_descriptor(), &count, sizeof count);
}

void Loop::WaitAfterRingFailed(int timeout_ms) {
    // What was on the ring's way when it failed still reports, and is collected at every
    // turn; everything else waits on readiness, which the ring's wake-ups reach too.
    WaitOnRing(0);
    if (!OpenReadiness()) {
        // No descriptor for it now: the ring's reports are all there is, looked at often.
        (void)::usleep(static_cast<useconds_t>(kFailedRingTick) * 1000);
        clock_read_ = false;
        return;
    }
    if (!failed_ring_wakes_watched_) {
        failed_ring_wakes_watched_ = poller_->Add(ring_->wake_descriptor(), &wake_of_failed_ring_);
    }
    if (queue_head_ != nullptr) {
        timeout_ms = 0;
    } else if (timeout_ms < 0 || timeout_ms > kFailedRingTick) {
        timeout_ms = kFailedRingTick;
    }
    WaitOnReadiness(timeout_ms);
}

void Loop::WaitOnReadiness(int timeout_ms) {
    std::array<platform::Readiness, 256> ready;
    clock_read_ = false;  // what is handled after the wait asks the clock again
    const std::size_t n = poller_->Wait(ready.data(), ready.size(), timeout_ms);
    for (std::size_t i = 0; i < n; ++i) {
        // A task ends only in its own turn or its own timer, never in another's, so every
        // task named in this batch is alive when its turn comes.
        try {
            static_cast<Task*>(ready[i].tag)
                ->Ready(ready[i].readable, ready[i].writable, ready[i].ended);
        } catch (const std::exception&) {
        }
    }
}

void Loop::WaitOnRing(int timeout_ms) {
    clock_read_ = false;  // what is handled after the wait asks the clock again
    ring_->Wait(timeout_ms, [](const Ring::Completion& c) {
        // A task ends only once every operation it queued has reported, so the task a
        // report names is alive.
        // NOLINTBEGIN(performance-no-int-to-ptr): the tag carries the task's address
        auto* task =
            reinterpret_cast<Task*>(static_cast<std::uintptr_t>(c.tag & ~kRingOperationBits));
        // NOLINTEND(performance-no-int-to-ptr)
        try {
            task->Completed(static_cast<unsigned>(c.tag & kRingOperationBits), c);
        } catch (const std::exception&) {
        }
    });
}

void Loop::Stop() {
    stopping_.store(true, std::memory_order_release);
    Interrupt();
}

void Loop::Interrupt() {
    if (ring_) {
        ring_->Wake();
    } else {
        poller_->Wake();
    }
}

}  // namespace server

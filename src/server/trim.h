// The timer per loop that gives memory back to the system (server/memory.h) once the loop's
// connections have let go of it.
#pragma once

#include <chrono>
#include <cstddef>

#include "server/loop.h"

namespace server {

// Gives memory back to the system; looks once a second. The allocator keeps freed memory for
// reuse and returns only the top of a heap by itself, so after a burst of connections (each
// with its buffers and replies in progress) the process would stay at its peak for good:
// when connections ended or long replies finished meanwhile, the heaps are trimmed (whole
// free pages anywhere in them go back). What the loop keeps for its connections, the ring's
// receive pool (256 KiB once a busy loop has cycled through it) and the thread's read and
// output buffers, stays while the loop serves, and goes back once the loop has rested for
// kRestingLooks looks in a row: a loop at rest holds little of its own however many loops
// there are, and a loop that pauses between requests does not fault its pages in again.
class Trimmer final : public Timer {
public:
    explicit Trimmer(Loop& loop) : loop_(loop) {}
    void Start() { loop_.ArmAfter(*this, std::chrono::seconds(1)); }
    void Expired() override;

private:
    // Three looks: the buffers go back 3 to 4 s after the loop's last receive.
    static constexpr int kRestingLooks = 3;
    Loop& loop_;
    std::size_t trimmed_at_ = 0;
    int resting_ = kRestingLooks;  // nothing to give back before the first use
};

}  // namespace server

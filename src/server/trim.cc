/*
 * Once a second, trims the heaps if this thread's release count has moved since the last trim, and
 * gives unused buffers back after enough quiet looks in a row.
 */
#include "server/trim.h"

#include "server/memory.h"
#include "server/ring.h"

namespace server {

void Trimmer::Expired() {
    const std::size_t released = MemoryReleasesOnThisThread();
    if (released != trimmed_at_ && TrimsHeap()) {
        trimmed_at_ = released;
        TrimHeap();
    }
    Ring* ring = loop_.ring();
    // Asked on a line of its own, so that the || below cannot skip it when the thread's buffers
    // were used.
    const bool pool_used = ring != nullptr && ring->TakeBuffersUsed();
    if (TakeThreadBuffersUsed() || pool_used) {
        resting_ = 0;
    } else if (++resting_ == kRestingLooks) {
        if (ring != nullptr) {
            ring->ReleaseIdleBuffers();
        }
        ReleaseThreadBuffers();
    }
    Start();
}

}  // namespace server

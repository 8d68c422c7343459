// Counting replacements of the global allocation functions: every block is taken from malloc
// and counted by its usable size, which the sanitizers' allocators report as well.
#include "support/live_heap.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

// Bytes in blocks handed out and not yet given back. Take adds to it and Give subtracts, from
// whichever thread allocates or frees, so it is atomic; relaxed order is enough because no other
// data is published through it.
std::atomic<std::size_t> live_bytes{0};
std::atomic<bool> failing{false};
std::atomic<std::thread::id> failing_thread{};
std::atomic<std::size_t> fail_countdown{0};

// Counts down only on the armed thread, so allocations elsewhere neither fail nor use up the
// count. fetch_sub returns the value before the decrement: armed with 3, successive calls see 3, 2
// and 1, and the third one fails.
bool ThisOneFails() {
    if (!failing.load(std::memory_order_acquire) ||
        failing_thread.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
        return false;
    }
    if (fail_countdown.fetch_sub(1, std::memory_order_relaxed) != 1) {
        return false;
    }
    // One failure per arming: later allocations, such as those made while handling the error,
    // succeed again.
    failing.store(false, std::memory_order_release);
    return true;
}

void* Take(std::size_t size, std::size_t align) {
    if (ThisOneFails()) {
        return nullptr;
    }
    // operator new must return a non-null pointer even for zero bytes, while malloc(0) may return
    // null, which TakeOrThrow would report as memory running out.
    if (size == 0) {
        size = 1;
    }
    void* p = nullptr;
    // malloc already guarantees alignment up to max_align_t. Blocks from posix_memalign can also
    // go to free, so Give needs no second path.
    if (align <= alignof(std::max_align_t)) {
        p = std::malloc(size);
    } else if (::posix_memalign(&p, align, size) != 0) {
        p = nullptr;
    }
    if (p != nullptr) {
        live_bytes.fetch_add(::malloc_usable_size(p), std::memory_order_relaxed);
    }
    return p;
}

void* TakeOrThrow(std::size_t size, std::size_t align) {
    void* p = Take(size, align);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void Give(void* p) noexcept {
    if (p != nullptr) {
        // The size must be read before free, while the block is still valid. It matches what Take
        // added, so no size has to be stored.
        live_bytes.fetch_sub(::malloc_usable_size(p), std::memory_order_relaxed);
        std::free(p);
    }
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

namespace testing_support {

std::size_t LiveHeapBytes() {
    return live_bytes.load(std::memory_order_relaxed);
}

void FailNthAllocation(std::thread::id thread, std::size_t n) {
    // Disarmed while the thread and count change, then armed last: the release store makes both
    // visible to the acquire load in ThisOneFails.
    failing.store(false, std::memory_order_release);
    failing_thread.store(thread, std::memory_order_relaxed);
    fail_countdown.store(n, std::memory_order_relaxed);
    failing.store(n != 0, std::memory_order_release);
}

}  // namespace testing_support

void* operator new(std::size_t n) {
    return TakeOrThrow(n, kPlain);
}
void* operator new[](std::size_t n) {
    return TakeOrThrow(n, kPlain);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return Take(n, kPlain);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return Take(n, kPlain);
}
void* operator new(std::size_t n, std::align_val_t a) {
    return TakeOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return TakeOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return Take(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return Take(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
    Give(p);
}
void operator delete[](void* p) noexcept {
    Give(p);
}
// The size passed in is ignored, since Give asks the allocator.
void operator delete(void* p, std::size_t) noexcept {
    Give(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    Give(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    Give(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    Give(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    Give(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    Give(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    Give(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    Give(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    Give(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    Give(p);
}

// Counting replacements of the global allocation functions: every block is taken from malloc
// and counted by its usable size, which the sanitizers' allocators report as well.
#include "support/live_heap.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> live_bytes{0};

void* Take(std::size_t size, std::size_t align) {
    if (size == 0) {
        size = 1;
    }
    void* p = nullptr;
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

}  // namespace testing_support

void* operator new(std::size_t n) { return TakeOrThrow(n, kPlain); }
void* operator new[](std::size_t n) { return TakeOrThrow(n, kPlain); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Take(n, kPlain); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Take(n, kPlain); }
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
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, std::size_t) noexcept { Give(p); }
void operator delete[](void* p, std::size_t) noexcept { Give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Give(p); }
void operator delete(void* p, std::align_val_t) noexcept { Give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Give(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Give(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Give(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Give(p); }

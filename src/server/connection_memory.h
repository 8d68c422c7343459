// Memory for the small objects that live as long as a connection: the connection itself and
// its pending readiness wait. They are taken from blocks of their own, apart from the heap
// where request and reply state comes and goes. Mixed into that heap, each of them lands in
// a hole that some reply left, and a page that holds one live object cannot go back to the
// system: after a burst of long replies, every connection that stays open would keep a page
// or two of freed memory with it.
#pragma once

#include <cstddef>

namespace server {

// Blocks are kept for reuse, never returned; chunks are handed out per thread and may be
// given back on any thread. Sizes above a few hundred bytes come from the heap as usual.
[[nodiscard]] void* ConnectionMemoryTake(std::size_t size);
void ConnectionMemoryGive(void* p, std::size_t size) noexcept;

// The same as an allocator, for the handlers of a connection's waits.
template <typename T>
struct ConnectionAllocator {
    using value_type = T;
    ConnectionAllocator() noexcept = default;
    template <typename U>
    explicit ConnectionAllocator(const ConnectionAllocator<U>& /*other*/) noexcept {}
    [[nodiscard]] T* allocate(std::size_t n) {
        return static_cast<T*>(ConnectionMemoryTake(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { ConnectionMemoryGive(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const ConnectionAllocator<U>& /*other*/) const noexcept {
        return true;
    }
};

}  // namespace server

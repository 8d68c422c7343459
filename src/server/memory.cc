#include "server/memory.h"

#include <sys/mman.h>

#include <array>
#include <mutex>
#include <new>
#include <vector>

#include "server/platform.h"
#include "server/sanitized.h"
#include "server/system.h"

#if SERVICE_GLIBC
#include <malloc.h>
#endif

namespace server {
namespace {

// Under the sanitizers every chunk is an allocation of its own, so that they see its reuse.
constexpr bool kPool = !kSanitized;

constexpr std::size_t kGrain = 32;
constexpr std::size_t kClasses = 16;  // chunks of 32, 64, ... 512 bytes
// A page's worth: dense with long-lived chunks, a block pins no page it does not fill, and
// the process grows by a page at a time as connections come, not by a large step.
constexpr std::size_t kBlockBytes = 4096;

struct FreeChunk {
    FreeChunk* next;
};

struct ThreadChunks {
    std::array<FreeChunk*, kClasses> free{};
};

ThreadChunks& Chunks() {
    thread_local ThreadChunks chunks;
    return chunks;
}

// Every block ever taken, so they stay reachable for the life of the process.
std::mutex blocks_mutex;
std::vector<void*>& Blocks() {
    static auto* blocks = new std::vector<void*>();
    return *blocks;
}

std::size_t ClassOf(std::size_t size) {
    return (size + kGrain - 1) / kGrain - 1;
}

void Refill(std::size_t cls) {
    // A page of its own, outside the heaps: mixed into a heap, a block that lives for good
    // pins the pages it straddles, and trimming cannot give back what the connections of a
    // burst freed around it.
    void* block =
        ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (block == MAP_FAILED) {
        throw std::bad_alloc();
    }
    {
        const std::lock_guard lock(blocks_mutex);
        Blocks().push_back(block);
    }
    const std::size_t chunk = (cls + 1) * kGrain;
    auto* bytes = static_cast<std::byte*>(block);
    FreeChunk*& head = Chunks().free[cls];
    for (std::size_t off = 0; off + chunk <= kBlockBytes; off += chunk) {
        auto* c = reinterpret_cast<FreeChunk*>(bytes + off);
        c->next = head;
        head = c;
    }
}

}  // namespace

void* ConnectionMemoryTake(std::size_t size) {
    if (!kPool || size == 0 || size > kGrain * kClasses) {
        return ::operator new(size);
    }
    const std::size_t cls = ClassOf(size);
    FreeChunk*& head = Chunks().free[cls];
    if (head == nullptr) {
        Refill(cls);
    }
    FreeChunk* c = head;
    // Refill has filled the thread's list, which the analyzer loses track of.
    head = c->next;  // NOLINT(clang-analyzer-core.NullDereference)
    return c;
}

void ConnectionMemoryGive(void* p, std::size_t size) noexcept {
    if (!kPool || size == 0 || size > kGrain * kClasses) {
        ::operator delete(p);
        return;
    }
    FreeChunk*& head = Chunks().free[ClassOf(size)];
    auto* c = static_cast<FreeChunk*>(p);
    c->next = head;
    head = c;
}

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

struct ThreadBuffers {
    std::array<char, kReadChunk> read;
    std::unique_ptr<std::string> out;
};

ThreadBuffers& Buffers() {
    thread_local const auto buffers = std::make_unique<ThreadBuffers>();
    // The analyzer takes the thread_local for a local that dies at the return.
    return *buffers;  // NOLINT(clang-analyzer-cplusplus.NewDelete)
}
thread_local bool thread_buffers_used = false;
thread_local std::size_t memory_released = 0;

}  // namespace

std::span<char> ThreadReadBuffer() {
    thread_buffers_used = true;
    return Buffers().read;
}

std::unique_ptr<std::string>& ThreadOutputSpare() {
    thread_buffers_used = true;
    return Buffers().out;
}

bool TakeThreadBuffersUsed() {
    const bool used = thread_buffers_used;
    thread_buffers_used = false;
    return used;
}

void ReleaseThreadBuffers() {
    ThreadBuffers& buffers = Buffers();
    buffers.out.reset();
    platform::ReleasePages(buffers.read.data(), buffers.read.size());
}

void CountMemoryRelease() {
    ++memory_released;
}

std::size_t MemoryReleasesOnThisThread() {
    return memory_released;
}

#if SERVICE_GLIBC
namespace {
// The sanitizers bring allocators of their own, so the C library's allocator settings and
// trimming below mean nothing there. Worse, its allocator would be first set up by a loop
// thread (every other allocation goes to the sanitizer), which miscounts the threads
// attached to its main heap and trips its own check when threads end.
constexpr bool kTuneSystemAllocator = !kSanitized;
}  // namespace

// Large blocks (a long divisor list, a request body, a long reply's generator and the output
// buffer of a reader that stalls) always get pages of their own, which go back to the system
// the moment they are freed. Left to itself, glibc raises this threshold after such a block
// is freed and carves later ones out of its heaps, where the small objects of connections
// that stay open pin the pages they freed.
//
// Each loop's thread has a heap of its own, whose free top glibc keeps until it exceeds the
// trim threshold, and then shrinks to the top pad, 128 KiB each by default; a heap trim does
// not touch it. Per loop, that is what a burst would leave behind for good: so the top goes
// back once it exceeds 64 KiB, down to 16 KiB.
void TuneAllocator() {
    if (kTuneSystemAllocator) {
        // At start-up, before the loops' threads exist.
        // NOLINTBEGIN(concurrency-mt-unsafe)
        (void)::mallopt(M_MMAP_THRESHOLD, 32 * 1024);
        (void)::mallopt(M_TRIM_THRESHOLD, 64 * 1024);
        (void)::mallopt(M_TOP_PAD, 16 * 1024);
        // NOLINTEND(concurrency-mt-unsafe)
    }
}
bool TrimsHeap() {
    return kTuneSystemAllocator;
}
// glibc returns only the top of a heap by itself; this returns whole free pages anywhere.
void TrimHeap() {
    (void)::malloc_trim(0);
}
#else
// POSIX has neither setting nor trimming: the allocator keeps what it keeps, so after a
// burst the process may stay nearer its peak.
void TuneAllocator() {}
bool TrimsHeap() {
    return false;
}
void TrimHeap() {}
#endif

}  // namespace server

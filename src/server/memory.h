// Where the server's memory policy lives: the chunks for objects that live as long as a
// connection, and the allocator's own settings and trimming (server/trim.h runs the trims).
#pragma once

#include <cstddef>

namespace server {

// --- Connection chunks ----------------------------------------------------------------------
// Memory for the small objects that live as long as a connection: the connection itself and
// its pending readiness wait. They are taken from blocks of their own, apart from the heap
// where request and reply state comes and goes. Mixed into that heap, each of them lands in
// a hole that some reply left, and a page that holds one live object cannot go back to the
// system: after a burst of long replies, every connection that stays open would keep a page
// or two of freed memory with it.
//
// Blocks are kept for reuse, never returned; chunks are handed out per thread and may be
// given back on any thread. Sizes above a few hundred bytes come from the heap as usual.
[[nodiscard]] void* ConnectionMemoryTake(std::size_t size);
void ConnectionMemoryGive(void* p, std::size_t size) noexcept;

// --- Heap trimming and allocator tuning ----------------------------------------------------
// Once, before the loops start: makes large blocks take pages of their own. Does nothing
// where the allocator offers no such setting.
void TuneAllocator();
// Whether TrimHeap gives anything back; where it does not, the loops run no timer for it.
[[nodiscard]] bool TrimsHeap();
// Gives free pages inside the heaps back to the system.
void TrimHeap();

}  // namespace server

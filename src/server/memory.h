// Where the server's memory policy lives: the chunks for objects that live as long as a
// connection, and the allocator's own settings and trimming (server/trim.h runs the trims).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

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

// --- Buffers a connection borrows for one wake-up ---------------------------------------
// Per thread: the read buffer, whose bytes the session consumes (or copies) before the
// wake-up ends, and a warm output buffer that a session takes while it has none and gives
// back once everything in it is sent, so an idle connection holds neither. Taking either
// marks the buffers used (TakeThreadBuffersUsed).
[[nodiscard]] std::span<char> ThreadReadBuffer();
[[nodiscard]] std::unique_ptr<std::string>& ThreadOutputSpare();
// Whether the buffers were taken since the last call.
[[nodiscard]] bool TakeThreadBuffersUsed();
// For a loop at rest: their memory goes back to the system.
void ReleaseThreadBuffers();

// --- Releases -----------------------------------------------------------------------------
// A connection on this thread ended, or went idle after an exchange that outlasted one
// wake-up (a long reply, a slow reader): both free what the allocator may be asked to give
// back, and the loop trims its heap after such events.
void CountMemoryRelease();
// How many so far on the calling thread.
[[nodiscard]] std::size_t MemoryReleasesOnThisThread();

// --- Heap trimming and allocator tuning ----------------------------------------------------
// Once, before the loops start: makes large blocks take pages of their own. Does nothing
// where the allocator offers no such setting.
void TuneAllocator();
// Whether TrimHeap gives anything back; where it does not, the loops run no timer for it.
[[nodiscard]] bool TrimsHeap();
// Gives free pages inside the heaps back to the system.
void TrimHeap();

}  // namespace server

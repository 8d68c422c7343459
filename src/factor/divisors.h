// The positive divisors of a number in ascending order, generated from its prime powers:
// listed whole, or block by block for numbers with too many divisors to hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "factor/factorize.h"

namespace factor {

// How many divisors the factorised number has: the product of (exponent + 1).
[[nodiscard]] std::size_t DivisorCount(const Factorization& f);

// Writes every divisor of the product of these prime powers, ascending, into out, whose size
// must be that product's divisor count; scratch must hold at least out.size() / 2 values and
// its contents are overwritten. The primes need not be in order; the product must be below
// 2^63. Allocates nothing.
void ListDivisors(std::span<const PrimePower> powers, std::span<std::int64_t> out,
                  std::span<std::int64_t> scratch);
// The same for a whole factorisation.
void ListDivisors(const Factorization& f, std::span<std::int64_t> out,
                  std::span<std::int64_t> scratch);

// Every positive divisor of n in ascending order; empty when n is 0 or negative.
[[nodiscard]] std::vector<std::int64_t> Divisors(std::int64_t n);

// The divisors of a factorised number in ascending order, a block of at most kBlock at a
// time, for lists too long to hold whole (9200527969062830400 has 161 280 divisors, 1.3 MB
// as a list). It keeps two short sorted lists whose products are the divisors, at most
// kMostSteps values and a few hundred, and a position in each product run; its size does not
// grow with the count beyond that.
class DivisorBlocks {
public:
    static constexpr std::size_t kBlock = 2048;
    // The buckets a window's values are sorted into.
    static constexpr std::size_t kBuckets = kBlock;
    // The most values the longer of the two lists takes.
    static constexpr std::size_t kMostSteps = 1800;

    // The number (the product of the powers) must be below 2^63. The first window of values
    // looked at is [1, 1 + w), w the largest power of two up to first_width (and 2^62); any
    // width gives the same divisors, only the count of windows it takes to find them changes.
    explicit DivisorBlocks(const Factorization& f, std::uint64_t first_width = kBlock);
    // The lists may point into the object itself.
    DivisorBlocks(const DivisorBlocks&) = delete;
    DivisorBlocks& operator=(const DivisorBlocks&) = delete;

    // The next divisors in ascending order, continuing where the previous block ended; empty
    // once every divisor has been handed out, and from then on. The view lives until the next
    // call or the object's end.
    [[nodiscard]] std::span<const std::int64_t> Next();

private:
    // Sorts the count values of unsorted_, all at least lo, into block_; bucket_start_ holds
    // how many fall into each of the first buckets (offset from lo shifted right by shift),
    // one place on.
    void SortWindow(std::size_t count, std::size_t buckets, std::uint64_t lo, int shift);

    std::uint64_t n_ = 1;
    // Every divisor is exactly one product runs_[i] * steps_[j]: the two lists are the
    // divisors of two complementary groups of the prime powers, each ascending. Run i is
    // runs_[i] times steps_, an ascending sequence; cursor_[i] is its first value not yet
    // handed out, and runs before first_run_ are used up.
    std::span<std::uint64_t> runs_;
    std::span<std::uint64_t> steps_;
    std::span<std::uint32_t> cursor_;
    std::span<std::uint32_t> window_end_;  // per run: where it leaves the current window
    // Where the four live: in the object itself, which every number below 2^63 fits (the
    // longest reply takes 96 runs and 1680 steps; no pattern of exponents needs more than
    // 128 runs or 1864 values in all), and on the heap only past that. Inline, they leave no
    // holes in the heap when a long reply ends, for the small objects of the connections
    // that stay open to pin.
    static constexpr std::size_t kInlineValues = 1864;
    static constexpr std::size_t kInlineRuns = 128;
    std::array<std::uint64_t, kInlineValues> values_inline_;
    std::array<std::uint32_t, 2 * kInlineRuns> positions_inline_;
    std::vector<std::uint64_t> values_spill_;
    std::vector<std::uint32_t> positions_spill_;
    std::size_t first_run_ = 0;
    std::uint64_t lo_ = 1;  // every divisor below it has been handed out
    // The next window is 2^width_log_ values wide, adapted to the density.
    static constexpr int kWidestLog = 62;
    static constexpr std::uint64_t kWidest = std::uint64_t{1} << kWidestLog;
    int width_log_;

    // A window's divisors as the runs yield them, the counts of its buckets, then sorted.
    std::array<std::int64_t, kBlock> unsorted_;
    // One more than kBuckets, rounded up to whole groups of eight for the starts.
    std::array<std::uint16_t, (kBuckets + 1 + 7) / 8 * 8> bucket_start_;
    std::array<std::int64_t, kBlock> block_;
};

}  // namespace factor

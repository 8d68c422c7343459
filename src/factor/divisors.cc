// The positive divisors of a number in ascending order, generated from its prime powers:
// listed whole, or block by block for numbers with too many divisors to hold.
#include "factor/divisors.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace factor {

namespace {

// Windows are 2^k values wide, so a value's bucket is its offset shifted right: the buckets
// of a window of at most kBuckets values are the values themselves, one each, and a wider
// window's are 2^(k - 11) values each. A shift spares every value a 128-bit multiplication,
// once as the runs yield it and once as it is placed.
constexpr int kBucketBits = std::countr_zero(DivisorBlocks::kBuckets);
static_assert(DivisorBlocks::kBuckets == std::size_t{1} << kBucketBits);

int BucketShift(int width_log) {
    return width_log > kBucketBits ? width_log - kBucketBits : 0;
}

std::size_t CountOf(std::span<const PrimePower> powers) {
    std::size_t count = 1;
    for (const PrimePower& pp : powers) {
        count *= static_cast<std::size_t>(pp.exponent) + 1;
    }
    return count;
}

// The divisors of powers, ascending, into out (exactly their count long); list and scratch
// are work space of at least that count and half of it.
void SortedDivisors(std::span<const PrimePower> powers, std::span<std::uint64_t> out,
                    std::span<std::int64_t> list, std::span<std::int64_t> scratch) {
    const std::span<std::int64_t> whole = list.first(out.size());
    ListDivisors(powers, whole, scratch.first(out.size() / 2));
    std::copy(whole.begin(), whole.end(), out.begin());
}

}  // namespace

std::size_t DivisorCount(const Factorization& f) {
    return CountOf(std::span(f.powers).first(f.count));
}

// The divisors are built one prime power p^e at a time. With `base` the sorted divisors of
// the part handled so far, the divisors up to p^k are base merged with (divisors up to
// p^(k-1)) * p: both runs are sorted, so a merge keeps the list sorted without any sort.
// The merge runs from the back, writing in place over the shorter list it reads, which is
// safe because the write position never falls below the read position of that list.
void ListDivisors(std::span<const PrimePower> powers, std::span<std::int64_t> out,
                  std::span<std::int64_t> scratch) {
    assert(out.size() == CountOf(powers));
    out[0] = 1;
    std::size_t size = 1;
    for (const PrimePower& pp : powers) {
        const auto p = static_cast<std::int64_t>(pp.prime);
        assert(size <= scratch.size());
        const std::span<std::int64_t> base = scratch.first(size);
        std::copy_n(out.begin(), size, base.begin());
        std::size_t have = size;  // out[0, have): the divisors up to p^(k-1), sorted
        for (int k = 1; k <= pp.exponent; ++k) {
            std::size_t from_have = have;
            std::size_t from_base = size;
            std::size_t write = have + size;
            while (from_base != 0) {
                if (from_have != 0 && out[from_have - 1] * p > base[from_base - 1]) {
                    out[--write] = out[from_have - 1] * p;
                    --from_have;
                } else {
                    out[--write] = base[--from_base];
                }
            }
            // What is left of the scaled run already sits in its place, unscaled.
            for (std::size_t j = 0; j < from_have; ++j) {
                out[j] *= p;
            }
            have += size;
        }
        size = have;
    }
}

void ListDivisors(const Factorization& f, std::span<std::int64_t> out,
                  std::span<std::int64_t> scratch) {
    ListDivisors(std::span(f.powers).first(f.count), out, scratch);
}

std::vector<std::int64_t> Divisors(std::int64_t n) {
    std::vector<std::int64_t> divisors;
    if (n <= 0) {
        return divisors;
    }
    const Factorization f = Factorize(static_cast<std::uint64_t>(n));
    divisors.resize(DivisorCount(f));
    std::vector<std::int64_t> scratch(divisors.size() / 2);
    ListDivisors(f, divisors, scratch);
    return divisors;
}

namespace {

// How many prime powers of each exponent go to the steps: among the choices whose two lists
// fit the object, the one whose steps are the most within a bound. Powers of one exponent
// are alike for the counts, so only how many of a group is chosen matters, never which.
struct Deal {
    std::array<int, Factorization::kMaxPrimes> taken{};  // per group of one exponent
    std::size_t count = 0;                               // their divisor count
    bool fits = false;
};

struct DealBounds {
    std::size_t most_steps;  // the most divisors the steps may have
    std::size_t total;       // the number's divisor count
    std::size_t values;      // what the object holds: values of both lists, and runs
    std::size_t runs;
};

void BestDeal(std::span<const int> exponents, std::span<const int> sizes, std::size_t group,
              std::size_t count, const DealBounds& bounds, Deal& chosen, Deal& best) {
    if (group == exponents.size()) {
        const std::size_t other = bounds.total / count;
        const bool fits = count + other <= bounds.values && std::min(count, other) <= bounds.runs;
        if (fits > best.fits || (fits == best.fits && count > best.count)) {
            best = chosen;
            best.count = count;
            best.fits = fits;
        }
        return;
    }
    const auto divisors = static_cast<std::size_t>(exponents[group]) + 1;
    std::size_t with = count;
    for (int taken = 0; taken <= sizes[group] && with <= bounds.most_steps;
         ++taken, with *= divisors) {
        chosen.taken[group] = taken;
        BestDeal(exponents, sizes, group + 1, with, bounds, chosen, best);
    }
}

}  // namespace

// The prime powers are dealt to the steps so that their divisor count is the largest within
// kMostSteps, and the rest to the runs: few runs, because every window visits each live run,
// and a steps list that fits the object. 161 280 divisors take 96 runs of 1680 steps, 103 680
// take 60 runs of 1728. The smaller group gives the runs.
DivisorBlocks::DivisorBlocks(const Factorization& f, std::uint64_t first_width)
    : width_log_(static_cast<int>(
                     std::bit_width(std::min(std::max<std::uint64_t>(first_width, 1), kWidest))) -
                 1) {
    std::array<PrimePower, Factorization::kMaxPrimes> by_exponent{};
    std::copy_n(f.powers.begin(), f.count, by_exponent.begin());
    std::stable_sort(
        by_exponent.begin(), by_exponent.begin() + static_cast<std::ptrdiff_t>(f.count),
        [](const PrimePower& a, const PrimePower& b) { return a.exponent > b.exponent; });
    std::array<int, Factorization::kMaxPrimes> exponents{};
    std::array<int, Factorization::kMaxPrimes> sizes{};
    std::size_t groups = 0;
    for (std::size_t i = 0; i < f.count; ++i) {
        if (i == 0 || by_exponent[i].exponent != by_exponent[i - 1].exponent) {
            exponents[groups++] = by_exponent[i].exponent;
        }
        ++sizes[groups - 1];
    }
    Deal chosen;
    Deal best;
    const DealBounds bounds{kMostSteps, DivisorCount(f), kInlineValues, kInlineRuns};
    BestDeal(std::span(exponents).first(groups), std::span(sizes).first(groups), 0, 1, bounds,
             chosen, best);
    std::array<PrimePower, Factorization::kMaxPrimes> group[2]{};
    std::size_t size[2] = {0, 0};
    std::size_t count[2] = {1, 1};
    std::size_t in_group = 0;  // how many of the current exponent's group are dealt
    for (std::size_t i = 0, g = 0; i < f.count; ++i) {
        if (i != 0 && by_exponent[i].exponent != by_exponent[i - 1].exponent) {
            ++g;
            in_group = 0;
        }
        const PrimePower& pp = by_exponent[i];
        const int to = in_group++ < static_cast<std::size_t>(best.taken[g]) ? 1 : 0;
        group[to][size[to]++] = pp;
        count[to] *= static_cast<std::size_t>(pp.exponent) + 1;
        for (int e = 0; e < pp.exponent; ++e) {
            n_ *= pp.prime;
        }
    }
    const int small = count[0] <= count[1] ? 0 : 1;
    const std::size_t runs = count[small];
    const std::size_t steps = count[1 - small];
    std::span<std::uint64_t> values(values_inline_);
    std::span<std::uint32_t> positions(positions_inline_);
    if (runs + steps > kInlineValues || runs > kInlineRuns) {
        values_spill_.resize(runs + steps);
        positions_spill_.resize(2 * runs);
        values = values_spill_;
        positions = positions_spill_;
    }
    runs_ = values.first(runs);
    steps_ = values.subspan(runs, steps);
    cursor_ = positions.first(runs);
    window_end_ = positions.subspan(runs, runs);
    std::fill(cursor_.begin(), cursor_.end(), 0);
    // The block arrays are free until the first call of Next: work space for the merges,
    // where the lists fit.
    std::vector<std::int64_t> list;
    std::vector<std::int64_t> scratch;
    std::span<std::int64_t> list_space(unsorted_);
    std::span<std::int64_t> scratch_space(block_);
    if (steps > kBlock) {
        list.resize(steps);
        scratch.resize(steps / 2 + 1);
        list_space = list;
        scratch_space = scratch;
    }
    SortedDivisors(std::span(group[small]).first(size[small]), runs_, list_space, scratch_space);
    SortedDivisors(std::span(group[1 - small]).first(size[1 - small]), steps_, list_space,
                   scratch_space);
}

// Each call takes the divisors of one window [lo_, lo_ + 2^k) of values: every live run
// contributes the stretch of its values that falls inside, found by walking on from its
// cursor. The window's width follows the density of divisors seen so far, aiming at half a
// block (the power of two nearest to that); a window that would overfill the block is halved
// and taken again (a window of width 1 holds at most one divisor, so this ends). Cursors
// move only once a window is taken.
std::span<const std::int64_t> DivisorBlocks::Next() {
    const std::size_t steps = steps_.size();
    while (first_run_ < runs_.size()) {
        // Some run has values left, all at most n_, so lo_ <= n_ here.
        const std::uint64_t hi = lo_ + std::min(std::uint64_t{1} << width_log_, n_ + 1 - lo_);
        const int shift = BucketShift(width_log_);
        const std::size_t buckets = std::size_t{1} << (width_log_ - shift);
        // Only the buckets this window has are counted, and their starts worked out, eight at
        // a time.
        std::fill_n(bucket_start_.begin(), (buckets + 1 + 7) / 8 * 8, 0);
        std::size_t count = 0;
        std::size_t last_run = first_run_;
        bool overfull = false;
        // A run starts at runs_[i] * 1; runs are ascending, so from the first run that starts
        // at or past hi on, none reaches into this window.
        for (; last_run < runs_.size() && runs_[last_run] < hi; ++last_run) {
            const std::uint64_t r = runs_[last_run];
            std::uint32_t end = cursor_[last_run];
            // One bound for both ends, the run's and the block's; products of the two groups
            // divide n_, which is below 2^63: no overflow.
            const std::uint32_t limit =
                static_cast<std::uint32_t>(std::min<std::size_t>(steps, end + (kBlock - count)));
            for (; end < limit; ++end) {
                const std::uint64_t v = r * steps_[end];
                if (v >= hi) {
                    break;
                }
                unsorted_[count++] = static_cast<std::int64_t>(v);
                ++bucket_start_[((v - lo_) >> shift) + 1];
            }
            if (end == limit && end < steps && r * steps_[end] < hi) {
                overfull = true;  // the block is full and this run goes on in the window
                break;
            }
            window_end_[last_run] = end;
        }
        if (overfull) {
            width_log_ = std::max(width_log_ - 1, 0);
            continue;
        }
        // The next width: this one times the power of two nearest to half a block over the
        // count, at most 64 times as wide, at most 2^62.
        const int grow =
            count == 0
                ? 6
                : std::min<int>(
                      6, static_cast<int>(std::lround(std::log2(static_cast<double>(kBlock) / 2.0 /
                                                                static_cast<double>(count)))));
        width_log_ = std::clamp(width_log_ + grow, 0, kWidestLog);
        std::copy(window_end_.begin() + static_cast<std::ptrdiff_t>(first_run_),
                  window_end_.begin() + static_cast<std::ptrdiff_t>(last_run),
                  cursor_.begin() + static_cast<std::ptrdiff_t>(first_run_));
        while (first_run_ < runs_.size() && cursor_[first_run_] == steps) {
            ++first_run_;
        }
        const std::uint64_t lo = lo_;
        lo_ = hi;
        if (count != 0) {
            SortWindow(count, buckets, lo, shift);
            return std::span(block_).first(count);
        }
    }
    return {};
}

// A bucket sort: the window is cut into kBuckets buckets of equal width, counted as the runs
// yield the values, so with the half block a window aims at most buckets hold one value or
// none, and each value lands in its bucket in one pass. The bucket index grows with the
// value, so only values within one bucket can be out of order; an insertion pass puts those
// right. Comparison sorting a whole block instead costs about three times as much.
void DivisorBlocks::SortWindow(std::size_t count, std::size_t buckets, std::uint64_t lo,
                               int shift) {
#if defined(__SSE2__)
    // The counts become starts eight at a time: within a register, adding it shifted by one,
    // two and four counts sums each count with those before it, and the registers' running
    // total goes into all eight. No sum exceeds kBlock, so no count spills into the next.
    std::uint16_t before = 0;
    for (std::size_t b = 0; b <= buckets; b += 8) {
        auto* const at = reinterpret_cast<__m128i*>(&bucket_start_[b]);
        __m128i counts = _mm_loadu_si128(at);
        counts = _mm_add_epi16(counts, _mm_slli_si128(counts, 2));
        counts = _mm_add_epi16(counts, _mm_slli_si128(counts, 4));
        counts = _mm_add_epi16(counts, _mm_slli_si128(counts, 8));
        _mm_storeu_si128(at, _mm_add_epi16(counts, _mm_set1_epi16(static_cast<short>(before))));
        before = static_cast<std::uint16_t>(before + _mm_extract_epi16(counts, 7));
    }
#else
    // The counts become starts four at a time: within a word, adding the word shifted by one
    // and then by two counts sums each count with those before it; the words' running total
    // then goes into all four. No sum exceeds kBlock, so no count spills into the next.
    std::uint64_t before = 0;
    for (std::size_t b = 0; b <= buckets; b += 4) {
        std::uint64_t word;
        std::memcpy(&word, &bucket_start_[b], sizeof word);
        word += word << 16;
        word += word << 32;
        const std::uint64_t starts = word + before * 0x0001'0001'0001'0001;
        std::memcpy(&bucket_start_[b], &starts, sizeof starts);
        before += word >> 48;
    }
#endif
    // bucket_start_[b] is now where bucket b starts; placing advances it to where it ends.
    for (std::size_t i = 0; i < count; ++i) {
        const auto v = static_cast<std::uint64_t>(unsorted_[i]);
        block_[bucket_start_[(v - lo) >> shift]++] = unsorted_[i];
    }
    // In a window no wider than the buckets, each value has a bucket of its own: in order.
    if (shift == 0) {
        return;
    }
    // Each value moves back at most past the others of its bucket, which are few when the
    // divisors spread over the window. Where they bunch instead, the moves add up, and past
    // a few per value the rest is sorted whole, so that no bunch costs quadratic time. Most
    // values are already in place: one comparison with the value before settles them, and
    // only the rest are moved and stored again.
    std::size_t moves = 0;
    for (std::size_t i = 1; i < count; ++i) {
        const std::int64_t v = block_[i];
        if (block_[i - 1] <= v) {
            continue;
        }
        std::size_t j = i;
        for (; j > 0 && block_[j - 1] > v; --j) {
            block_[j] = block_[j - 1];
        }
        block_[j] = v;
        moves += i - j;
        if (moves > 8 * count) {
            std::sort(block_.begin(), block_.begin() + static_cast<std::ptrdiff_t>(count));
            return;
        }
    }
}

}  // namespace factor

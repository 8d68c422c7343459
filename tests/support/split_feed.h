// Feeding a parser the same bytes in every way they can arrive from a socket: whole, split
// once at every point, and one byte at a time, each piece in an exact-size heap buffer.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// A heap copy exactly as long as bytes, so a read one past the end is a heap overflow that
// AddressSanitizer reports. The buffer is new on every call, so a parser that kept a pointer
// from an earlier call reads freed memory instead of quietly seeing the same bytes.
class ExactCopy {
public:
    explicit ExactCopy(std::string_view bytes)
        : data_(std::make_unique<char[]>(bytes.size())), size_(bytes.size()) {
        if (size_ != 0) {
            std::memcpy(data_.get(), bytes.data(), size_);
        }
    }
    [[nodiscard]] std::string_view view() const { return {data_.get(), size_}; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_;
};

// Calls f(how, ends) once per way of delivering size bytes. ends lists, call by call, how many
// bytes have arrived in total (ascending, the last one is size): {size}; {k, size} for every
// k in 1..size-1; and {1, 2, ..., size}. how names the plan for SCOPED_TRACE.
template <typename F>
void ForEachFeedPlan(std::size_t size, F&& f) {
    f(std::string("whole"), std::vector<std::size_t>{size});
    for (std::size_t k = 1; k < size; ++k) {
        f("split at " + std::to_string(k), std::vector<std::size_t>{k, size});
    }
    std::vector<std::size_t> ends;
    for (std::size_t k = 1; k <= size; ++k) {
        ends.push_back(k);
    }
    if (size > 1) {
        f(std::string("byte by byte"), ends);
    }
}

}  // namespace testing_support

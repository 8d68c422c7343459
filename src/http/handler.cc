#include "http/handler.h"

#include <algorithm>
#include <cassert>

namespace http {

std::string_view HeaderMap::ValueOf(const Entry& e) const {
    if (e.offset < inline_.size()) {
        return {inline_.data() + e.offset, e.length};
    }
    return std::string_view(overflow_).substr(e.offset - inline_.size(), e.length);
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
    Entry stored{name, 0, value.size()};
    if (inline_used_ + value.size() <= inline_.size()) {
        std::copy(value.begin(), value.end(), inline_.begin() + static_cast<long>(inline_used_));
        stored.offset = inline_used_;
        inline_used_ += value.size();
    } else {
        stored.offset = inline_.size() + overflow_.size();
        overflow_.append(value);
    }
    for (std::size_t i = 0; i < count_; ++i) {
        if (entries_[i].name == name) {
            entries_[i] = stored;  // the old value's bytes stay unused until Clear
            return;
        }
    }
    assert(count_ < kMaxFields && "handlers set only a few fixed header names");
    if (count_ < kMaxFields) {
        entries_[count_++] = stored;
    }
}

std::string_view HeaderMap::Get(std::string_view name) const {
    for (std::size_t i = 0; i < count_; ++i) {
        if (entries_[i].name == name) {
            return ValueOf(entries_[i]);
        }
    }
    return {};
}

std::size_t HeaderMap::SortedFields(std::span<Field> out) const {
    const std::size_t n = std::min(out.size(), count_);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = {entries_[i].name, ValueOf(entries_[i])};
    }
    // An insertion sort: a reply has a field or two, where a general sort's set-up costs more
    // than the sorting; names are distinct, so the order is the same either way.
    for (std::size_t i = 1; i < n; ++i) {
        const Field moving = out[i];
        std::size_t j = i;
        for (; j > 0 && moving.name < out[j - 1].name; --j) {
            out[j] = out[j - 1];
        }
        out[j] = moving;
    }
    return n;
}

void HeaderMap::Clear() {
    count_ = 0;
    inline_used_ = 0;
    overflow_.clear();
}

std::string_view Request::PathValue(std::string_view name) const {
    for (std::size_t i = 0; i < path_var_count; ++i) {
        if (path_vars[i].name == name) {
            return path_vars[i].value;
        }
    }
    return {};
}

}  // namespace http

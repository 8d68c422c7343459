/*
 * Stores reply header fields in fixed arrays kept in name order, and looks up path variables by
 * name. Set copies a value's bytes into the inline array or the overflow string and records an
 * offset, which the lookups resolve through ValueOf. Clear rewinds both stores along with the
 * entries.
 */
#include "http/handler.h"

#include <algorithm>
#include <cassert>

namespace http {

HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
    if (this != &other) {
        // Entries hold offsets, not pointers to values, so copied ones resolve against this map's
        // own storage.
        std::copy_n(other.entries_.begin(), other.count_, entries_.begin());
        count_ = other.count_;
        std::copy_n(other.inline_.begin(), other.inline_used_, inline_.begin());
        inline_used_ = other.inline_used_;
        overflow_ = other.overflow_;
    }
    return *this;
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
    Entry stored{name.data(), name.size(), 0, value.size()};
    if (inline_used_ + value.size() <= inline_.size()) {
        std::copy(value.begin(), value.end(), inline_.begin() + static_cast<long>(inline_used_));
        stored.offset = inline_used_;
        inline_used_ += value.size();
    } else {
        // Offsets from 128 up mean the overflow string: with 100 inline bytes used, a first
        // 40-byte value gets 128, which ValueOf turns back into position 0.
        stored.offset = inline_.size() + overflow_.size();
        overflow_.append(value);
    }
    // Insertion into the sorted entries: a reply has a field or two, where anything cleverer
    // costs more than it saves.
    std::size_t at = 0;
    for (; at < count_; ++at) {
        const std::string_view here(entries_[at].name, entries_[at].name_length);
        if (here == name) {
            entries_[at] = stored;  // the old value's bytes stay unused until Clear
            return;
        }
        if (name < here) {
            break;
        }
    }
    assert(count_ < kMaxFields && "handlers set only a few fixed header names");
    // Replacing a name in a full map has already returned above; a ninth name is dropped where
    // assert is compiled out.
    if (count_ >= kMaxFields) {
        return;
    }
    // Shifts from the back so no entry is overwritten before it has moved.
    for (std::size_t i = count_; i > at; --i) {
        entries_[i] = entries_[i - 1];
    }
    entries_[at] = stored;
    ++count_;
}

std::string_view HeaderMap::Get(std::string_view name) const {
    for (std::size_t i = 0; i < count_; ++i) {
        if (std::string_view(entries_[i].name, entries_[i].name_length) == name) {
            return ValueOf(entries_[i]);
        }
    }
    return {};
}

std::size_t HeaderMap::SortedFields(std::span<Field> out) const {
    const std::size_t n = std::min(out.size(), count_);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = SortedField(i);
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
        // Names are a word or so: compared here byte by byte rather than through a call.
        const std::string_view have = path_vars[i].name;
        // Sizes must match first, because equal reads have.size() bytes from name.
        if (have.size() == name.size() && std::equal(have.begin(), have.end(), name.begin())) {
            return path_vars[i].value;
        }
    }
    return {};
}

}  // namespace http

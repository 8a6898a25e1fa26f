// A few values kept by name, the oldest giving way to a new one: for what is costly to look up
// by name (a converter opened for a charset, a charset's code page) and asked for again and
// again with the same few names. Names compare ignoring ASCII case.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/text/ascii_case.h"

namespace sorvan {

template <class Value, std::size_t Size>
class RecentNames {
public:
    // The value kept for `name`, or null.
    Value* Find(std::string_view name) {
        for (std::size_t k = 0; k < count_; ++k) {
            if (AsciiEqualIgnoreCase(name, entries_[k].first)) {
                return &entries_[k].second;
            }
        }
        return nullptr;
    }

    // Keeps `value` for `name` (which Find did not know), in place of the oldest when full.
    Value& Add(std::string_view name, Value value) {
        std::pair<std::string, Value>& entry = entries_[next_];
        next_ = (next_ + 1) % Size;
        count_ = count_ < Size ? count_ + 1 : Size;
        entry.first.assign(name);
        entry.second = std::move(value);
        return entry.second;
    }

private:
    std::array<std::pair<std::string, Value>, Size> entries_;
    std::size_t count_ = 0;
    std::size_t next_ = 0;
};

}  // namespace sorvan

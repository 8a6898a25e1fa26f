// A set of header names for the filtering readers and writers: compared without regard to the
// case of ASCII letters, and holding the caller's texts without copying them (they must outlive
// the set; they are usually literals).
#pragma once

#include <initializer_list>
#include <set>
#include <string_view>

#include "lib/base/text/ascii_case.h"

namespace sorvan {

class HeaderNameSet {
public:
    HeaderNameSet() = default;
    HeaderNameSet(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            Add(name);
        }
    }

    // A null name is ignored.
    void Add(const char* name) {
        if (name != nullptr) {
            names_.insert(std::string_view(name));
        }
    }
    bool Contains(std::string_view name) const { return names_.find(name) != names_.end(); }
    std::size_t Size() const { return names_.size(); }

private:
    std::set<std::string_view, AsciiLessIgnoreCase> names_;
};

}  // namespace sorvan

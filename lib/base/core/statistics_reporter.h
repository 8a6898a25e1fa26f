// Where components that keep statistics hand them over. The base reporter ignores everything,
// so a component can always be given one; a real reporter overrides what it collects.
#pragma once

#include <cstdint>

namespace sorvan {

class StatisticsReporter {
public:
    virtual ~StatisticsReporter() = default;

    // A group of values begins; `name` labels it.
    virtual void BeginGroup(const char* name) {}
    // One value of the current group.
    virtual void AddValue(const char* name, std::int64_t value) {}
    // How much detail the reporter wants: 0, none beyond the totals.
    virtual int DetailLevel() const { return 0; }
    // The current group is complete.
    virtual void EndGroup() {}
};

}  // namespace sorvan

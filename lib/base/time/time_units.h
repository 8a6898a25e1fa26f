// The time units and the day arithmetic that the clock, the date values, file times and the
// calendar code share.
#pragma once

#include <cstdint>

namespace sorvan {

// 1970-01-01 as a FILETIME: 100-ns ticks since 1601-01-01.
inline constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000LL;
inline constexpr std::int64_t kTicksPerSecond = 10000000;
inline constexpr std::int64_t kSecondsPerDay = 86400;

// Division that rounds toward negative infinity (b != 0).
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace sorvan

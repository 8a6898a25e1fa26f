// Which server versions the client works with.
#pragma once

#include <cstdint>

namespace sorvan {

// The oldest supported server version.
inline constexpr std::uint32_t kOldestServerVersion[3] = {8, 1, 3};

// True for a server of version major.minor.micro from 8.1.3 on, and for one whose major number
// is 0 (a development build). The parts are compared one by one, so a part above 255 cannot
// carry into the next (8.0.259 is older than 8.1.3).
bool IsServerVersionSupported(std::uint32_t major, std::uint32_t minor, std::uint32_t micro);

}  // namespace sorvan

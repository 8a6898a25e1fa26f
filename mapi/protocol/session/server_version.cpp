/*
 * Lets major 0 through first, then compares as tuples, where a later part counts only if the
 * earlier ones tie.
 */
#include "mapi/protocol/session/server_version.h"

#include <tuple>

namespace sorvan {

bool IsServerVersionSupported(std::uint32_t major, std::uint32_t minor, std::uint32_t micro) {
    if (major == 0) {
        return true;
    }
    return std::tie(major, minor, micro) >=
           std::tie(kOldestServerVersion[0], kOldestServerVersion[1], kOldestServerVersion[2]);
}

}  // namespace sorvan

// Mailbox names from hostile input: the check, the run check and the repair must never read or
// write outside the name, and the repair must leave a name the check accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/base/text/mailbox_name.h"
#include "lib/base/text/mailbox_path.h"

namespace {

// An exact-size heap copy, so that the sanitizer sees any access past the name.
std::string Copy(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    if (size > 2 * static_cast<std::size_t>(kMailboxNameLimit)) {
        return 0;
    }
    const std::string name = Copy(data, size);
    const auto length = static_cast<std::int32_t>(size);
    const bool valid = IsValidMailboxName(name.data(), length);
    IsValidEncodedRun(name.data(), length);
    IsValidMailboxPath(name);
    std::string user;
    std::string path;
    SplitUserPath(name, &user, &path);

    std::string repaired = name;
    const bool clean = RepairMailboxName(repaired.data(), length, '_', '.', '_');
    const std::size_t repairedLength = strnlen(repaired.c_str(), repaired.size());
    if (clean && (!valid || repaired != name)) {
        std::abort();
    }
    if (valid && CountPathLevels(name) < kMailboxDepthLimit && !clean) {
        std::abort();
    }
    if (repairedLength > 0 &&
        !IsValidMailboxName(repaired.data(), static_cast<std::int32_t>(repairedLength))) {
        std::abort();
    }
    return 0;
}

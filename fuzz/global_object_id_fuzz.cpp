// GlobalObjectIds and UIDs from hostile input: an identifier read whole writes back byte for
// byte; every UID up to 1021 bytes, and every UID made of an identifier, comes back unchanged
// through the identifier.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "mapi/common/calendar/global_object_id.h"

using sorvan::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    std::unique_ptr<GlobalObjectId> value = ParseGlobalObjectId(data, size);
    Check(value != nullptr);
    std::uint32_t declared = 0;
    if (size >= 40) {
        std::memcpy(&declared, data + 36, 4);  // little-endian hosts
        if (declared <= size - 40) {
            Check(WriteGlobalObjectId(*value) == std::vector<std::uint8_t>(data, data + size));
        }
    }
    const std::string made = GlobalObjectIdToUid(*value);
    if (made.size() <= 1021 && made.find('\0') == std::string::npos) {
        std::unique_ptr<GlobalObjectId> back = UidToGlobalObjectId(made.c_str());
        Check(back != nullptr && GlobalObjectIdToUid(*back) == made);
    }
    std::string uid(reinterpret_cast<const char*>(data), size);
    uid = uid.substr(0, uid.find('\0'));
    if (uid.size() <= 1021) {
        std::unique_ptr<GlobalObjectId> fromUid = UidToGlobalObjectId(uid.c_str());
        Check(fromUid != nullptr && GlobalObjectIdToUid(*fromUid) == uid);
    }
    return 0;
}

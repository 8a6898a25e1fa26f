// The plain describer: the identifier's bytes in hexadecimal.
#include "mapi/fuse/olk_fuse_describe.h"

#include "mapi/runtime/diagnostic_names.h"

namespace sorvan {

// Callers must use the returned pointer, since constant texts are not written to `buffer`. A
// missing identifier is answered first, even without a buffer.
const char* OlkFuseDescribeEntryId(ULONG size, const BYTE* entryId, ProfileContext*, char* buffer,
                                   std::size_t bufferSize) {
    if (size == 0 || entryId == nullptr) {
        return "No entry id";
    }
    if (buffer == nullptr || bufferSize == 0) {
        return "";
    }
    // Sizes are capped at the largest int, so the casts cannot turn negative.
    const int capacity = bufferSize > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(bufferSize);
    const int count = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    return HexDump(count, entryId, buffer, capacity);
}

}  // namespace sorvan

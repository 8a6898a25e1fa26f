// Internal to the value library: small pieces several of its sources share. Not for use outside
// mapi/values.
#pragma once

#include <cstddef>

#include "platform/mapi/mapi_types.h"

namespace sorvan {

// An entry identifier sought in an ordered container: its size and bytes, handed to the
// comparison through the search's context pointer.
struct EntryIdKey {
    ULONG size;
    const BYTE* bytes;
};

// The number of characters of a NUL-terminated UTF-16 text, the terminator not counted.
inline std::size_t WideLength(const WCHAR* text) {
    std::size_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

}  // namespace sorvan

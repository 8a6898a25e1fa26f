// What the folder synchroniser's sources share in private: the holder of an ID looked up in an
// entry-ID map.
#pragma once

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

// A copy of a MAPI buffer the map handed out, freed when it goes.
struct LookedUp {
    ULONG size = 0;
    BYTE* bytes = nullptr;
    LookedUp() = default;
    LookedUp(const LookedUp&) = delete;
    LookedUp& operator=(const LookedUp&) = delete;
    ~LookedUp() {
        if (bytes != nullptr) {
            MAPIFreeBuffer(bytes);
        }
    }
};

}  // namespace sorvan

// Shared by this library's sources, not part of its interface.
#pragma once

#include "platform/mapi/mapi_allocation.h"

namespace mapi::host {

// Frees a block of MAPIAllocateBuffer, and all chained to it, when its owner ends.
struct BufferFree {
    void operator()(void* block) const { MAPIFreeBuffer(block); }
};

}  // namespace mapi::host

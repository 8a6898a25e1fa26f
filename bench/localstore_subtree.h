// What the local store's benchmarks share: the store's IPM subtree, opened for writing. A failure
// ends the program (a benchmark cannot go on without its folder).
#pragma once

#include <cstdlib>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan::bench {

inline LPMAPIFOLDER Subtree(LPMDB store) {
    LPSPropValue id = nullptr;
    LPMAPIFOLDER folder = nullptr;
    ULONG type = 0;
    if (FAILED(HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, &id)) ||
        FAILED(store->OpenEntry(id->Value.bin.cb, reinterpret_cast<LPENTRYID>(id->Value.bin.lpb), nullptr, MAPI_MODIFY,
                                &type, reinterpret_cast<LPUNKNOWN*>(&folder)))) {
        std::abort();
    }
    MAPIFreeBuffer(id);
    return folder;
}

}  // namespace sorvan::bench

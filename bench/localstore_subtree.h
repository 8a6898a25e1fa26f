// What the local store's benchmarks share: the store's IPM subtree, opened for writing (a failure
// ends the program: a benchmark cannot go on without its folder), the number of messages a run
// makes, and the process's peak RSS.
#pragma once

#include <sys/resource.h>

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

// The number of messages a benchmark makes: the environment variable `name` when it holds a
// positive number, else `fallback`.
inline int MessageCount(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

// The process's peak resident set so far, in MB.
inline double PeakRssMb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace sorvan::bench

#include <atomic>
#include <cstring>
#include <mutex>

#include "mapi/common/transport/xp_logon_shared.h"
#include "mapi/values/store_entry_id.h"

namespace sorvan {

namespace {

// The UIDs live in static storage so that the array handed out never moves; the second slot is
// written once, before the count that publishes it.
MAPIUID transportUids[2] = {kStoreProviderUid, {}};
LPMAPIUID transportUidArray[2] = {&transportUids[0], &transportUids[1]};
std::atomic<ULONG> transportUidCount{1};
std::mutex registerLock;

}  // namespace

bool XPLogon::RegisterWrapperUid(const MAPIUID& uid) {
    // A wrapper without an offline store carries the provider's own UID: listing it twice would
    // tell the spooler nothing, and taking the one slot would shut out a later wrapper's own UID.
    if (std::memcmp(&uid, &kStoreProviderUid, sizeof uid) == 0) {
        return false;
    }
    std::lock_guard guard(registerLock);
    if (transportUidCount.load(std::memory_order_relaxed) != 1) {
        return false;
    }
    transportUids[1] = uid;
    transportUidCount.store(2, std::memory_order_release);
    return true;
}

LPMAPIUID* XPLogon::TransportUids(ULONG* count) {
    *count = transportUidCount.load(std::memory_order_acquire);
    return transportUidArray;
}

}  // namespace sorvan

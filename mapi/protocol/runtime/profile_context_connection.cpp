// The context's side of the connection checker: the state other threads report to it, the
// requested check, the pair list and taking a server store out.
#include <algorithm>
#include <utility>

#include "lib/base/time/clock.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/scoped_profile_lock.h"

namespace sorvan {

void ProfileContext::NoteConnectionState(bool success) {
    if (success) {
        firstErrorDate_.store(0, std::memory_order_release);
        connectionLostPending_.store(false, std::memory_order_release);
        reconnectAfterError_.store(false, std::memory_order_release);
        return;
    }
    // The first failure's time stays: later ones must not push the grace time out.
    std::int64_t none = 0;
    firstErrorDate_.compare_exchange_strong(none, std::max<std::int64_t>(CurrentTimeMillis() / 1000, 1),
                                            std::memory_order_acq_rel);
}

bool ProfileContext::GetBackEndOrWait(bool spoolerSide, int ms) {
    const StoreSlot slot = spoolerSide ? kSpoolerSideServerStore : kStoreSideServerStore;
    if (HasStore(slot)) {
        return true;
    }
    if (ms <= 0 || checker_ == nullptr) {
        return false;
    }
    // Not under the context lock: the check itself takes it. The checker lives as long as the
    // context, and callers of the context do not outlive it.
    checker_->RequestCheck(ms);
    return HasStore(slot);
}

void ProfileContext::StopConnectionChecker() {
    // Joined without the context lock: the checker's steps take it.
    checker_.reset();
}

void ProfileContext::AddEntryIdPair(ULONG size1, const BYTE* entryId1, ULONG size2, const BYTE* entryId2) {
    if (size1 > kEntryIdPairLimit || size2 > kEntryIdPairLimit || (size1 != 0 && entryId1 == nullptr) ||
        (size2 != 0 && entryId2 == nullptr)) {
        return;
    }
    EntryIdPair pair;
    pair.first.assign(entryId1, entryId1 + size1);
    pair.second.assign(entryId2, entryId2 + size2);
    ScopedProfileLock lock(*this, true);
    entryIdPairs_.push_back(std::move(pair));
}

bool ProfileContext::TakeEntryIdPair(EntryIdPair* pair) {
    ScopedProfileLock lock(*this, true);
    if (entryIdPairs_.empty()) {
        return false;
    }
    *pair = std::move(entryIdPairs_.back());
    entryIdPairs_.pop_back();
    return true;
}

void ProfileContext::PutBackEntryIdPair(EntryIdPair pair) {
    ScopedProfileLock lock(*this, true);
    entryIdPairs_.push_back(std::move(pair));
}

bool ProfileContext::HasEntryIdPairs() {
    ScopedProfileLock lock(*this, false);
    return !entryIdPairs_.empty();
}

IMsgStore* ProfileContext::DetachStore(StoreSlot slot) {
    if (slot < 0 || slot >= kStoreSlotCount) {
        return nullptr;
    }
    ScopedProfileLock lock(*this, true);
    BeginTransition();
    IMsgStore* store = std::exchange(stores_[slot], nullptr);
    busy_ = false;
    return store;
}

}  // namespace sorvan

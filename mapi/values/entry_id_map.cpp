/*
 * Keeps a one-to-one map between local and remote entry IDs in two sorted arrays, whose records
 * mirror each other and point into one shared buffer per mapping. A position from Search holds
 * only until that index changes, so Add searches again after removing anything. Removal works by
 * local position: a caller starting from a remote ID first crosses over to the local index. The
 * public methods take the lock, and the private helpers rely on it being held. Add broadcasts on
 * the condition WaitForId sleeps on.
 */
#include "mapi/values/entry_id_map.h"

#include <cstring>
#include <new>

#include "mapi/values/provider_allocation.h"
#include "mapi/values/values_internal.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/time.h"

namespace sorvan {
namespace {

// Size decides first, so an 8-byte ID sorts before a 36-byte one whatever their bytes. The test
// for sizes up to four keeps the unsigned size1 - 4 from wrapping; two four-byte IDs hold nothing
// but flags and compare equal.
int CompareInMapOrder(ULONG size1, const BYTE* first, ULONG size2, const BYTE* second) {
    if (size1 != size2) {
        return size1 < size2 ? -1 : 1;
    }
    return size1 <= 4 ? 0 : std::memcmp(first + 4, second + 4, size1 - 4);
}

constexpr int kWaitStepMs = 100;

}  // namespace

// The position matters even when the ID is absent: Add inserts there, which is what keeps the
// index sorted.
bool EntryIdMap::Search(const BTreeArray& index, ULONG size, const BYTE* entryId, std::int32_t* position) {
    EntryIdKey key{size, entryId};
    const auto compare = [](const void* element, void* context) {
        Pair pair;
        std::memcpy(&pair, element, sizeof pair);
        const auto* sought = static_cast<const EntryIdKey*>(context);
        return CompareInMapOrder(sought->size, sought->bytes, pair.keySize, pair.key);
    };
    return index.BinarySearch(compare, &key, 0, index.Count(), position);
}

EntryIdMap::Pair EntryIdMap::PairAt(const BTreeArray& index, std::int32_t position) {
    Pair pair;
    // The record is copied out, so it can still be read after the index changes; its pointers last
    // only as long as the mapping's buffer.
    std::memcpy(&pair, index.At(position), sizeof pair);
    return pair;
}

void EntryIdMap::EraseAt(BTreeArray& index, std::int32_t position) {
    std::int32_t offset = position;
    BTreeNode* leaf = index.LeafAt(&offset);
    (void)index.EraseAt(leaf, offset);  // callers pass positions of present elements
}

// The remote record is found through local.other, which points into the buffer, so the search must
// come before the free. local.key is the start of the block, because Add puts the local ID first,
// and freeing it releases both IDs.
bool EntryIdMap::RemoveMapping(std::int32_t localPosition) {
    const Pair local = PairAt(byLocal_, localPosition);
    std::int32_t remotePosition = 0;
    if (!Search(byRemote_, local.otherSize, local.other, &remotePosition)) {
        return false;
    }
    EraseAt(byRemote_, remotePosition);
    EraseAt(byLocal_, localPosition);
    BYTE* buffer = local.key;
    MAPIFreeBufferAndNull(&buffer);
    return true;
}

HRESULT EntryIdMap::Add(ULONG localSize, const BYTE* local, ULONG remoteSize, const BYTE* remote,
                        bool replace) {
    if (!IsUsableEntryIdKey(localSize, local) || !IsUsableEntryIdKey(remoteSize, remote)) {
        return E_INVALIDARG;
    }
    MonitorGuard guard(&lock_);
    std::int32_t localPosition = 0;
    const bool localMapped = Search(byLocal_, localSize, local, &localPosition);
    if (localMapped) {
        const Pair present = PairAt(byLocal_, localPosition);
        if (CompareInMapOrder(present.otherSize, present.other, remoteSize, remote) == 0) {
            return S_OK;
        }
    }
    std::int32_t remotePosition = 0;
    const bool remoteMapped = Search(byRemote_, remoteSize, remote, &remotePosition);
    // A pair already present has returned above, so a hit on either side is a real conflict here.
    if ((localMapped || remoteMapped) && !replace) {
        return MAPI_E_COLLISION;
    }
    // Both old mappings must be whole before anything changes.
    std::int32_t unused = 0;
    if (localMapped) {
        const Pair present = PairAt(byLocal_, localPosition);
        if (!Search(byRemote_, present.otherSize, present.other, &unused)) {
            return MAPI_E_NOT_FOUND;
        }
    }
    if (remoteMapped) {
        const Pair present = PairAt(byRemote_, remotePosition);
        if (!Search(byLocal_, present.otherSize, present.other, &unused)) {
            return MAPI_E_NOT_FOUND;
        }
    }
    // 64-bit sum: two 32-bit sizes can overflow a ULONG.
    const std::uint64_t total = static_cast<std::uint64_t>(localSize) + remoteSize;
    // Two sizes of 0x80000000 would wrap to 0 in a ULONG; the 64-bit sum is 0x100000000 and is
    // refused.
    if (total > 0xFFFFFFFFu) {
        return E_INVALIDARG;
    }
    void* block = nullptr;
    if (const HRESULT hr = PrivMAPIAllocate(static_cast<ULONG>(total), &block, nullptr); FAILED(hr)) {
        return hr;
    }
    auto* buffer = static_cast<BYTE*>(block);
    std::memcpy(buffer, local, localSize);
    std::memcpy(buffer + localSize, remote, remoteSize);

    if (localMapped) {
        (void)RemoveMapping(localPosition);  // checked whole above
    }
    // Searched again because the removal above may have shifted byRemote_. With L1-R1 and L2-R2
    // mapped, adding L1-R2 first finds R2 at position 1; once R1 is gone it stands at 0.
    if (Search(byRemote_, remoteSize, remote, &remotePosition)) {
        const Pair present = PairAt(byRemote_, remotePosition);
        std::int32_t otherLocal = 0;
        (void)Search(byLocal_, present.otherSize, present.other, &otherLocal);
        (void)RemoveMapping(otherLocal);
    }
    (void)Search(byLocal_, localSize, local, &localPosition);
    (void)Search(byRemote_, remoteSize, remote, &remotePosition);

    const Pair byLocal{localSize, buffer, remoteSize, buffer + localSize};
    const Pair byRemote{remoteSize, buffer + localSize, localSize, buffer};
    void* localSlot = nullptr;
    void* remoteSlot = nullptr;
    // A null slot and a thrown bad_alloc end in the same branch below, where localSlot tells
    // whether the local index has already grown and must shrink back.
    try {
        localSlot = byLocal_.InsertAt(localPosition);
        if (localSlot != nullptr) {
            std::memcpy(localSlot, &byLocal, sizeof byLocal);
            remoteSlot = byRemote_.InsertAt(remotePosition);
        }
    } catch (const std::bad_alloc&) {
    }
    if (remoteSlot == nullptr) {
        // Out of memory for an index node: the old mappings are gone, the new one is not made.
        if (localSlot != nullptr) {
            EraseAt(byLocal_, localPosition);
        }
        MAPIFreeBufferAndNull(&buffer);
        return E_OUTOFMEMORY;
    }
    std::memcpy(remoteSlot, &byRemote, sizeof byRemote);
    // Waiters may be after different IDs, so all of them are woken and each searches again.
    lock_.Broadcast(0);
    return S_OK;
}

HRESULT EntryIdMap::Lookup(EntryIdSide side, ULONG size, const BYTE* entryId, ULONG* outSize, BYTE** out,
                           void* parent) {
    if (!IsUsableEntryIdKey(size, entryId)) {
        return MAPI_E_NOT_FOUND;
    }
    MonitorGuard guard(&lock_);
    BTreeArray& index = Index(side);
    std::int32_t position = 0;
    if (!Search(index, size, entryId, &position)) {
        return MAPI_E_NOT_FOUND;
    }
    const Pair pair = PairAt(index, position);
    *out = nullptr;
    void* copy = nullptr;
    if (const HRESULT hr = PrivMAPIAllocate(pair.otherSize, &copy, parent); FAILED(hr)) {
        *outSize = 0;
        return hr;
    }
    // Copied while the lock is held, since pair.other points into a buffer that another thread's
    // Remove could otherwise free.
    std::memcpy(copy, pair.other, pair.otherSize);
    *out = static_cast<BYTE*>(copy);
    *outSize = pair.otherSize;
    return S_OK;
}

bool EntryIdMap::Contains(EntryIdSide side, ULONG size, const BYTE* entryId) {
    if (!IsUsableEntryIdKey(size, entryId)) {
        return false;
    }
    MonitorGuard guard(&lock_);
    std::int32_t position = 0;
    return Search(Index(side), size, entryId, &position);
}

HRESULT EntryIdMap::Remove(EntryIdSide side, ULONG size, const BYTE* entryId) {
    if (!IsUsableEntryIdKey(size, entryId)) {
        return MAPI_E_NOT_FOUND;
    }
    MonitorGuard guard(&lock_);
    std::int32_t position = 0;
    if (!Search(Index(side), size, entryId, &position)) {
        return MAPI_E_NOT_FOUND;
    }
    // RemoveMapping takes a position in the local index, so one found in the remote index is
    // exchanged for its counterpart's.
    if (side == EntryIdSide::kRemote) {
        const Pair pair = PairAt(byRemote_, position);
        if (!Search(byLocal_, pair.otherSize, pair.other, &position)) {
            return MAPI_E_NOT_FOUND;
        }
    }
    return RemoveMapping(position) ? S_OK : MAPI_E_NOT_FOUND;
}

HRESULT EntryIdMap::RemovePair(ULONG localSize, const BYTE* local, ULONG remoteSize, const BYTE* remote) {
    if (!IsUsableEntryIdKey(localSize, local) || !IsUsableEntryIdKey(remoteSize, remote)) {
        return MAPI_E_NOT_FOUND;
    }
    MonitorGuard guard(&lock_);
    std::int32_t position = 0;
    if (!Search(byLocal_, localSize, local, &position)) {
        return MAPI_E_NOT_FOUND;
    }
    const Pair pair = PairAt(byLocal_, position);
    if (CompareInMapOrder(pair.otherSize, pair.other, remoteSize, remote) != 0) {
        return MAPI_E_NOT_FOUND;
    }
    return RemoveMapping(position) ? S_OK : MAPI_E_NOT_FOUND;
}

HRESULT EntryIdMap::CopyIds(EntryIdSide side, EntryIdList& target) {
    MonitorGuard guard(&lock_);
    // The local index drives the walk for either side, so remote IDs come out in the order of
    // their local partners. An empty map starts at -1 and gives S_OK.
    for (std::int32_t i = byLocal_.Count() - 1; i >= 0; --i) {
        const Pair pair = PairAt(byLocal_, i);
        const HRESULT hr = side == EntryIdSide::kLocal ? target.Add(pair.keySize, pair.key)
                                                       : target.Add(pair.otherSize, pair.other);
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

bool EntryIdMap::WaitForId(EntryIdSide side, ULONG size, const BYTE* entryId, int timeoutMs) {
    if (!IsUsableEntryIdKey(size, entryId)) {
        return false;
    }
    MonitorGuard guard(&lock_);
    // Measured on the tick count: an Add of another ID wakes the wait early, so counting steps
    // would give up too soon.
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        std::int32_t position = 0;
        if (Search(Index(side), size, entryId, &position)) {
            return true;
        }
        const ULONGLONG waited = GetTickCount64() - start;
        // The sign is tested before the cast, which would turn -1 into a huge limit. The search
        // comes first in each round, so an ID added during the last wait is still found. Without
        // wake-ups, a limit of 250 ends at about 300, after three full steps.
        if (timeoutMs >= 0 && waited >= static_cast<ULONGLONG>(timeoutMs)) {
            return false;
        }
        (void)lock_.Wait(0, kWaitStepMs);  // a time-out is the normal way round the loop
    }
}

std::int32_t EntryIdMap::Count() {
    MonitorGuard guard(&lock_);
    return byLocal_.Count();
}

void EntryIdMap::Clear() {
    MonitorGuard guard(&lock_);
    // Only the local index is walked: both records of a mapping point into the same buffer, and
    // freeing through the remote one too would free it twice.
    for (std::int32_t i = byLocal_.Count() - 1; i >= 0; --i) {
        BYTE* buffer = PairAt(byLocal_, i).key;
        MAPIFreeBufferAndNull(&buffer);
    }
    byLocal_.Clear();
    byRemote_.Clear();
}

}  // namespace sorvan

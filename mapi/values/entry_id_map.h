// The thread-safe one-to-one map between local (offline store) entry identifiers and remote
// (server) ones: one per profile translates IDs for the wrappers, and each folder synchroniser
// keeps maps of its own. Two indices over the same mappings, one ordered by the local ID and one
// by the remote ID; in both, the shorter ID first, then the bytes after the four flag bytes
// (which never count). Each mapping is one MAPI buffer holding a copy of the local ID followed by
// a copy of the remote ID (PrivMAPIAllocate: MAPI's routines must be installed).
//
// Every operation holds the map's lock for its whole run; WaitForId gives it up while it waits.
// Lookup hands out copies, never pointers into the map. No operation throws. IDs shorter than
// four bytes (or null) are refused with E_INVALIDARG and never found.
#pragma once

#include <cstdint>

#include "lib/base/container/btree_array.h"
#include "lib/base/sync/monitor.h"
#include "lib/base/sync/thread_annotations.h"
#include "mapi/values/entry_id_list.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

enum class EntryIdSide : int {
    kLocal = 0,
    kRemote = 1,
};

class EntryIdMap {
public:
    EntryIdMap() = default;
    EntryIdMap(const EntryIdMap&) = delete;
    EntryIdMap& operator=(const EntryIdMap&) = delete;
    ~EntryIdMap() { Clear(); }

    // Maps `local` to `remote`. The same pair again (flag bytes aside): S_OK, nothing changes.
    // `local` mapped elsewhere or `remote` mapped from elsewhere: MAPI_E_COLLISION without
    // `replace`; with it the old mappings of both go and the new one is made, so the map stays
    // one-to-one. MAPI_E_NOT_FOUND only when the two indices disagree. A failure (the allocator's
    // included) leaves the map unchanged.
    [[nodiscard]] HRESULT Add(ULONG localSize, const BYTE* local, ULONG remoteSize, const BYTE* remote,
                              bool replace);
    // The counterpart of an ID of `side` as a new MAPI buffer (more memory of `parent` when given).
    // Absent: MAPI_E_NOT_FOUND, outputs untouched. Present: *out is set to null first; when the
    // allocation fails *outSize is 0 and the allocator's result is returned.
    [[nodiscard]] HRESULT Lookup(EntryIdSide side, ULONG size, const BYTE* entryId, ULONG* outSize,
                                 BYTE** out, void* parent = nullptr);
    // Whether the ID of `side` is mapped.
    bool Contains(EntryIdSide side, ULONG size, const BYTE* entryId);
    // Removes the mapping of an ID of `side`; MAPI_E_NOT_FOUND (nothing removed) when it or its
    // counterpart cannot be found.
    [[nodiscard]] HRESULT Remove(EntryIdSide side, ULONG size, const BYTE* entryId);
    // Removes the mapping only while `local` is still paired with `remote` (flag bytes aside);
    // else MAPI_E_NOT_FOUND.
    [[nodiscard]] HRESULT RemovePair(ULONG localSize, const BYTE* local, ULONG remoteSize,
                                     const BYTE* remote);
    // Adds the IDs of one side of every mapping to `target`, walking the local index from last to
    // first; the first failing Add (a collision included) stops the walk and is returned.
    [[nodiscard]] HRESULT CopyIds(EntryIdSide side, EntryIdList& target);
    // Until the ID of `side` is mapped or `timeoutMs` is over: looks at once, then after every
    // 100 ms of waiting (an Add wakes the wait early). 0 looks once; negative waits until mapped.
    bool WaitForId(EntryIdSide side, ULONG size, const BYTE* entryId, int timeoutMs);
    std::int32_t Count();
    // Frees every mapping.
    void Clear();

private:
    // One index's element: the ID it is ordered by and the other ID of the mapping.
    struct Pair {
        ULONG keySize;
        BYTE* key;
        ULONG otherSize;
        BYTE* other;
    };
    BTreeArray& Index(EntryIdSide side) REQUIRES(lock_) {
        return side == EntryIdSide::kLocal ? byLocal_ : byRemote_;
    }
    static bool Search(const BTreeArray& index, ULONG size, const BYTE* entryId, std::int32_t* position);
    static Pair PairAt(const BTreeArray& index, std::int32_t position);
    static void EraseAt(BTreeArray& index, std::int32_t position);
    // Removes both records of the mapping whose local record is at `localPosition` and frees its
    // buffer; false when its remote record is missing (nothing removed).
    bool RemoveMapping(std::int32_t localPosition) REQUIRES(lock_);

    Monitor lock_{1};
    BTreeArray byLocal_ GUARDED_BY(lock_){64, sizeof(Pair)};
    BTreeArray byRemote_ GUARDED_BY(lock_){64, sizeof(Pair)};
};

}  // namespace sorvan

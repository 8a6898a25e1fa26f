// The sorted set of entry identifiers the offline side keeps (pending changes, sets of IDs to
// copy or scan, the keys of EntryIdValueMap), in CompareStoreEntryIds order. Each identifier is a
// byte count and the bytes; the four flag bytes never take part in a comparison, so two IDs that
// differ only there are one key.
//
// No operation throws: every outcome is an HRESULT or a flag. Identifiers shorter than four bytes
// (or with null bytes) are refused with E_INVALIDARG and never found. A list that copies its
// identifiers keeps them in MAPI memory (PrivMAPIAllocate, so MAPI's routines must be installed)
// and frees them when they leave the list; what a caller passes in stays the caller's. A list has
// no lock: its owner serialises access.
#pragma once

#include <cstdint>

#include "lib/base/container/btree_array.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

class EntryIdList {
public:
    // Every list of the system holds each ID once and owns copies of the bytes.
    explicit EntryIdList(bool allowDuplicates = false, bool copyBytes = true);
    EntryIdList(const EntryIdList&) = delete;
    EntryIdList& operator=(const EntryIdList&) = delete;
    ~EntryIdList() { Clear(); }

    // Inserts the ID at its place. Present and duplicates not allowed: MAPI_E_COLLISION with
    // *index the present element's index, the list unchanged. Otherwise *index is where the ID
    // went (before an equal element, when duplicates are allowed) and S_OK. A copy that cannot be
    // made leaves the list unchanged and is the allocator's failure.
    [[nodiscard]] HRESULT Add(ULONG size, const BYTE* entryId, std::int32_t* index = nullptr);
    // True with the element's index when present; false with the insertion index when absent.
    bool Find(ULONG size, const BYTE* entryId, std::int32_t* index = nullptr) const;
    // MAPI_E_NOT_FOUND when absent.
    [[nodiscard]] HRESULT Remove(ULONG size, const BYTE* entryId);
    // E_INVALIDARG when the index is not below Count.
    [[nodiscard]] HRESULT RemoveAt(std::int32_t index);
    // The stored size and bytes, valid until that element is removed; E_INVALIDARG (outputs
    // untouched) when the index is not below Count.
    [[nodiscard]] HRESULT GetAt(std::int32_t index, ULONG* size, const BYTE** entryId) const;
    std::int32_t Count() const { return ids_.Count(); }
    // Adds every ID of this list to `other`, last to first. A collision is remembered and the walk
    // goes on; any other failure stops it and is returned. MAPI_E_COLLISION at the end when some
    // ID was there already, else S_OK.
    [[nodiscard]] HRESULT AddAllTo(EntryIdList& other) const;
    void Clear();

private:
    struct Record {
        ULONG size;
        BYTE* bytes;
    };
    bool Search(ULONG size, const BYTE* entryId, std::int32_t* index) const;
    void FreeRecord(const Record& record) const;

    BTreeArray ids_{64, sizeof(Record)};
    bool allowDuplicates_;
    bool copyBytes_;
};

// Whether an ID can be a key of the entry-identifier containers.
inline bool IsUsableEntryIdKey(ULONG size, const BYTE* entryId) {
    return size >= 4 && entryId != nullptr;
}

}  // namespace sorvan

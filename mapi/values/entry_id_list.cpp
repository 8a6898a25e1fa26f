/*
 * Keeps a B-tree array of small records, a byte count and a pointer, sorted by binary search. Add
 * and Find run Search after the same key check, and Remove goes through Find to RemoveAt, while
 * the other operations work by index. Records pass in and out of the array's raw element memory by
 * memcpy, and FreeRecord releases the bytes only for a list that copies.
 */
#include "mapi/values/entry_id_list.h"

#include <cstring>
#include <new>

#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "mapi/values/values_internal.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

EntryIdList::EntryIdList(bool allowDuplicates, bool copyBytes)
    : allowDuplicates_(allowDuplicates), copyBytes_(copyBytes) {}

bool EntryIdList::Search(ULONG size, const BYTE* entryId, std::int32_t* index) const {
    EntryIdKey key{size, entryId};
    const auto compare = [](const void* element, void* context) {
        const auto* record = static_cast<const Record*>(element);
        const auto* sought = static_cast<const EntryIdKey*>(context);
        return CompareStoreEntryIds(sought->size, sought->bytes, record->size, record->bytes);
    };
    return ids_.BinarySearch(compare, &key, 0, ids_.Count(), index);
}

bool EntryIdList::Find(ULONG size, const BYTE* entryId, std::int32_t* index) const {
    // An unusable key skips the search, so it reports index 0 whatever the list holds.
    std::int32_t position = 0;
    const bool found = IsUsableEntryIdKey(size, entryId) && Search(size, entryId, &position);
    if (index != nullptr) {
        *index = position;
    }
    return found;
}

HRESULT EntryIdList::Add(ULONG size, const BYTE* entryId, std::int32_t* index) {
    if (!IsUsableEntryIdKey(size, entryId)) {
        return E_INVALIDARG;
    }
    std::int32_t position = 0;
    const bool found = Search(size, entryId, &position);
    // The position is stored before the outcome is known, so the caller gets it on a collision and
    // also when the copy or the insertion then fails.
    if (index != nullptr) {
        *index = position;
    }
    if (found && !allowDuplicates_) {
        return MAPI_E_COLLISION;
    }
    Record record{size, const_cast<BYTE*>(entryId)};
    // The copy is made before the array is touched, so a failed allocation returns with nothing to
    // undo.
    if (copyBytes_) {
        void* copy = nullptr;
        if (const HRESULT hr = PrivMAPIAllocate(size, &copy, nullptr); FAILED(hr)) {
            return hr;
        }
        std::memcpy(copy, entryId, size);
        record.bytes = static_cast<BYTE*>(copy);
    }
    void* slot = nullptr;
    try {
        slot = ids_.InsertAt(position);
    } catch (const std::bad_alloc&) {
    }
    // A thrown bad_alloc and a null slot both end here; no element refers to the copy yet, so it
    // must be freed now.
    if (slot == nullptr) {
        FreeRecord(record);
        return E_OUTOFMEMORY;
    }
    std::memcpy(slot, &record, sizeof record);
    return S_OK;
}

HRESULT EntryIdList::Remove(ULONG size, const BYTE* entryId) {
    std::int32_t index = 0;
    if (!Find(size, entryId, &index)) {
        return MAPI_E_NOT_FOUND;
    }
    return RemoveAt(index);
}

HRESULT EntryIdList::RemoveAt(std::int32_t index) {
    std::int32_t offset = index;
    BTreeNode* leaf = ids_.LeafAt(&offset);
    if (leaf == nullptr) {
        return E_INVALIDARG;
    }
    // The record is copied out first because EraseAt drops the element holding the pointer that is
    // still needed for freeing.
    Record record;
    std::memcpy(&record, ids_.At(index), sizeof record);
    (void)ids_.EraseAt(leaf, offset);  // the leaf and offset come from LeafAt: it cannot refuse them
    FreeRecord(record);
    return S_OK;
}

HRESULT EntryIdList::GetAt(std::int32_t index, ULONG* size, const BYTE** entryId) const {
    const void* element = ids_.At(index);
    if (index < 0 || index >= ids_.Count() || element == nullptr) {
        return E_INVALIDARG;
    }
    Record record;
    std::memcpy(&record, element, sizeof record);
    *size = record.size;
    *entryId = record.bytes;
    return S_OK;
}

HRESULT EntryIdList::AddAllTo(EntryIdList& other) const {
    bool collided = false;
    for (std::int32_t i = ids_.Count() - 1; i >= 0; --i) {
        Record record;
        std::memcpy(&record, ids_.At(i), sizeof record);
        // The other list applies its own copying rule: if it does not copy, it ends up pointing at
        // this list's bytes, which must then outlive its use of them.
        const HRESULT hr = other.Add(record.size, record.bytes);
        if (hr == MAPI_E_COLLISION) {
            collided = true;
        } else if (FAILED(hr)) {
            return hr;
        }
    }
    return collided ? MAPI_E_COLLISION : S_OK;
}

void EntryIdList::Clear() {
    if (copyBytes_) {
        for (std::int32_t i = 0; i < ids_.Count(); ++i) {
            Record record;
            std::memcpy(&record, ids_.At(i), sizeof record);
            FreeRecord(record);
        }
    }
    ids_.Clear();
}

void EntryIdList::FreeRecord(const Record& record) const {
    if (copyBytes_) {
        BYTE* bytes = record.bytes;
        MAPIFreeBufferAndNull(&bytes);
    }
}

}  // namespace sorvan

// An EntryIdList (each ID once, bytes copied) with one value per ID: the value at index i belongs
// to the ID at index i. Values are small, trivially copyable records chosen by the owner (a
// pointer, a count); a value destructor given at construction runs on each value that leaves
// the map by Erase, Remove or destruction (not on one that Add overwrites). No lock: the owner
// serialises access. Nothing throws.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "lib/base/container/btree_array.h"
#include "mapi/values/entry_id_list.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

template <typename T>
requires std::is_trivially_copyable_v<T> &&(sizeof(T) <= 8) class EntryIdValueMap {
public:
    using ValueDestructor = void (*)(T value);

    explicit EntryIdValueMap(ValueDestructor destructor = nullptr) : destructor_(destructor) {}
    EntryIdValueMap(const EntryIdValueMap&) = delete;
    EntryIdValueMap& operator=(const EntryIdValueMap&) = delete;
    ~EntryIdValueMap() { Clear(); }

    // EntryIdList::Add, then the value at the same index. A present ID with `replace`: its value
    // is overwritten (the old one does not go through the destructor), *index is its index, S_OK.
    // Without `replace` MAPI_E_COLLISION; any failure leaves the map unchanged.
    [[nodiscard]] HRESULT Add(ULONG size, const BYTE* entryId, T value, bool replace,
                              std::int32_t* index = nullptr) {
        std::int32_t position = 0;
        HRESULT hr = ids_.Add(size, entryId, &position);
        if (index != nullptr) {
            *index = position;
        }
        if (hr == MAPI_E_COLLISION && replace) {
            std::memcpy(values_.At(position), &value, sizeof value);
            return S_OK;
        }
        if (FAILED(hr)) {
            return hr;
        }
        void* slot = nullptr;
        try {
            slot = values_.InsertAt(position);
        } catch (const std::bad_alloc&) {
        }
        if (slot == nullptr) {
            (void)ids_.RemoveAt(position);  // the ID just added: the map stays as it was
            return E_OUTOFMEMORY;
        }
        std::memcpy(slot, &value, sizeof value);
        return S_OK;
    }

    // The value destructor on the index's value, the value removed, then EntryIdList::RemoveAt
    // (whose result: E_INVALIDARG out of range).
    [[nodiscard]] HRESULT Erase(std::int32_t index) {
        std::int32_t offset = index;
        if (BTreeNode* leaf = values_.LeafAt(&offset); leaf != nullptr) {
            const T value = ValueAt(index);
            (void)values_.EraseAt(leaf, offset);  // from LeafAt: cannot be refused
            if (destructor_ != nullptr) {
                destructor_(value);
            }
        }
        return ids_.RemoveAt(index);
    }
    // MAPI_E_NOT_FOUND when absent.
    [[nodiscard]] HRESULT Remove(ULONG size, const BYTE* entryId) {
        std::int32_t index = 0;
        if (!ids_.Find(size, entryId, &index)) {
            return MAPI_E_NOT_FOUND;
        }
        return Erase(index);
    }

    // The value at the index; a value-initialised T (null, 0) out of range.
    T ValueAt(std::int32_t index) const {
        T value{};
        if (const void* slot = values_.At(index); index >= 0 && index < values_.Count() && slot != nullptr) {
            std::memcpy(&value, slot, sizeof value);
        }
        return value;
    }
    // Overwrites the value at the index (no destructor runs); false out of range.
    bool SetValueAt(std::int32_t index, T value) {
        void* slot = values_.At(index);
        if (index < 0 || index >= values_.Count() || slot == nullptr) {
            return false;
        }
        std::memcpy(slot, &value, sizeof value);
        return true;
    }

    bool Find(ULONG size, const BYTE* entryId, std::int32_t* index = nullptr) const {
        return ids_.Find(size, entryId, index);
    }
    [[nodiscard]] HRESULT GetAt(std::int32_t index, ULONG* size, const BYTE** entryId) const {
        return ids_.GetAt(index, size, entryId);
    }
    std::int32_t Count() const { return ids_.Count(); }

    // Every value through the destructor, then every ID.
    void Clear() {
        if (destructor_ != nullptr) {
            for (std::int32_t i = 0; i < values_.Count(); ++i) {
                destructor_(ValueAt(i));
            }
        }
        values_.Clear();
        ids_.Clear();
    }

private:
    EntryIdList ids_{false, true};
    BTreeArray values_{64, 8};
    ValueDestructor destructor_;
};

}  // namespace sorvan

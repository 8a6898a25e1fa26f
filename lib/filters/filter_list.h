// The lists and texts of the filter model. A list is a counted B-tree of pointers that owns what
// they point to and releases it through the array's element callback; a text is an owned,
// zero-terminated copy (null when not set), replaced and freed as a whole.
#pragma once

#include <cstdint>

#include "lib/base/container/btree_array.h"
#include "lib/base/text/owned_string.h"
#include "lib/base/text/string_utils.h"

namespace sorvan::WMFilters {

// The fan-outs of the model's lists.
inline constexpr std::int32_t kItemFanOut = 32;
inline constexpr std::int32_t kTextFanOut = 16;

// Frees an element of a list of T.
template <class T>
struct DeleteElement {
    static void Release(void* value, std::uintptr_t /*context*/) { delete static_cast<T*>(value); }
};

// Frees an element of a list of texts (made with new[]).
struct DeleteText {
    static void Release(void* value, std::uintptr_t /*context*/) { delete[] static_cast<char*>(value); }
};

template <class T, class Deleter = DeleteElement<T>>
class OwningList {
public:
    explicit OwningList(std::int32_t fanOut = kItemFanOut) : array_(fanOut, &Deleter::Release, 0) {}
    OwningList(const OwningList&) = delete;
    OwningList& operator=(const OwningList&) = delete;

    std::int32_t Count() const { return array_.Count(); }
    // The element at `i`, null outside [0, Count).
    T* At(std::int32_t i) const { return static_cast<T*>(array_.PointerAt(i)); }

    // The list owns `item` from now on, also when the append throws std::bad_alloc (it is freed).
    void Append(T* item) {
        try {
            array_.AppendPointer(item);
        } catch (...) {
            Deleter::Release(item, 0);
            throw;
        }
    }
    // `item` goes to position i (Count appends); -1 and nothing owned for a position outside.
    int InsertAt(std::int32_t i, T* item) {
        void* slot = array_.InsertAt(i);
        if (slot == nullptr) {
            return -1;
        }
        *static_cast<void**>(slot) = item;
        return 0;
    }
    // Hands element i to the caller; null outside [0, Count).
    T* Take(std::int32_t i) {
        T* item = At(i);
        if (item == nullptr || array_.RemoveAt(i, false) != 0) {
            return nullptr;
        }
        return item;
    }
    // Puts `item` in place of element i and hands back the element it replaces (null outside).
    T* Exchange(std::int32_t i, T* item) {
        if (i < 0 || i >= Count()) {
            return nullptr;
        }
        void** slot = static_cast<void**>(array_.At(i));
        T* old = static_cast<T*>(*slot);
        *slot = item;
        return old;
    }
    // Frees every element.
    void Clear() { array_.Clear(true); }
    // Binary search of a sorted list: whether `key` is there, and its position or the place that
    // keeps the order.
    bool Find(const void* key, PointerBTreeArray::FindComparator comparator, std::int32_t* position) const {
        return array_.Find(key, comparator, position);
    }

private:
    PointerBTreeArray array_;
};

using TextList = OwningList<char, DeleteText>;

// Replaces an owned text by a copy of `text` (null clears it).
inline void AssignText(OwnedString& slot, const char* text) {
    slot.Adopt(StrDupNew(text));
}

}  // namespace sorvan::WMFilters

// The objects a grammar has built but not yet handed to a group or a list. A failed parse leaves
// some of them behind; clearing the set destroys those.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/base/container/btree_array.h"

namespace sorvan {

template <class T>
class PendingSet {
public:
    PendingSet() : objects_(kFanOut, &Destroy) {}

    // Takes ownership of `object` (null is ignored). An object already held is not held twice.
    void Insert(T* object) {
        std::int32_t position = 0;
        if (object == nullptr || objects_.Find(object, &Compare, &position)) {
            return;
        }
        std::unique_ptr<T> owned(object);  // freed if the slot cannot be allocated
        *static_cast<void**>(objects_.InsertAt(position)) = owned.release();
    }

    // Gives back ownership of `object`, or null when the set does not hold it.
    std::unique_ptr<T> Take(T* object) {
        std::int32_t position = 0;
        if (object == nullptr || !objects_.Find(object, &Compare, &position)) {
            return nullptr;
        }
        objects_.RemoveAt(position, false);
        return std::unique_ptr<T>(object);
    }

    // Destroys every object still held.
    void Clear() { objects_.Clear(true); }
    std::int32_t Count() const { return objects_.Count(); }

private:
    static constexpr std::int32_t kFanOut = 128;

    static void Destroy(void* value, std::uintptr_t) { delete static_cast<T*>(value); }
    static int Compare(const void* key, const void* value) {
        const auto a = reinterpret_cast<std::uintptr_t>(key);
        const auto b = reinterpret_cast<std::uintptr_t>(value);
        return a < b ? -1 : (a > b ? 1 : 0);
    }

    PointerBTreeArray objects_;
};

}  // namespace sorvan

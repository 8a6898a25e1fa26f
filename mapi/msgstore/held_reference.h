// HeldReference: one COM reference released when the holder goes (null holds nothing). The
// folder's copy, move and delete paths hold the destination, progress objects and opened
// folders with it, so that no early return leaks a reference.
#pragma once

namespace sorvan {

template <typename T>
struct HeldReference {
    T* object = nullptr;
    HeldReference() = default;
    explicit HeldReference(T* held) : object(held) {}
    HeldReference(const HeldReference&) = delete;
    HeldReference& operator=(const HeldReference&) = delete;
    ~HeldReference() {
        if (object != nullptr) {
            object->Release();
        }
    }
};

}  // namespace sorvan

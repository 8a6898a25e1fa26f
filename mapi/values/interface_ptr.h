// Holds one COM interface pointer and releases it.
#pragma once

#include "mapi/values/mapi_allocation.h"

namespace sorvan {

class InterfacePtr {
public:
    InterfacePtr() = default;
    InterfacePtr(const InterfacePtr&) = delete;
    InterfacePtr& operator=(const InterfacePtr&) = delete;
    ~InterfacePtr() { Release(); }

    // Releases what is held, then holds `pointer`, taking a reference of its own when asked
    // (else the caller's reference passes to the holder).
    void Attach(IUnknown* pointer, bool addRef) {
        Release();
        pointer_ = pointer;
        if (addRef) {
            AddRefTracked(pointer_, __FILE__, __LINE__);
        }
    }
    void Release() {
        ReleaseTracked(pointer_, __FILE__, __LINE__);
        pointer_ = nullptr;
    }
    IUnknown* Get() const { return pointer_; }

private:
    IUnknown* pointer_ = nullptr;
};

}  // namespace sorvan

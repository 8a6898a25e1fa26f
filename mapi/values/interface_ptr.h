// Holds one COM interface pointer and releases it.
#pragma once

#include "mapi/values/held_entry_id.h"
#include "mapi/values/provider_allocation.h"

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
    // The held pointer as the interface it is (the caller vouches for it); null when empty.
    template <class Interface>
    Interface* As() const {
        return static_cast<Interface*>(pointer_);
    }
    // Hands the held reference to the caller as the interface it is; the holder is empty
    // afterwards.
    template <class Interface = IUnknown>
    Interface* Detach() {
        IUnknown* held = pointer_;
        pointer_ = nullptr;
        return static_cast<Interface*>(held);
    }

private:
    IUnknown* pointer_ = nullptr;
};

// The object an OpenEntry gave back, as the interface the caller wants: taken as it is when it is
// of the expected object type, otherwise asked for that interface (and the reference OpenEntry
// handed out released). On failure nothing is held.
template <class Interface>
[[nodiscard]] HRESULT AdoptOpenedObject(IUnknown* opened, ULONG objectType, ULONG expectedType, REFIID iid,
                                        Interface** object) {
    *object = nullptr;
    if (objectType == expectedType) {
        *object = static_cast<Interface*>(opened);
        return S_OK;
    }
    void* asked = nullptr;
    const HRESULT hr = opened->QueryInterface(iid, &asked);
    ReleaseTracked(opened, __FILE__, __LINE__);
    if (FAILED(hr)) {
        return hr;
    }
    *object = static_cast<Interface*>(asked);
    return S_OK;
}

// Opens `id` through `opener` (a message store or a container: anything with OpenEntry) as
// `Interface`, whose object type is `expectedType`. On success *object holds the object and *held a
// copy of the identifier; on failure neither is touched and nothing stays open.
template <class Opener, class Interface>
[[nodiscard]] HRESULT OpenHeldEntry(Opener* opener, const HeldEntryId& id, REFIID iid, ULONG expectedType,
                                    ULONG flags, Interface** object, HeldEntryId* held) {
    ULONG type = 0;
    LPUNKNOWN opened = nullptr;
    HRESULT hr = opener->OpenEntry(id.Size(), id.EntryId(), &iid, flags, &type, &opened);
    if (FAILED(hr)) {
        return hr;
    }
    Interface* adopted = nullptr;
    hr = AdoptOpenedObject(opened, type, expectedType, iid, &adopted);
    if (FAILED(hr)) {
        return hr;
    }
    hr = held->Assign(id.Size(), id.EntryId());
    if (FAILED(hr)) {
        ReleaseTracked(adopted, __FILE__, __LINE__);
        return hr;
    }
    *object = adopted;
    return S_OK;
}

}  // namespace sorvan

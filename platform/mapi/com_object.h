// The IUnknown half of our COM objects that expose one interface: QueryInterface answers
// IID_IUnknown and that interface (kNullOut for a null out pointer: E_INVALIDARG unless the
// interface's callers expect another; E_NOINTERFACE for any other interface), the count is one a
// dying object does not regain, and the last Release deletes the object through its own
// destructor after LastRelease.
#pragma once

#include "platform/mapi/com.h"

namespace mapi {

template <class Interface, const IID& kInterfaceId, HRESULT kNullOut = E_INVALIDARG>
class ComObject : public Interface {
public:
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) {
            return kNullOut;
        }
        if (riid == IID_IUnknown || riid == kInterfaceId) {
            AddRef();
            *object = static_cast<Interface*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return refs_.AddRef(); }
    ULONG Release() override {
        const ULONG left = refs_.Release();
        if (left == 0) {
            LastRelease();
            delete this;
        }
        return left;
    }

protected:
    ComObject() = default;
    virtual ~ComObject() = default;
    // Runs once, before the object goes: where buffered bytes are written out.
    virtual void LastRelease() {}

private:
    RefCount refs_;
};

}  // namespace mapi

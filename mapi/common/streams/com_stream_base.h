// The IUnknown part the stream adapters share: IID_IUnknown and IID_IStream, a count that a
// dying object does not regain, and deletion at 0 through the derived class's destructor.
#pragma once

#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class ComStreamBase : public IStream {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_INVALIDARG;
        }
        if (riid == IID_IUnknown || riid == IID_IStream) {
            AddRef();
            *object = static_cast<IStream*>(this);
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
    ComStreamBase() = default;
    virtual ~ComStreamBase() = default;
    // Runs once, before the object goes: where buffered bytes are written out.
    virtual void LastRelease() {}

private:
    mapi::RefCount refs_;
};

inline LARGE_INTEGER Offset(LONGLONG value) {
    LARGE_INTEGER offset;
    offset.QuadPart = value;
    return offset;
}

inline ULARGE_INTEGER Count(ULONGLONG value) {
    ULARGE_INTEGER count;
    count.QuadPart = value;
    return count;
}

}  // namespace sorvan

// The QueryInterface of a wrapper with one interface besides its GenericWrapper face.
#pragma once

#include "mapi/protocol/runtime/generic_wrapper.h"
#include "platform/mapi/com.h"

namespace sorvan {

// `face` for IID_IUnknown and `iid`, the wrapper itself for IID_GenericWrapper, a reference each;
// E_INVALIDARG for a null out pointer, E_NOINTERFACE (null out) for any other interface.
template <class Interface>
HRESULT QueryWrapperInterface(GenericWrapper* wrapper, Interface* face, REFIID iid, REFIID riid,
                              void** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    *object = nullptr;
    if (riid == iid || riid == IID_IUnknown) {
        wrapper->AddRef();
        *object = face;
        return S_OK;
    }
    if (riid == IID_GenericWrapper) {
        wrapper->AddRef();
        *object = wrapper;
        return S_OK;
    }
    return E_NOINTERFACE;
}

}  // namespace sorvan

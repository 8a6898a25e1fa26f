// The QueryInterface of a wrapper: its interfaces and its GenericWrapper face.
#pragma once

#include <initializer_list>

#include "mapi/protocol/runtime/generic_wrapper.h"
#include "platform/mapi/com.h"

namespace sorvan {

// `face` for each of `faces`, the wrapper itself for IID_GenericWrapper, a reference each;
// E_INVALIDARG for a null out pointer, E_NOINTERFACE (null out) for any other interface.
template <class Interface>
HRESULT QueryWrapperInterface(GenericWrapper* wrapper, Interface* face,
                              std::initializer_list<const IID*> faces, REFIID riid, void** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    *object = nullptr;
    for (const IID* iid : faces) {
        if (riid == *iid) {
            wrapper->AddRef();
            *object = face;
            return S_OK;
        }
    }
    if (riid == IID_GenericWrapper) {
        wrapper->AddRef();
        *object = wrapper;
        return S_OK;
    }
    return E_NOINTERFACE;
}

// The same with one interface besides IID_IUnknown.
template <class Interface>
HRESULT QueryWrapperInterface(GenericWrapper* wrapper, Interface* face, REFIID iid, REFIID riid,
                              void** object) {
    return QueryWrapperInterface(wrapper, face, {&iid, &IID_IUnknown}, riid, object);
}

}  // namespace sorvan

// The IUnknown and IDispatch halves of our automation objects: QueryInterface answers what the
// object's Answer gives for an interface, else IID_IUnknown and IID_IDispatch (E_POINTER for a
// null out pointer, E_NOINTERFACE for any other), taking a reference for each answer; the last
// Release deletes the object through its own destructor. The dispatch half has no type
// information and no members: an object that takes calls overrides Invoke.
#pragma once

#include "platform/com/oleauto.h"

namespace com {

template <class Interface = IDispatch>
class DispatchObject : public Interface {
public:
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        void* answer = Answer(riid);
        if (answer == nullptr && (riid == IID_IUnknown || riid == IID_IDispatch)) {
            answer = static_cast<Interface*>(this);
        }
        *object = answer;
        if (answer == nullptr) {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return refs_.AddRef(); }
    ULONG Release() override {
        const ULONG left = refs_.Release();
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (count != nullptr) {
            *count = 0;
        }
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }

protected:
    DispatchObject() = default;
    virtual ~DispatchObject() = default;
    // The object's own interfaces beyond IUnknown and IDispatch: the pointer for `riid`, or null.
    virtual void* Answer(REFIID riid) = 0;

private:
    mapi::RefCount refs_;
};

}  // namespace com

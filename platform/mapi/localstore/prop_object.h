// The COM half of a local store object: IUnknown and the IMAPIProp methods, forwarded to its
// PropLogic. Internal to the library.
#pragma once

#include "platform/mapi/com_object.h"
#include "platform/mapi/host/object_copy.h"
#include "platform/mapi/localstore/prop_logic.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"

namespace mapi::localstore {

// Joins a COM interface to PropLogic by double inheritance, so one object carries both the
// interface's method table and the property values behind it. Property calls pass straight to the
// Do methods, while CopyTo and CopyProps go to the host's copy helpers, which receive the object
// through its interface pointer. Derived classes widen it through two hooks: ExtraInterface for
// more interface IDs, and OpenSubObject for properties that open as objects.
template <class Interface, const IID& kInterfaceId>
class PropObject : public ComObject<Interface, kInterfaceId>, public PropLogic {
public:
    using PropLogic::PropLogic;

    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override {
        // A null object skips this branch and is left to ComObject. IID_IMAPIProp needs its own
        // test because ComObject is given only kInterfaceId.
        if (object != nullptr && (riid == IID_IMAPIProp || ExtraInterface(riid))) {
            // The reference taken here belongs to the caller, who must release it.
            this->AddRef();
            *object = static_cast<Interface*>(this);
            return S_OK;
        }
        return ComObject<Interface, kInterfaceId>::QueryInterface(riid, object);
    }

    // No error text is kept: the call succeeds with a null error, so a caller has only the HRESULT
    // of the failed call to go by.
    [[nodiscard]] HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* error) override {
        if (error == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        *error = nullptr;
        return S_OK;
    }
    [[nodiscard]] HRESULT GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values) override {
        return DoGetProps(tags, flags, count, values);
    }
    [[nodiscard]] HRESULT GetPropList(ULONG flags, LPSPropTagArray* tags) override { return DoGetPropList(flags, tags); }
    [[nodiscard]] HRESULT OpenProperty(ULONG tag, LPCIID iid, ULONG options, ULONG flags, LPUNKNOWN* object) override {
        if (iid == nullptr || object == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        *object = nullptr;
        // The hook is asked first, and any result but MAPI_E_NO_SUPPORT is final, failures
        // included. If it returns MAPI_E_NOT_FOUND, for example, that is the answer, and no stream
        // is tried even when the caller asked for IID_IStream.
        if (HRESULT hr = OpenSubObject(tag, *iid, flags, object); hr != MAPI_E_NO_SUPPORT) {
            return hr;
        }
        if (*iid != IID_IStream) {
            return MAPI_E_INTERFACE_NOT_SUPPORTED;
        }
        // PropLogic has no IUnknown of its own, so the interface pointer goes along as the object
        // the stream refers to.
        return OpenStream(static_cast<Interface*>(this), tag, flags, object);
    }
    [[nodiscard]] HRESULT SetProps(ULONG count, LPSPropValue values, LPSPropProblemArray* problems) override {
        return DoSetProps(count, values, problems);
    }
    [[nodiscard]] HRESULT DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) override {
        return DoDeleteProps(tags, problems);
    }
    // The window handle and progress object are ignored, so a long copy shows no progress.
    // kInterfaceId tells the helper which interface the source pointer has.
    [[nodiscard]] HRESULT CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray excluded, ULONG_PTR,
                                 LPMAPIPROGRESS, LPCIID destInterface, LPVOID dest, ULONG flags,
                                 LPSPropProblemArray* problems) override {
        return mapi::host::CopyObject(&kInterfaceId, static_cast<Interface*>(this), ciidExclude, rgiidExclude, excluded,
                                      destInterface, dest, flags, problems);
    }
    [[nodiscard]] HRESULT CopyProps(LPSPropTagArray included, ULONG_PTR, LPMAPIPROGRESS, LPCIID destInterface,
                                    LPVOID dest, ULONG flags, LPSPropProblemArray* problems) override {
        return mapi::host::CopyObjectProps(&kInterfaceId, static_cast<Interface*>(this), included, destInterface, dest,
                                           flags, problems);
    }
    [[nodiscard]] HRESULT GetNamesFromIDs(LPSPropTagArray* tags, LPGUID guid, ULONG flags, ULONG* count,
                                          LPMAPINAMEID** names) override {
        return DoGetNamesFromIDs(tags, guid, flags, count, names);
    }
    [[nodiscard]] HRESULT GetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags,
                                          LPSPropTagArray* tags) override {
        return DoGetIDsFromNames(count, names, flags, tags);
    }

protected:
    // Answer true only for an interface that an Interface pointer can serve, since QueryInterface
    // hands out that same pointer for every ID accepted here.
    virtual bool ExtraInterface(REFIID) const { return false; }
    // Sub-objects opened through OpenProperty (tables, an attachment's message); MAPI_E_NO_SUPPORT
    // when `tag` names none here.
    virtual HRESULT OpenSubObject(ULONG tag, REFIID iid, ULONG flags, LPUNKNOWN* object) { return MAPI_E_NO_SUPPORT; }
};

}  // namespace mapi::localstore

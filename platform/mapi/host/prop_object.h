// The base of MAPI-side objects that answer IMAPIProp (or an interface built on it) for a few
// properties: every IMAPIProp method answers MAPI_E_NO_SUPPORT (GetLastError: no error text)
// until the object overrides it.
#pragma once

#include "platform/mapi/com_object.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_interfaces.h"

namespace mapi::host {

// A derived class overrides just the methods it can answer. The others fail with a code that
// FAILED() catches, so a caller takes its error path and does not mistake silence for an empty
// result.
template <class Interface, const IID& kInterfaceId>
class PropObject : public ComObject<Interface, kInterfaceId> {
public:
    // A null text together with S_OK tells the caller there is nothing to show and nothing to
    // free. A null `error` is accepted.
    [[nodiscard]] HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* error) override {
        if (error != nullptr) {
            *error = nullptr;
        }
        return S_OK;
    }
    [[nodiscard]] HRESULT SaveChanges(ULONG) override { return MAPI_E_NO_SUPPORT; }
    // The count and the array pointer are left unwritten, here as in the other refusals below. A
    // caller that frees the array after a failure, as FillReadReceipt does, must therefore have
    // set its pointer to null first.
    [[nodiscard]] HRESULT GetProps(LPSPropTagArray, ULONG, ULONG*, LPSPropValue*) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT GetPropList(ULONG, LPSPropTagArray*) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) override { return MAPI_E_NO_SUPPORT; }
    // The problem array is not written either: the refusal covers the whole call, not single
    // properties.
    [[nodiscard]] HRESULT SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT DeleteProps(LPSPropTagArray, LPSPropProblemArray*) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                                 LPSPropProblemArray*) override {
        return MAPI_E_NO_SUPPORT;
    }
    [[nodiscard]] HRESULT CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                                    LPSPropProblemArray*) override {
        return MAPI_E_NO_SUPPORT;
    }
    [[nodiscard]] HRESULT GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**) override {
        return MAPI_E_NO_SUPPORT;
    }
    [[nodiscard]] HRESULT GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) override {
        return MAPI_E_NO_SUPPORT;
    }
};

}  // namespace mapi::host

// CXPProvider: the transport provider MAPI gets from XPProviderInit. TransportLogon finds the
// profile's context, reads the service values (ProfileServices::openServiceAndLogon, with the
// identity values set), and gives the spooler a CXPLogon whose status word starts with the
// enabled bits the logon flags allow (starting the synchroniser) and whose full status row is
// written. A failure releases what was built and leaves the outputs null; the profile's own
// result codes are given as MAPI_E_EXTENDED_ERROR with the MAPIERROR describing them. The
// provider gives the start-up reference it was handed back when it is destroyed.
#pragma once

#include <mutex>

#include "mapi/common/object/generic.h"
#include "platform/mapi/com_object.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

class CXPLogon;

class CXPProvider final : public mapi::ComObject<IXPProvider, IID_IXPProvider> {
public:
    // Takes over one start-up reference (ProviderGlobalInit).
    explicit CXPProvider(HINSTANCE instance) : instance_(instance) {}

    [[nodiscard]] HRESULT Shutdown(ULONG* flags) override;
    [[nodiscard]] HRESULT TransportLogon(LPMAPISUP support, ULONG_PTR uiParam, LPTSTR profileName, ULONG* flags,
                                         LPMAPIERROR* mapiError, LPXPLOGON* xpLogon) override;

    // The object for XPProviderInit (the start-up reference goes with it), or null.
    static IUnknown* Create(HINSTANCE instance);

private:
    ~CXPProvider() override;

    // Steps after the logon object exists: the identity values, the status word, the status row.
    HRESULT SetUpLogon(CXPLogon& logon, LPMAPISUP support, ULONG* flags);

    HINSTANCE instance_;
    bool shutDown_ = false;
    // Serialises the logons' set-up.
    std::mutex mutex_;
    CGeneric generic_;
};

}  // namespace sorvan

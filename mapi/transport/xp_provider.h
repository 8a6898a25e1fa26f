// CXPProvider: the transport provider MAPI gets from XPProviderInit. So far a shell: it counts
// its references, answers Shutdown, refuses TransportLogon with MAPI_E_NO_SUPPORT, and gives the
// start-up reference it was handed back when it is destroyed.
#pragma once

#include "platform/mapi/com_object.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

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

    HINSTANCE instance_;
    bool shutDown_ = false;
};

}  // namespace sorvan

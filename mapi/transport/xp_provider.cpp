#include "mapi/transport/xp_provider.h"

#include <new>

#include "mapi/runtime/provider_startup.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

CXPProvider::~CXPProvider() {
    (void)ProviderGlobalUninit();
}

IUnknown* CXPProvider::Create(HINSTANCE instance) {
    return static_cast<IXPProvider*>(new (std::nothrow) CXPProvider(instance));
}

[[nodiscard]] HRESULT CXPProvider::Shutdown(ULONG*) {
    shutDown_ = true;
    return S_OK;
}

[[nodiscard]] HRESULT CXPProvider::TransportLogon(LPMAPISUP, ULONG_PTR, LPTSTR, ULONG*, LPMAPIERROR* mapiError,
                                                  LPXPLOGON* xpLogon) {
    if (mapiError != nullptr) {
        *mapiError = nullptr;
    }
    if (xpLogon != nullptr) {
        *xpLogon = nullptr;
    }
    return MAPI_E_NO_SUPPORT;
}

}  // namespace sorvan

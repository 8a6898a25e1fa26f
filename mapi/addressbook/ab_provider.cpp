/*
 * Implements a provider object that can be created, queried and shut down, but whose logon is
 * refused. QueryInterface answers one extra identifier itself and leaves the rest to the base
 * class.
 */
#include "mapi/addressbook/ab_provider.h"

#include <new>

#include "mapi/runtime/provider_startup.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

CABProvider::~CABProvider() {
    (void)ProviderGlobalUninit();
}

IUnknown* CABProvider::Create(HINSTANCE instance) {
    // A failed allocation gives null here instead of throwing, and the cast keeps null as null.
    return static_cast<IABProvider*>(new (std::nothrow) CABProvider(instance));
}

[[nodiscard]] HRESULT CABProvider::QueryInterface(REFIID riid, void** object) {
    if (object != nullptr && riid == IID_SORVAN_IAddrBook) {
        // The caller owns the pointer it receives, so the reference is counted before it is handed
        // out.
        AddRef();
        *object = static_cast<IABProvider*>(this);
        return S_OK;
    }
    return ComObject::QueryInterface(riid, object);
}

[[nodiscard]] HRESULT CABProvider::Shutdown(ULONG*) {
    return S_OK;
}

[[nodiscard]] HRESULT CABProvider::Logon(LPMAPISUP, ULONG_PTR, LPTSTR, ULONG, ULONG* cbSecurity,
                                         LPBYTE* security, LPMAPIERROR* mapiError, LPABLOGON* abLogon) {
    if (cbSecurity != nullptr) {
        *cbSecurity = 0;
    }
    if (security != nullptr) {
        *security = nullptr;
    }
    if (mapiError != nullptr) {
        *mapiError = nullptr;
    }
    if (abLogon != nullptr) {
        *abLogon = nullptr;
    }
    return MAPI_E_FAILONEPROVIDER;
}

}  // namespace sorvan

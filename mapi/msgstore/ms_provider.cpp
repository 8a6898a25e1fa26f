#include "mapi/msgstore/ms_provider.h"

#include <new>

#include "mapi/runtime/provider_startup.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

CMSProvider::~CMSProvider() {
    (void)ProviderGlobalUninit();
}

IUnknown* CMSProvider::Create(HINSTANCE instance) {
    return static_cast<IMSProvider*>(new (std::nothrow) CMSProvider(instance));
}

[[nodiscard]] HRESULT CMSProvider::Shutdown(ULONG*) {
    shutDown_ = true;
    return S_OK;
}

[[nodiscard]] HRESULT CMSProvider::Logon(LPMAPISUP, ULONG_PTR, LPTSTR, ULONG, LPENTRYID, ULONG, LPCIID, ULONG*, LPBYTE*,
                                         LPMAPIERROR* mapiError, LPMSLOGON* msLogon, LPMDB* mdb) {
    if (mapiError != nullptr) {
        *mapiError = nullptr;
    }
    if (msLogon != nullptr) {
        *msLogon = nullptr;
    }
    if (mdb != nullptr) {
        *mdb = nullptr;
    }
    return MAPI_E_NO_SUPPORT;
}

[[nodiscard]] HRESULT CMSProvider::SpoolerLogon(LPMAPISUP, ULONG_PTR, LPTSTR, ULONG, LPENTRYID, ULONG, LPCIID, ULONG,
                                                LPBYTE, LPMAPIERROR* mapiError, LPMSLOGON* msLogon, LPMDB* mdb) {
    return Logon(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, mapiError, msLogon, mdb);
}

[[nodiscard]] HRESULT CMSProvider::CompareStoreIDs(ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG, ULONG* result) {
    if (result != nullptr) {
        *result = 0;
    }
    return MAPI_E_NO_SUPPORT;
}

}  // namespace sorvan

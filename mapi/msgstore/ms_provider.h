// CMSProvider: the store provider MAPI gets from MSProviderInit. So far a shell: it counts its
// references, answers Shutdown, refuses logons with MAPI_E_NO_SUPPORT, and gives the start-up
// reference it was handed back when it is destroyed.
#pragma once

#include "platform/mapi/com_object.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

class CMSProvider final : public mapi::ComObject<IMSProvider, IID_IMSProvider> {
public:
    // Takes over one start-up reference (ProviderGlobalInit).
    explicit CMSProvider(HINSTANCE instance) : instance_(instance) {}

    [[nodiscard]] HRESULT Shutdown(ULONG* flags) override;
    [[nodiscard]] HRESULT Logon(LPMAPISUP support, ULONG_PTR uiParam, LPTSTR profileName, ULONG cbEntryID,
                                LPENTRYID entryID, ULONG flags, LPCIID interfaceId, ULONG* cbSpoolSecurity,
                                LPBYTE* spoolSecurity, LPMAPIERROR* mapiError, LPMSLOGON* msLogon,
                                LPMDB* mdb) override;
    [[nodiscard]] HRESULT SpoolerLogon(LPMAPISUP support, ULONG_PTR uiParam, LPTSTR profileName, ULONG cbEntryID,
                                       LPENTRYID entryID, ULONG flags, LPCIID interfaceId, ULONG cbSpoolSecurity,
                                       LPBYTE spoolSecurity, LPMAPIERROR* mapiError, LPMSLOGON* msLogon,
                                       LPMDB* mdb) override;
    [[nodiscard]] HRESULT CompareStoreIDs(ULONG cbEntryID1, LPENTRYID entryID1, ULONG cbEntryID2,
                                          LPENTRYID entryID2, ULONG flags, ULONG* result) override;

    // The object for MSProviderInit (the start-up reference goes with it), or null.
    static IUnknown* Create(HINSTANCE instance);

private:
    ~CMSProvider() override;

    HINSTANCE instance_;
    bool shutDown_ = false;
};

}  // namespace sorvan

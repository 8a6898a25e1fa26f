// CABProvider: the address book provider MAPI gets from ABProviderInit. It refuses MAPI's own
// logon of it (MAPI_E_FAILONEPROVIDER): the address book's logon object is made by the store
// instead. It counts its references, answers Shutdown, and gives the start-up reference it was
// handed back when it is destroyed.
#pragma once

#include "platform/mapi/com_object.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

// The provider's own identifier, which QueryInterface answers beside IABProvider.
inline constexpr IID IID_SORVAN_IAddrBook = {
    0x9D50FC04, 0x6276, 0x4ADC, {0xBC, 0xC7, 0xD1, 0xF8, 0xE8, 0x5B, 0x96, 0xC7}};

class CABProvider final : public mapi::ComObject<IABProvider, IID_IABProvider> {
public:
    // Takes over one start-up reference (ProviderGlobalInit).
    explicit CABProvider(HINSTANCE instance) : instance_(instance) {}

    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;
    [[nodiscard]] HRESULT Shutdown(ULONG* flags) override;
    // Empties the four out values and answers MAPI_E_FAILONEPROVIDER.
    [[nodiscard]] HRESULT Logon(LPMAPISUP support, ULONG_PTR uiParam, LPTSTR profileName, ULONG flags,
                                ULONG* cbSecurity, LPBYTE* security, LPMAPIERROR* mapiError,
                                LPABLOGON* abLogon) override;

    // The object for ABProviderInit (the start-up reference goes with it), or null.
    static IUnknown* Create(HINSTANCE instance);

private:
    ~CABProvider() override;

    [[maybe_unused]] HINSTANCE instance_;
};

}  // namespace sorvan

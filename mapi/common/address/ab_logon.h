// CABLogon: the address-book logon a wrapper store keeps over the server mailbox. For now a
// stand-in: it holds what it was made with, and RefreshRecipientTable leaves the rows as they
// are (the refresh from the server's view of each user comes with the address book provider).
#pragma once

#include "platform/mapi/com.h"
#include "platform/mapi/provider_interfaces.h"
#include "platform/mapi/table/table_data.h"

namespace sorvan {

class ProfileContext;

class CABLogon {
public:
    // One reference, the caller's. `context` and `owner` are not counted; `support` is.
    // `serviceProps` is read only during the call.
    static CABLogon* Create(ProfileContext* context, LPMAPISUP support, const SPropValue* serviceProps,
                            IUnknown* owner);
    CABLogon(const CABLogon&) = delete;
    CABLogon& operator=(const CABLogon&) = delete;

    ULONG AddRef() { return refs_.AddRef(); }
    ULONG Release();

    // E_INVALIDARG for no table; otherwise S_OK with the rows unchanged.
    [[nodiscard]] HRESULT RefreshRecipientTable(ITableData* table);

    // What the logon was made with (not counted).
    ProfileContext* Context() const { return context_; }
    IUnknown* Owner() const { return owner_; }

private:
    CABLogon(ProfileContext* context, LPMAPISUP support, IUnknown* owner);
    ~CABLogon();

    mapi::RefCount refs_;
    ProfileContext* context_;
    LPMAPISUP support_;
    IUnknown* owner_;
};

}  // namespace sorvan

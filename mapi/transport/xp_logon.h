// CXPLogon: the transport logon the spooler talks to. This part holds the logon's own state and
// answers the spooler's calls that need no server: the address type and UIDs, the inbound and
// outbound switches (TransportNotify), EndMessage's resend advice, the status object, and the
// queue flush. Submission to the server and the check of the profile's values (ValidateState)
// are not built here yet and answer MAPI_E_NO_SUPPORT.
//
// The status word and its decisions live in XPStatusWord: each call decides under the word's
// lock and calls the spooler (SpoolerNotify, ModifyStatusRow) after it, so a status read on
// another thread never waits behind the spooler.
//
// Safe from any thread.
#pragma once

#include <mutex>

#include "mapi/transport/xp_status.h"
#include "mapi/transport/xp_status_word.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

class CXPLogon final : public IXPLogon, public XPStatusSource {
public:
    // Takes a reference on `support` and ownership of `serviceProps` (the nineteen values in one
    // MAPI buffer; may be null). `sync` switches the profile's synchroniser.
    static CXPLogon* Create(LPMAPISUP support, LPSPropValue serviceProps, XPStatusWord::SyncSwitch sync);

    // IUnknown (one count for both interfaces).
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override { return refs_.AddRef(); }
    ULONG Release() override;

    // IXPLogon.
    [[nodiscard]] HRESULT AddressTypes(ULONG* flags, ULONG* typeCount, LPTSTR** types, ULONG* uidCount,
                                       LPMAPIUID** uids) override;
    [[nodiscard]] HRESULT RegisterOptions(ULONG* flags, ULONG* optionCount, LPOPTIONDATA* options) override;
    [[nodiscard]] HRESULT TransportNotify(ULONG* flags, LPVOID* data) override;
    [[nodiscard]] HRESULT Idle(ULONG flags) override;
    [[nodiscard]] HRESULT TransportLogoff(ULONG flags) override;
    [[nodiscard]] HRESULT SubmitMessage(ULONG flags, LPMESSAGE message, ULONG_PTR* msgRef,
                                        ULONG_PTR* returnParm) override;
    [[nodiscard]] HRESULT EndMessage(ULONG_PTR msgRef, ULONG* flags) override;
    [[nodiscard]] HRESULT Poll(ULONG* incoming) override;
    [[nodiscard]] HRESULT StartMessage(ULONG flags, LPMESSAGE message, ULONG_PTR* msgRef) override;
    [[nodiscard]] HRESULT OpenStatusEntry(LPCIID iid, ULONG flags, ULONG* objectType, LPMAPISTATUS* entry) override;
    [[nodiscard]] HRESULT ValidateState(ULONG_PTR uiParam, ULONG flags) override;
    [[nodiscard]] HRESULT FlushQueues(ULONG_PTR uiParam, ULONG targetSize, LPENTRYID target, ULONG flags) override;

    // XPStatusSource.
    XPStatusWord& StatusWord() override { return word_; }
    const SPropValue* ServiceProps() override { return serviceProps_; }
    // Writes PR_STATUS_CODE and PR_STATUS_STRING_W of the word into the status row
    // (STATUS_ROW_UPDATE); a failure is only logged.
    void UpdateStatus() override;

private:
    CXPLogon(LPMAPISUP support, LPSPropValue serviceProps, XPStatusWord::SyncSwitch sync);
    ~CXPLogon();

    mapi::RefCount refs_;
    LPMAPISUP support_;
    LPSPropValue serviceProps_;
    XPStatusWord word_;
    // Guards the status object's creation and its release at logoff.
    std::mutex statusMutex_;
    CXPMAPIStatus* status_ = nullptr;
};

}  // namespace sorvan

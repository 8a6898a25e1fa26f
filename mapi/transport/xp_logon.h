// CXPLogon: the transport logon the spooler talks to. It holds the logon's own state and
// answers the spooler's calls: the address type and UIDs, the inbound and outbound switches
// (TransportNotify), EndMessage's resend advice, the status object, the queue flush, the check
// of the profile's values (ValidateState), and the submission of a message over the logon's own
// server connection (SubmitMessage, xp_logon_submit.cpp).
//
// The status word and its decisions live in XPStatusWord: each call decides under the word's
// lock and calls the spooler (SpoolerNotify, ModifyStatusRow) after it, so a status read on
// another thread never waits behind the spooler.
//
// Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "mapi/transport/xp_status.h"
#include "mapi/transport/xp_status_word.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

class CImapStub;
class ProfileContext;
struct SubmitAttempt;

// Reads the completion of a submission whose last byte was written, its text into `response`
// (as ReceiveResponse keeps it). The server's OK followed by bytes it was not asked for is still
// its acceptance: the message is delivered and must not be reported failed, so S_OK, and the
// connection, out of step, is dropped. *connectionFailed: the read failed other than by the
// server's refusal (E_FAIL) or a bad command (E_INVALIDARG).
[[nodiscard]] HRESULT ReadSubmitCompletion(CImapStub& stub, char* response, std::int32_t size,
                                           const std::string& prefix, bool* connectionFailed);

class CXPLogon final : public IXPLogon, public XPStatusSource {
public:
    // Takes a reference on `support` and ownership of `serviceProps` (the nineteen values in one
    // MAPI buffer; may be null). `sync` switches the profile's synchroniser. `context` (not
    // owned; it outlives the logon) gives the connection settings of the logon's own server
    // connection; without it a submission finds no server.
    static CXPLogon* Create(LPMAPISUP support, LPSPropValue serviceProps, XPStatusWord::SyncSwitch sync,
                            ProfileContext* context = nullptr);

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
    // Sends `message` (not released: the caller keeps its reference) to the server in one
    // VYNSUBMIT. *msgRef receives the logon's next message number (from 1), *returnParm 0.
    // Results: S_OK when the server accepted it (the recipients it named are marked
    // PR_RESPONSIBILITY TRUE and the message saved); MAPI_E_BUSY when another submission of this
    // logon runs; HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE) when no connection or logon could
    // be made, MAPI_E_NETWORK_ERROR when the connection failed twice before the command's last
    // byte was written: nothing went out, the spooler may submit again. MAPI_E_NOT_ME for every
    // other failure: a refusal (the user told in a box), nothing to send, a command too long, and
    // a connection lost after the last byte, when the server may have taken the message: it is
    // never sent a second time.
    [[nodiscard]] HRESULT SubmitMessage(ULONG flags, LPMESSAGE message, ULONG_PTR* msgRef,
                                        ULONG_PTR* returnParm) override;
    [[nodiscard]] HRESULT EndMessage(ULONG_PTR msgRef, ULONG* flags) override;
    [[nodiscard]] HRESULT Poll(ULONG* incoming) override;
    [[nodiscard]] HRESULT StartMessage(ULONG flags, LPMESSAGE message, ULONG_PTR* msgRef) override;
    [[nodiscard]] HRESULT OpenStatusEntry(LPCIID iid, ULONG flags, ULONG* objectType, LPMAPISTATUS* entry) override;
    // Reads the service's values from the profile and tells the spooler (NOTIFY_CONFIG_CHANGE)
    // when the server name (without regard to case), the account, the password, the display
    // name or the e-mail address differ from the logon's copy. The last result.
    [[nodiscard]] HRESULT ValidateState(ULONG_PTR uiParam, ULONG flags) override;
    [[nodiscard]] HRESULT FlushQueues(ULONG_PTR uiParam, ULONG targetSize, LPENTRYID target, ULONG flags) override;

    // XPStatusSource.
    XPStatusWord& StatusWord() override { return word_; }
    const SPropValue* ServiceProps() override { return serviceProps_; }
    // The profile's context the logon shares (its user writes a message that names no sender).
    ProfileContext* Context() const { return context_; }
    // Writes PR_STATUS_CODE and PR_STATUS_STRING_W of the word into the status row
    // (STATUS_ROW_UPDATE); a failure is only logged.
    void UpdateStatus() override;

private:
    CXPLogon(LPMAPISUP support, LPSPropValue serviceProps, XPStatusWord::SyncSwitch sync, ProfileContext* context);
    ~CXPLogon();

    // Opens and logs on the submission connection when it is not: S_OK, or the failure (the
    // server marked unavailable).
    HRESULT ConnectForSubmission(const std::string& prefix);
    // One attempt at sending `message`; what happened in *attempt.
    HRESULT SendMailMessage(LPMESSAGE message, std::string prefix, SubmitAttempt* attempt);
    // What the server says of an earlier submission of `message` whose reply was never read:
    // asked over the submission connection by the message's Message-ID, among the user's
    // submissions (VYNSUBMITTED) and in Sent Items.
    enum class Earlier { kTaken, kNotTaken, kUnknown };
    Earlier CheckEarlierSubmission(LPMESSAGE message, const std::string& prefix);

    mapi::RefCount refs_;
    LPMAPISUP support_;
    LPSPropValue serviceProps_;
    XPStatusWord word_;
    // Guards the status object's creation and its release at logoff.
    std::mutex statusMutex_;
    CXPMAPIStatus* status_ = nullptr;
    ProfileContext* context_;
    // The submission connection, made at the first submission; used only by the thread that
    // owns STATUS_OUTBOUND_ACTIVE.
    std::unique_ptr<CImapStub> stub_;
    std::atomic<ULONG> lastMessageRef_{0};
};

}  // namespace sorvan

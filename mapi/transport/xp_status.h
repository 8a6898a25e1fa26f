// CXPMAPIStatus: the transport's IMAPIStatus, handed out by the logon's OpenStatusEntry. It reads
// live values from its logon (the status word, the identity of the service properties) and the
// resource flags from the provider's profile section, and asks for queue flushes; everything
// else is refused.
//
// The object holds a counted reference on its logon: a caller may keep the status object after
// the spooler let go of the logon, and its reads must not reach a freed logon.
//
// GetProps: the caller's tags or, without any, the twelve of GetPropList in that order, each
// value under the tag as asked; an unknown tag (the narrow string tags among them) gives
// PT_ERROR/MAPI_E_NOT_FOUND and the call MAPI_W_ERRORS_RETURNED. PR_RESOURCE_METHODS advertises
// STATUS_FLUSH_QUEUES only: SettingsDialog and ChangePassword answer MAPI_E_NO_SUPPORT, as do
// GetLastError, OpenProperty, SetProps, DeleteProps, CopyTo, CopyProps, the name mappings and
// ValidateState; SaveChanges succeeds. FlushQueues adds STATUS_INBOUND_FLUSH for FLUSH_DOWNLOAD
// and STATUS_OUTBOUND_FLUSH for FLUSH_UPLOAD and has the logon update its status row.
//
// Safe from any thread: the references are atomic, the status word has its own lock, and the
// service properties do not change while the logon lives.
#pragma once

#include "mapi/transport/xp_status_word.h"
#include "platform/mapi/com_object.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

// What the status object reads from its logon. The logon implements it; AddRef and Release
// count the logon's references.
class XPStatusSource : public IUnknown {
public:
    virtual XPStatusWord& StatusWord() = 0;
    // The nineteen service values (ServicePropIndex); null when there are none. Unchanged while
    // the source lives.
    virtual const SPropValue* ServiceProps() = 0;
    // Writes the status row from the word (XPLogon::UpdateStatus).
    virtual void UpdateStatus() = 0;
};

class CXPMAPIStatus final : public mapi::ComObject<IMAPIStatus, IID_IMAPIStatus> {
public:
    // The tags of GetPropList, in order.
    static constexpr ULONG kTagCount = 12;
    static const ULONG kTags[kTagCount];

    // Takes a reference on `logon` (required) and on `section` (may be null).
    static CXPMAPIStatus* Create(XPStatusSource* logon, LPPROFSECT section);

    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;

    [[nodiscard]] HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR*) override;
    [[nodiscard]] HRESULT SaveChanges(ULONG) override;
    [[nodiscard]] HRESULT GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values) override;
    [[nodiscard]] HRESULT GetPropList(ULONG flags, LPSPropTagArray* tags) override;
    [[nodiscard]] HRESULT OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) override;
    [[nodiscard]] HRESULT SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT DeleteProps(LPSPropTagArray, LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                                 LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                                    LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**) override;
    [[nodiscard]] HRESULT GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) override;
    [[nodiscard]] HRESULT ValidateState(ULONG_PTR, ULONG) override;
    [[nodiscard]] HRESULT SettingsDialog(ULONG_PTR, ULONG) override;
    [[nodiscard]] HRESULT ChangePassword(LPTSTR, LPTSTR, ULONG) override;
    [[nodiscard]] HRESULT FlushQueues(ULONG_PTR, ULONG, LPENTRYID, ULONG flags) override;

private:
    CXPMAPIStatus(XPStatusSource* logon, LPPROFSECT section);
    ~CXPMAPIStatus() override;

    // Fills `value` (its tag already set) in the array `parent`; false when the tag is unknown
    // or a copy failed (the value is then PT_ERROR).
    bool FillValue(SPropValue& value, void* parent);
    // The section's PR_RESOURCE_FLAGS with STATUS_PRIMARY_IDENTITY.
    ULONG ResourceFlags() const;

    XPStatusSource* logon_;
    LPPROFSECT section_;
};

}  // namespace sorvan

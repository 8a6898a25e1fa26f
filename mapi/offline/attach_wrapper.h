// CAttachWrapper: the IAttach the wrapper store hands out for an attachment of a local message.
// It forwards to the local store's attachment and makes sure that a change of the attachment
// reaches the synchroniser:
// - opened through a message wrapper (its parent), a change marks the parent, whose next save
//   records that the attachments changed;
// - opened without one (through the store's wrapping of any other IAttach), a change resets the
//   synchronisation keys of the top-level local message holding it and saves that message, so
//   that the next synchronisation takes the message as changed. An attachment of an associated
//   message changes nothing there.
// Properties opened on the attachment come back wrapped (streams and storages record the opened
// property in this wrapper's offline-modified tags); a later successful save of the attachment
// then marks the parent again.
//
// Threading: the calls pass through as they are; the records are changed under the wrappers' own
// mutexes (GenericWrapper).
#pragma once

#include "mapi/protocol/runtime/generic_wrapper.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class CMessageWrapper;
class CMsgStoreWrapper;

class CAttachWrapper final : public IAttach, public GenericWrapper {
public:
    // Takes over the caller's reference on `inner`; a reference on the store wrapper and, when
    // given, on `parent`. Without a parent and with a local store, the top-level local message of
    // the attachment is looked for (kept unless it is associated). Null (the attachment
    // released) when out of memory. One reference, the caller's.
    static CAttachWrapper* Create(LPATTACH inner, CMsgStoreWrapper* store, CMessageWrapper* parent);

    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    [[nodiscard]] HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override;
    [[nodiscard]] HRESULT SaveChanges(ULONG ulFlags) override;
    [[nodiscard]] HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                                   LPSPropValue* lppPropArray) override;
    [[nodiscard]] HRESULT GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) override;
    [[nodiscard]] HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                                       LPUNKNOWN* lppUnk) override;
    [[nodiscard]] HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray,
                                   LPSPropProblemArray* lppProblems) override;
    [[nodiscard]] HRESULT DeleteProps(LPSPropTagArray lpPropTagArray,
                                      LPSPropProblemArray* lppProblems) override;
    [[nodiscard]] HRESULT CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,
                                 ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                                 LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) override;
    [[nodiscard]] HRESULT CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam,
                                    LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj,
                                    ULONG ulFlags, LPSPropProblemArray* lppProblems) override;
    [[nodiscard]] HRESULT GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                                          ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames) override;
    [[nodiscard]] HRESULT GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                          LPSPropTagArray* lppPropTags) override;

    LPATTACH Inner() const { return inner_; }
    CMessageWrapper* Parent() const { return parent_; }
    // The top-level local message whose sync keys a change resets (no parent only; null when
    // not found or associated).
    LPMESSAGE LocalParent() const { return localParent_; }

private:
    CAttachWrapper(LPATTACH inner, CMsgStoreWrapper* store, CMessageWrapper* parent);
    ~CAttachWrapper() override;
    // After a successful change: the parent marked, else the local parent's keys reset.
    void Propagate();

    CMsgStoreWrapper* store_;          // counted
    LPATTACH inner_;                   // counted
    CMessageWrapper* parent_;          // counted, or null
    LPMESSAGE localParent_ = nullptr;  // counted, or null
};

}  // namespace sorvan

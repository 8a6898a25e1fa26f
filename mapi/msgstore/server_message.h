// CMessage: a message of the server store, opened through the store's OpenEntry or OpenEntries.
// So far its construction, destruction and IUnknown over CGenericProp, and GetLastError; every
// other method answers MAPI_E_NO_SUPPORT until the message is built out.
//
// The message holds a reference on its store for as long as it lives, and its recipient table
// and body structure as the back end handed them over.
#pragma once

#include <memory>

#include "mapi/common/backend/named_prop_cache.h"
#include "mapi/common/object/generic_prop.h"
#include "mapi/protocol/reply/body_structure_part.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class CMsgStore;
class CTableData;

class CMessage final : public IMessage, public CGenericProp {
public:
    // Count 1. Takes a reference on `store`, takes over `props`, the reference on `recipients`
    // (may be null) and `tree` (may be null). `parentAttachment` is null for a top-level message.
    CMessage(CMsgStore* store, const StoreEntryId& parent, const StoreEntryId& entryId,
             std::unique_ptr<PropValueList> props, ULONG access, IAttach* parentAttachment,
             NamedPropCache* names, CTableData* recipients, std::unique_ptr<BodyStructurePart> tree);
    CMessage(const CMessage&) = delete;
    CMessage& operator=(const CMessage&) = delete;

    // IID_IUnknown, IID_IMAPIProp, IID_IMessage and the provider's own two; E_INVALIDARG without
    // an output.
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    [[nodiscard]] HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override;
    [[nodiscard]] HRESULT SaveChanges(ULONG ulFlags) override;
    [[nodiscard]] HRESULT GetProps(LPSPropTagArray, ULONG, ULONG*, LPSPropValue*) override;
    [[nodiscard]] HRESULT GetPropList(ULONG, LPSPropTagArray*) override;
    [[nodiscard]] HRESULT OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) override;
    [[nodiscard]] HRESULT SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT DeleteProps(LPSPropTagArray, LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID,
                                 ULONG, LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                                    LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**) override;
    [[nodiscard]] HRESULT GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) override;
    [[nodiscard]] HRESULT GetAttachmentTable(ULONG, LPMAPITABLE*) override;
    [[nodiscard]] HRESULT OpenAttach(ULONG, LPCIID, ULONG, LPATTACH*) override;
    [[nodiscard]] HRESULT CreateAttach(LPCIID, ULONG, ULONG*, LPATTACH*) override;
    [[nodiscard]] HRESULT DeleteAttach(ULONG, ULONG_PTR, LPMAPIPROGRESS, ULONG) override;
    [[nodiscard]] HRESULT GetRecipientTable(ULONG, LPMAPITABLE*) override;
    [[nodiscard]] HRESULT ModifyRecipients(ULONG, LPADRLIST) override;
    [[nodiscard]] HRESULT SubmitMessage(ULONG) override;
    [[nodiscard]] HRESULT SetReadFlag(ULONG) override;

    CMsgStore* Store() const { return store_; }
    CTableData* Recipients() const { return recipients_; }
    BodyStructurePart* Tree() const { return tree_.get(); }

private:
    ~CMessage() override;
    // The answer of a method that is not built yet, kept as the last error.
    HRESULT NotYet();

    CMsgStore* store_;
    IAttach* parentAttachment_;
    CTableData* recipients_;
    std::unique_ptr<BodyStructurePart> tree_;
};

}  // namespace sorvan

// CAttach: an attachment of a server message, made by CMessage::OpenAttach. Its properties come
// from the message's attachment table and the server; its data (PR_ATTACH_DATA_BIN) is read on
// demand from its MIME part, and an attached message (PR_ATTACH_DATA_OBJ) opens as an embedded
// CMessage.
//
// Built: the read path. SetProps and DeleteProps change the local copy only; SaveChanges, and
// creating an embedded message, answer MAPI_E_NO_SUPPORT until attachments are written.
//
// Locks: the methods that may reach the server (GetProps, OpenProperty, the name methods) take the
// back end's mutex before the attachment's own lock, the order the save path takes them in.
// The attachment holds a reference on its store and on its message, whose body structure its part
// belongs to.
#pragma once

#include <memory>

#include "mapi/common/backend/named_prop_cache.h"
#include "mapi/common/object/generic_prop.h"
#include "mapi/protocol/reply/body_structure_part.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class CMessage;
class CMsgStore;

// The provider's own attachment interface.
inline constexpr IID IID_SORVAN_IAttach = {
    0xFC29F4CB, 0x682A, 0x4AC6, {0x9E, 0xC1, 0xC4, 0x12, 0x64, 0x4C, 0x9E, 0x5C}};

class CAttach final : public IAttach, public CGenericProp {
public:
    // Count 1. Takes references on `store` and `message`, takes over `props`; `part` is the
    // attachment's node in the message's body structure (may be null).
    CAttach(CMsgStore* store, const StoreEntryId& messageId, const StoreEntryId& entryId,
            std::unique_ptr<PropValueList> props, ULONG access, CMessage* message, NamedPropCache* names,
            BodyStructurePart* part);
    CAttach(const CAttach&) = delete;
    CAttach& operator=(const CAttach&) = delete;

    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    [[nodiscard]] HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override;
    [[nodiscard]] HRESULT SaveChanges(ULONG ulFlags) override;
    // PR_NULL and PR_ATTACH_DATA_OBJ come as errors (E_OUTOFMEMORY: open the property instead).
    [[nodiscard]] HRESULT GetProps(LPSPropTagArray, ULONG, ULONG*, LPSPropValue*) override;
    [[nodiscard]] HRESULT GetPropList(ULONG, LPSPropTagArray*) override;
    // Streams over the properties (PR_ATTACH_DATA_BIN from the server); PR_ATTACH_DATA_OBJ with
    // IID_IMessage opens the attached message (MAPI_E_NOT_FOUND when there is none).
    [[nodiscard]] HRESULT OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) override;
    [[nodiscard]] HRESULT SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) override;
    // The caller's tag array is left as it is.
    [[nodiscard]] HRESULT DeleteProps(LPSPropTagArray, LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID,
                                 ULONG, LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                                    LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**) override;
    [[nodiscard]] HRESULT GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) override;

    BodyStructurePart* BodyPart() const { return part_; }
    ULONG AttachNumber() const { return EntryId().attachmentNumber; }

    // CGenericProp: the data from the attachment's part through the back end.
    [[nodiscard]] HRESULT OpenPropertyStream(ULONG tag, SPropValue* value, IUnknown** stream) override;
    [[nodiscard]] HRESULT LoadPropertyValue(ULONG limit, void* parent, SPropValue* value) override;

private:
    ~CAttach() override;
    HRESULT ComputedValue(SPropValue* value, void* parent);
    HRESULT OpenEmbeddedMessage(ULONG flags, LPUNKNOWN* object);

    CMsgStore* store_;
    CMessage* message_;
    BodyStructurePart* part_;
};

}  // namespace sorvan

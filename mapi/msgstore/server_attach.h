// CAttach: an attachment of a server message, made by CMessage::OpenAttach. Its properties come
// from the message's attachment table and the server; its data (PR_ATTACH_DATA_BIN) is read on
// demand from its MIME part, and an attached message (PR_ATTACH_DATA_OBJ) opens as an embedded
// CMessage, or, asked for as an IStream (read only), gives its message/rfc822 part's text as the
// server holds it: the attached message as its sender wrote it, to be saved as a file.
//
// SetProps and DeleteProps change the local copy only. SaveChanges hands the attachment to its
// message (a kind 2 record), which stores it with itself and then calls SaveAfterParent.
// OpenProperty(PR_ATTACH_DATA_OBJ, MAPI_CREATE) makes a new embedded message.
//
// Locks: the methods that may reach the server (GetProps, OpenProperty, SaveChanges, the name
// methods) take the back end's mutex before the attachment's own lock; SaveChanges takes the
// message's lock between the two, the order the message's save takes them in.
// References: an attachment that a client (or an embedded message) holds holds its message, whose
// body structure its part belongs to and which holds the store for both. Once saved into the
// message, the message's record holds the attachment; when only that record is left, the
// attachment lets its message go (and takes it again when it is handed out anew), so that the two
// never keep each other alive. An embedded message and its attachment do the same.
#pragma once

#include <memory>

#include "mapi/common/backend/named_prop_cache.h"
#include "mapi/msgstore/attach_record.h"
#include "mapi/common/object/generic_prop.h"
#include "mapi/common/object/server_objects.h"
#include "mapi/protocol/reply/body_structure_part.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class CMessage;
class CMsgStore;

class CAttach final : public IVynAttach, public CGenericProp {
public:
    // Count 1. Takes a reference on `message` (not on `store`, which the message holds), takes
    // over `props`; `part` is the attachment's node in the message's body structure (may be null).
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

    // The message's save (server_attach_save.cpp): the attachment's entry identifier takes the
    // message's UID, its changed values go to the server, then the messages embedded in it are
    // stored. The first failure is the result; the change marks stay when one fails.
    [[nodiscard]] HRESULT SaveAfterParent(ULONG flags, ULONG uid);
    // An embedded message's SaveChanges: a kind 2 record for it (replacing one of the same
    // identifier), under the attachment's lock.
    void AddEmbedded(const StoreEntryId& entryId, CMessage* message);
    // The message's record of the attachment was made, or replaced by another object's. Under
    // the message's lock.
    void EnterRecord();
    void LeaveRecord();
    const AttachRecordList& Children() const { return children_; }

    CMessage* Message() const { return message_; }
    BodyStructurePart* BodyPart() const { return part_; }
    ULONG AttachNumber() const { return EntryId().attachmentNumber; }
    // IVynAttach: the part above and the attachment number of the own entry identifier.
    const BodyStructurePart* BodyStructure() override { return part_; }
    ULONG ServerStreamId() override { return AttachNumber(); }

    // CGenericProp: the data from the attachment's part through the back end.
    [[nodiscard]] HRESULT OpenPropertyStream(ULONG tag, SPropValue* value, IUnknown** stream) override;
    [[nodiscard]] HRESULT LoadPropertyValue(ULONG limit, void* parent, SPropValue* value) override;

private:
    ~CAttach() override;
    HRESULT ComputedValue(SPropValue* value, void* parent);
    HRESULT OpenEmbeddedMessage(ULONG flags, LPUNKNOWN* object);
    HRESULT OpenEmbeddedMessageText(ULONG flags, LPUNKNOWN* object);
    HRESULT CreateEmbeddedMessage(ULONG flags, LPUNKNOWN* object);
    HRESULT SaveChangesLocked(CMessage* message);

    CMsgStore* store_;
    CMessage* message_;
    BodyStructurePart* part_;
    // On message_: always, except while the message's record is the attachment's only holder.
    ParentHold messageHold_;
    // Messages embedded in the attachment that were saved into it.
    AttachRecordList children_;
};

}  // namespace sorvan

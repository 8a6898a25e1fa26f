// CMessage: a message of the server store, opened through the store's OpenEntry or OpenEntries,
// or embedded in an attachment (CAttach::OpenProperty). Its properties are those the server
// delivered; bodies and attachment data are loaded through the back end when first asked for.
//
// Built: IMAPIProp (GetProps with the computed values, SetProps, DeleteProps, OpenProperty with
// the two tables, the name methods, CopyTo/CopyProps through the support object), the recipient
// and attachment tables, OpenAttach, SetReadFlag, and the preparation a stored message gets when
// it is opened (PrepareOpened), SaveChanges (server_message_save.cpp) and the writing half of the
// recipients and attachments (server_message_recipients.cpp: ModifyRecipients, CreateAttach,
// DeleteAttach, the records of attachments saved into the message). Submission and read
// receipts answer MAPI_E_NO_SUPPORT.
//
// Locks: the methods that reach message state run under the back end's mutex and then the
// object's lock (RunMapiMethodWithBackEnd). The message holds a reference on its store for as long
// as it lives, and its recipient and attachment table data.
#pragma once

#include <memory>
#include <vector>

#include "mapi/common/backend/named_prop_cache.h"
#include "mapi/common/object/generic_prop.h"
#include "mapi/common/object/server_objects.h"
#include "mapi/msgstore/attach_record.h"
#include "mapi/protocol/reply/body_structure_part.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class CAttach;
class CMsgStore;
class CTableData;

// State bits of a message besides the shared ones.
inline constexpr ULONG kStateUnread = 0x10;
inline constexpr ULONG kStateHasAttachments = 0x20;

// SetReadFlag flags the message understands (the platform's values).
inline constexpr ULONG kSuppressReceipt = 0x1;
inline constexpr ULONG kClearReadFlag = 0x4;
inline constexpr ULONG kGenerateReceiptOnly = 0x10;
inline constexpr ULONG kClearRnPending = 0x20;
inline constexpr ULONG kClearNrnPending = 0x40;
// ApplyReadFlag: the flags are stored back as they are.
inline constexpr ULONG kKeepMessageFlags = 0x01000000;

// PR_MESSAGE_FLAGS bits of the receipts.
inline constexpr ULONG kMsgFlagRnPending = 0x100;
inline constexpr ULONG kMsgFlagNrnPending = 0x200;

// The server flag bits SetMessageFlags takes.
inline constexpr ULONG kServerFlagSeen = 0x1;
inline constexpr ULONG kServerFlagMdnSent = 0x20;

// ModifyRecipients flags (the platform's values).
inline constexpr ULONG kModRecipAdd = 0x2;
inline constexpr ULONG kModRecipModify = 0x4;
inline constexpr ULONG kModRecipRemove = 0x8;
// A recipient row has room for this many values, two of them the row identifier and instance key
// a new row gets.
inline constexpr ULONG kRecipientRowValues = 128;

// NoteAttachmentChange: an attachment stored in the message for the first time, or one changed.
inline constexpr ULONG kAttachmentChanged = 0;
inline constexpr ULONG kAttachmentAdded = 3;

class CMessage final : public IVynMessage, public CGenericProp {
public:
    // Count 1. Takes a reference on `store`, takes over `props`, the reference on `recipients`
    // (may be null) and `tree` (may be null; for an embedded message the tree stays its
    // attachment's message's and is not freed here). `parentAttachment` is null for a top-level
    // message; an embedded message holds a reference on it.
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
    // MAPI_E_OBJECT_DELETED for a message deleted on the server, nothing sent. A new message or
    // one whose content changed is converted to MIME and stored whole (SaveMessage); changed flags
    // of a stored one go to the server as flag changes; then the changed properties (SaveProps).
    // An embedded message sends nothing: it is stored with its attachment's message. A sticky
    // note saved on the main thread reports its failure in a message box and answers S_OK.
    [[nodiscard]] HRESULT SaveChanges(ULONG ulFlags) override;
    // The computed values (see the .cpp's table) over the held ones; MAPI_W_ERRORS_RETURNED when a
    // value carries an error.
    [[nodiscard]] HRESULT GetProps(LPSPropTagArray, ULONG, ULONG*, LPSPropValue*) override;
    [[nodiscard]] HRESULT GetPropList(ULONG, LPSPropTagArray*) override;
    // PR_MESSAGE_RECIPIENTS / PR_MESSAGE_ATTACHMENTS give the tables (IID_IMAPITable, IID_IUnknown
    // or none; another interface E_NOINTERFACE); any other tag a stream or storage.
    [[nodiscard]] HRESULT OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) override;
    // Local only: nothing reaches the server before SaveChanges. The caller's values are never
    // written to (PR_OWNER_APPT_ID is substituted in a copy).
    [[nodiscard]] HRESULT SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT DeleteProps(LPSPropTagArray, LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID,
                                 ULONG, LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                                    LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**) override;
    [[nodiscard]] HRESULT GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) override;
    [[nodiscard]] HRESULT GetAttachmentTable(ULONG, LPMAPITABLE*) override;
    // E_FAIL on a message without attachments; MAPI_E_NOT_FOUND for a number its body structure
    // does not hold.
    [[nodiscard]] HRESULT OpenAttach(ULONG, LPCIID, ULONG, LPATTACH*) override;
    [[nodiscard]] HRESULT CreateAttach(LPCIID, ULONG, ULONG*, LPATTACH*) override;
    [[nodiscard]] HRESULT DeleteAttach(ULONG, ULONG_PTR, LPMAPIPROGRESS, ULONG) override;
    [[nodiscard]] HRESULT GetRecipientTable(ULONG, LPMAPITABLE*) override;
    // 0 replaces the list, MODRECIP_ADD / MODIFY / REMOVE as named. Entries get their search key
    // from the address book first. An entry of more than 126 usable values is MAPI_E_TOO_BIG
    // before any row changes. A row that cannot be written ends the call with its failure; the
    // display values are rebuilt and the recipients marked changed all the same, since the rows
    // written before it stay.
    [[nodiscard]] HRESULT ModifyRecipients(ULONG, LPADRLIST) override;
    [[nodiscard]] HRESULT SubmitMessage(ULONG) override;
    // New, embedded and deleted messages: S_OK and nothing. Otherwise "\Seen" is set (or cleared
    // with CLEAR_READ_FLAG) on the server first; a refusal is the result and leaves the local flag
    // as it was. Then ApplyReadFlag.
    [[nodiscard]] HRESULT SetReadFlag(ULONG) override;

    // ---- For the openers, the folder and tests.

    // The preparation of a stored message just opened: tables, the received-by values, the RTF,
    // a TNEF part, the conversation index (only when none is held), the report tag; the change
    // marks cleared at the end. Failures are dropped.
    void PrepareOpened();
    // Without table data yet: the attachment and recipient table data built. Failures ignored.
    void LoadTables();
    // The local half of SetReadFlag (also the folder's SetReadFlags): PR_MESSAGE_FLAGS changed as
    // `flags` say, the unread bit kept in step, and the parent folder told when it is open.
    [[nodiscard]] HRESULT ApplyReadFlag(ULONG flags, bool notifyFolder);
    // The back end's modification identifiers of its last command, stored when they are this
    // message's (without the change mark).
    void RefreshModificationIds();
    // Under the back end's mutex and the message's lock: every recipient row made this transport's
    // to answer for (PR_RESPONSIBILITY FALSE; a spooler-side message keeps a row's own value), the
    // spooler told once per process, MAPI's PrepareSubmit and ExpandRecips; *flags what the last
    // gave. MAPI_E_NO_RECIPIENTS without a row.
    [[nodiscard]] HRESULT PrepareSubmission(ULONG* flags);
    // A read receipt asked for and pending (PR_READ_RECEIPT_REQUESTED TRUE, an RN or NRN pending
    // flag, not unsent): made in the Outbox by MAPI's ReadReceipt and submitted; once sent, the
    // request and pending flags are cleared and the server marks the message "$MDNSent". A receipt
    // made but not sent is deleted. Under the back end's mutex.
    [[nodiscard]] HRESULT SendReadReceipt(ULONG flags);
    // ---- Saving (server_message_save.cpp)

    // The server half of a save, under the back end's mutex; `uid` is the message's current UID
    // (0 when new). The first failure ends it; a successful upload clears the new bit whatever
    // follows. Also called for an embedded message once its attachment's message has a UID.
    [[nodiscard]] HRESULT SaveContent(ULONG flags, ULONG uid);
    // The changed PR_FLAG_STATUS, PR_ICON_INDEX and PR_MESSAGE_FLAGS as one flag change on the
    // server (adding, then removing); the last call's result, S_OK when none was needed.
    [[nodiscard]] HRESULT SyncServerFlags();
    // This message's properties copied into every other open instance of it.
    void ShareProps();
    // Set by the recipients' writers; a save serialises the rows of a non-note class.
    void SetRecipientsChanged(bool changed) { recipientsChanged_ = changed; }
    bool RecipientsChanged() const { return recipientsChanged_; }
    // Whether the last upload ended without a known outcome (the next save asks the folder for
    // the message by its Message-ID before uploading again).
    bool UploadUnsettled() const { return uploadUnsettled_; }

    // An embedded message reads from its attachment's part of the top-level message's tree, which
    // it does not own; marks the message embedded.
    void UseEmbeddedTree(BodyStructurePart* part);
    // ---- The writing half of recipients and attachments (server_message_recipients.cpp).

    // PR_DISPLAY_TO_W, _CC_W and _BCC_W from the rows of `view` (names, else addresses, joined by
    // "; "), stored without the change mark.
    void UpdateDisplayRecipients(LPMAPITABLE view);
    // The number for a new attachment or embedded message: counted at the top-level message, the
    // smallest number its body structure leaves free (without one, the count of attachments plus
    // the numbers handed out since the last save). Under the back end's mutex, which every caller
    // holds (the top-level message's own lock is not taken: an attachment asks while it holds its
    // lock, and the message's save takes the message's lock before the attachment's).
    ULONG NextAttachNumber();
    // An attachment's SaveChanges: kAttachmentAdded makes the message carry one more attachment
    // (its row written into the table data, built first when there is none; that result
    // returned), kAttachmentChanged does nothing. Call under the back end's mutex.
    [[nodiscard]] HRESULT NoteAttachmentChange(const PropValueList& props, const StoreEntryId& entryId,
                                               ULONG kind);
    // A kind 2 record for `attach`, replacing one of the same identifier. Takes the message's lock.
    void AddPendingAttachment(const StoreEntryId& entryId, CAttach* attach);
    // Deleted attachments and those saved into the message, waiting for the message's save. Under
    // the message's lock.
    AttachRecordList& AttachRecords() { return attachRecords_; }
    // The numbers handed out since the last save; a successful save sets it back to 0.
    ULONG AttachNumbersGiven() const { return attachNumbersGiven_; }
    void ResetAttachNumbers() { attachNumbersGiven_ = 0; }

    // An embedded message's record in its attachment was made, or replaced by another object's:
    // while that record is its only holder, the message lets its attachment go (see CAttach).
    // Under the attachment's lock.
    void EnterAttachmentRecord();
    void LeaveAttachmentRecord();

    // The 16-bit attachment number part of the own entry identifier.
    ULONG EntryNumber() const { return EntryId().attachmentNumber; }

    CMsgStore* Store() const { return store_; }
    CTableData* Recipients() const { return recipients_; }
    CTableData* Attachments() const { return attachments_; }
    BodyStructurePart* Tree() const { return tree_; }
    // IVynMessage: the tree above, and the part number of the own entry identifier (that of the
    // attachment an attached message is opened from; 0 for a message of a folder).
    const BodyStructurePart* BodyStructure() override { return tree_; }
    ULONG ServerStreamId() override { return EntryNumber(); }
    IAttach* ParentAttachment() const { return parentAttachment_; }

    // CGenericProp: bodies and attachment data from the message's parts through the back end.
    [[nodiscard]] HRESULT OpenPropertyStream(ULONG tag, SPropValue* value, IUnknown** stream) override;
    [[nodiscard]] HRESULT LoadPropertyValue(ULONG limit, void* parent, SPropValue* value) override;

private:
    ~CMessage() override;
    // The answer of a method that is not built yet, kept as the last error.
    HRESULT NotYet();
    bool IsStickyNote() const { return stickyNote_; }
    HRESULT ComputedValue(SPropValue* value, void* parent);
    HRESULT SetPropsLocked(ULONG count, const SPropValue* values, SPropProblemArray** problems);
    HRESULT OwnerApptIdValue(const SPropValue* values, ULONG count, SPropValue* value);
    // The tag of the appointment set's named property `id` (0 when the store has none).
    HRESULT AppointmentNamedTag(LONG id, ULONG* tag);
    HRESULT BuildAttachmentTable(ULONG flags);
    HRESULT BuildRecipientTable();
    // The recipient table data to bring up to date before the table is handed out (built when
    // missing; a reference for the caller), under the back end's and the message's locks; null
    // for a plain note or when it cannot be built.
    CTableData* RecipientsToRefresh();
    // The rows of `recipients` brought up to date through the address book logon of the
    // message's side (nothing happens without one). Called without the message's locks.
    void RefreshRecipients(CTableData* recipients);
    HRESULT OpenView(CTableData* table, LPMAPITABLE* view);
    // The part of attachment `number`: the tree's own part number, else the number the
    // attachment table gave the part.
    BodyStructurePart* FindAttachmentPart(ULONG number);
    void SetReceivedByProps();
    void SyncRtf();
    void ExtractTnef();
    void SetConversationIndex();
    void SetReportTag();
    // The parent folder, when it is open: its counts and contents row follow the read flag (a
    // `direction` is a change between read and unread), its row in its parent's hierarchy tables
    // too, and with `notifyFolder` the store's subscribers hear that its unread count moved.
    void UpdateOpenFolder(bool direction, bool read, bool notifyFolder);
    static void OnViewReleased(ULONG_PTR data, LPTABLEDATA table, LPMAPITABLE view);
    HRESULT SaveChangesLocked(ULONG flags);
    // A message made here in another user's folder is sent on that user's behalf.
    HRESULT SetOtherUserSender();
    HRESULT SetOwnerAppointmentId();
    // Converts and stores the whole message; *uid in: the current UID, out: the stored one.
    HRESULT UploadContent(ULONG* uid);
    HRESULT SaveAttachmentRecords(ULONG flags, ULONG uid);
    HRESULT StoreRecipientsData();
    void NotifySaved(bool wasNew);
    HRESULT StickyNoteResult(HRESULT result);
    HRESULT ModifyRecipientsLocked(ULONG flags, const ADRLIST* mods);
    HRESULT WriteRecipientRow(const ADRENTRY& entry, bool adding);

    CMsgStore* store_;
    IAttach* const parentAttachment_;
    CTableData* recipients_;
    CTableData* attachments_ = nullptr;
    // Owned by the message unless it is embedded (then its attachment's message owns it).
    std::unique_ptr<BodyStructurePart> ownTree_;
    BodyStructurePart* tree_;
    ULONG attachmentCount_ = 0;
    // The attachments the table listed when it was built: a message without a body structure
    // numbers its new attachments after them.
    ULONG listedAttachments_ = 0;
    ULONG recipientViews_ = 0;
    ULONG attachmentViews_ = 0;
    ULONG nextRecipientRow_ = 0;
    bool stickyNote_ = false;
    bool stickyNoteChanged_ = false;
    bool recipientsChanged_ = false;
    bool uploadUnsettled_ = false;
    // On parentAttachment_: always, except while the attachment's record is this embedded
    // message's only holder.
    ParentHold attachmentHold_;
    // A top-level message holds its store; an embedded one leaves that to its attachment's message.
    bool holdsStore_;
    AttachRecordList attachRecords_;
    ULONG attachNumbersGiven_ = 0;
    // The attachment row NoteAttachmentChange has the back end build, kept between calls.
    SPropValue* attachmentRow_ = nullptr;
    ULONG attachmentRowCapacity_ = 0;
};

}  // namespace sorvan

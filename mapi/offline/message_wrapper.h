// CMessageWrapper: the IMessage the wrapper store hands out in cached mode for every message
// opened through it. It wraps one message of the local store (the offline message); the server
// copy of the message is never opened. The server store is reached only to learn the access the
// user holds on the message's folder and to name the owner of another user's folder when a new
// message is saved there.
//
// What the wrapper adds to the offline message:
// - the access the client holds (MAPI_ACCESS_MODIFY, READ, DELETE), chosen by the message's
//   kind (kMessageKinds below) and, online, by the folder's rights;
// - the private offline properties (SyncPropertySet) are never written by the client;
// - every tag the client sets or deletes is recorded in the offline-change record of the
//   GenericWrapper base, written by SaveChanges together with the message's content in the same
//   commit, and the synchroniser is told when a message was created, changed or closed.
//
// Every method runs in one frame (kSlots in message_wrapper.cpp): the last-error source reset,
// the wrapper's access lock held shared (the synchroniser takes it exclusively before it touches
// an open message), the profile's synchroniser lock held shared and the context's wrapper-call
// bracket where the slot says so.
//
// ReleaseOffline (the local store is about to close) lets go of the wrapper's own references to
// the offline message and its root message, once no call is inside the wrapper; the wrapper is
// detached and every later call but the IUnknown ones answers MAPI_E_INVALID_OBJECT.
//
// Threading: any thread may call any method. The count and every flag are atomic; the
// offline-change record changes under the base's mutex; the offline message is fixed from
// construction until ReleaseOffline.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "mapi/offline/message_classes.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/values/interface_ptr.h"
#include "platform/mapi/com.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class CMsgStoreWrapper;
class ProfileContext;
namespace folder_wrapper {
class Prefix;
}  // namespace folder_wrapper

// The private offline properties: never set by the client on a message it may change, never
// copied between wrapped messages, deleted from a new message at submission.
inline constexpr std::array<ULONG, 38> kSyncPropertySet = {
    0x32D51102, 0x32D7001E, 0x32D7001F, 0x32D80003, 0x32DE000B, 0x32DF1102, 0x32E00003, 0x32E11102,
    0x32E2001E, 0x32E31003, 0x32E40003, 0x32E50003, 0x32E60003, 0x32E70102, 0x32E80014, 0x32E90003,
    0x32EA0102, 0x32EB1003, 0x32EC0102, 0x32ED0102, 0x32EE0003, 0x32EF0014, 0x32F00003, 0x32F10003,
    0x32F20003, 0x32F30003, 0x32F40003, 0x32F50003, 0x32F60003, 0x32F70003, 0x32F80003, 0x32F90003,
    0x32FA1102, 0x32FB0003, 0x32FC0003, 0x32FD0003, 0x32FE0003, 0x32FF0102};
bool IsSyncProperty(ULONG tag);

// The only property a message the client may not change still takes (SetProps, DeleteProps).
inline constexpr ULONG PR_ITEM_TMPFLAGS = 0x10970003;

// The access bits a message wrapper grants.
inline constexpr ULONG kMessageFullAccess = MAPI_ACCESS_MODIFY | MAPI_ACCESS_READ | MAPI_ACCESS_DELETE;
inline constexpr ULONG kMessageReadAccess = MAPI_ACCESS_READ;
inline constexpr ULONG kStickyNoteSharedAccess = MAPI_ACCESS_MODIFY | MAPI_ACCESS_READ;

// FindRootMessage gives up after this many parents (a parent loop in a damaged store).
inline constexpr int kRootMessageStepLimit = 32;
// The shared-message save looks this many folders up for the owner's mailbox root.
inline constexpr int kSharedOwnerStepLimit = 32;
// SubmitMessage waits for the synchroniser at most this many times, this long each.
inline constexpr int kSubmitWaitPolls = 10;
inline constexpr DWORD kSubmitWaitPollMs = 300;

// The kinds of message, one row each: how it is recognised, the access it gets, whether its
// changes are recorded for the synchroniser and what a save records and signals.
enum class MessageKind : int {
    kOrdinary = 0,
    kAssociated,
    kCategoryList,
    kStickyNote,
    kEmbedded,
    kSubmittedRemotely,
    kCount,
};
// Where the message is: the store connected or not; the message in the user's own mailbox or
// in another user's.
struct MessageSituation {
    bool online = false;
    bool owned = true;
};
// What a save of a message of the kind does.
enum class SaveRecord : int {
    kTagsAndActions = 0,   // the modified tags and actions, SyncObjectCreated/Modified with its folder
    kNothing,              // saved in the local store only; nothing recorded or signalled
    kFullSyncSelf,         // recorded although associated; a new one asks for a hierarchy check
    kNothingWhenReadOnly,  // as kTagsAndActions; a read-only one keeps no change at all
    kFullSyncRoot,         // the root message gains MESSAGE_FULL_SYNC; the message keeps no record
};
struct MessageKindRow {
    MessageKind kind;
    const char* name;
    // The access offline for an owned message and for another user's; online the folder's
    // rights (or the offline access when the folder tells none) with onlineAdded's bits added,
    // unless onlineFixed keeps offlineOwned.
    ULONG offlineOwned;
    ULONG offlineShared;
    ULONG onlineAdded;
    bool onlineFixed;  // online the access is offlineOwned whatever the folder grants
    bool noRemoteSync;
    SaveRecord save;
};
extern const MessageKindRow kMessageKinds[static_cast<int>(MessageKind::kCount)];
const MessageKindRow& MessageKindOf(MessageKind kind);
// The access a message of the kind gets offline (online the folder's rights come first, see
// GoOnline).
ULONG OfflineAccessOf(MessageKind kind, bool owned);

class CMessageWrapper final : public IMessage, public GenericWrapper {
public:
    // The method slots of IMessage, in order, then the GenericWrapper slots that have a frame.
    enum Slot : int {
        kQueryInterface,
        kAddRef,
        kRelease,
        kGetLastError,
        kSaveChanges,
        kGetProps,
        kGetPropList,
        kOpenProperty,
        kSetProps,
        kDeleteProps,
        kCopyTo,
        kCopyProps,
        kGetNamesFromIDs,
        kGetIDsFromNames,
        kGetAttachmentTable,
        kOpenAttach,
        kCreateAttach,
        kDeleteAttach,
        kGetRecipientTable,
        kModifyRecipients,
        kSubmitMessage,
        kSetReadFlag,
        kDump,
        kSlotCount,
    };
    // What a slot's frame takes: the access lock shared, the synchroniser lock shared, the call
    // bracket.
    struct SlotFrame {
        const char* name;
        bool access;
        bool lock;
        bool bracket;
    };
    static const SlotFrame& FrameOf(Slot slot);
    // Called inside every framed method once its locks and bracket are held (tests observe the
    // frame through it); null: none. Set before wrappers are used.
    using FrameObserver = void (*)(Slot slot, CMessageWrapper* wrapper);
    static void SetFrameObserver(FrameObserver observer);

    // A message whose folder is known (its local entry ID; the folder wrapper's CreateMessage
    // passes isNew): `message`'s reference is taken over, `owner` counted. Null when out of
    // memory (the message is released then). One reference, the caller's.
    static CMessageWrapper* Create(LPMESSAGE message, CMsgStoreWrapper* owner, ULONG folderSize,
                                   const BYTE* folderEntryId, bool isNew, bool ownedFolder);
    // A message without a known folder (an embedded message opened through an attachment): its
    // root message and the root's folder are looked for.
    static CMessageWrapper* Create(LPMESSAGE message, CMsgStoreWrapper* owner);

    // The top-level message holding `message` (with a reference), climbing PR_PARENT_ENTRYID in
    // `store` for at most kRootMessageStepLimit steps; null for a top-level message, a broken
    // chain or a chain longer than that (logged). *folder gets the entry ID of the folder the
    // climb ended at (empty when it ended elsewhere).
    static LPMESSAGE FindRootMessage(LPMDB store, LPMAPIPROP message, std::vector<BYTE>* folder);

    // ---- IUnknown
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // ---- IMAPIProp (message_wrapper_props.cpp; SaveChanges in message_wrapper_save.cpp)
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
    // Copies (message_wrapper_copy.cpp): into another open wrapper of the same local store its
    // local message takes the copy (never the private offline properties, unless CopyProps names
    // them for a new message) and is marked changed from outside; CopyTo into a server message
    // goes through the synchroniser's property copy; anything else gets the local store's copy.
    // A move (MAPI_MOVE) needs MAPI_ACCESS_MODIFY on this message.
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

    // ---- IMessage (message_wrapper_submit.cpp)
    [[nodiscard]] HRESULT GetAttachmentTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    [[nodiscard]] HRESULT OpenAttach(ULONG ulAttachmentNum, LPCIID lpInterface, ULONG ulFlags,
                                     LPATTACH* lppAttach) override;
    [[nodiscard]] HRESULT CreateAttach(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulAttachmentNum,
                                       LPATTACH* lppAttach) override;
    [[nodiscard]] HRESULT DeleteAttach(ULONG ulAttachmentNum, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                       ULONG ulFlags) override;
    [[nodiscard]] HRESULT GetRecipientTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    [[nodiscard]] HRESULT ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) override;
    [[nodiscard]] HRESULT SubmitMessage(ULONG ulFlags) override;
    [[nodiscard]] HRESULT SetReadFlag(ULONG ulFlags) override;

    // ---- GenericWrapper
    HRESULT GoOffline() override;
    HRESULT GoOnline() override;
    HRESULT ReleaseOffline() override;
    ULONG OfflineEntryIdSize() override { return static_cast<ULONG>(entryId_.size()); }
    const BYTE* OfflineEntryIdBytes() override { return entryId_.empty() ? nullptr : entryId_.data(); }
    void Dump(Stream& stream) override;

    // ---- For the attachment wrapper, the other message sources and tests
    // A child attachment's changed content was saved: unless the message keeps no record, the
    // next SaveChanges checks whether the message really changed.
    void MarkAttachmentsDirty();
    // The same for a change copied in from another wrapper.
    void MarkExternalModified();
    // PR_WRAPPED_MESSAGE_FLAGS from PR_MESSAGE_FLAGS and PR_OFFLINE_SUBMIT; with `save` the
    // offline message is committed (KEEP_OPEN_READWRITE). S_OK without a write for an associated
    // message or unreadable flags.
    [[nodiscard]] HRESULT UpdateWrappedFlags(bool save);
    // The release signal to the synchroniser, sent once (SubmitMessage sends it early).
    void SignalRelease();
    // NoRemoteSync from the message's kind and PR_OFFLINE_SUBMIT.
    void UpdateNoRemoteSync();
    // PR_MESSAGE_SIZE plus the attachments' PR_ATTACH_SIZE.
    ULONG ComputeMessageSize();

    MessageKind Kind() const;
    ULONG AllowedAccess() const { return allowedAccess_.load(std::memory_order_acquire); }
    bool HasAccess(ULONG mask) const { return (AllowedAccess() & mask) == mask; }
    bool IsAssociatedMessage() const { return associated_; }
    bool IsSpecialMessage() const { return special_.load(std::memory_order_acquire); }
    bool IsStickyNote() const { return stickyNote_; }
    bool IsReadOnlyStickyNote() const { return readOnlyStickyNote_.load(std::memory_order_acquire); }
    bool IsNewMessage() const { return isNew_.load(std::memory_order_acquire); }
    bool WasNewMessage() const { return wasNew_.load(std::memory_order_acquire); }
    bool NoRemoteSync() const { return noRemoteSync_.load(std::memory_order_acquire); }
    bool OwnedMessage() const { return ownedMessage_; }
    bool OwnedFolder() const { return ownedFolder_; }
    bool HasDirtyAttach() const { return hasDirtyAttach_.load(std::memory_order_acquire); }
    bool AttachContentDirty() const { return attachContentDirty_.load(std::memory_order_acquire); }
    bool ExternalModified() const { return externalModified_.load(std::memory_order_acquire); }
    bool ObjectReleased() const { return objectReleased_.load(std::memory_order_acquire); }
    bool Detached() const { return detached_.load(std::memory_order_acquire); }
    // The offline message and the root message (no reference; null once detached / when not
    // embedded).
    LPMESSAGE Offline() const { return offline_; }
    LPMESSAGE Root() const { return root_; }
    CMsgStoreWrapper* Owner() const { return owner_; }
    ProfileContext* Context() const;
    // The local entry ID of the message's folder (empty when not known).
    const std::vector<BYTE>& FolderEntryId() const { return folderEntryId_; }
    const std::vector<BYTE>& EntryId() const { return entryId_; }
    std::uint32_t Mleid() const { return mleid_; }
    std::uint32_t Mreid() const { return mreid_; }
    std::uint32_t Fleid() const { return fleid_; }
    std::uint32_t Rmleid() const { return rmleid_; }
    ULONG OriginalMessageSize() const { return originalMessageSize_; }

private:
    CMessageWrapper(LPMESSAGE message, CMsgStoreWrapper* owner, bool isNew);
    ~CMessageWrapper() override;
    void ConstructWithFolder(ULONG folderSize, const BYTE* folderEntryId, bool ownedFolder);
    void ConstructWithoutFolder();
    // The steps both constructions end with: online or offline access, the log line, the
    // registration.
    void FinishConstruction();
    void SetFolderEntryId(const BYTE* bytes, ULONG size);
    // PR_LAST_MODIFICATION_TIME as 64 bits (0 when unreadable).
    std::uint64_t ModificationTime();
    // From PR_MESSAGE_CLASS_A: an associated message is the category list or not; another is a
    // sticky note or not (only with `stickyNote`).
    void ReadClass(bool stickyNote);

    class Frame;
    // The server store of the owner's side with a reference, or null.
    IMsgStore* RemoteStore() const;
    // The local store with a reference, or null.
    IMsgStore* LocalStore() const;
    void ReportChanged(int kind, bool withFolder);

    // Saving (message_wrapper_save.cpp).
    bool HasMessageChanged();
    void MsgSyncMessage();
    // The shared-message steps of a new message in another user's folder: S_OK also when the
    // message turns out not to be shared; a refusal's failure otherwise.
    [[nodiscard]] HRESULT RewriteSharedSender(const char* prefix, IMsgStore* local, IMsgStore* remote);
    [[nodiscard]] HRESULT SaveReadOnlyStickyNote(const char* prefix);
    // Submission and read flags (message_wrapper_submit.cpp): an attachment the offline message
    // handed out, as an attachment wrapper (this wrapper its parent unless associated); the
    // polls of PR_OFFLINE_SUBMIT until the synchroniser changed it (their number); the read-flag
    // record kept on the message itself.
    [[nodiscard]] HRESULT HandOutAttachment(HRESULT hr, LPATTACH* attach);
    int WaitForServerSubmission(IMsgStore* local);
    void RecordReadFlagOnMessage(const char* prefix, ULONG flags);
    // Copies (message_wrapper_copy.cpp): the caller's destination as a message (`usable`: the
    // interface named lets it be looked at) and the open wrapper that is it, found through the
    // context's open objects when both messages are of the local store; the prefix then names it.
    struct CopyDestination {
        InterfacePtr message;
        bool usable = false;
        WrapperRef wrapper;
    };
    void FindCopyDestination(folder_wrapper::Prefix& prefix, const char* operation, LPCIID iid,
                             LPVOID destination, CopyDestination* found);
    [[nodiscard]] HRESULT CopyToServerMessage(const char* prefix, const SPropTagArray* excluded,
                                              LPMESSAGE destination);
    // Property writes (message_wrapper_props.cpp): SetProps' and DeleteProps' guard and record.
    template <typename Call>
    [[nodiscard]] HRESULT ChangeProps(const char* prefix, bool setting, ULONG count, const ULONG* tags,
                                      LPSPropProblemArray* problems, Call&& call);

    CMsgStoreWrapper* owner_;      // counted
    LPMESSAGE offline_ = nullptr;  // counted until ReleaseOffline
    LPMESSAGE root_ = nullptr;     // counted until ReleaseOffline
    std::vector<BYTE> entryId_;
    std::vector<BYTE> folderEntryId_;
    std::uint32_t mleid_ = 0xFFFFFFFF;
    std::uint32_t mreid_ = 0xFFFFFFFF;
    std::uint32_t fleid_ = 0xFFFFFFFF;
    std::uint32_t rmleid_ = 0xFFFFFFFF;
    std::atomic<ULONG> allowedAccess_{0};
    std::atomic<ULONG> lastKnownMessageSize_{0};
    std::atomic<std::uint64_t> lastModificationTime_{0};
    std::atomic<bool> attachContentDirty_{false};
    std::atomic<bool> hasDirtyAttach_{false};
    std::atomic<bool> externalModified_{false};
    bool associated_ = false;
    std::atomic<bool> isNew_{false};
    std::atomic<bool> wasNew_{false};
    bool ownedMessage_ = false;
    bool ownedFolder_ = false;
    std::atomic<bool> objectChanged_{false};
    std::atomic<bool> objectReleased_{false};
    ULONG originalMessageSize_ = 0;
    bool stickyNote_ = false;
    std::atomic<bool> readOnlyStickyNote_{false};
    std::atomic<bool> special_{false};
    std::atomic<bool> noRemoteSync_{false};
    std::atomic<bool> detached_{false};
    bool registered_ = false;
};

// Copies the property `tag` of `source` into `destination` as a stream (the destination's value
// replaced). Nothing is returned: a missing source property is skipped, failures are logged
// under `prefix`.
void CopyStreamProperty(const char* prefix, LPMAPIPROP source, LPMAPIPROP destination, ULONG tag);

}  // namespace sorvan

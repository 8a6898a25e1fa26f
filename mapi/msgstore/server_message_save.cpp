// CMessage::SaveChanges and its parts: the whole message stored as MIME when it is new or its
// content changed, the changed flags as server flag changes, the changed properties, and the
// store, the open parent folder and the other open instances told afterwards.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/thread/thread.h"
#include "mapi/common/address/ab_entry_address.h"
#include "mapi/common/address/shared_sender.h"
#include "mapi/common/convertor/mail_convertor.h"
#include "mapi/common/table/table_data.h"
#include "mapi/common/transport/xp_logon_shared.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/server_attach.h"
#include "mapi/msgstore/server_folder.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/store_internal.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/runtime/error_names.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/runtime/mapi_profiler.h"
#include "mapi/values/common_text.h"
#include "mapi/values/mapi_prop_ptr.h"
#include "mapi/values/stored_rows.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/mapi_util.h"
#include "platform/ui/message_box.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

constexpr ULONG kServerFlagAnswered = 0x2;
constexpr ULONG kServerFlagFlagged = 0x4;
constexpr ULONG kServerFlagDraft = 0x10;
constexpr ULONG kServerFlagCompleted = 0x40;
constexpr ULONG kServerFlagForwarded = 0x80;

constexpr LONG kFlagStatusComplete = 1;
constexpr LONG kIconReplied = 0x105;
constexpr LONG kIconForwarded = 0x106;
constexpr LONG kIconUnchanged = -1;

constexpr ULONG kFolderObjectType = 3;
// Everything a save needs while it runs, whatever rights the message was opened with.
constexpr ULONG kSaveAccess = kAccessModify | kAccessRead | kAccessDelete;

// The sticky note's texts of the language library.
constexpr std::uint32_t kTextStickyNoteDenied = 15041;
constexpr std::uint32_t kTextStickyNoteFailed = 15042;

// The sender rule of a message made in another user's folder.
constexpr ULONG kOwnerShared = 0xFFFFFFFD;  // the shared name space's owner
constexpr ULONG kPrSentRepresentingAddrTypeA = 0x0064001E;
constexpr ULONG kPrSentRepresentingEmailA = 0x0065001E;

constexpr ULONG kSaveFlags =
    KEEP_OPEN_READONLY | KEEP_OPEN_READWRITE | FORCE_SAVE | MAPI_DEFERRED_ERRORS | kSaveDeliveredCopy;

const SPropValue* Held(PropValueList* props, ULONG tag) {
    return props == nullptr ? nullptr : props->GetEntry(tag, nullptr);
}

bool HeldNumber(PropValueList* props, ULONG tag, LONG* number) {
    const SPropValue* value = Held(props, tag);
    if (value == nullptr || PROP_TYPE(value->ulPropTag) != PT_LONG) {
        return false;
    }
    *number = value->Value.l;
    return true;
}

bool HeldTime(PropValueList* props, ULONG tag, FILETIME* time) {
    const SPropValue* value = Held(props, tag);
    if (value == nullptr || PROP_TYPE(value->ulPropTag) != PT_SYSTIME) {
        return false;
    }
    *time = value->Value.ft;
    return true;
}

bool IsNoteClass(PropValueList* props) {
    const SPropValue* value = Held(props, PR_MESSAGE_CLASS_W);
    if (value == nullptr) {
        return false;
    }
    if (PROP_TYPE(value->ulPropTag) == PT_UNICODE && value->Value.lpszW != nullptr) {
        return std::u16string_view(reinterpret_cast<const char16_t*>(value->Value.lpszW)) == u"IPM.Note";
    }
    return PROP_TYPE(value->ulPropTag) == PT_STRING8 && value->Value.lpszA != nullptr &&
           std::strcmp(value->Value.lpszA, "IPM.Note") == 0;
}

// The server flags a message is stored with.
ULONG StoredServerFlags(PropValueList* props) {
    ULONG flags = 0;
    LONG number = 0;
    if (HeldNumber(props, PR_MESSAGE_FLAGS, &number)) {
        flags |= (number & MSGFLAG_READ) != 0 ? kServerFlagSeen : 0;
        flags |= (number & MSGFLAG_UNSENT) != 0 ? kServerFlagDraft : 0;
    }
    if (HeldNumber(props, PR_FLAG_STATUS, &number) && number == kFlagStatusFlagged) {
        flags |= kServerFlagFlagged;
    }
    return flags;
}

std::u16string Wide(const char* text) {
    return text == nullptr ? std::u16string() : win32::Utf8ToUtf16(text);
}

// A message box text of the language library as wide text, loaded once for the process.
const std::u16string& StickyNoteText(std::uint32_t id) {
    static const std::u16string denied = Wide(LoadLanguageString(kTextStickyNoteDenied));
    static const std::u16string failed = Wide(LoadLanguageString(kTextStickyNoteFailed));
    return id == kTextStickyNoteDenied ? denied : failed;
}

// Restores the access mask a save widened.
class AccessRestorer {
public:
    AccessRestorer(CGenericProp* object, ULONG during) : object_(object), saved_(object->Access()) {
        object->SetAccess(during);
    }
    ~AccessRestorer() { object_->SetAccess(saved_); }
    AccessRestorer(const AccessRestorer&) = delete;
    AccessRestorer& operator=(const AccessRestorer&) = delete;

private:
    CGenericProp* object_;
    ULONG saved_;
};

}  // namespace

HRESULT CMessage::SaveChanges(ULONG flags) {
    return RunMapiMethod(
        Generic(), "CMessage::SaveChanges", kProfileMsgSaveChanges, MethodLock::kNone,
        [&] { return (flags & ~kSaveFlags) != 0 ? MAPI_E_UNKNOWN_FLAGS : S_OK; },
        [&]() -> HRESULT { return StickyNoteResult(SaveChangesLocked(flags)); });
}

HRESULT CMessage::SaveChangesLocked(ULONG flags) {
    // The back end's mutex (recursive) for the whole save: the sender and appointment steps call
    // the message's own methods, which take it as well, and the state they read stays put.
    CBackEnd::ScopedLock backEnd(BackEnd());
    if ((State() & kStateDeletedOnServer) != 0) {
        return MAPI_E_OBJECT_DELETED;
    }
    const bool embedded = (State() & kStateEmbedded) != 0;
    // After a submission of the stored copy that copy is what its recipients got: sent again it
    // would only be the same message, fetched and uploaded once more (with the identifier the
    // transport set, not the one delivered).
    const bool delivered = (flags & kSaveDeliveredCopy) != 0 && (State() & (kStateNew | kStateEmbedded)) == 0;
    flags &= ~kSaveDeliveredCopy;
    if (delivered) {
        SetState(State() & ~kStateContentChanged);
    } else if (NeedsContentUpload() || (recipientsChanged_ && recipients_ != nullptr)) {
        AddState(kStateContentChanged);
        if (embedded && parentAttachment_ != nullptr) {
            static_cast<CAttach*>(parentAttachment_)->AddState(kStateContentChanged);
        }
    }
    if (const HRESULT sender = SetOtherUserSender(); FAILED(sender)) {
        return sender;
    }
    if (const HRESULT owner = SetOwnerAppointmentId(); FAILED(owner)) {
        return owner;
    }
    if ((State() & kStateContentChanged) != 0) {
        SyncRtf();
    }
    if (embedded) {
        // Stored with its attachment's message: nothing reaches the server now, the attachment's
        // record holds the message until then.
        if (parentAttachment_ != nullptr) {
            static_cast<CAttach*>(parentAttachment_)->AddEmbedded(EntryId(), this);
        }
        return S_OK;
    }
    const HRESULT result = SaveContent(flags, EntryId().objectNumber);
    if (SUCCEEDED(result)) {
        ShareProps();
    }
    return result;
}

HRESULT CMessage::SetOtherUserSender() {
    ProfileContext* context = store_->Context();
    if (context == nullptr || context->HasOfflineStore() || (State() & kStateEmbedded) != 0 ||
        (State() & kStateCreatedHere) == 0) {
        return S_OK;
    }
    const ULONG owner = EntryId().owner;
    if (owner == context->Identifier(ProfileId::kUser) || owner == kOwnerShared) {
        return S_OK;
    }
    SizedSPropTagArray<2> senderTags = {2, {kPrSentRepresentingAddrTypeA, kPrSentRepresentingEmailA}};
    MapiPropPtr sender;
    (void)sender.GetProps(senderTags.AsTagArray(), this, 0, false);
    const SPropValue& type = sender.At(0);
    if (PROP_TYPE(type.ulPropTag) != PT_STRING8 || type.Value.lpszA == nullptr ||
        strcasecmp(type.Value.lpszA, "SMTP") != 0) {
        return S_OK;
    }
    const SPropValue& email = sender.At(1);
    const std::string previous =
        PROP_TYPE(email.ulPropTag) == PT_STRING8 && email.Value.lpszA != nullptr ? email.Value.lpszA : "";

    // The other user's name: the display name of the top folder of their mailbox.
    const StoreEntryId parentId = ParentId();
    std::u16string ownerName;
    if (const HRESULT read = FindSharedOwnerName(
            store_, kStoreEntryIdSize, reinterpret_cast<const BYTE*>(&parentId), nullptr, &ownerName);
        FAILED(read)) {
        return read;
    }
    SharedSender identity;
    const HRESULT resolved = ResolveSharedSender(SharedSenderAddress(ownerName, previous), {store_}, context,
                                                 store_->Support(), nullptr, &identity);
    if (FAILED(resolved)) {
        return resolved;
    }
    return WriteSharedSender(identity, this);
}

HRESULT CMessage::SetOwnerAppointmentId() {
    if ((State() & kStateCreatedHere) == 0 || (State() & kStateEmbedded) != 0) {
        return S_OK;
    }
    FILETIME start{};
    if (!HeldTime(Props(), PR_START_DATE, &start)) {
        return S_OK;
    }
    const auto minutes = static_cast<LONG>(FileTimeToMinutes(FileTimeTicks(start)));
    LONG held = 0;
    if (HeldNumber(Props(), PR_OWNER_APPT_ID, &held) && held == minutes) {
        return S_OK;
    }
    SPropValue value{};
    value.ulPropTag = PR_OWNER_APPT_ID;
    value.Value.l = minutes;
    return HrSetOneProp(this, &value);
}

HRESULT CMessage::SaveContent(ULONG flags, ULONG uid) {
    CBackEnd::ScopedLock backEnd(BackEnd());
    CGeneric::ScopedLock lock(Generic());
    const AccessRestorer access(this, kSaveAccess);
    const bool embedded = (State() & kStateEmbedded) != 0;
    const bool wasNew = (State() & kStateNew) != 0;
    bool uploaded = false;
    if (embedded) {
        // An embedded message made before its message reached the server was numbered with the
        // message's UID of then (0): its values go under the UID the server gave.
        SetObjectNumber(uid);
    } else if (wasNew || (State() & kStateContentChanged) != 0) {
        const HRESULT stored = UploadContent(&uid);
        if (FAILED(stored)) {
            return stored;
        }
        uploaded = true;
        SetObjectNumber(uid);
        RefreshModificationIds();
    }
    HRESULT result = SaveAttachmentRecords(flags, uid);
    if (!wasNew && !embedded) {
        if (FAILED(result)) {
            return result;
        }
        result = SyncServerFlags();
    }
    if (SUCCEEDED(result)) {
        result = StoreRecipientsData();
    }
    if (SUCCEEDED(result)) {
        result = CGenericProp::SaveChanges(flags);
        RefreshModificationIds();
    }
    if (SUCCEEDED(result)) {
        if (!embedded) {
            recipientsChanged_ = false;
            NotifySaved(wasNew);
        }
        SetState(State() & ~(kStateNew | kStateContentChanged));
        attachNumbersGiven_ = 0;
        result = S_OK;
    }
    if (uploaded) {
        // Stored on the server: a failure after the upload must not make the next save store it
        // again as a new message.
        SetState(State() & ~kStateNew);
    }
    return result;
}

HRESULT CMessage::UploadContent(ULONG* uid) {
    LPADRBOOK addressBook = nullptr;
    if (store_->Support() != nullptr && FAILED(store_->Support()->OpenAddressBook(nullptr, 0, &addressBook))) {
        addressBook = nullptr;
    }
    struct BookRelease {
        LPADRBOOK book;
        ~BookRelease() {
            if (book != nullptr) {
                book->Release();
            }
        }
    } bookRelease{addressBook};

    const bool isNew = (State() & kStateNew) != 0;
    // The store's own copy of the service's values names its user: the profile's address, or the
    // account at its server while the profile has none. The context's copy may not be loaded yet.
    const SPropValue* service = store_->ServiceValues();
    const std::u16string userName = ServiceText(service, kUserDisplayName);
    std::u16string userAddress = ServiceText(service, kUserEmailAddress);
    if (userAddress.empty()) {
        const std::u16string account = ServiceText(service, kUserAccountName);
        const std::u16string server = ServiceText(service, kServerName);
        if (!account.empty() && !server.empty()) {
            userAddress = account + u"@" + server;
        }
    }
    MailConvertor convertor(store_->Context(), userName.empty() ? nullptr : reinterpret_cast<const WCHAR*>(userName.c_str()),
                            userAddress.empty() ? nullptr : reinterpret_cast<const WCHAR*>(userAddress.c_str()),
                            addressBook);
    IStream* mime = nullptr;
    HRESULT result = convertor.Convert(this, &mime, kConvertCreateStream | (isNew ? kConvertNewMessage : 0));
    if (FAILED(result)) {
        return result;
    }
    // The identifier the text carries stays with the message, so that every later attempt writes
    // the same one and an upload of unknown outcome can be found by it.
    if (Held(Props(), PR_INTERNET_MESSAGE_ID_W) == nullptr && !convertor.MessageId().empty()) {
        const std::u16string id = Wide(convertor.MessageId().c_str());
        SPropValue value{};
        value.ulPropTag = PR_INTERNET_MESSAGE_ID_W;
        value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(id.c_str()));
        (void)Props()->Set(&value, 0);
    }
    store_->MessageCache().Reset();

    // An associated message is stored among its folder's associated messages.
    StoreEntryId savedIn = ParentId();
    savedIn.type = static_cast<BYTE>(savedIn.type | (EntryId().type & kEntryIdAssociated));
    if (uploadUnsettled_ && !convertor.MessageId().empty()) {
        // The last upload ended without an answer: the server may hold the message already. The
        // copy found is replaced instead of a second one being stored.
        ULONG found = 0;
        const HRESULT asked = BackEnd()->FindMessageById(savedIn, convertor.MessageId().c_str(), &found);
        if (SUCCEEDED(asked)) {
            *uid = found;
        } else if (asked != MAPI_E_NOT_FOUND) {
            return asked;
        }
    }
    FILETIME date{};
    const bool dated =
        HeldTime(Props(), PR_CLIENT_SUBMIT_TIME, &date) || HeldTime(Props(), PR_MESSAGE_DELIVERY_TIME, &date);
    ULONG size = 0;
    result = BackEnd()->SaveMessage(savedIn, uid, mime, &size, StoredServerFlags(Props()),
                                    dated ? &date : nullptr);
    if (FAILED(result)) {
        // Whether the server stored the text is unknown after a drop: the next save asks first.
        uploadUnsettled_ = true;
        return result;
    }
    uploadUnsettled_ = false;
    // The stored size, and only after a stored upload: a failed one leaves the size as it was.
    SPropValue value{};
    value.ulPropTag = PR_MESSAGE_SIZE;
    value.Value.l = static_cast<LONG>(size);
    (void)Props()->Set(&value, 0);
    return S_OK;
}

HRESULT CMessage::SaveAttachmentRecords(ULONG flags, ULONG uid) {
    // Deleted attachments are forgotten (their parts went with the content); each attachment
    // saved into the message stores itself and its embedded messages under the message's UID.
    // The first failure is the result, the others are still saved.
    CGeneric::ScopedLock lock(Generic());
    return attachRecords_.Store([&](IUnknown* object) -> HRESULT {
        const HRESULT saved = static_cast<CAttach*>(static_cast<IAttach*>(object))->SaveAfterParent(flags, uid);
        RefreshModificationIds();
        return saved;
    });
}

HRESULT CMessage::StoreRecipientsData() {
    if (IsNoteClass(Props()) || !recipientsChanged_ || recipients_ == nullptr) {
        return S_OK;
    }
    PropValue rows(PR_RECIPIENTS_DATA);
    const HRESULT result = SerializeRecipientTable(recipients_->Inner(), PR_RECIPIENTS_DATA, &rows);
    if (result == MAPI_E_NOT_FOUND) {
        // Nothing to keep: a copy stored earlier would bring back recipients that are gone.
        if (Props()->Contains(PR_RECIPIENTS_DATA, nullptr)) {
            (void)Props()->Delete(PR_RECIPIENTS_DATA, nullptr, kDeleteMark);
        }
        return S_OK;
    }
    if (FAILED(result)) {
        return result;
    }
    return Props()->Set(&rows, kPropChanged) == 0 ? S_OK : E_OUTOFMEMORY;
}

HRESULT CMessage::SyncServerFlags() {
    ULONG add = 0;
    ULONG remove = 0;
    for (std::int32_t i = 0; Props() != nullptr && i < Props()->Count(); ++i) {
        ULONG entryFlags = 0;
        const ULONG tag = Props()->TagAt(i, &entryFlags);
        if (entryFlags != kPropChanged && entryFlags != kPropDeleted) {
            continue;
        }
        const SPropValue* value = entryFlags == kPropChanged ? Props()->GetAt(i, nullptr) : nullptr;
        const bool number = value != nullptr && PROP_TYPE(value->ulPropTag) == PT_LONG;
        if (PROP_ID(tag) == PROP_ID(PR_FLAG_STATUS)) {
            if (number && value->Value.l == kFlagStatusFlagged) {
                add |= kServerFlagFlagged;
                remove |= kServerFlagCompleted;
            } else if (number && value->Value.l == kFlagStatusComplete) {
                add |= kServerFlagCompleted;
                remove |= kServerFlagFlagged;
            } else {
                remove |= kServerFlagFlagged | kServerFlagCompleted;
            }
        } else if (PROP_ID(tag) == PROP_ID(PR_ICON_INDEX) && number) {
            if (value->Value.l == kIconReplied) {
                add |= kServerFlagAnswered;
            } else if (value->Value.l == kIconForwarded) {
                add |= kServerFlagForwarded;
            } else if (value->Value.l != kIconUnchanged) {
                remove |= kServerFlagAnswered | kServerFlagForwarded;
            }
        } else if (PROP_ID(tag) == PROP_ID(PR_MESSAGE_FLAGS) && number) {
            const auto bits = static_cast<ULONG>(value->Value.l);
            ((bits & MSGFLAG_READ) != 0 ? add : remove) |= kServerFlagSeen;
            ((bits & MSGFLAG_UNSENT) != 0 ? add : remove) |= kServerFlagDraft;
        }
    }
    SBinary id{kStoreEntryIdSize, reinterpret_cast<LPBYTE>(const_cast<StoreEntryId*>(&EntryId()))};
    ENTRYLIST one{1, &id};
    HRESULT result = S_OK;
    if (add != 0) {
        result = BackEnd()->SetMessageFlags(ParentId(), &one, 1, add);
        RefreshModificationIds();
    }
    if (remove != 0) {
        result = BackEnd()->SetMessageFlags(ParentId(), &one, 0, remove);
        RefreshModificationIds();
    }
    return result;
}

void CMessage::NotifySaved(bool wasNew) {
    store_->RaiseObjectEvent(wasNew ? fnevObjectCreated : fnevObjectModified, EntryId(), ParentId(),
                             MAPI_MESSAGE, false, nullptr);
    OpenObjectList& open = store_->OpenObjects();
    CGenericProp* found = open.FindByIds(ParentId(), 0, nullptr);
    if (found == nullptr) {
        return;
    }
    auto* folder = static_cast<CMAPIFolder*>(found);
    const bool associated = (State() & kStateAssociated) != 0;
    const bool unread = (State() & kStateUnread) != 0;
    if (wasNew) {
        (void)folder->UpdateContents(ContentChange::kAdded, associated, unread, EntryId(), Props(), false);
        folder->UpdateParentHierarchyRows();
        store_->RaiseObjectEvent(fnevObjectModified, folder->EntryId(), folder->ParentId(), kFolderObjectType,
                                 false, nullptr);
    } else {
        (void)folder->UpdateContents(ContentChange::kRowChanged, associated, unread, EntryId(), Props(), false);
    }
    open.Release(found);
}

void CMessage::ShareProps() {
    OpenObjectList& open = store_->OpenObjects();
    CGenericProp* other = open.FindByIds(EntryId(), 0, nullptr);
    while (other != nullptr) {
        if (other != this && other->Props() != nullptr && Props() != nullptr) {
            // The same store's back end: the same recursive mutex this save holds.
            CBackEnd::ScopedLock backEnd(other->BackEnd());
            (void)Props()->CopyTo(other->Props());
        }
        CGenericProp* next = open.FindByIds(EntryId(), 1, other);
        open.Release(other);
        other = next;
    }
}

HRESULT CMessage::StickyNoteResult(HRESULT result) {
    if (SUCCEEDED(result) || !stickyNote_ || Thread::CurrentId() != Thread::MainThreadId()) {
        return result;
    }
    if (!stickyNoteChanged_ && (State() & kStateContentChanged) != 0) {
        stickyNoteChanged_ = true;
    }
    LogError("CMessage::SaveChanges: a sticky note was not saved: %s", FormatResult(result).Text());
    if (result == E_ACCESSDENIED && !stickyNoteChanged_) {
        return S_OK;
    }
    const std::uint32_t text = result == E_ACCESSDENIED ? kTextStickyNoteDenied : kTextStickyNoteFailed;
    (void)MessageBoxW(nullptr, reinterpret_cast<LPCWSTR>(StickyNoteText(text).c_str()), nullptr, MB_OK);
    return S_OK;
}

}  // namespace sorvan

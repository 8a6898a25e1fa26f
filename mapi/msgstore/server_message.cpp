/*
 * Implements the message object that clients use through IMessage: its properties, its recipient
 * and attachment tables, opening of attachments, the read flag, and the preparation done when a
 * stored message is opened. Most public methods run inside RunMapiMethod or
 * RunMapiMethodWithBackEnd, which take one function that checks the parameters and one that does
 * the work. Property reads combine the held value list with values computed from entry ids, access
 * rights and state bits. The two tables are built on first need and then shared by the views given
 * out, and an open view keeps the message alive. Where both locks are needed, the back end's is
 * taken before the object's, so work that calls back into the message or into the wrapper store
 * runs outside them.
 */
#include "mapi/msgstore/server_message.h"

#include <cstring>
#include <ctime>
#include <string>

#include "mapi/addressbook/ab_logon.h"
#include "mapi/common/table/table_data.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/server_attach.h"
#include "mapi/msgstore/server_folder.h"
#include "mapi/msgstore/store_interfaces.h"
#include "mapi/msgstore/store_internal.h"
#include "mapi/msgstore/store_values.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/runtime/mapi_profiler.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/rtf/compressed_rtf_stream.h"
#include "platform/mapi/validate.h"
#include "platform/win32/time.h"

namespace sorvan {
namespace {

constexpr ULONG kTableRecipients = 8;
// GetTable's `uids` for a new message: the table starts empty.
void* const kLeaveEmpty = reinterpret_cast<void*>(std::uintptr_t{1});
// Both tags carry type PT_LONG in their low word (0x0003). RefreshModificationIds keeps the back
// end's modification and content numbers under them.
constexpr ULONG kMessageModificationId = 0x32F50003;
constexpr ULONG kMessageSidModificationId = 0x32F40003;

// The tags offered besides the held ones, in the order GetPropList and GetProps without tags give
// them; PR_ENTRYID last, so that a new message leaves it out.
SizedSPropTagArray<27> kMessageTags = {27,
                                       {PR_ACCESS,
                                        PR_ACCESS_LEVEL,
                                        PR_RECORD_KEY,
                                        PR_PARENT_ENTRYID,
                                        PR_STORE_ENTRYID,
                                        PR_STORE_RECORD_KEY,
                                        PR_MDB_PROVIDER,
                                        PR_MAPPING_SIGNATURE,
                                        PR_HASATTACH,
                                        PR_MESSAGE_SIZE,
                                        PR_OBJECT_TYPE,
                                        PR_STORE_SUPPORT_MASK,
                                        PR_CREATION_TIME,
                                        PR_LAST_MODIFICATION_TIME,
                                        PR_MESSAGE_ATTACHMENTS,
                                        PR_MESSAGE_RECIPIENTS,
                                        PR_MSG_STATUS,
                                        PR_PRIORITY,
                                        PR_SENSITIVITY,
                                        PR_IMPORTANCE,
                                        PR_MESSAGE_CLASS_W,
                                        PR_MESSAGE_FLAGS,
                                        PR_SEARCH_KEY,
                                        PR_DISPLAY_BCC_W,
                                        PR_DISPLAY_CC_W,
                                        PR_DISPLAY_TO_W,
                                        PR_ENTRYID}};

// Compares property ids without the type, so the PT_STRING8 and PT_UNICODE forms of a tag both
// match. ComputedValue relies on this to answer either width.
bool IsDisplayRecipients(ULONG tag) {
    const ULONG id = PROP_ID(tag);
    return id == PROP_ID(PR_DISPLAY_BCC_W) || id == PROP_ID(PR_DISPLAY_CC_W) ||
           id == PROP_ID(PR_DISPLAY_TO_W);
}

// Gives the fallback when there is no list, no such entry, or an entry of another type such as
// PT_ERROR, so callers can do bit arithmetic on the result without checking it.
ULONG HeldLong(PropValueList* props, ULONG tag, ULONG fallback) {
    const SPropValue* value = props == nullptr ? nullptr : props->GetEntry(tag, nullptr);
    return value != nullptr && PROP_TYPE(value->ulPropTag) == PT_LONG ? static_cast<ULONG>(value->Value.l)
                                                                      : fallback;
}

// The match is exact and case-sensitive: "IPM.StickyNote.Custom" is not "IPM.StickyNote". The
// class may be held in either string width, so both are tried.
bool ClassIs(PropValueList* props, std::u16string_view wanted) {
    if (props == nullptr) {
        return false;
    }
    const SPropValue* value = props->GetEntry(PR_MESSAGE_CLASS_W, nullptr);
    if (value == nullptr) {
        return false;
    }
    if (PROP_TYPE(value->ulPropTag) == PT_UNICODE && value->Value.lpszW != nullptr) {
        return std::u16string_view(reinterpret_cast<const char16_t*>(value->Value.lpszW)) == wanted;
    }
    if (PROP_TYPE(value->ulPropTag) == PT_STRING8 && value->Value.lpszA != nullptr) {
        const std::string_view narrow(value->Value.lpszA);
        // The sizes are compared first because std::equal is given only the start of the wanted
        // text and would otherwise read past its end. Comparing char with char16_t directly is
        // enough for the ASCII class names passed in.
        return narrow.size() == wanted.size() && std::equal(narrow.begin(), narrow.end(), wanted.begin());
    }
    return false;
}

// Retags a shallow copy, so one source value can be stored under several tags without touching the
// source. SetReceivedByProps uses this to file one address under two properties.
void SetHeld(PropValueList* props, ULONG tag, const SPropValue& value, ULONG flags) {
    SPropValue copy = value;
    copy.ulPropTag = tag;
    (void)props->Set(&copy, flags);
}

void SetHeldText(PropValueList* props, ULONG tag, const char16_t* text) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(text));
    (void)props->Set(&value, 0);
}

void SetHeldBinary(PropValueList* props, ULONG tag, const void* bytes, ULONG size) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.bin.cb = size;
    value.Value.bin.lpb = static_cast<LPBYTE>(const_cast<void*>(bytes));
    (void)props->Set(&value, 0);
}

// A service value by index, or null when it is absent or an error.
const SPropValue* ServiceValue(const SPropValue* values, int index, ULONG type) {
    // Comparing the type turns away PT_ERROR entries and also a string of the other width, so a
    // caller may read the union member that fits the type it asked for.
    if (values == nullptr || PROP_TYPE(values[index].ulPropTag) != type) {
        return nullptr;
    }
    return &values[index];
}

}  // namespace

// A top-level message holds a reference on the store. An embedded one, made with a parent
// attachment, does not, and ties its life to that attachment through attachmentHold_. The
// recipient table is taken over with the caller's reference: no AddRef happens here, yet the
// destructor releases it.
CMessage::CMessage(CMsgStore* store, const StoreEntryId& parent, const StoreEntryId& entryId,
                   std::unique_ptr<PropValueList> props, ULONG access, IAttach* parentAttachment,
                   NamedPropCache* names, CTableData* recipients, std::unique_ptr<BodyStructurePart> tree)
    : CGenericProp(store->BackEnd(), &parent, &entryId, std::move(props), access),
      store_(store),
      parentAttachment_(parentAttachment),
      recipients_(recipients),
      ownTree_(std::move(tree)),
      tree_(ownTree_.get()),
      attachmentHold_(parentAttachment),
      holdsStore_(parentAttachment == nullptr) {
    if (holdsStore_) {
        store_->AddRef();
    }
    SetNamedProps(names);
    if (store_->SpoolerSide()) {
        AddState(kStateSpoolerSide);
    }
    // Notes of this class get modify access whatever access was passed in. The flag is kept
    // because PR_ACCESS, PR_ACCESS_LEVEL and SyncRtf also treat them apart.
    stickyNote_ = ClassIs(Props(), u"IPM.StickyNote");
    if (stickyNote_) {
        SetAccess(Access() | kAccessModify);
    }
    const SPropValue* flags = Props() == nullptr ? nullptr : Props()->GetEntry(PR_MESSAGE_FLAGS, nullptr);
    // Turns the held flags into state bits once, at construction. Flags of 0x10 (MSGFLAG_HASATTACH
    // without MSGFLAG_READ) give both the unread and the has-attachments state. With no PT_LONG
    // flags held, none of the three bits is set.
    if (flags != nullptr && PROP_TYPE(flags->ulPropTag) == PT_LONG) {
        const auto bits = static_cast<ULONG>(flags->Value.l);
        if ((bits & MSGFLAG_ASSOCIATED) != 0) {
            AddState(kStateAssociated);
        }
        if ((bits & MSGFLAG_READ) == 0) {
            AddState(kStateUnread);
        }
        if ((bits & MSGFLAG_HASATTACH) != 0) {
            AddState(kStateHasAttachments);
        }
    }
}

CMessage::~CMessage() {
    // An attachment that a client holds holds this message: those left are held by the records
    // alone and go with them.
    attachRecords_.Clear();
    // The back end builds the row in the provider's heap.
    HeapFreeBlock(&attachmentRow_);
    if (attachments_ != nullptr) {
        attachments_->Release();
    }
    if (recipients_ != nullptr) {
        recipients_->Release();
    }
    // Frees only a tree this message owns. After UseEmbeddedTree ownTree_ is empty and tree_
    // merely points at a part owned elsewhere.
    ownTree_.reset();
    // Last: the store may go with this reference.
    if (holdsStore_) {
        store_->Release();
    }
}

// The part is borrowed, so its owner must outlive this message. The owned tree is destroyed first,
// so the part must not lie inside it. The embedded state makes SetReadFlag and ApplyReadFlag
// succeed without doing anything.
void CMessage::UseEmbeddedTree(BodyStructurePart* part) {
    ownTree_.reset();
    tree_ = part;
    AddState(kStateEmbedded);
}

HRESULT CMessage::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    // Every accepted interface is answered with the same IMessage pointer, and the reference added
    // here is the caller's to release.
    if (riid == IID_IUnknown || riid == IID_IMAPIProp || riid == IID_IMessage ||
        riid == IID_SORVAN_IMAPIProp || riid == IID_SORVAN_IMessage) {
        *object = static_cast<IMessage*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return MAPI_E_INTERFACE_NOT_SUPPORTED;
}

ULONG CMessage::AddRef() {
    const ULONG count = Generic().AddRefCount();
    // Counterpart of the left == 1 branch in Release. For an embedded message, going from 1 to 2
    // means that somebody besides the base holder now uses it, and its attachment must then stay
    // alive too. The count is read again under the lock because another thread may have changed it
    // since the increment.
    if (count == 2 && parentAttachment_ != nullptr) {
        CGeneric::ScopedLock lock(Generic());
        attachmentHold_.Hold(Generic().RefCount());
    }
    return count;
}

ULONG CMessage::Release() {
    // Read before the count drops: once it has, another thread's release may end the message.
    const bool embedded = parentAttachment_ != nullptr;
    const ULONG left = Generic().ReleaseCount();
    if (left == 0) {
        delete this;
    } else if (left == 1 && embedded) {
        IUnknown* attachment = nullptr;
        {
            CGeneric::ScopedLock lock(Generic());
            // LetGo gets the count as it stands under the lock, so an AddRef that slipped in after
            // the decrement is seen. The returned attachment is released only after this scope has
            // closed, because that release can destroy this object and the lock with it.
            attachment = attachmentHold_.LetGo(Generic().RefCount());
        }
        if (attachment != nullptr) {
            // May end the attachment and, through its record, this message: nothing after it.
            attachment->Release();
        }
    }
    return left;
}

HRESULT CMessage::NotYet() {
    return FinishMapiMethod(Generic(), MAPI_E_NO_SUPPORT);
}

HRESULT CMessage::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) {
    const HRESULT valid = HrValidateParameters(IMAPIProp_GetLastError, hResult, ulFlags, lppMAPIError);
    if (FAILED(valid)) {
        return valid;
    }
    return BuildMapiError(Generic(), hResult, ulFlags, lppMAPIError);
}

// ---- Properties

HRESULT CMessage::ComputedValue(SPropValue* value, void* parent) {
    const ULONG tag = value->ulPropTag;
    const ULONG access = Access();
    // The cases below are derived from the object itself and win over a held value of the same
    // tag. The other tags go first to FillStoreObjectValue, for values common to store objects,
    // and then to the held list.
    switch (tag) {
        case PR_NULL:
        case PR_MESSAGE_RECIPIENTS:
        case PR_MESSAGE_ATTACHMENTS:
            // The two table properties have no inline value. Their content is reached through
            // OpenProperty, which hands out a table.
            value->Value.x = 0;
            return S_OK;
        case PR_PARENT_ENTRYID:
            return FillPropValue(S_OK, kStoreEntryIdSize, &RealParentLocation(), value, parent);
        case PR_HASATTACH:
            // Read from the state bit rather than from a held PR_HASATTACH. BuildAttachmentTable
            // corrects that bit from the real row count.
            value->Value.b = (State() & kStateHasAttachments) != 0 ? TRUE : FALSE;
            return S_OK;
        case PR_ACCESS: {
            // Without delete access an ordinary message reports read access alone, even if its
            // modify bit is set: modify plus read comes out as just kAccessRead. A sticky note
            // skips that reduction and reports its rights plus modify.
            ULONG reported = access | (stickyNote_ ? kAccessModify : 0);
            if (!stickyNote_ && (access & kAccessDelete) == 0) {
                reported = kAccessRead;
            }
            value->Value.l = static_cast<LONG>(reported);
            return S_OK;
        }
        case PR_ACCESS_LEVEL:
            // Keeps in step with PR_ACCESS: the level is 1 only if both modify and delete are
            // granted, or for a sticky note.
            value->Value.l =
                stickyNote_ || ((access & kAccessModify) != 0 && (access & kAccessDelete) != 0) ? 1 : 0;
            return S_OK;
        case PR_RECORD_KEY: {
            // The key is the folder number followed by the object number, four bytes each in
            // memory order. Folder 5 and object 300 give 05 00 00 00 2C 01 00 00 on a
            // little-endian machine.
            BYTE key[8];
            std::memcpy(key, &EntryId().folderNumber, 4);
            std::memcpy(key + 4, &EntryId().objectNumber, 4);
            return FillPropValue(S_OK, sizeof key, key, value, parent);
        }
        case PR_OBJECT_TYPE:
            value->Value.l = static_cast<LONG>(MAPI_MESSAGE);
            return S_OK;
        case PR_ENTRYID:
            // While the message is new its entry id is not given out, and the caller gets
            // MAPI_E_NOT_FOUND.
            if ((State() & kStateNew) != 0) {
                return FillPropValue(MAPI_E_NOT_FOUND, 0, nullptr, value, parent);
            }
            return FillPropValue(S_OK, kStoreEntryIdSize, &EntryId(), value, parent);
        default:
            break;
    }
    bool handled = false;
    const HRESULT common = FillStoreObjectValue(*store_, value, parent, &handled);
    if (handled) {
        return common;
    }
    const HRESULT held = GetOneProp(value, parent);
    // The lookup may have left an error tag in the value, so the asked tag is restored from the
    // local copy before the empty text goes in. The sizes count the terminator: one byte for
    // narrow text, two for wide.
    if (held == MAPI_E_NOT_FOUND && IsDisplayRecipients(tag)) {
        // No recipients of that kind: an empty text rather than an error.
        value->ulPropTag = tag;
        static const char16_t kEmptyWide[1] = {0};
        static const char kEmptyNarrow[1] = {0};
        return PROP_TYPE(tag) == PT_STRING8 ? FillPropValue(S_OK, 1, kEmptyNarrow, value, parent)
                                            : FillPropValue(S_OK, 2, kEmptyWide, value, parent);
    }
    return held;
}

HRESULT CMessage::GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values) {
    return RunMapiMethodWithBackEnd(
        Generic(), BackEnd(), "CMessage::GetProps", kProfileMsgGetProps,
        [&] { return HrValidateParameters(IMAPIProp_GetProps, tags, flags, count, values); },
        [&]() -> HRESULT {
            // The base call settles which tags are returned and allocates the array. The values
            // are then completed in place, with *values as the parent block for whatever memory a
            // value needs.
            const HRESULT listed =
                CGenericProp::GetProps(tags, flags, count, values, *kMessageTags.AsTagArray());
            if (FAILED(listed)) {
                return listed;
            }
            return FillComputedValues(*count, *values, [&](SPropValue* value) {
                // Only when the caller gave no tag list and did not ask for MAPI_UNICODE are wide
                // tags switched to PT_STRING8, before the value is computed so that the text comes
                // in that width. PR_DISPLAY_TO_W, 0x0E04001F, becomes 0x0E04001E. Tags the caller
                // listed keep their types.
                if (tags == nullptr && (flags & MAPI_UNICODE) == 0 &&
                    PROP_TYPE(value->ulPropTag) == PT_UNICODE) {
                    value->ulPropTag = CHANGE_PROP_TYPE(value->ulPropTag, PT_STRING8);
                }
                (void)ComputedValue(value, *values);
                // The outcome is read from the finished slot, not from the return code, so a value
                // that ended up usable is not counted as an error.
                return PROP_TYPE(value->ulPropTag) == PT_ERROR ? value->Value.err : S_OK;
            });
        });
}

HRESULT CMessage::GetPropList(ULONG flags, LPSPropTagArray* tags) {
    return RunMapiMethod(
        Generic(), "CMessage::GetPropList", kProfileMsgGetPropList, MethodLock::kNone,
        [&] { return HrValidateParameters(IMAPIProp_GetPropList, flags, tags); },
        [&]() -> HRESULT { return CGenericProp::GetPropList(*kMessageTags.AsTagArray(), tags); });
}

HRESULT CMessage::OpenProperty(ULONG tag, LPCIID iid, ULONG options, ULONG flags, LPUNKNOWN* object) {
    const HRESULT valid = HrValidateParameters(IMAPIProp_OpenProperty, tag, iid, options, flags, object);
    if (FAILED(valid)) {
        return valid;
    }
    // The table properties are passed on before the locked run below starts, because
    // GetRecipientTable has to do its refresh while no lock is held. A null iid is taken as a
    // request for the table interface.
    if (tag == PR_MESSAGE_ATTACHMENTS || tag == PR_MESSAGE_RECIPIENTS) {
        if (iid != nullptr && *iid != IID_IMAPITable && *iid != IID_IUnknown) {
            return FinishMapiMethod(Generic(), E_NOINTERFACE);
        }
        auto** table = reinterpret_cast<LPMAPITABLE*>(object);
        // Both flag words are merged for the table methods, which answer E_INVALIDARG to a bit
        // other than MAPI_UNICODE and MAPI_DEFERRED_ERRORS.
        return tag == PR_MESSAGE_ATTACHMENTS ? GetAttachmentTable(options | flags, table)
                                             : GetRecipientTable(options | flags, table);
    }
    return RunMapiMethodWithBackEnd(
        Generic(), BackEnd(), "CMessage::OpenProperty", kProfileMsgOpenProperty, [] { return S_OK; },
        [&]() -> HRESULT { return CGenericProp::OpenProperty(tag, iid, options, flags, object); });
}

HRESULT CMessage::OwnerApptIdValue(const SPropValue* values, ULONG count, SPropValue* value) {
    // The start: PR_START_DATE given or held, then the appointment's own two start times.
    const auto given = [&](ULONG tag) -> const SPropValue* {
        for (ULONG k = 0; k < count; ++k) {
            if (values[k].ulPropTag == tag) {
                return &values[k];
            }
        }
        return nullptr;
    };
    // The whole tag is compared, not just the id, so an entry held under another type does not
    // pass for a time or a number.
    const auto held = [&](ULONG tag) -> const SPropValue* {
        const SPropValue* found = Props() == nullptr ? nullptr : Props()->GetEntry(tag, nullptr);
        return found != nullptr && found->ulPropTag == tag ? found : nullptr;
    };
    std::vector<ULONG> starts = {PR_START_DATE};
    // The named properties have ids that must be looked up. Values are matched by full tag, so
    // each id found is combined with PT_SYSTIME. A name without a mapping is left out of the
    // search.
    for (const LONG id : {0x8235, 0x820D}) {
        ULONG named = 0;
        if (SUCCEEDED(AppointmentNamedTag(id, &named)) && named != 0) {
            starts.push_back(PROP_TAG(PT_SYSTIME, PROP_ID(named)));
        }
    }
    // The order of the tags counts before the source of the value: for one tag a value in this
    // call beats the held one, but a held PR_START_DATE still beats a named start time given in
    // the call.
    for (const ULONG tag : starts) {
        const SPropValue* start = given(tag);
        if (start == nullptr) {
            start = held(tag);
        }
        if (start != nullptr) {
            value->Value.l = static_cast<LONG>(FileTimeToMinutes(FileTimeTicks(start->Value.ft)));
            return S_OK;
        }
    }
    // With no start time known, the id already held is kept in place of the caller's. If none is
    // held either, the value stays as the caller sent it.
    if (const SPropValue* current = held(PR_OWNER_APPT_ID)) {
        value->Value.l = current->Value.l;
    }
    return S_OK;
}

HRESULT CMessage::AppointmentNamedTag(LONG id, ULONG* tag) {
    static const GUID kAppointmentSet = {0x00062002, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    MAPINAMEID name{};
    name.lpguid = const_cast<GUID*>(&kAppointmentSet);
    name.ulKind = MNID_ID;
    name.Kind.lID = id;
    MAPINAMEID* names[1] = {&name};
    SPropTagArray* tags = nullptr;
    // Calls the base version directly, since SetProps has already entered the guarded run that
    // this class's own GetIDsFromNames would enter again. Flags of 0 mean that an unknown name is
    // not created. It then comes back as a PT_ERROR tag, which the caller receives as S_OK with
    // tag 0.
    const HRESULT result = CGenericProp::GetIDsFromNames(1, names, 0, &tags);
    if (FAILED(result) || tags == nullptr) {
        return FAILED(result) ? result : MAPI_E_NOT_FOUND;
    }
    *tag = PROP_TYPE(tags->aulPropTag[0]) == PT_ERROR ? 0 : tags->aulPropTag[0];
    MAPIFreeBuffer(tags);
    return S_OK;
}

// Works through the values in array order with the locks of SetProps held. A value that cannot be
// set becomes an entry in the problem array and the loop goes on. An invalid value ends the call
// with E_INVALIDARG, and the values before it stay set.
HRESULT CMessage::SetPropsLocked(ULONG count, const SPropValue* values, SPropProblemArray** problems) {
    HRESULT result = S_OK;
    const auto problem = [&](ULONG index, ULONG tag, HRESULT code) -> HRESULT {
        // A caller that passes no problem array is not told of single failures: the value is
        // skipped and the call can still succeed.
        if (problems == nullptr) {
            return S_OK;
        }
        return AddPropProblem(count, problems, index, tag, code);
    };
    for (ULONG i = 0; i < count && !FAILED(result); ++i) {
        const ULONG tag = values[i].ulPropTag;
        const SetValueKind kind = KindOfSetValue(values[i]);
        if (kind == SetValueKind::kSkip) {
            continue;
        }
        if (kind == SetValueKind::kInvalid) {
            return E_INVALIDARG;
        }
        HRESULT one = S_OK;
        if (tag == PR_OWNER_APPT_ID) {
            // Substituted in a copy: the caller's array is its own and may be read-only.
            SPropValue substitute = values[i];
            one = OwnerApptIdValue(values, count, &substitute);
            if (SUCCEEDED(one)) {
                one = SetOneProp(substitute, false);
            }
        } else if (tag == PR_MESSAGE_FLAGS && (State() & kStateNew) != 0) {
            SPropValue flags = values[i];
            // On a new message the attachment bit follows the real attachment count, not the
            // caller. Flags of 0x01 with two attachments are stored as 0x11, and flags of 0x11
            // with none as 0x01.
            const bool hasAttachments = attachmentCount_ != 0;
            flags.Value.l =
                static_cast<LONG>(hasAttachments ? (static_cast<ULONG>(flags.Value.l) | MSGFLAG_HASATTACH)
                                                 : (static_cast<ULONG>(flags.Value.l) & ~MSGFLAG_HASATTACH));
            if (hasAttachments) {
                SPropValue has{};
                has.ulPropTag = PR_HASATTACH;
                has.Value.b = TRUE;
                (void)SetOneProp(has, true);
            }
            one = SetOneProp(flags, true);
            if (SUCCEEDED(one) && (static_cast<ULONG>(flags.Value.l) & MSGFLAG_READ) == 0) {
                AddState(kStateUnread);
            }
        } else if (tag == PR_MESSAGE_FLAGS || tag == PR_DISPLAY_BCC_W || tag == PR_DISPLAY_CC_W ||
                   tag == PR_DISPLAY_TO_W) {
            // These values are derived, so a client cannot write them. For PR_MESSAGE_FLAGS this
            // holds once the message is no longer new, when the read bit is changed through
            // SetReadFlag instead.
            one = MAPI_E_COMPUTED;
        } else {
            one = SetOneProp(values[i], false);
            // The plain value now replaces what was there, so a stream kept for the same tag is
            // dropped and cannot stand beside it. This happens only if the value was accepted.
            if (SUCCEEDED(one) && Streams() != nullptr) {
                (void)Streams()->Remove(tag);
            }
        }
        if (one != S_OK) {
            result = problem(i, tag, one);
        }
    }
    return result;
}

HRESULT CMessage::SetProps(ULONG count, LPSPropValue values, LPSPropProblemArray* problems) {
    return RunMapiMethodWithBackEnd(
        Generic(), BackEnd(), "CMessage::SetProps", kProfileMsgSetProps,
        [&] { return HrValidateParameters(IMAPIProp_SetProps, count, values, problems); },
        [&]() -> HRESULT {
            // Access is checked before anything is written, so a refused call leaves both the
            // message and the caller's problem pointer as they were.
            if ((Access() & kAccessModify) == 0) {
                return E_ACCESSDENIED;
            }
            if (problems != nullptr) {
                *problems = nullptr;
            }
            const HRESULT result = SetPropsLocked(count, values, problems);
            DropProblemsOnFailure(result, problems);
            return result;
        });
}

HRESULT CMessage::DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) {
    return RunMapiMethod(
        Generic(), "CMessage::DeleteProps", kProfileMsgDeleteProps, MethodLock::kNone,
        [&] { return HrValidateParameters(IMAPIProp_DeleteProps, tags, problems); },
        [&]() -> HRESULT {
            if ((Access() & kAccessModify) == 0) {
                return E_ACCESSDENIED;
            }
            const HRESULT result = CGenericProp::DeleteProps(tags, problems);
            DropProblemsOnFailure(result, problems);
            return result;
        });
}

HRESULT CMessage::CopyTo(ULONG excludeCount, LPCIID exclude, LPSPropTagArray excludeTags, ULONG_PTR uiParam,
                         LPMAPIPROGRESS progress, LPCIID iid, LPVOID target, ULONG flags,
                         LPSPropProblemArray* problems) {
    return RunMapiMethod(
        Generic(), "CMessage::CopyTo", kProfileMsgCopyTo, MethodLock::kNone, [] { return S_OK; },
        [&]() -> HRESULT {
            // The object pointer has to be the interface that IID_IMessage names, hence the
            // explicit cast to IMessage. The run takes no method lock.
            return CopyToThroughSupport(*store_, IID_IMessage, static_cast<IMessage*>(this), excludeCount,
                                        exclude, excludeTags, uiParam, progress, iid, target, flags,
                                        problems);
        });
}

HRESULT CMessage::CopyProps(LPSPropTagArray tags, ULONG_PTR uiParam, LPMAPIPROGRESS progress, LPCIID iid,
                            LPVOID target, ULONG flags, LPSPropProblemArray* problems) {
    return RunMapiMethod(
        Generic(), "CMessage::CopyProps", kProfileMsgCopyProps, MethodLock::kNone, [] { return S_OK; },
        [&]() -> HRESULT {
            return CopyPropsThroughSupport(*store_, IID_IMessage, static_cast<IMessage*>(this), tags, uiParam,
                                           progress, iid, target, flags, problems);
        });
}

HRESULT CMessage::GetNamesFromIDs(LPSPropTagArray* tags, LPGUID set, ULONG flags, ULONG* count,
                                  LPMAPINAMEID** names) {
    return RunMapiMethodWithBackEnd(
        Generic(), BackEnd(), "CMessage::GetNamesFromIDs", kProfileMsgGetNamesFromIds,
        [&] { return HrValidateParameters(IMAPIProp_GetNamesFromIDs, tags, set, flags, count, names); },
        [&]() -> HRESULT { return CGenericProp::GetNamesFromIDs(tags, set, flags, count, names); });
}

HRESULT CMessage::GetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* tags) {
    return RunMapiMethodWithBackEnd(
        Generic(), BackEnd(), "CMessage::GetIDsFromNames", kProfileMsgGetIdsFromNames,
        [&] { return HrValidateParameters(IMAPIProp_GetIDsFromNames, count, names, flags, tags); },
        [&]() -> HRESULT { return CGenericProp::GetIDsFromNames(count, names, flags, tags); });
}

// Serves a property whose data lies in the message body: tree_ tells where, whether it is the
// message's own tree or the part of an embedded message. LoadPropertyValue is the counterpart that
// yields a value instead of a stream.
HRESULT CMessage::OpenPropertyStream(ULONG tag, SPropValue* value, IUnknown** stream) {
    return OpenPartStream(BackEnd(), EntryId(), tag, *value, tree_, stream);
}

HRESULT CMessage::LoadPropertyValue(ULONG limit, void* parent, SPropValue* value) {
    return LoadPartValue(BackEnd(), EntryId(), limit, parent, tree_, value, Props());
}

// ---- Tables

HRESULT CMessage::BuildRecipientTable() {
    return BackEnd()->GetTable(kTableRecipients, MAPI_UNICODE, EntryId(), nullptr,
                               (State() & kStateNew) != 0 ? kLeaveEmpty : nullptr, Props(),
                               store_->NamedProps(), &recipients_);
}

HRESULT CMessage::BuildAttachmentTable(ULONG flags) {
    ULONG count = 0;
    const HRESULT result = BackEnd()->GetTable(kTableAttachments, flags, EntryId(), tree_,
                                               (State() & kStateNew) != 0 ? kLeaveEmpty : nullptr, &count,
                                               store_->NamedProps(), &attachments_);
    if (FAILED(result)) {
        return result;
    }
    // The count outlives this call: SetPropsLocked uses attachmentCount_ to decide the attachment
    // bit of a new message's flags.
    attachmentCount_ = count;
    listedAttachments_ = count;
    if ((State() & kStateNew) != 0 || Props() == nullptr) {
        return S_OK;
    }
    // Brings the held flags and the state bit into line with the rows actually found. Held flags
    // of 0x11 with no rows become 0x01, and 0x01 with two rows become 0x11. PR_HASATTACH then
    // reports the same, as it reads the state bit.
    ULONG bits = HeldLong(Props(), PR_MESSAGE_FLAGS, 0);
    if (count != 0) {
        bits |= MSGFLAG_HASATTACH;
        AddState(kStateHasAttachments);
    } else {
        bits &= ~MSGFLAG_HASATTACH;
        SetState(State() & ~kStateHasAttachments);
    }
    SPropValue value{};
    value.Value.l = static_cast<LONG>(bits);
    SetHeld(Props(), PR_MESSAGE_FLAGS, value, kPropChanged);
    return S_OK;
}

void CMessage::LoadTables() {
    // The back end's mutex before the object's lock, the order every path takes them in.
    CBackEnd::ScopedLock backEnd(BackEnd());
    CGeneric::ScopedLock lock(Generic());
    // A failed build is not fatal here. A table that is still null is built by the method that
    // next needs it, and that method reports the error.
    if (attachments_ == nullptr) {
        (void)BuildAttachmentTable(MAPI_UNICODE);
    }
    if (recipients_ == nullptr) {
        (void)BuildRecipientTable();
    }
}

HRESULT CMessage::OpenView(CTableData* table, LPMAPITABLE* view) {
    const HRESULT result =
        table->HrGetView(nullptr, &CMessage::OnViewReleased, reinterpret_cast<ULONG_PTR>(this), view);
    // Each view given out costs one reference on the message, which OnViewReleased gives back, so
    // the message and its tables outlast their views. A failed HrGetView takes no reference and
    // leaves the counters alone.
    if (SUCCEEDED(result)) {
        AddRef();
        ++(table == attachments_ ? attachmentViews_ : recipientViews_);
    }
    return result;
}

void CMessage::OnViewReleased(ULONG_PTR data, LPTABLEDATA table, LPMAPITABLE) {
    auto* message = reinterpret_cast<CMessage*>(data);
    {
        // The lock is held only while the counter changes. It must be free before the Release
        // below, which may delete the message and the lock inside it.
        CGeneric::ScopedLock lock(message->Generic());
        // The table is turned into ITableData before comparing, so that both sides are addresses
        // of the same interface.
        ULONG& views = static_cast<ITableData*>(message->attachments_) == table ? message->attachmentViews_
                                                                                : message->recipientViews_;
        // The counters are unsigned, and this check keeps one at 0 from wrapping round to
        // 0xFFFFFFFF.
        if (views != 0) {
            --views;
        }
    }
    message->Release();
}

HRESULT CMessage::GetRecipientTable(ULONG flags, LPMAPITABLE* table) {
    // Recipients other than a plain note's are named as the server knows them now. The refresh
    // calls into the wrapper store, whose calls hold the synchroniser's lock while they take the
    // back end's and a message's: run under this message's locks it would take them in the
    // opposite order (a deadlock with a caller that opens this message through the wrapper).
    if (table != nullptr && (flags & ~(MAPI_UNICODE | MAPI_DEFERRED_ERRORS)) == 0) {
        // The outcome of the refresh is dropped on purpose: if it fails or throws, the caller
        // still gets a table, with the recipients as they were.
        static_cast<void>(CatchAndMap("CMessage::GetRecipientTable", [&]() -> HRESULT {
            const Holder<CTableData> recipients(RecipientsToRefresh());
            if (recipients != nullptr) {
                RefreshRecipients(recipients.get());
            }
            return S_OK;
        }));
    }
    return RunMapiMethodWithBackEnd(
        Generic(), BackEnd(), "CMessage::GetRecipientTable", kProfileMsgGetRecipientTable,
        [&] {
            return table == nullptr || (flags & ~(MAPI_UNICODE | MAPI_DEFERRED_ERRORS)) != 0 ? E_INVALIDARG
                                                                                             : S_OK;
        },
        [&]() -> HRESULT {
            *table = nullptr;
            // Already built if the refresh above asked for it. It can still be null for a plain
            // note, which the refresh passes over before building, or after a failed build.
            if (recipients_ == nullptr) {
                const HRESULT built = BuildRecipientTable();
                if (FAILED(built)) {
                    return built;
                }
            }
            const HRESULT result = OpenView(recipients_, table);
            if (FAILED(result)) {
                return result;
            }
            ULONG rows = 0;
            if (SUCCEEDED((*table)->GetRowCount(0, &rows))) {
                // Rows count from 0, so a table with three rows makes 3 the next recipient row.
                // Without a row count the earlier number stays.
                nextRecipientRow_ = rows;
            }
            return S_OK;
        });
}

// Picks the table under the locks and returns it with a reference of its own, so that the caller
// can use it after both locks are gone. Null means nothing to refresh: the class is exactly
// IPM.Note, or the table could not be built.
CTableData* CMessage::RecipientsToRefresh() {
    CBackEnd::ScopedLock backEnd(BackEnd());
    CGeneric::ScopedLock lock(Generic());
    if (ClassIs(Props(), u"IPM.Note") || (recipients_ == nullptr && FAILED(BuildRecipientTable())) ||
        recipients_ == nullptr) {
        return nullptr;
    }
    recipients_->AddRef();
    return recipients_;
}

void CMessage::RefreshRecipients(CTableData* recipients) {
    ProfileContext* context = store_->Context();
    if (context == nullptr || recipients == nullptr) {
        return;
    }
    // Must be reached with no lock of this message held, since calls through the wrapper take the
    // synchroniser's lock first. Without a context, a logon object or the address book interface,
    // the recipients simply stay as they are.
    Holder<IMsgStore> wrapper(context->GetLogonObject(store_->SpoolerSide()));
    if (wrapper == nullptr) {
        return;
    }
    void* object = nullptr;
    if (FAILED(wrapper->QueryInterface(IID_SORVAN_ABLogon, &object)) || object == nullptr) {
        return;
    }
    // The pointer arrives as void* and stands for the IABLogon interface, so it is cast to that
    // first. Going straight to CABLogon would skip any pointer adjustment between the two.
    auto* logon = static_cast<CABLogon*>(static_cast<IABLogon*>(object));
    static_cast<void>(logon->RefreshRecipientTable(recipients));
    logon->Release();
}

HRESULT CMessage::GetAttachmentTable(ULONG flags, LPMAPITABLE* table) {
    return RunMapiMethodWithBackEnd(
        Generic(), BackEnd(), "CMessage::GetAttachmentTable", kProfileMsgGetAttachmentTable,
        [&] {
            return table == nullptr || (flags & ~(MAPI_UNICODE | MAPI_DEFERRED_ERRORS)) != 0 ? E_INVALIDARG
                                                                                             : S_OK;
        },
        [&]() -> HRESULT {
            *table = nullptr;
            // Null, for example, after ExtractTnef dropped the table so that it would be listed
            // afresh, or when LoadTables could not build it.
            if (attachments_ == nullptr) {
                const HRESULT built = BuildAttachmentTable(flags);
                if (FAILED(built)) {
                    return built;
                }
            }
            return OpenView(attachments_, table);
        });
}

HRESULT CMessage::OpenAttach(ULONG number, LPCIID, ULONG flags, LPATTACH* attach) {
    return RunMapiMethodWithBackEnd(
        Generic(), BackEnd(), "CMessage::OpenAttach", kProfileMsgOpenAttach,
        [&] { return attach == nullptr || number > 0xFFFF ? E_INVALIDARG : S_OK; },
        [&]() -> HRESULT {
            *attach = nullptr;
            const bool modifiable = (Access() & kAccessModify) != 0;
            if (const HRESULT adjusted = AdjustOpenFlagsFor(Access(), &flags); FAILED(adjusted)) {
                return adjusted;
            }
            // The attachment's id is the message's own id with the type and number replaced. The
            // associated bit is carried over into the new type.
            StoreEntryId attachId = EntryId();
            attachId.type = static_cast<BYTE>(MAPI_ATTACH | (attachId.type & kEntryIdAssociated));
            attachId.attachmentNumber = static_cast<WORD>(number);
            if ((State() & kStateHasAttachments) == 0) {
                return E_FAIL;
            }
            // Saved into the message but not yet stored: that object, with its changes.
            if (IUnknown* saved = attachRecords_.FindPendingAttachment(attachId)) {
                *attach = static_cast<IAttach*>(saved);
                return S_OK;
            }
            if (tree_ == nullptr) {
                return MAPI_E_NOT_FOUND;
            }
            // The table is needed before the part is looked up: building it also numbers the parts
            // that came without numbers, and FindAttachmentPart falls back on those. OpenObject
            // below receives the table as well.
            if (attachments_ == nullptr) {
                const HRESULT built = BuildAttachmentTable(MAPI_UNICODE);
                if (FAILED(built)) {
                    return built;
                }
            }
            BodyStructurePart* part = FindAttachmentPart(number);
            if (part == nullptr) {
                return MAPI_E_NOT_FOUND;
            }
            auto props = std::make_unique<PropValueList>();
            const HRESULT opened = BackEnd()->OpenObject(flags | MAPI_UNICODE, attachId, store_->NamedProps(),
                                                         props.get(), nullptr, &attachments_, nullptr, false);
            if (FAILED(opened)) {
                return opened;
            }
            // Write access needs both a modifiable message and MAPI_MODIFY in the adjusted flags.
            // An attachment never gets delete access that its message lacks: on a message with
            // modify and read only, it ends up with modify and read.
            ULONG access = modifiable && (flags & MAPI_MODIFY) != 0
                               ? (kAccessModify | kAccessRead | kAccessDelete)
                               : kAccessRead;
            if ((Access() & kAccessDelete) == 0) {
                access &= ~kAccessDelete;
            }
            // The part points into this message's tree and is not copied here. It stays valid
            // because an attachment that a client holds keeps the message alive.
            auto* made = new CAttach(store_, EntryId(), attachId, std::move(props), access, this,
                                     store_->NamedProps(), part);
            *attach = made;
            return S_OK;
        });
}

// Needs a tree, which OpenAttach checks beforehand. The server's own numbering is tried first, and
// only then the numbers given by the attachment table.
BodyStructurePart* CMessage::FindAttachmentPart(ULONG number) {
    if (BodyStructurePart* numbered = tree_->FindById(number)) {
        return numbered;
    }
    // A server that gives its parts no numbers of its own: the attachment table numbered them.
    return tree_->Find([number](const BodyStructurePart& part) { return part.attachNumber == number; });
}

// ---- The read flag

HRESULT CMessage::SetReadFlag(ULONG flags) {
    return RunMapiMethodWithBackEnd(
        Generic(), BackEnd(), "CMessage::SetReadFlag", kProfileMsgSetReadFlag,
        [&] {
            constexpr ULONG kKnown = kSuppressReceipt | kClearReadFlag | MAPI_DEFERRED_ERRORS |
                                     kGenerateReceiptOnly | kClearRnPending | kClearNrnPending;
            return (flags & ~kKnown) != 0 ? MAPI_E_UNKNOWN_FLAGS : S_OK;
        },
        [&]() -> HRESULT {
            // Such a message has no stored copy whose flag could change, so the call succeeds
            // without effect. ApplyReadFlag repeats the test for its other callers.
            if ((State() & (kStateNew | kStateEmbedded | kStateDeletedOnServer)) != 0) {
                return S_OK;
            }
            if ((flags & kGenerateReceiptOnly) == 0) {
                SBinary id{kStoreEntryIdSize,
                           reinterpret_cast<LPBYTE>(const_cast<StoreEntryId*>(&EntryId()))};
                ENTRYLIST one{1, &id};
                // The server is told first and the local flag follows only if it agreed. The third
                // argument is the new state of the seen flag, 0 to clear it and 1 to set it. A
                // receipt-only request skips the server step.
                const HRESULT server = BackEnd()->SetMessageFlags(
                    ParentId(), &one, (flags & kClearReadFlag) != 0 ? 0 : 1, kServerFlagSeen);
                // Fetched before the result is examined, so the held modification numbers are
                // brought up to date whether or not the flag change succeeded.
                RefreshModificationIds();
                if (FAILED(server)) {
                    // The server keeps the message as it was: so does the local flag.
                    return server;
                }
            }
            return ApplyReadFlag(flags & ~MAPI_DEFERRED_ERRORS, true);
        });
}

// Changes the held flags and the unread state, then passes the change on to the parent folder if
// that is open. It does not alter the server's seen flag: SetReadFlag has done that before
// calling. notifyFolder decides whether a folder event is raised as well.
HRESULT CMessage::ApplyReadFlag(ULONG flags, bool notifyFolder) {
    CBackEnd::ScopedLock backEnd(BackEnd());
    CGeneric::ScopedLock lock(Generic());
    if ((State() & (kStateNew | kStateEmbedded | kStateDeletedOnServer)) != 0 || Props() == nullptr) {
        return S_OK;
    }
    // The earlier flags are kept to tell at the end whether the read bit really changed, and to
    // test for a pending receipt as it stood before this call.
    const ULONG old = HeldLong(Props(), PR_MESSAGE_FLAGS, 0);
    ULONG bits = old;
    bool direction = false;
    // With kKeepMessageFlags the bits stay as held and direction stays false, yet the state bit
    // and the folder's row are still brought up to date.
    if ((flags & kKeepMessageFlags) == 0) {
        if ((flags & kClearRnPending) != 0) {
            bits &= ~kMsgFlagRnPending;
        }
        if ((flags & kClearNrnPending) != 0) {
            bits &= ~kMsgFlagNrnPending;
        }
        // Clearing either pending bit also sets the MDN-sent flag on the server. A failure there
        // does not stop the local change.
        if ((flags & (kClearRnPending | kClearNrnPending)) != 0) {
            SBinary id{kStoreEntryIdSize, reinterpret_cast<LPBYTE>(const_cast<StoreEntryId*>(&EntryId()))};
            ENTRYLIST one{1, &id};
            (void)BackEnd()->SetMessageFlags(ParentId(), &one, 1, kServerFlagMdnSent);
        }
        // A receipt goes out only when one is pending, the message was unread until now, and the
        // caller neither suppressed it, nor is marking unread, nor is clearing the pending
        // receipt. Reading the message a second time therefore sends nothing.
        if ((flags & (kSuppressReceipt | kClearReadFlag | kClearRnPending)) == 0 &&
            (old & kMsgFlagRnPending) != 0 && (old & MSGFLAG_READ) == 0) {
            (void)SendReadReceipt(flags);
            // Sending may change the held flags, so the two pending bits are read again afterwards
            // while the other bits keep the values worked out here. If kMsgFlagRnPending is still
            // held after the attempt, it stays pending.
            bits = (bits & ~(kMsgFlagRnPending | kMsgFlagNrnPending)) |
                   (HeldLong(Props(), PR_MESSAGE_FLAGS, 0) & (kMsgFlagRnPending | kMsgFlagNrnPending));
        }
        if ((flags & kClearReadFlag) != 0) {
            bits &= ~MSGFLAG_READ;
        } else {
            bits |= MSGFLAG_READ;
        }
        // True only if the read bit flips. Marking a read message as read again gives false, and
        // the folder's unread count is not adjusted a second time.
        direction = (bits & MSGFLAG_READ) != (old & MSGFLAG_READ);
    }
    SPropValue value{};
    value.Value.l = static_cast<LONG>(bits);
    SetHeld(Props(), PR_MESSAGE_FLAGS, value, kPropChanged);
    // The unread bit follows the read flag both ways, so that a later first save counts right.
    if ((bits & MSGFLAG_READ) == 0) {
        AddState(kStateUnread);
    } else {
        SetState(State() & ~kStateUnread);
    }
    // Associated messages are left out: no contents row or unread count of the open folder is
    // updated for them.
    if ((State() & kStateAssociated) == 0) {
        UpdateOpenFolder(direction, (bits & MSGFLAG_READ) != 0, notifyFolder);
    }
    return S_OK;
}

void CMessage::UpdateOpenFolder(bool direction, bool read, bool notifyFolder) {
    OpenObjectList& open = store_->OpenObjects();
    // Only a folder that is open needs updating, and without one there is nothing to do. The
    // object found has to be handed back through open.Release once the work is finished.
    CGenericProp* found = open.FindByIds(ParentId(), 0, nullptr);
    if (found == nullptr) {
        return;
    }
    auto* folder = static_cast<CMAPIFolder*>(found);
    const bool unread = (State() & kStateUnread) != 0;
    // An unchanged read bit asks only for a new row. A change is reported by its direction, read
    // or unread.
    const ContentChange change = !direction ? ContentChange::kRowChanged
                                            : (read ? ContentChange::kNowRead : ContentChange::kNowUnread);
    (void)folder->UpdateContents(change, false, unread, EntryId(), Props(), false);
    // After the change of count the row itself is refreshed by a second call. The parent's
    // hierarchy rows follow, and the event comes last, so that listeners who look at the folder
    // find the new state. The event names PR_CONTENT_UNREAD as the changed property.
    if (direction) {
        (void)folder->UpdateContents(ContentChange::kRowChanged, false, unread, EntryId(), Props(), false);
        folder->UpdateParentHierarchyRows();
        if (notifyFolder) {
            SizedSPropTagArray<1> changed = {1, {PR_CONTENT_UNREAD}};
            store_->RaiseObjectEvent(fnevObjectModified, folder->EntryId(), folder->ParentId(), MAPI_FOLDER,
                                     false, changed.AsTagArray());
        }
    }
    open.Release(found);
}

void CMessage::RefreshModificationIds() {
    ULONG owner = 0;
    ULONG folder = 0;
    ULONG uid = 0;
    ULONG modification = 0;
    ULONG content = 0;
    // A result of 0 means the back end has no numbers to give, and the held ones stay.
    if (BackEnd()->GetModificationId(&owner, &folder, &uid, &modification, &content) == 0) {
        return;
    }
    // The numbers may belong to another message, so they are taken only if owner, folder and uid
    // all match this one.
    if (owner != EntryId().owner || folder != EntryId().folderNumber || uid != EntryId().objectNumber ||
        Props() == nullptr) {
        return;
    }
    CGeneric::ScopedLock lock(Generic());
    SPropValue value{};
    value.Value.l = static_cast<LONG>(modification);
    SetHeld(Props(), kMessageModificationId, value, 0);
    value.Value.l = static_cast<LONG>(content);
    SetHeld(Props(), kMessageSidModificationId, value, 0);
}

// ---- Preparation at open

void CMessage::PrepareOpened() {
    // Comes first so that the attachment flags are corrected, and parts are numbered, before the
    // steps below look at the message.
    LoadTables();
    {
        CGeneric::ScopedLock lock(Generic());
        SetReceivedByProps();
    }
    // Called without the object's lock, because RTFSync works through this message's own public
    // methods. Those take the back end's lock first, and entering them with the object's lock held
    // would reverse the order.
    SyncRtf();
    {
        CGeneric::ScopedLock lock(Generic());
        ExtractTnef();
        SetConversationIndex();
    }
    // Also outside the lock, as it calls GetProps on this message and takes the object's lock
    // itself only to store the result.
    SetReportTag();
    // Has to stay last: the steps above store properties, and these should not make a freshly
    // opened message look changed.
    MarkClean();
}

// Names the profile's user as the receiver, both as "received by" and as "representing", from the
// service's values. A value the service lacks is passed over and its two properties stay as they
// were. The caller holds the object's lock.
void CMessage::SetReceivedByProps() {
    PropValueList* props = Props();
    if (props == nullptr) {
        return;
    }
    SetHeldText(props, 0x0075001F, u"SMTP");  // PR_RECEIVED_BY_ADDRTYPE_W
    SetHeldText(props, 0x0077001F, u"SMTP");  // PR_RCVD_REPRESENTING_ADDRTYPE_W
    const SPropValue* service = store_->ServiceValues();
    if (const SPropValue* address = ServiceValue(service, kUserEmailAddress, PT_UNICODE)) {
        SetHeld(props, 0x0076001F, *address, 0);  // PR_RECEIVED_BY_EMAIL_ADDRESS_W
        SetHeld(props, 0x0078001F, *address, 0);  // PR_RCVD_REPRESENTING_EMAIL_ADDRESS_W
    }
    if (const SPropValue* name = ServiceValue(service, kUserDisplayName, PT_UNICODE)) {
        SetHeld(props, PR_RECEIVED_BY_NAME_W, *name, 0);
        SetHeld(props, PR_RCVD_REPRESENTING_NAME_W, *name, 0);
    }
    if (const SPropValue* sender = ServiceValue(service, kSenderEntryId, PT_BINARY)) {
        SetHeld(props, PR_RECEIVED_BY_ENTRYID, *sender, 0);
        SetHeld(props, PR_RCVD_REPRESENTING_ENTRYID, *sender, 0);
    }
    if (const SPropValue* key = ServiceValue(service, kSenderSearchKey, PT_BINARY)) {
        SetHeld(props, PR_RECEIVED_BY_SEARCH_KEY, *key, 0);
        SetHeld(props, PR_RCVD_REPRESENTING_SEARCH_KEY, *key, 0);
    }
}

void CMessage::SyncRtf() {
    PropValueList* props = Props();
    if (props == nullptr) {
        return;
    }
    BOOL updated = FALSE;
    bool hasRtf = false;
    {
        CGeneric::ScopedLock lock(Generic());
        hasRtf = props->Contains(PR_RTF_COMPRESSED, nullptr);
        // A sticky note is marked as out of step, while for other messages the property is
        // removed, so a stale claim of agreement does not survive into the sync below.
        if (stickyNote_) {
            SPropValue value{};
            value.Value.b = FALSE;
            SetHeld(props, PR_RTF_IN_SYNC, value, 0);
        } else {
            (void)props->Delete(PR_RTF_IN_SYNC, nullptr, kDeleteMark);
        }
    }
    if (!hasRtf) {
        return;
    }
    // Rebuilds the plain body from the RTF. For ordinary messages the attempt ends here whatever
    // its result. A sticky note whose RTF cannot be used goes on: its RTF is dropped and the last
    // call builds new RTF from the plain body.
    if (SUCCEEDED(RTFSync(this, RTF_SYNC_RTF_CHANGED, &updated)) || !stickyNote_) {
        return;
    }
    {
        CGeneric::ScopedLock lock(Generic());
        (void)props->Delete(PR_RTF_IN_SYNC, nullptr, kDeleteMark);
        (void)props->Delete(PR_RTF_COMPRESSED, nullptr, kDeleteMark);
    }
    (void)RTFSync(this, RTF_SYNC_BODY_CHANGED, &updated);
}

void CMessage::ExtractTnef() {
    if (tree_ == nullptr) {
        return;
    }
    // A part counts if it already carries the TNEF mark or if IsTnefPart recognises it. Only the
    // first one found is handled.
    BodyStructurePart* tnef = tree_->Find([](const BodyStructurePart& part) {
        return (part.flags & BodyStructurePart::kTnef) != 0 || IsTnefPart(part);
    });
    if (tnef == nullptr) {
        return;
    }
    // No TNEF reader yet (the stream opener answers MAPI_E_NO_SUPPORT): the part is listed as the
    // plain attachment it is, and the attachment table is built again without its TNEF mark.
    tnef->flags = BodyStructurePart::kAttachment;
    if (attachments_ != nullptr) {
        attachments_->Release();
        attachments_ = nullptr;
    }
}

void CMessage::SetConversationIndex() {
    PropValueList* props = Props();
    // A message that already carries an index keeps it: replacing it at every open would start
    // a new thread with each reply.
    if (props == nullptr || props->Contains(PR_CONVERSATION_INDEX, nullptr)) {
        return;
    }
    MAPIUID guid{};
    // Without a fresh id the message is left with no index, since one lacking its unique part
    // could tie unrelated threads together.
    if (FAILED(store_->Support()->NewUID(&guid))) {
        return;
    }
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // The layout is 22 bytes: a leading 1, five bytes of time and sixteen bytes of GUID. The
    // initialiser sets the first byte and zeroes the others.
    BYTE index[22] = {1};
    for (int k = 0; k < 5; ++k) {
        // Takes bits 55 to 16 of the time, highest byte first. For ticks of 0x01DA0B1C2D3E4F50 the
        // bytes are DA 0B 1C 2D 3E. The dropped low 16 bits are worth about 6.5 milliseconds.
        index[1 + k] = static_cast<BYTE>(ticks >> (48 - 8 * k));
    }
    // The GUID in its canonical order: Data1, Data2 and Data3 most significant byte first.
    const BYTE* raw = guid.ab;
    // On a little-endian machine Data1 0x11223344 lies in memory as 44 33 22 11, and picking bytes
    // 3, 2, 1, 0 yields 11 22 33 44. The last eight bytes are already in order.
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int k = 0; k < 16; ++k) {
        index[6 + k] = raw[order[k]];
    }
    SetHeldBinary(props, PR_CONVERSATION_INDEX, index, sizeof index);
}

void CMessage::SetReportTag() {
    SizedSPropTagArray<2> asked = {2, {PR_PARENT_ENTRYID, PR_SEARCH_KEY}};
    ULONG count = 0;
    SPropValue* values = nullptr;
    // Asks through the public method so that the parent id is computed and the locks are taken in
    // the usual order. A failure leaves the message without a report tag.
    if (FAILED(GetProps(asked.AsTagArray(), 0, &count, &values)) || values == nullptr) {
        return;
    }
    // A property that could not be read comes back with a PT_ERROR tag, so comparing the full tags
    // makes sure that both binaries are really there before their lengths are used.
    if (count == 2 && values[1].ulPropTag == PR_SEARCH_KEY && values[0].ulPropTag == PR_PARENT_ENTRYID) {
        std::vector<BYTE> tag;
        const auto add32 = [&tag](ULONG word) {
            for (int k = 0; k < 4; ++k) {
                // Writes the lowest byte first whatever the machine: 0x00020001 becomes 01 00 02
                // 00.
                tag.push_back(static_cast<BYTE>(word >> (8 * k)));
            }
        };
        const auto addBytes = [&tag](const SBinary& bin) {
            tag.insert(tag.end(), bin.lpb, bin.lpb + bin.cb);
        };
        const char kCookie[9] = "PCDFEB09";
        // Nine bytes, because the terminating null belongs to the cookie. The whole tag takes 38
        // bytes plus the two binaries: a 20-byte parent id and a 16-byte search key make 74.
        tag.insert(tag.end(), kCookie, kCookie + 9);
        add32(0x00020001);
        add32(0);
        add32(0);
        add32(0);
        // Each binary is preceded by its length, so a reader can find where the next field begins.
        add32(values[0].Value.bin.cb);
        addBytes(values[0].Value.bin);
        add32(values[1].Value.bin.cb);
        addBytes(values[1].Value.bin);
        add32(1);
        tag.push_back(0);
        SPropValue report{};
        report.ulPropTag = PR_REPORT_TAG;
        report.Value.bin.cb = static_cast<ULONG>(tag.size());
        // Points into the local vector, which must not grow again before SetOneProp below has run.
        report.Value.bin.lpb = tag.data();
        CGeneric::ScopedLock lock(Generic());
        (void)SetOneProp(report, false);
    }
    // Reached also when the two values were not usable. The array came from GetProps and is this
    // method's to free.
    MAPIFreeBuffer(values);
}

}  // namespace sorvan

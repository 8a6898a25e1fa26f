/*
 * Implements the folder object of a message store: its properties, its tables of subfolders and
 * messages, and the opening and creating of entries inside it. Reads go through the generic
 * property base and then ComputeValue, which supplies what the folder works out for itself. Writes
 * go to the back end first, and AfterChange then carries them to other open instances of the same
 * folder, to listeners and to the parent's subfolder rows. Tables are built on first request and
 * kept until the folder dies, each view holding a folder reference. UpdateContents keeps rows and
 * message counts in step as messages come, go or change their read state.
 */
#include "mapi/msgstore/server_folder.h"

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "mapi/common/contents/contents_table_data.h"
#include "mapi/common/table/table_data.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/store_interfaces.h"
#include "mapi/msgstore/store_internal.h"
#include "mapi/msgstore/store_values.h"
#include "mapi/protocol/reply/table_fetch_items.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/mapi_profiler.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/validate.h"

namespace sorvan {
namespace {

// Table kinds of the back end's GetTable and UpdateTableRow.
constexpr ULONG kTableContents = 2;

// The back end's OpenObject flags: fetch the real parent, no stored property set, and the private
// bit of a request made for a folder's own use.
constexpr ULONG kOpenModify = 0x1;
constexpr ULONG kOpenRealParent = 0x2;

// CopyProps' flag: the caller would rather copy itself than have the folder do it.
constexpr ULONG kDeclineOk = 0x4;

// Session-folder rows (the session start's order) of the special folders a folder reports.
constexpr int kRowAppointment = 6;
constexpr int kRowContact = 7;
constexpr int kRowJournal = 8;
constexpr int kRowNote = 9;
constexpr int kRowTask = 10;
constexpr int kRowDrafts = 11;
constexpr int kRowSpam = 16;

// GetProps and GetPropList both hand this list to the generic base. A tag listed here need not
// have a case of its own in ComputeValue: PR_CONTENT_COUNT and PR_SUBFOLDERS, for example, take
// its default branch. The array size is written out, so it has to grow with the list; a size too
// large would leave zero tags at the end.
constexpr std::array<ULONG, 22> kFolderComputedTags = {
    PR_ACCESS,         PR_ACCESS_LEVEL,        PR_PARENT_ENTRYID,      PR_STORE_ENTRYID,
    PR_STORE_RECORD_KEY, PR_RECORD_KEY,        PR_MDB_PROVIDER,        PR_MAPPING_SIGNATURE,
    PR_CONTENT_COUNT,  PR_CONTENT_UNREAD,      PR_ASSOC_CONTENT_COUNT, PR_CONTAINER_HIERARCHY,
    PR_CONTAINER_CONTENTS, PR_FOLDER_ASSOCIATED_CONTENTS, PR_FOLDER_TYPE, PR_OBJECT_TYPE,
    PR_STORE_SUPPORT_MASK, PR_SUBFOLDERS,      PR_DISPLAY_NAME_W,      PR_CONTAINER_CLASS_W,
    PR_STATUS,         PR_ENTRYID,
};

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid and callers don't free it.
const SPropTagArray& FolderComputedTags() {
    static const ComputedTagList<kFolderComputedTags.size()> list(kFolderComputedTags);
    return list.Tags();
}

// Replaces the whole type field, extra bits included. SameId compares raw bytes, so an ID that
// carried other type bits would otherwise miss the open folder it names.
StoreEntryId AsFolder(const StoreEntryId& entryId) {
    StoreEntryId folder = entryId;
    folder.type = MAPI_FOLDER;
    return folder;
}

// Every byte of the entry ID counts, the type field included: two IDs with equal object numbers
// but different type bits are different here. Callers that compare across sources have to bring
// the type into the same form first, as AsFolder does.
bool SameId(const StoreEntryId& first, const StoreEntryId& second) {
    return std::memcmp(&first, &second, kStoreEntryIdSize) == 0;
}

}  // namespace

// The folder's view of its store for the contents table: the subscriptions go through the store's
// support object, the message cache is the store's. Not in the anonymous namespace: the folder's
// Contents class holds one, and a file that includes this one (a batched build) would then break
// the one-definition rule (gcc's -Wsubobject-linkage).
class FolderContentsStore final : public ContentsStore {
public:
    // The store is borrowed without a reference of its own. The folder's constructor takes one on
    // the same store and gives it back only in the destructor, which covers the time this object
    // is used.
    explicit FolderContentsStore(CMsgStore* store) : store_(store) {}
    HRESULT Advise(ULONG keySize, const BYTE* key, ULONG mask, IMAPIAdviseSink* sink,
                   ULONG_PTR* connection) override {
        if (store_->Support() == nullptr) {
            return MAPI_E_NO_SUPPORT;
        }
        // A NOTIFKEY ends in an array of variable length, so it is laid out in a byte block sized
        // for its header plus keySize bytes. The block lives only until this method returns.
        std::vector<BYTE> block(CbNewNOTIFKEY(keySize));
        auto* notifKey = reinterpret_cast<NOTIFKEY*>(block.data());
        notifKey->cb = keySize;
        std::memcpy(notifKey->ab, key, keySize);
        return store_->Support()->Subscribe(notifKey, mask, 0, sink, connection);
    }
    HRESULT Unadvise(ULONG_PTR connection) override {
        return store_->Support() == nullptr ? MAPI_E_NO_SUPPORT : store_->Support()->Unsubscribe(connection);
    }
    IMAPISupport* Support() override { return store_->Support(); }
    bool OpenMessageCacheHolds(ULONG uid) override { return store_->MessageCache().HoldsUid(uid); }
    void ResetOpenMessageCache() override { store_->MessageCache().Reset(); }

private:
    CMsgStore* store_;
};

// What the contents table data reads of its folder.
class CMAPIFolder::Contents final : public ContentsFolder {
public:
    // The folder owns this object through contentsFolder_, so it keeps a plain pointer back: a
    // counted reference would hold the folder alive for ever. Store() is read here, which means
    // the folder's store_ must be set before this object is made.
    explicit Contents(CMAPIFolder* folder) : folder_(folder), store_(folder->Store()) {}
    CBackEnd* BackEnd() override { return folder_->CGenericProp::BackEnd(); }
    ContentsStore* Store() override { return &store_; }
    const StoreEntryId& EntryId() const override { return folder_->CGenericProp::EntryId(); }
    NamedPropCache* Names() override { return folder_->Store()->NamedProps(); }
    ULONG ObjectFlags() const override { return folder_->State(); }
    ULONG FolderKind() const override { return folder_->TypeWord(); }

private:
    CMAPIFolder* folder_;
    FolderContentsStore store_;
};

// The store must not be null, as its back end is read before anything else. The property list may
// be null, and the type word then keeps its initial value. Order matters in the body: the type
// word, the table source and the state are in place before the folder enters the store's list of
// open objects.
CMAPIFolder::CMAPIFolder(CMsgStore* store, const StoreEntryId& parent, const StoreEntryId& entryId,
                         std::unique_ptr<PropValueList> props, ULONG access, NamedPropCache* names)
    : CGenericProp(store->BackEnd(), &parent, &entryId, std::move(props), access), store_(store) {
    SetNamedProps(names);
    // A folder's type goes into the type word, out of the list: the list reports it computed.
    if (Props() != nullptr) {
        SPropValue type{};
        if (Props()->Contains(PR_FOLDER_TYPE, nullptr)) {
            (void)Props()->Delete(PR_FOLDER_TYPE, &type, kDeleteRemove);
            // A value of another type, such as an error value, leaves the type word as it was.
            // Only the low 16 bits are taken from the list, so a stored 0x10002 becomes 2, which
            // is FOLDER_SEARCH; the state bit below is added by this code alone.
            if (PROP_TYPE(type.ulPropTag) == PT_LONG) {
                typeWord_ = static_cast<ULONG>(type.Value.l) & 0xFFFF;
            }
        }
    }
    if ((typeWord_ & FOLDER_SEARCH) != 0) {
        typeWord_ |= kFolderSearchIdle;
    }
    contentsFolder_ = std::make_unique<Contents>(this);
    store_->AddRef();
    if (store_->SpoolerSide()) {
        AddState(kStateSpoolerSide);
    }
    // From here on OpenInstances and the ancestry climb of other folders can find this one, which
    // is why it comes after the set-up above. The destructor removes the entry again.
    store_->OpenObjects().Add(this, &EntryId());
    // The watcher follows the open folders.
    store_->WatchedFolderChanged();
}

// Each view handed out holds a folder reference until OnViewReleased, so no counted view is left
// when this runs. The table data is released while contentsFolder_ still exists, since that member
// is destroyed only after this body and the contents tables read the folder through it.
CMAPIFolder::~CMAPIFolder() {
    for (CTableData*& table : hierarchy_) {
        if (table != nullptr) {
            table->Release();
            table = nullptr;
        }
    }
    if (contents_ != nullptr) {
        contents_->Release();
    }
    if (associated_ != nullptr) {
        associated_->Release();
    }
    if (associatedContents_ != nullptr) {
        associatedContents_->Release();
    }
    // The back end made the row buffer in the private heap.
    HeapFreeBlock(&rowBuffer_);
    // The order is fixed: the folder leaves the list, the watcher is told of the shorter list, and
    // only then is the store released. That release may be the last one, so nothing may touch the
    // store after it.
    store_->OpenObjects().Remove(this, &EntryId());
    store_->WatchedFolderChanged();
    store_->Release();
}

HRESULT CMAPIFolder::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    // All six interfaces are answered with the same IMAPIFolder pointer, the two private ones
    // included. IsDescendantOf depends on this when it casts an opened folder back to the class.
    if (riid == IID_IUnknown || riid == IID_IMAPIProp || riid == IID_IMAPIContainer ||
        riid == IID_IMAPIFolder || riid == IID_SORVAN_IMAPIProp || riid == IID_SORVAN_IMAPIFolder) {
        *object = static_cast<IMAPIFolder*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return MAPI_E_INTERFACE_NOT_SUPPORTED;
}

ULONG CMAPIFolder::AddRef() {
    return Generic().AddRefCount();
}

ULONG CMAPIFolder::Release() {
    const ULONG left = Generic().ReleaseCount();
    // The count is kept by the generic base. It is copied into a local first because no member may
    // be read once the object has been deleted.
    if (left == 0) {
        delete this;
    }
    return left;
}

// Shared answer of CopyTo and CopyProps for copying that the folder does not do itself.
HRESULT CMAPIFolder::NotYet() {
    return FinishMapiMethod(Generic(), MAPI_E_NO_SUPPORT);
}

HRESULT CMAPIFolder::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) {
    const HRESULT valid = HrValidateParameters(IMAPIProp_GetLastError, hResult, ulFlags, lppMAPIError);
    if (FAILED(valid)) {
        return valid;
    }
    return BuildMapiError(Generic(), hResult, ulFlags, lppMAPIError);
}

// SetProps and DeleteProps call the base class's SaveChanges themselves, so nothing is left to
// send here. The flags are ignored, and the result only says whether the folder may be modified.
HRESULT CMAPIFolder::SaveChanges(ULONG) {
    // A folder's changes went to the server when they were made.
    return FinishMapiMethod(Generic(), (Access() & MAPI_ACCESS_MODIFY) != 0 ? S_OK : E_ACCESSDENIED);
}

// ---- Properties

HRESULT CMAPIFolder::ComputeValue(SPropValue* value, void* parent, ULONG flags) {
    // Fills one value in place. Numbers fit into the value itself; binary data and strings need
    // memory, which is tied to parent, the array GetProps returns. MAPI callers free such a result
    // with a single MAPIFreeBuffer on the array, so a separate allocation here would leak.
    const ULONG tag = value->ulPropTag;
    const auto setLong = [&](ULONG number) {
        value->Value.l = static_cast<LONG>(number);
        return S_OK;
    };
    const auto setBinary = [&](ULONG size, const void* data) {
        return FillPropValue(S_OK, size, data, value, parent);
    };
    const auto setSpecial = [&](int row) {
        const StoreEntryId id = SpecialFolderEntryId(store_->Context(), row);
        return setBinary(kStoreEntryIdSize, &id);
    };
    ProfileContext* context = store_->Context();
    switch (tag) {
        // The three container tags name tables, not values. GetProps can only show that they
        // exist, with 0 as a filler; a caller opens them through OpenProperty or the table
        // methods.
        case PR_NULL:
        case PR_CONTAINER_HIERARCHY:
        case PR_CONTAINER_CONTENTS:
        case PR_FOLDER_ASSOCIATED_CONTENTS:
            value->ulPropTag = tag;
            return setLong(0);
        case PR_PARENT_ENTRYID: {
            // The server holds the first-level folders in its hidden container; callers know the
            // top of the mailbox as the IPM subtree, so that is the parent a first-level folder
            // names. The held parent keeps the server's number for the commands it goes into.
            StoreEntryId shown = ParentId();
            if (context != nullptr) {
                const ULONG container = context->Identifier(ProfileId::kContainer);
                // All parts must match, so that a folder of another owner that happens to have the
                // same number keeps its parent. With container 5 and subtree 9, a parent of this
                // user with objectNumber 5 and folderNumber 0 is shown as 9, while ParentId()
                // still says 5. A container number of 0 matches nothing.
                if (container != 0 && shown.objectNumber == container && shown.folderNumber == 0 &&
                    shown.owner == context->Identifier(ProfileId::kUser) &&
                    (shown.type & kEntryIdTypeMask) == MAPI_FOLDER) {
                    shown.objectNumber = context->SessionFolderId(kIpmSubtreeRow);
                }
            }
            return setBinary(kStoreEntryIdSize, &shown);
        }
        case PR_ACCESS:
            return setLong(Access());
        case PR_ACCESS_LEVEL:
            return setLong(1);
        case PR_MAPPING_SIGNATURE: {
            const ULONG signature = context != nullptr ? context->Identifier(ProfileId::kNameSignature) : 0;
            return setBinary(sizeof signature, &signature);
        }
        case PR_RECORD_KEY:
            // The key is the eight bytes of the entry ID that start at owner, not the whole
            // 36-byte ID. It therefore depends on the field order of StoreEntryId: moving a field
            // there would change the record keys that callers compare.
            return setBinary(8, &EntryId().owner);
        case PR_STORE_RECORD_KEY:
            return setBinary(sizeof(MAPIUID), &store_->StoreUid());
        case PR_STORE_ENTRYID:
            return setBinary(static_cast<ULONG>(store_->WrappedEntryId().size()),
                             store_->WrappedEntryId().data());
        case PR_OBJECT_TYPE:
            return setLong(MAPI_FOLDER);
        case PR_ENTRYID:
            return setBinary(kStoreEntryIdSize, &EntryId());
        case PR_DISPLAY_NAME_A: {
            // The wide name in the modified UTF-7 of IMAP, not a code-page conversion.
            SPropValue wide{};
            wide.ulPropTag = PR_DISPLAY_NAME_W;
            const HRESULT result = GetOneProp(&wide, parent);
            // The name can be missing in three ways: the call fails, the value comes back with
            // another type such as an error, or the string pointer is null. Only the first has a
            // code of its own to pass on; the other two become MAPI_E_NOT_FOUND.
            if (FAILED(result) || PROP_TYPE(wide.ulPropTag) != PT_UNICODE || wide.Value.lpszW == nullptr) {
                return SetErrorValue(value, tag, FAILED(result) ? result : MAPI_E_NOT_FOUND);
            }
            return FillModifiedUtf7(reinterpret_cast<const char16_t*>(wide.Value.lpszW), tag, value, parent);
        }
        case kPrTreeValidity:
            return setLong(BackEnd()->GetTreeValidity(EntryId()));
        case PR_STORE_SUPPORT_MASK:
            return setLong(kStoreSupportMask);
        case PR_MDB_PROVIDER:
            return setBinary(sizeof(MAPIUID), &kStoreProviderUid);
        case PR_FOLDER_TYPE:
            return setLong(FolderType());
        case PR_IPM_APPOINTMENT_ENTRYID:
            return setSpecial(kRowAppointment);
        case PR_IPM_CONTACT_ENTRYID:
            return setSpecial(kRowContact);
        case PR_IPM_JOURNAL_ENTRYID:
            return setSpecial(kRowJournal);
        case PR_IPM_NOTE_ENTRYID:
            return setSpecial(kRowNote);
        case PR_IPM_TASK_ENTRYID:
            return setSpecial(kRowTask);
        case PR_IPM_DRAFTS_ENTRYID:
            return setSpecial(kRowDrafts);
        case PR_ADDITIONAL_REN_ENTRYIDS: {
            // The fifth value carries zeros in bytes 32-35 like every other special-folder entry
            // ID, so that it compares equal to the spam folder's own.
            const StoreEntryId spam = SpecialFolderEntryId(store_->Context(), kRowSpam);
            void* block = nullptr;
            // One block holds the five SBinary headers followed by the entry ID's bytes, so there
            // is a single allocation to fail and nothing to undo. With 16-byte headers that makes
            // 80 + 36 = 116 bytes, and the ID starts at offset 80, which is values + 5.
            HRESULT result = PrivMAPIAllocate(5 * sizeof(SBinary) + kStoreEntryIdSize, &block, parent);
            if (FAILED(result)) {
                return SetErrorValue(value, tag, result);
            }
            auto* values = static_cast<SBinary*>(block);
            auto* bytes = reinterpret_cast<BYTE*>(values + 5);
            std::memcpy(bytes, &spam, kStoreEntryIdSize);
            // Readers of this property go by position, so the first four values have to be present
            // even though they are empty; the spam folder is found at index 4.
            for (int k = 0; k < 4; ++k) {
                values[k] = SBinary{0, nullptr};
            }
            values[4] = SBinary{kStoreEntryIdSize, bytes};
            value->ulPropTag = tag;
            value->Value.MVbin.cValues = 5;
            value->Value.MVbin.lpbin = values;
            return S_OK;
        }
        default:
            (void)flags;
            // Tags without a case above end here, both ordinary properties and computed ones such
            // as the message counts that AdjustCount keeps up to date in the property list.
            return GetOneProp(value, parent);
    }
}

HRESULT CMAPIFolder::GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                              LPSPropValue* lppPropArray) {
    // Works in two passes. The base class builds the array, knowing from the tag list what the
    // folder computes, and FillComputedValues then has ComputeValue fill in those values. The
    // array doubles as the parent for extra memory, so the second pass may only run once the first
    // has succeeded.
    return RunMapiMethodWithBackEnd(
        Generic(), BackEnd(), "CMAPIFolder::GetProps", kProfileFldGetProps,
        [&] {
            return HrValidateParameters(IMAPIProp_GetProps, lpPropTagArray, ulFlags, lpcValues, lppPropArray);
        },
        [&]() -> HRESULT {
            HRESULT result = CGenericProp::GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray,
                                                    FolderComputedTags());
            if (FAILED(result)) {
                return result;
            }
            return FillComputedValues(*lpcValues, *lppPropArray, [&](SPropValue* value) {
                return ComputeValue(value, *lppPropArray, ulFlags);
            });
        });
}

// The flags are checked for validity but have no further effect: the base class is given only the
// computed tags and the output pointer.
HRESULT CMAPIFolder::GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) {
    const HRESULT valid = HrValidateParameters(IMAPIProp_GetPropList, ulFlags, lppPropTagArray);
    if (FAILED(valid)) {
        return valid;
    }
    const MapiProfilerBracket bracket(kProfileFldGetPropList);
    return CGenericProp::GetPropList(FolderComputedTags(), lppPropTagArray);
}

HRESULT CMAPIFolder::OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG,
                                  LPUNKNOWN* lppUnk) {
    const MapiProfilerBracket bracket(kProfileFldOpenProperty);
    if (lppUnk == nullptr || lpiid == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppUnk = nullptr;
    // Tables are the only objects a folder opens by property. The interface options are passed on
    // as table flags, so PR_CONTAINER_CONTENTS with MAPI_ASSOCIATED leads to the associated table.
    if (*lpiid != IID_IMAPITable) {
        return FinishMapiMethod(Generic(), MAPI_E_NO_SUPPORT);
    }
    auto** table = reinterpret_cast<LPMAPITABLE*>(lppUnk);
    if (ulPropTag == PR_CONTAINER_HIERARCHY) {
        return GetHierarchyTable(ulInterfaceOptions, table);
    }
    if (ulPropTag == PR_CONTAINER_CONTENTS) {
        return GetContentsTable(ulInterfaceOptions, table);
    }
    return FinishMapiMethod(Generic(), MAPI_E_NO_SUPPORT);
}

HRESULT CMAPIFolder::SetPropsLocked(ULONG count, LPSPropValue values, LPSPropProblemArray* problems,
                                    bool* changed) {
    // Properties are handled one by one, and a refused one does not stop the rest: it becomes an
    // entry in the problem array, or goes unreported if the caller gave none. Only an invalid
    // value or a failure to record a problem ends the loop early, and what was set before that
    // stays set, which is why changed is reported apart from the result. The caller holds the back
    // end lock.
    for (ULONG k = 0; k < count; ++k) {
        const SPropValue& value = values[k];
        const ULONG type = PROP_TYPE(value.ulPropTag);
        const SetValueKind kind = KindOfSetValue(value);
        if (kind == SetValueKind::kSkip) {
            continue;
        }
        if (kind == SetValueKind::kInvalid) {
            return E_INVALIDARG;
        }
        HRESULT result = S_OK;
        const ULONG id = PROP_ID(value.ulPropTag);
        if (id == PROP_ID(PR_DISPLAY_NAME_W) && (type == PT_UNICODE || type == PT_STRING8)) {
            // The server is asked to rename first, and the held name follows only if it agrees.
            // The other way round, a refused rename would leave this instance showing a name the
            // server does not have.
            result = BackEnd()->MoveFolder(value, EntryId(), ParentId());
            if (SUCCEEDED(result) && Props()->Set(&value, 0) != 0) {
                result = E_INVALIDARG;
            }
        } else if (id == PROP_ID(PR_CONTAINER_CLASS_W) && (type == PT_UNICODE || type == PT_STRING8)) {
            // For a search folder the class is set only in the property list, without the
            // SetFolderType command; both kinds of folder go through SetOneProp.
            if (!IsSearchFolder()) {
                result = BackEnd()->SetFolderType(value, EntryId());
            }
            if (SUCCEEDED(result)) {
                result = SetOneProp(value, false);
            }
        } else {
            result = IsComputedProperty(value.ulPropTag);
            // Only S_OK means the property may be stored. Any other code, even one that counts as
            // a success, leaves the value alone and is reported as a problem, and the test after
            // this chain uses the same strict comparison.
            if (result == S_OK) {
                result = SetOneProp(value, false);
            }
        }
        if (result == S_OK) {
            *changed = true;
            continue;
        }
        if (problems != nullptr) {
            // The problem carries k, the index in the caller's own array, so the caller can tell
            // which value was refused. Skipped values still use up their index.
            const HRESULT added = AddPropProblem(count, problems, k, value.ulPropTag, result);
            if (FAILED(added)) {
                return added;
            }
        }
    }
    return S_OK;
}

HRESULT CMAPIFolder::RaiseFolderEvent(ULONG eventType, StoreEntryId folder, StoreEntryId parent,
                                      const StoreEntryId& key) {
    // A NOTIFICATION takes non-const pointers, so folder and parent arrive by value and the
    // structure points at these copies. They live until this method returns, which covers the call
    // that raises the event.
    NOTIFICATION notification{};
    notification.ulEventType = eventType;
    notification.info.obj.cbEntryID = kStoreEntryIdSize;
    notification.info.obj.lpEntryID = reinterpret_cast<LPENTRYID>(&folder);
    notification.info.obj.ulObjType = MAPI_FOLDER;
    notification.info.obj.cbParentID = kStoreEntryIdSize;
    notification.info.obj.lpParentID = reinterpret_cast<LPENTRYID>(&parent);
    return store_->RaiseObjectNotification(&key, 1, &notification);
}

void CMAPIFolder::AfterChange() {
    // The twins come first, so that a listener reading another open instance on this event finds
    // the new values there. A failure to notify is ignored on purpose, as the change itself has
    // already been made.
    PropagatePropsToTwins();
    (void)RaiseFolderEvent(fnevObjectModified, EntryId(), ParentId(), EntryId());
    UpdateParentHierarchyRows();
}

HRESULT CMAPIFolder::SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) {
    return RunMapiMethod(
        Generic(), "CMAPIFolder::SetProps", kProfileFldSetProps, MethodLock::kNone,
        [&] { return HrValidateParameters(IMAPIProp_SetProps, cValues, lpPropArray, lppProblems); },
        [&]() -> HRESULT {
            if ((Access() & MAPI_ACCESS_MODIFY) == 0) {
                return E_ACCESSDENIED;
            }
            if (lppProblems != nullptr) {
                *lppProblems = nullptr;
            }
            // Held from the first change to the last update. AfterChange calls helpers that take
            // the same lock again, so the lock has to be one that its own thread may enter
            // repeatedly.
            CBackEnd::ScopedLock lock(BackEnd());
            bool changed = false;
            HRESULT result = SetPropsLocked(cValues, lpPropArray, lppProblems, &changed);
            DropProblemsOnFailure(result, lppProblems);
            // This depends on changed and not on the result. If value 0 is stored and value 1 is
            // invalid, the result is E_INVALIDARG, yet value 0 must still be saved and announced,
            // or the twins and the parent's rows would fall behind. The first error is the one the
            // caller sees.
            if (changed) {
                const HRESULT saved = CGenericProp::SaveChanges(KEEP_OPEN_READWRITE);
                // A rename or class change already reached the server; a failing save of the
                // other values must still reach the caller rather than pass for success.
                if (SUCCEEDED(result) && FAILED(saved)) {
                    result = saved;
                }
                AfterChange();
            }
            return result;
        });
}

HRESULT CMAPIFolder::DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) {
    return RunMapiMethod(
        Generic(), "CMAPIFolder::DeleteProps", kProfileFldDeleteProps, MethodLock::kNone,
        [&] { return HrValidateParameters(IMAPIProp_DeleteProps, lpPropTagArray, lppProblems); },
        [&]() -> HRESULT {
            // A folder one may not change loses no property either.
            if ((Access() & MAPI_ACCESS_MODIFY) == 0) {
                return E_ACCESSDENIED;
            }
            if (lppProblems != nullptr) {
                *lppProblems = nullptr;
            }
            // The display name and the status are never deleted: they are left out of a copy, so
            // the caller's array stays as the caller made it.
            std::vector<BYTE> block(CbNewSPropTagArray(lpPropTagArray->cValues));
            auto* tags = reinterpret_cast<SPropTagArray*>(block.data());
            tags->cValues = lpPropTagArray->cValues;
            for (ULONG k = 0; k < lpPropTagArray->cValues; ++k) {
                const ULONG tag = lpPropTagArray->aulPropTag[k];
                const ULONG id = PROP_ID(tag);
                // PR_NULL takes the tag's place instead of closing the gap, so that indexes in the
                // problem array still fit the caller's list. With a display name at index 0 and
                // another tag at index 1, the second one stays at 1.
                tags->aulPropTag[k] =
                    (id == PROP_ID(PR_DISPLAY_NAME_W) || id == PROP_ID(PR_STATUS)) ? PR_NULL : tag;
            }
            HRESULT result = CGenericProp::DeleteProps(tags, lppProblems);
            CBackEnd::ScopedLock lock(BackEnd());
            if (FAILED(result)) {
                DropProblemsOnFailure(result, lppProblems);
                return result;
            }
            result = CGenericProp::SaveChanges(KEEP_OPEN_READWRITE);
            // Runs whatever the save returned, because the twins and the parent's rows follow the
            // list held here, which has already been changed. The save's own result still reaches
            // the caller.
            AfterChange();
            return result;
        });
}

HRESULT CMAPIFolder::CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                            LPSPropProblemArray*) {
    return NotYet();
}
HRESULT CMAPIFolder::CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG ulFlags,
                               LPSPropProblemArray*) {
    if ((ulFlags & kDeclineOk) != 0) {
        return FinishMapiMethod(Generic(), MAPI_E_DECLINE_COPY);
    }
    return NotYet();
}

HRESULT CMAPIFolder::GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                                     ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames) {
    return RunMapiMethodWithBackEnd(
        Generic(), BackEnd(), "CMAPIFolder::GetNamesFromIDs", kProfileFldGetNamesFromIds,
        [&] {
            return HrValidateParameters(IMAPIProp_GetNamesFromIDs, lppPropTags, lpPropSetGuid, ulFlags,
                                        lpcPropNames, lpppPropNames);
        },
        [&]() -> HRESULT {
            return CGenericProp::GetNamesFromIDs(lppPropTags, lpPropSetGuid, ulFlags, lpcPropNames,
                                                 lpppPropNames);
        });
}

HRESULT CMAPIFolder::GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                     LPSPropTagArray* lppPropTags) {
    return RunMapiMethodWithBackEnd(
        Generic(), BackEnd(), "CMAPIFolder::GetIDsFromNames", kProfileFldGetIdsFromNames,
        [&] {
            return HrValidateParameters(IMAPIProp_GetIDsFromNames, cPropNames, lppPropNames, ulFlags,
                                        lppPropTags);
        },
        [&]() -> HRESULT {
            return CGenericProp::GetIDsFromNames(cPropNames, lppPropNames, ulFlags, lppPropTags);
        });
}

// ---- Tables

std::size_t CMAPIFolder::HierarchySlot(ULONG flags) {
    // The two bits give four slots: 0 for one level with property sets, 1 for the whole depth, 2
    // for one level without property sets, 3 for both. hierarchy_ needs an entry for each of them,
    // and a further flag that shapes the table would need a bit here too.
    return ((flags & CONVENIENT_DEPTH) != 0 ? 1 : 0) | ((flags & kHierarchyWithoutPropSets) != 0 ? 2 : 0);
}

// MAPI's own views name the inner table data of a CTableData, the contents views the table data.
void CMAPIFolder::OnViewReleased(ULONG_PTR data, LPTABLEDATA table, LPMAPITABLE) {
    // Called by the table code when a view goes away, with the folder pointer that was given to
    // HrGetView. It undoes exactly what handing out the view did: one view count and one folder
    // reference.
    auto* folder = reinterpret_cast<CMAPIFolder*>(data);
    {
        CBackEnd::ScopedLock lock(folder->BackEnd());
        // The table tells which counter to lower. The hierarchy tables are not compared, so a
        // table that matches none of the tests before is taken for one of them. The tests against
        // 0 matter because the counters are unsigned sums of live views and must not run below
        // zero.
        if (table == static_cast<LPTABLEDATA>(folder->contents_) && folder->contentsViews_ > 0) {
            --folder->contentsViews_;
        } else if (folder->associatedContents_ != nullptr &&
                   table == static_cast<LPTABLEDATA>(folder->associatedContents_) &&
                   folder->associatedViews_ > 0) {
            --folder->associatedViews_;
        } else if (folder->associated_ != nullptr &&
                   (table == static_cast<LPTABLEDATA>(folder->associated_) ||
                    table == folder->associated_->Inner()) &&
                   folder->associatedViews_ > 0) {
            --folder->associatedViews_;
        } else if (folder->hierarchyViews_ > 0) {
            --folder->hierarchyViews_;
        }
    }
    // This may be the last reference, and deleting the folder also releases its store. The inner
    // block ends before this line so that the lock is given up while the back end is certain to
    // exist.
    folder->Release();
}

HRESULT CMAPIFolder::GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
    return RunMapiMethod(
        Generic(), "CMAPIFolder::GetContentsTable", kProfileFldGetContentsTable, MethodLock::kNone,
        [&]() -> HRESULT { return lppTable == nullptr ? MAPI_E_INVALID_PARAMETER : S_OK; },
        [&]() -> HRESULT {
            *lppTable = nullptr;
            CBackEnd::ScopedLock lock(BackEnd());
            // Built in Unicode whatever this caller asked: a narrow view converts what it shows,
            // while a table built narrow would lose every non-ASCII letter for later callers.
            const ULONG flags = (ulFlags | MAPI_UNICODE) | (IsSearchFolder() ? kTableSearchFolder : 0);
            ITableData* data = nullptr;
            ULONG* views = nullptr;
            if ((ulFlags & MAPI_ASSOCIATED) != 0) {
                // Associated messages are held in one of two forms, and at most one of the
                // pointers is set. The back end is first asked for a ready table; only
                // MAPI_E_NO_SUPPORT leads to the second form, while any other failure goes back to
                // the caller.
                if (associated_ == nullptr && associatedContents_ == nullptr) {
                    const HRESULT made =
                        BackEnd()->GetTable(kTableContents, flags, EntryId(), nullptr, nullptr, nullptr,
                                            store_->NamedProps(), &associated_);
                    if (made == MAPI_E_NO_SUPPORT) {
                        // A server back end: the associated messages come as the ordinary
                        // contents do, selected with the associated bit.
                        associated_ = nullptr;
                        HRESULT hr = CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore,
                                                     MAPIFreeBuffer, contentsFolder_.get(), TBLTYPE_DYNAMIC,
                                                     PR_INSTANCE_KEY, nullptr, &associatedContents_,
                                                     flags | MAPI_ASSOCIATED);
                        if (SUCCEEDED(hr)) {
                            hr = associatedContents_->LoadUids(false);
                        }
                        // A table whose UIDs could not be loaded is dropped and the pointer
                        // cleared. Otherwise the next call would find it, skip the building and
                        // show a folder with missing messages.
                        if (FAILED(hr)) {
                            if (associatedContents_ != nullptr) {
                                associatedContents_->Release();
                                associatedContents_ = nullptr;
                            }
                            return hr;
                        }
                    } else if (FAILED(made)) {
                        associated_ = nullptr;
                        return made;
                    }
                }
                // One of the two is set at this point, because the failures above have returned.
                // Both forms share a single view counter.
                data = associated_ != nullptr ? static_cast<ITableData*>(associated_)
                                              : static_cast<ITableData*>(associatedContents_);
                views = &associatedViews_;
            } else {
                if (contents_ == nullptr) {
                    const HRESULT made = CreateTableData(
                        IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                        contentsFolder_.get(), TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr, &contents_, flags);
                    if (FAILED(made)) {
                        contents_ = nullptr;
                        return made;
                    }
                    // The folder's UIDs, in the server's order; the rows come when a view reads them.
                    const HRESULT loaded = contents_->LoadUids(false);
                    if (FAILED(loaded)) {
                        contents_->Release();
                        contents_ = nullptr;
                        return loaded;
                    }
                }
                data = contents_;
                views = &contentsViews_;
            }
            const HRESULT result = data->HrGetView(nullptr, &CMAPIFolder::OnViewReleased,
                                                   reinterpret_cast<ULONG_PTR>(this), lppTable);
            // The reference and the count are taken only for a view that exists, since
            // OnViewReleased gives back one of each per view. The table data itself stays cached
            // after its last view is gone, so a later request needs only a new view.
            if (SUCCEEDED(result)) {
                AddRef();
                ++*views;
            }
            return result;
        });
}

HRESULT CMAPIFolder::GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
    return RunMapiMethod(
        Generic(), "CMAPIFolder::GetHierarchyTable", kProfileFldGetHierarchyTable, MethodLock::kNone,
        [&]() -> HRESULT { return lppTable == nullptr ? MAPI_E_INVALID_PARAMETER : S_OK; },
        [&]() -> HRESULT {
            *lppTable = nullptr;
            CBackEnd::ScopedLock lock(BackEnd());
            // One table data per shape asked: a one-level table must not answer a later request for
            // the whole depth, nor one without property sets a caller that wants them.
            CTableData*& table = hierarchy_[HierarchySlot(ulFlags)];
            if (table == nullptr) {
                // Only the two bits that choose the slot are passed on, plus Unicode. The table is
                // shared by later callers of the same shape, so any other flag of the first caller
                // would silently apply to them as well.
                const ULONG flags = (ulFlags & (CONVENIENT_DEPTH | kHierarchyWithoutPropSets)) | MAPI_UNICODE;
                const HRESULT made = BackEnd()->GetTable(kTableHierarchy, flags, EntryId(), nullptr, nullptr,
                                                         nullptr, store_->NamedProps(), &table);
                if (FAILED(made)) {
                    table = nullptr;
                    return made;
                }
                // The folders the new table lists are watched too.
                store_->WatchedFolderChanged();
            }
            const HRESULT result = table->HrGetView(nullptr, &CMAPIFolder::OnViewReleased,
                                                    reinterpret_cast<ULONG_PTR>(this), lppTable);
            if (SUCCEEDED(result)) {
                AddRef();
                ++hierarchyViews_;
            }
            return result;
        });
}

// ---- Opening and creating

HRESULT CMAPIFolder::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                               ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
    StoreEntryId entryId{};
    return RunMapiMethod(
        Generic(), "CMAPIFolder::OpenEntry", kProfileFldOpenEntry, MethodLock::kNone,
        [&]() -> HRESULT {
            if (lpulObjType == nullptr || lppUnk == nullptr) {
                return MAPI_E_INVALID_PARAMETER;
            }
            *lppUnk = nullptr;
            *lpulObjType = 0;
            return S_OK;
        },
        [&]() -> HRESULT {
            ULONG flags = ulFlags;
            const HRESULT allowed = AdjustOpenFlagsFor(Access(), &flags);
            if (FAILED(allowed)) {
                return allowed;
            }
            // An empty entry ID names nothing; reading 36 bytes from it would read past the
            // caller's buffer.
            if (cbEntryID != kStoreEntryIdSize || lpEntryID == nullptr ||
                IsValidEntryId(cbEntryID, lpEntryID) == 0) {
                return MAPI_E_INVALID_ENTRYID;
            }
            std::memcpy(&entryId, lpEntryID, kStoreEntryIdSize);
            LPUNKNOWN object = nullptr;
            ULONG type = 0;
            // A cached message saves the trip to the server, and the back end lock is taken only
            // when there is none. Both ways leave one reference in object, which either goes to
            // the caller or is exchanged for the asked interface below.
            if (CMessage* cached = store_->MessageCache().Find(&entryId, flags)) {
                object = static_cast<IMessage*>(cached);
                type = MAPI_MESSAGE;
            } else {
                CBackEnd::ScopedLock lock(BackEnd());
                // A search folder's messages name their real folders as parents.
                const ULONG extra = (IsSearchFolder() ? kOpenRealParent : 0) | kOpenInternal;
                const HRESULT result = store_->OpenEntryLocked(entryId, flags, extra, Access(), &type, &object);
                if (FAILED(result)) {
                    return result;
                }
            }
            if (lpInterface != nullptr) {
                void* asked = nullptr;
                const HRESULT result = object->QueryInterface(*lpInterface, &asked);
                // Our reference is dropped whatever the query returned. On success the one
                // QueryInterface added keeps the object alive; on failure nobody else needs it,
                // and the output pointer stays null.
                object->Release();
                if (FAILED(result) || asked == nullptr) {
                    // A caller asking for a folder must not be handed a message, nor the reverse.
                    return MAPI_E_INTERFACE_NOT_SUPPORTED;
                }
                object = static_cast<IUnknown*>(asked);
            }
            *lppUnk = object;
            *lpulObjType = type;
            return S_OK;
        });
}

HRESULT CMAPIFolder::CreateMessage(LPCIID lpInterface, ULONG ulFlags, LPMESSAGE* lppMessage) {
    return RunMapiMethod(
        Generic(), "CMAPIFolder::CreateMessage", kProfileFldCreateMessage, MethodLock::kNone,
        [&]() -> HRESULT { return lppMessage == nullptr ? MAPI_E_INVALID_PARAMETER : S_OK; },
        [&]() -> HRESULT {
            *lppMessage = nullptr;
            const bool associated = (ulFlags & MAPI_ASSOCIATED) != 0;
            // Only the right of the kind asked for: a folder that takes messages but no
            // associated ones can still receive a new message.
            const ULONG needed = associated ? MAPI_ACCESS_CREATE_ASSOCIATED : MAPI_ACCESS_CREATE_CONTENTS;
            if ((Access() & needed) == 0) {
                return E_ACCESSDENIED;
            }
            MAPIUID searchKey{};
            if (store_->Support() != nullptr) {
                const HRESULT made = store_->Support()->NewUID(&searchKey);
                if (FAILED(made)) {
                    return made;
                }
            }
            auto props = std::make_unique<PropValueList>();
            StoreEntryId created{};
            ULONG associatedFlag = associated ? 1 : 0;
            // The message is created at the back end first, and the object is built around the ID
            // and properties it returns. A failure leaves no object to clean up, and *lppMessage
            // stays null.
            HRESULT result = BackEnd()->CreateObject(ulFlags, EntryId(), &created, props.get(), MAPI_MESSAGE,
                                                     0, &searchKey, &associatedFlag);
            if (FAILED(result)) {
                return result;
            }
            if ((State() & kStateSpoolerSide) != 0) {
                const SPropValue* flags = props->GetEntry(PR_MESSAGE_FLAGS, nullptr);
                if (flags != nullptr && PROP_TYPE(flags->ulPropTag) == PT_LONG) {
                    // The entry belongs to the list, so a copy is changed and written back through
                    // Set. Clearing the read bit (1) and the unsent bit (8) turns flags of 0x19
                    // into 0x10; a list without the property, or with another type under its tag,
                    // is left as it is.
                    SPropValue cleared = *flags;
                    cleared.Value.l &= ~static_cast<LONG>(MSGFLAG_READ | MSGFLAG_UNSENT);
                    (void)props->Set(&cleared, 0);
                }
            }
            auto* message = new CMessage(store_, EntryId(), created, std::move(props),
                                         MAPI_ACCESS_MODIFY | MAPI_ACCESS_READ | MAPI_ACCESS_DELETE, nullptr,
                                         store_->NamedProps(), nullptr, nullptr);
            // The spooler-side bit is inherited from the folder, so the message behaves like the
            // session it was created in.
            message->AddState((associated ? kStateAssociated : 0) | kStateNew | kStateCreatedHere |
                              (State() & kStateSpoolerSide));
            if (lpInterface != nullptr) {
                void* asked = nullptr;
                result = message->QueryInterface(*lpInterface, &asked);
                if (FAILED(result) || asked == nullptr) {
                    // This gives up the creation reference, the only one the code here holds, and
                    // the caller gets no message.
                    message->Release();
                    return MAPI_E_INTERFACE_NOT_SUPPORTED;
                }
                // Every interface the message answers is the message itself.
                static_cast<IUnknown*>(asked)->Release();
            }
            *lppMessage = message;
            return S_OK;
        });
}

// ---- Ancestry

HRESULT CMAPIFolder::IsDescendantOf(const StoreEntryId& ancestor) {
    // S_OK means the ancestor was met on the way up, S_FALSE that the top was reached without it.
    // Both count as success codes, so callers have to compare with S_OK and not use SUCCEEDED.
    const MapiProfilerBracket bracket(kProfileFldIsDescendantOf);
    return CatchAndMap("CMAPIFolder::IsDescendantOf", [&]() -> HRESULT {
        // The folder in hand, a reference of its own held; this folder itself is not compared.
        StoreEntryId current = EntryId();
        StoreEntryId parent = ParentId();
        // Each round moves up one level. For A inside B inside C and ancestor C, round 0 steps to
        // B, whose parent is C, and round 1 steps to C and returns S_OK. The bound is only reached
        // when no round has found the ancestor or the top.
        for (ULONG depth = 0; depth <= kFolderDepthLimit; ++depth) {
            // The top of the tree has no parent (a null id): reached without passing the ancestor.
            if (SameId(current, parent) || parent.objectNumber == 0) {
                // A folder that names itself as its parent ends the climb here as well, instead of
                // using up the rounds.
                return S_FALSE;
            }
            CMAPIFolder* next = nullptr;
            // An instance that is already open answers without a request to the server. Either
            // branch leaves next with a reference that is released below.
            if (CGenericProp* open = store_->OpenObjects().FindByEntryId(parent)) {
                next = static_cast<CMAPIFolder*>(open);
            } else {
                ULONG type = 0;
                LPUNKNOWN object = nullptr;
                StoreEntryId wanted = parent;
                const HRESULT opened =
                    store_->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&wanted), nullptr,
                                      kHierarchyWithoutPropSets, &type, &object);
                if (FAILED(opened)) {
                    return opened;
                }
                if (type != MAPI_FOLDER) {
                    object->Release();
                    return MAPI_E_NOT_FOUND;
                }
                next = static_cast<CMAPIFolder*>(static_cast<IMAPIFolder*>(object));
            }
            // Both IDs are copied out before the release, because that may delete the folder they
            // are read from.
            current = next->EntryId();
            parent = next->ParentId();
            next->Release();
            if (SameId(current, ancestor)) {
                return S_OK;
            }
        }
        // The parents lead round in a circle: without a bound the climb would never end.
        return MAPI_E_FOLDER_CYCLE;
    });
}

// Same climb under another signature; the list passed in is not used, as IsDescendantOf looks in
// the store's own list.
HRESULT CMAPIFolder::LiesBelow(const StoreEntryId& ancestor, OpenObjectList*) {
    return IsDescendantOf(ancestor);
}

// ---- Keeping instances and tables in step

std::vector<CMAPIFolder*> CMAPIFolder::OpenInstances(const StoreEntryId& entryId, const CMAPIFolder* except) {
    std::vector<CMAPIFolder*> found;
    OpenObjectList& list = store_->OpenObjects();
    // Next(0) starts the walk and Next(1) continues it. Each object comes with a reference: a
    // match keeps it, and the caller of OpenInstances must release it, while all others are
    // released at once, including the excepted folder. Collecting first also means that the
    // callers do their work after the walk has ended.
    for (CGenericProp* object = list.Next(0); object != nullptr; object = list.Next(1)) {
        const StoreEntryId& id = object->EntryId();
        if ((id.type & kEntryIdTypeMask) == MAPI_FOLDER && SameId(id, entryId) && object != except) {
            found.push_back(static_cast<CMAPIFolder*>(object));
        } else {
            list.Release(object);
        }
    }
    return found;
}

void CMAPIFolder::UpdateParentHierarchyRows() {
    CBackEnd::ScopedLock lock(BackEnd());
    // Nothing happens unless the parent folder is open, since only an open instance has tables to
    // update. The row buffer and its capacity are reused from call to call and grow as needed, so
    // they may only be touched under the lock taken above.
    for (CMAPIFolder* parent : OpenInstances(AsFolder(ParentId()), this)) {
        // The same subfolder can stand in several of the parent's tables, one for each shape asked
        // for, so every table that has been built gets the new row.
        for (CTableData* table : parent->hierarchy_) {
            if (table != nullptr && Props() != nullptr) {
                (void)BackEnd()->UpdateTableRow(kTableHierarchy, Access(), ParentId(), EntryId(), *Props(),
                                                &rowBuffer_, &rowCapacity_, table, FolderType());
            }
        }
        parent->Release();
    }
}

void CMAPIFolder::PropagatePropsToTwins() {
    CBackEnd::ScopedLock lock(BackEnd());
    // Two callers can hold separate objects for one folder, each with its own property list.
    // Values flow one way, from the instance that was just changed to the others.
    for (CMAPIFolder* twin : OpenInstances(EntryId(), this)) {
        if (Props() != nullptr && twin->Props() != nullptr) {
            (void)Props()->CopyTo(twin->Props());
        }
        twin->Release();
    }
}

// The caller makes sure that the property list exists. Only the held figure changes here; nothing
// is sent to the server.
void CMAPIFolder::AdjustCount(ULONG tag, bool raise) {
    // The server's counts of the same push hold this change already.
    if (store_->CountsFromServer()) {
        return;
    }
    const SPropValue* held = Props()->GetEntry(tag, nullptr);
    // A count the server never reported stays unknown: inventing 0 or 1 would show a wrong figure.
    if (held == nullptr || PROP_TYPE(held->ulPropTag) != PT_LONG) {
        return;
    }
    SPropValue value = *held;
    // A count of 3 becomes 4 or 2, while 0 stays 0 when lowered: a removal reported twice must not
    // turn the figure negative.
    if (raise) {
        ++value.Value.l;
    } else if (value.Value.l > 0) {
        --value.Value.l;
    }
    (void)Props()->Set(&value, 0);
}

// For ordinary messages contents_ must already exist, which UpdateContents checks first. If this
// method has to load the message's properties, it hands the list over through fetched and the
// caller owns it from then on.
HRESULT CMAPIFolder::UpdateTableRowOf(ContentChange change, bool associated, const StoreEntryId& message,
                                      PropValueList* props, PropValueList** fetched) {
    // A change of read state touches no row here; UpdateContents only corrects the unread count
    // for it.
    if (change == ContentChange::kNowUnread || change == ContentChange::kNowRead) {
        return S_OK;
    }
    if (change == ContentChange::kRemoved) {
        // The tables index their rows by PR_INSTANCE_KEY, and the key is built from the message's
        // object and folder numbers. Both the removal here and the lookup after a fetch depend on
        // building it the same way as the rows did.
        InstanceKeyValue key(message.objectNumber, message.folderNumber);
        const HRESULT result = !associated                      ? contents_->HrDeleteRow(&key.value)
                               : associated_ != nullptr         ? associated_->HrDeleteRow(&key.value)
                               : associatedContents_ != nullptr ? associatedContents_->HrDeleteRow(&key.value)
                                                                : MAPI_E_NOT_FOUND;
        // A row that is already gone, or was never there, is the state that was wanted, so it
        // counts as success.
        return result == MAPI_E_NOT_FOUND ? S_OK : result;
    }
    if (!associated) {
        // The normal contents table fetches its rows from the server itself, as a batch that
        // tells no view; stored again outside it, the row is placed in the base list and reaches
        // the views as added or modified.
        UidArray uids;
        uids.Add(message.objectNumber);
        // Beside what the views show, what the folder reads from the row itself: the flags and
        // the class a new-mail notification carries.
        HRESULT result = contents_->FetchRows(uids, TableFetchItemsOf(PR_MESSAGE_FLAGS) |
                                                        TableFetchItemsOf(PR_MESSAGE_CLASS_W));
        if (FAILED(result)) {
            return result;
        }
        InstanceKeyValue key(message.objectNumber, message.folderNumber);
        LPSRow row = nullptr;
        result = contents_->HrQueryRow(&key.value, &row, nullptr);
        if (SUCCEEDED(result) && row != nullptr) {
            result = contents_->HrModifyRow(row);
        }
        MAPIFreeBuffer(row);
        // A message gone again before its fetch has no row to show.
        return result == MAPI_E_NOT_FOUND ? S_OK : result;
    }
    if (props == nullptr) {
        // The smart pointer frees the list if the load fails. Only a complete list is released
        // into fetched, where UpdateContents can pass it on to the twins and spare each of them a
        // load of its own.
        auto loaded = std::make_unique<PropValueList>();
        const ULONG flags = kOpenInternal | kOpenModify | (IsSearchFolder() ? kOpenRealParent : 0);
        const HRESULT result = BackEnd()->OpenObject(flags, message, store_->NamedProps(), loaded.get(),
                                                     nullptr, nullptr, nullptr, false);
        if (FAILED(result)) {
            return result;
        }
        *fetched = loaded.release();
        props = *fetched;
    }
    return BackEnd()->UpdateTableRow(kTableContents, Access(), EntryId(), message, *props, &rowBuffer_,
                                     &rowCapacity_, associated_, FolderType());
}

HRESULT CMAPIFolder::UpdateContents(ContentChange change, bool associated, bool unread,
                                    const StoreEntryId& message, PropValueList* props, bool nested) {
    CBackEnd::ScopedLock lock(BackEnd());
    PropValueList* fetched = nullptr;
    HRESULT result = S_OK;
    const bool exists = associated ? associated_ != nullptr : contents_ != nullptr;
    if (exists) {
        result = UpdateTableRowOf(change, associated, message, props, &fetched);
    }
    // Takes ownership for the rest of the method, while the raw pointer stays in use for the twins
    // further down. The list is freed on return, after the last of them has been updated.
    std::unique_ptr<PropValueList> heldFetched(fetched);
    // The counts are corrected even when no table has been built, since a folder can show its
    // figures without ever listing its messages.
    if (Props() != nullptr) {
        // Starting from 10 messages with 2 unread, an unread arrival gives 11 and 3, and the
        // removal of a read message then gives 10 and 3. Associated messages have a total of their
        // own and never touch the unread count here.
        if (change == ContentChange::kAdded || change == ContentChange::kRemoved) {
            const bool raise = change == ContentChange::kAdded;
            bool present = true;
            bool counted = unread;
            ULONG rowFlags = 0;
            if (raise && !associated && contents_ != nullptr && SUCCEEDED(result)) {
                // The row is fetched after the fact: a read mark made meanwhile is in it already
                // and its own push will change nothing, so the row, not the push, says whether
                // the new message counts as unread; a message gone meanwhile has no row, and its
                // deletion's push (finding none) will not take it off again, so it counts not at all.
                present = NewMailDetails(message, &rowFlags, nullptr);
                counted = present && (rowFlags & MSGFLAG_READ) == 0;
            }
            if (present) {
                AdjustCount(associated ? PR_ASSOC_CONTENT_COUNT : PR_CONTENT_COUNT, raise);
            }
            if (!associated && counted) {
                AdjustCount(PR_CONTENT_UNREAD, raise);
            }
        } else if (change == ContentChange::kNowUnread || change == ContentChange::kNowRead) {
            AdjustCount(PR_CONTENT_UNREAD, change == ContentChange::kNowUnread);
        }
    }
    // Twins are called with nested set, so they update themselves and go no further; without it
    // two instances would call each other without end. They reuse the properties passed in or
    // loaded here, and their results are ignored: the caller learns how this instance fared.
    if (!nested) {
        for (CMAPIFolder* twin : OpenInstances(EntryId(), this)) {
            (void)twin->UpdateContents(change, associated, unread, message,
                                       props != nullptr ? props : fetched, true);
            twin->Release();
        }
    }
    return result;
}

HRESULT CMAPIFolder::SaveContentsSort(LPSSortOrderSet, ULONG) {
    return FinishMapiMethod(Generic(), MAPI_E_NO_SUPPORT);
}

}  // namespace sorvan

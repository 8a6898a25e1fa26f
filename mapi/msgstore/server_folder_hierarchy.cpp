// CMAPIFolder's operations on the folder tree: creating, copying, moving and deleting subfolders,
// and emptying the folder itself.
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mapi/common/backend/back_end.h"
#include "mapi/common/backend/message_set.h"
#include "mapi/common/contents/contents_table_data.h"
#include "mapi/common/table/table_data.h"
#include "mapi/msgstore/held_reference.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/server_folder.h"
#include "mapi/msgstore/store_interfaces.h"
#include "mapi/msgstore/store_internal.h"
#include "mapi/msgstore/store_values.h"
#include "mapi/protocol/command/command_buffer.h"
#include "mapi/protocol/connection/connection_results.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/runtime/mapi_profiler.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_data.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

// The back end's OpenObject flags: a request for the folder's own use, without stored property sets.
constexpr ULONG kOpenWithoutPropSets = 0x40000000;
// The back end's DeleteMessages mode that deletes or empties a folder, and the record's flags.
constexpr ULONG kDeleteFolderMode = 32;
constexpr ULONG kEmptyFolder = 0x4;
constexpr ULONG kKeepAssociated = 0x2;
constexpr ULONG kOpenIfExists = 0x1;
constexpr ULONG kPrNull = 0x00000001;
constexpr ULONG kDisplayNameId = 0x3001;
// How often a folder move lists its source again for mail and folders that arrived meanwhile.
constexpr int kMoveRounds = 4;

bool SameEntry(const StoreEntryId& first, const StoreEntryId& second) {
    return std::memcmp(&first, &second, kStoreEntryIdSize) == 0;
}

SPropValue HierarchyKey(const StoreEntryId& folder, BYTE (&key)[8]) {
    std::memcpy(key, &folder.objectNumber, 4);
    std::memcpy(key + 4, &folder.owner, 4);
    SPropValue index{};
    index.ulPropTag = PR_INSTANCE_KEY;
    index.Value.bin.cb = sizeof key;
    index.Value.bin.lpb = key;
    return index;
}

bool ReadLong(PropValueList* props, ULONG tag, LONG* value) {
    const SPropValue* held = props->GetEntry(tag, nullptr);
    if (held == nullptr || PROP_TYPE(held->ulPropTag) != PROP_TYPE(tag)) {
        return false;
    }
    *value = PROP_TYPE(tag) == PT_BOOLEAN ? held->Value.b : held->Value.l;
    return true;
}

void SetValue(PropValueList* props, ULONG tag, LONG value) {
    SPropValue stored{};
    stored.ulPropTag = tag;
    if (PROP_TYPE(tag) == PT_BOOLEAN) {
        stored.Value.b = static_cast<unsigned short>(value != 0);
    } else {
        stored.Value.l = value;
    }
    (void)props->Set(&stored, 0);
}

}  // namespace

// "~Name (2)" becomes "Name": the leading "~"s go, and the name is cut before the blank that
// precedes its first "(". A name that would come out empty (only "~"s, or a "(" right after
// them) keeps the text after the "~"s, or the whole name when that is empty too: a folder is
// never created without a name.
std::u16string CleanCopiedFolderName(const std::u16string& name) {
    if (name.empty() || name[0] != u'~') {
        return name;
    }
    const std::size_t start = name.find_first_not_of(u'~');
    if (start == std::u16string::npos) {
        return name;
    }
    std::u16string rest = name.substr(start);
    const std::size_t open = rest.find(u'(');
    if (open != std::u16string::npos && open >= 2) {
        return rest.substr(0, open - 1);
    }
    return rest;
}

HRESULT CMAPIFolder::CreateFolder(ULONG ulFolderType, LPTSTR lpszFolderName, LPTSTR lpszFolderComment,
                                  LPCIID lpInterface, ULONG ulFlags, IMAPIFolder** lppFolder) {
    return RunMapiMethod(
        Generic(), "CMAPIFolder::CreateFolder", kProfileFldCreateFolder, MethodLock::kNone,
        [&]() -> HRESULT {
            return lppFolder == nullptr || lpszFolderName == nullptr ? MAPI_E_INVALID_PARAMETER : S_OK;
        },
        [&]() -> HRESULT {
            return CreateSubfolder(ulFolderType, lpszFolderName, lpszFolderComment, lpInterface, ulFlags,
                                   lppFolder);
        });
}

// The body of CreateFolder, which a folder copy calls too: a failure's own code stays for
// GetLastError rather than becoming another method's MAPI_E_EXTENDED_ERROR.
HRESULT CMAPIFolder::CreateSubfolder(ULONG folderType, LPTSTR name, LPTSTR comment, LPCIID iface, ULONG flags,
                                     IMAPIFolder** made) {
    *made = nullptr;
    if ((Access() & MAPI_ACCESS_MODIFY) == 0) {
        return E_ACCESSDENIED;
    }
    CBackEnd::ScopedLock lock(BackEnd());
    auto props = std::make_unique<PropValueList>();
    StoreEntryId created{};
    HRESULT result = BackEnd()->CreateObject(flags, EntryId(), &created, props.get(), MAPI_FOLDER, folderType,
                                             name, comment);
    ULONG access = 0x3F;
    const bool existing = result == MAPI_E_COLLISION && (flags & kOpenIfExists) != 0;
    if (existing) {
        props = std::make_unique<PropValueList>();
        result = BackEnd()->OpenObject(flags | kOpenInternal, created, store_->NamedProps(), props.get(),
                                       &access, nullptr, nullptr, false);
    }
    if (FAILED(result)) {
        return result;
    }
    PropValueList* newProps = props.get();
    auto* folder =
        new CMAPIFolder(store_, EntryId(), created, std::move(props), access, store_->NamedProps());
    folder->AddState(State() & kStateSpoolerSide);
    if (iface != nullptr) {
        void* asked = nullptr;
        if (FAILED(folder->QueryInterface(*iface, &asked)) || asked == nullptr) {
            folder->Release();
            return MAPI_E_INTERFACE_NOT_SUPPORTED;
        }
        static_cast<IUnknown*>(asked)->Release();
    }
    if (!existing) {
        AnnounceNewSubfolder(*folder, *newProps, folderType);
    }
    *made = folder;
    return S_OK;
}

void CMAPIFolder::AnnounceNewSubfolder(const CMAPIFolder& folder, PropValueList& props, ULONG folderType) {
    LONG hadSubfolders = 0;
    if (Props() != nullptr && (!ReadLong(Props(), PR_SUBFOLDERS, &hadSubfolders) || hadSubfolders == 0)) {
        SetValue(Props(), PR_SUBFOLDERS, 1);
        AfterChange();  // the twins, fnevObjectModified and the parent's row
    }
    store_->RaiseObjectEvent(fnevObjectCreated, folder.EntryId(), EntryId(), MAPI_FOLDER, true, nullptr);
    for (CMAPIFolder* instance : OpenInstances(EntryId(), nullptr)) {
        for (CTableData* table : instance->hierarchy_) {
            if (table != nullptr) {
                (void)BackEnd()->UpdateTableRow(kTableHierarchy, Access(), EntryId(), folder.EntryId(), props,
                                                &instance->rowBuffer_, &instance->rowCapacity_, table,
                                                folderType);
            }
        }
        instance->Release();
    }
    store_->WatchedFolderChanged();
}

HRESULT CMAPIFolder::DeleteFolder(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG_PTR ulUIParam,
                                  LPMAPIPROGRESS lpProgress, ULONG ulFlags) {
    return RunMapiMethod(
        Generic(), "CMAPIFolder::DeleteFolder", kProfileFldDeleteFolder, MethodLock::kNone,
        [&]() -> HRESULT { return S_OK; },
        [&]() -> HRESULT {
            // Anything but a folder's identifier would have the server delete something else.
            StoreEntryId target;
            if (!ReadEntryId(cbEntryID, lpEntryID, MAPI_FOLDER, &target)) {
                return MAPI_E_INVALID_ENTRYID;
            }
            return RemoveSubfolder(target, ulUIParam, lpProgress, ulFlags);
        });
}

// The body of DeleteFolder once the identifier is read, which a folder move calls too.
HRESULT CMAPIFolder::RemoveSubfolder(const StoreEntryId& target, ULONG_PTR uiParam, LPMAPIPROGRESS progress,
                                     ULONG flags) {
    CBackEnd::ScopedLock lock(BackEnd());
    const HRESULT result = DeleteFolderContents(EntryId(), target, uiParam, progress, flags);
    if (FAILED(result)) {
        return result;
    }
    store_->RaiseObjectEvent(fnevObjectDeleted, target, EntryId(), MAPI_FOLDER, false, nullptr);
    for (CMAPIFolder* instance : OpenInstances(EntryId(), nullptr)) {
        for (CTableData* table : instance->hierarchy_) {
            if (table != nullptr) {
                BYTE key[8];
                SPropValue index = HierarchyKey(target, key);
                (void)table->HrDeleteRow(&index);
            }
        }
        instance->Release();
    }
    store_->WatchedFolderChanged();
    RefreshSubfolderFlag();
    return S_OK;
}

void CMAPIFolder::RefreshSubfolderFlag() {
    PropValueList status;
    if (Props() == nullptr ||
        FAILED(BackEnd()->OpenObject(kOpenInternal | kOpenWithoutPropSets, EntryId(), store_->NamedProps(),
                                     &status, nullptr, nullptr, nullptr, false))) {
        return;
    }
    LONG server = 0;
    LONG held = 0;
    if (!ReadLong(&status, PR_SUBFOLDERS, &server) ||
        (ReadLong(Props(), PR_SUBFOLDERS, &held) && held == server)) {
        return;
    }
    SetValue(Props(), PR_SUBFOLDERS, server);
    PropagatePropsToTwins();
    SizedSPropTagArray<1> tags = {1, {PR_SUBFOLDERS}};
    store_->RaiseObjectEvent(fnevObjectModified, EntryId(), ParentId(), MAPI_FOLDER, false,
                             reinterpret_cast<LPSPropTagArray>(&tags));
    UpdateParentHierarchyRows();
}

HRESULT CMAPIFolder::EmptyFolder(ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) {
    return RunMapiMethod(
        Generic(), "CMAPIFolder::EmptyFolder", kProfileFldEmptyFolder, MethodLock::kNone,
        [&]() -> HRESULT { return S_OK; },
        [&]() -> HRESULT {
            CBackEnd::ScopedLock lock(BackEnd());
            return DeleteFolderContents(ParentId(), EntryId(), ulUIParam, lpProgress,
                                        ulFlags | DEL_MESSAGES | DEL_FOLDERS);
        });
}

HRESULT CMAPIFolder::DeleteFolderContents(const StoreEntryId& parent, const StoreEntryId& target,
                                          ULONG_PTR uiParam, LPMAPIPROGRESS progress, ULONG flags) {
    const bool self = SameEntry(target, EntryId());
    PropValueList fetched;
    PropValueList* status = self ? Props() : &fetched;
    if (!self) {
        const HRESULT opened =
            BackEnd()->OpenObject(kOpenInternal | kOpenWithoutPropSets, target, store_->NamedProps(),
                                  &fetched, nullptr, nullptr, nullptr, false);
        if (FAILED(opened)) {
            return opened;
        }
    }
    LONG subfolders = 0;
    LONG messages = 0;
    LONG associated = 0;
    if (status == nullptr || !ReadLong(status, PR_SUBFOLDERS, &subfolders) ||
        !ReadLong(status, PR_CONTENT_COUNT, &messages) ||
        !ReadLong(status, PR_ASSOC_CONTENT_COUNT, &associated)) {
        return E_FAIL;
    }
    if (subfolders != 0 && (flags & DEL_FOLDERS) == 0) {
        return MAPI_E_HAS_FOLDERS;
    }
    if ((messages != 0 || associated != 0) && (flags & DEL_MESSAGES) == 0) {
        return MAPI_E_HAS_MESSAGES;
    }
    HeldReference<IMAPIProgress> heldProgress;
    if ((flags & FOLDER_DIALOG) != 0) {
        if (progress != nullptr) {
            progress->AddRef();
            heldProgress.object = progress;
        } else if (store_->Support() != nullptr && FAILED(store_->Support()->DoProgressDialog(
                                                       uiParam, MAPI_TOP_LEVEL, &heldProgress.object))) {
            heldProgress.object = nullptr;
        }
    }
    MessageSet set;
    set.openObjects = &store_->OpenObjects();
    if (self) {
        set.deleteFlags = kEmptyFolder | ((flags & DEL_ASSOCIATED) != 0 ? 0 : kKeepAssociated);
    }
    HRESULT deleted = BackEnd()->DeleteMessages(target, kDeleteFolderMode, &set, subfolders != 0);
    if (deleted == kConnectionLost && !self) {
        // The answer went with the connection: the parent's listing (on a new connection) says
        // whether the folder went; one still listed is asked for once more. Reported as lost, a
        // deletion that was done would have a move keep its copy beside nothing.
        FreeDeadObjects(&set);
        // The reconnection selects the folder selected before again, which may be the one just
        // deleted: then the first command after it fails, and the listing is asked twice.
        FolderIdMap children;
        HRESULT listed = ListSubfolders(&children);
        if (FAILED(listed)) {
            children.clear();
            listed = ListSubfolders(&children);
        }
        if (SUCCEEDED(listed)) {
            const bool still =
                children.count(std::to_string(target.owner) + ":" + std::to_string(target.objectNumber)) != 0;
            deleted =
                still ? BackEnd()->DeleteMessages(target, kDeleteFolderMode, &set, subfolders != 0) : S_OK;
        }
    }
    if (FAILED(deleted)) {
        FreeDeadObjects(&set);
        return deleted;
    }
    RaiseDeadObjects(set, target);
    FreeDeadObjects(&set);
    if (self) {
        SetValue(Props(), PR_SUBFOLDERS, 0);
        SetValue(Props(), PR_CONTENT_COUNT, 0);
        SetValue(Props(), PR_CONTENT_UNREAD, 0);
        SetValue(Props(), PR_ASSOC_CONTENT_COUNT, 0);
        if (contents_ != nullptr) {
            PropagatePropsToTwins();
            SizedSPropTagArray<4> tags = {
                4, {PR_SUBFOLDERS, PR_CONTENT_COUNT, PR_CONTENT_UNREAD, PR_ASSOC_CONTENT_COUNT}};
            store_->RaiseObjectEvent(fnevObjectModified, EntryId(), parent, MAPI_FOLDER, false,
                                     reinterpret_cast<LPSPropTagArray>(&tags));
            UpdateParentHierarchyRows();
            for (CMAPIFolder* instance : OpenInstances(EntryId(), nullptr)) {
                for (CTableData* table : instance->hierarchy_) {
                    if (table != nullptr) {
                        (void)table->HrDeleteRows(TAD_ALL_ROWS, nullptr, nullptr);
                    }
                }
                if (instance->contents_ != nullptr) {
                    (void)instance->contents_->HrDeleteRows(TAD_ALL_ROWS, nullptr, nullptr);
                }
                instance->Release();
            }
        }
    }
    return S_OK;
}

void CMAPIFolder::RaiseDeadObjects(const MessageSet& set, const StoreEntryId& target) {
    const MAPIUID storeUid = store_->ProviderUid();
    auto raiseMessage = [&](const DeadMessage& dead, ULONG folderNumber, const StoreEntryId& parent) {
        if (dead.uid == 0) {
            return;
        }
        StoreEntryId message = MakeStoreEntryId(storeUid, dead.type, dead.owner, dead.uid, folderNumber);
        message.attachmentNumber = dead.attachmentNumber;
        store_->RaiseObjectEvent(fnevObjectDeleted, message, parent, dead.type & kEntryIdTypeMask, false,
                                 nullptr);
    };
    for (ULONG k = 0; k < set.deadFolderCount; ++k) {
        const DeadFolder& dead = set.deadFolders[k];
        const StoreEntryId folder = MakeStoreEntryId(storeUid, MAPI_FOLDER, dead.owner, dead.folder, 0);
        // The subfolder is told under the target's key: its own subscribers were the target's.
        (void)RaiseFolderEvent(fnevObjectDeleted, folder, target, target);
        for (ULONG m = 0; m < dead.count; ++m) {
            raiseMessage(dead.messages[m], dead.folder, folder);
        }
    }
    for (ULONG k = 0; k < set.deadMessageCount; ++k) {
        raiseMessage(set.deadMessages[k], target.objectNumber, target);
    }
}

// ---- CopyFolder

bool CMAPIFolder::IsProtectedPublicFolder(const StoreEntryId& folder) const {
    ProfileContext* context = store_->Context();
    if (context == nullptr) {
        return false;
    }
    const std::uint32_t owner = context->Identifier(ProfileId::kPublicOwner);
    if (owner == 0 || folder.owner != owner) {
        return false;
    }
    for (const ProfileId id : {ProfileId::kPublicOwner, ProfileId::kPublicContainer,
                               ProfileId::kDomainContacts, ProfileId::kPublicContacts}) {
        const std::uint32_t number = context->Identifier(id);
        if (number != 0 && folder.objectNumber == number) {
            return true;
        }
    }
    return false;
}

HRESULT CMAPIFolder::CopyFolder(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, LPVOID lpDestFolder,
                                LPTSTR lpszNewFolderName, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                ULONG ulFlags) {
    return RunMapiMethod(
        Generic(), "CMAPIFolder::CopyFolder", kProfileFldCopyFolder, MethodLock::kNone,
        [&]() -> HRESULT { return lpDestFolder == nullptr ? MAPI_E_INVALID_PARAMETER : S_OK; },
        [&]() -> HRESULT {
            StoreEntryId source;
            if (!ReadEntryId(cbEntryID, lpEntryID, MAPI_FOLDER, &source)) {
                return MAPI_E_INVALID_ENTRYID;
            }
            const bool move = (ulFlags & FOLDER_MOVE) != 0;
            if (move && IsProtectedPublicFolder(source)) {
                return E_ACCESSDENIED;
            }
            // The new name as the caller wrote it: UTF-16 with MAPI_UNICODE, else 8-bit text in the
            // thread's ANSI code page (reading 8-bit text as UTF-16 would read past its end).
            std::optional<std::u16string> newName;
            if (lpszNewFolderName != nullptr) {
                SPropValue given{};
                given.ulPropTag =
                    (ulFlags & MAPI_UNICODE) != 0 ? PR_DISPLAY_NAME_W : PROP_TAG(PT_STRING8, 0x3001);
                given.Value.lpszW = reinterpret_cast<LPWSTR>(lpszNewFolderName);
                std::u16string text;
                const HRESULT read = StringValueToWide(given, &text);
                if (FAILED(read)) {
                    return read;
                }
                newName = std::move(text);
            }
            HeldReference<IMAPIFolder> destination;
            bool provider = false;
            CMAPIFolder* ours = SameStoreFolder(lpDestFolder, &destination, &provider);
            if (!provider && (ulFlags & MAPI_DECLINE_OK) != 0) {
                return MAPI_E_DECLINE_COPY;
            }
            if (ours == nullptr) {
                LPMAPISUP support = store_->Support();
                if (support == nullptr) {
                    return MAPI_E_NO_SUPPORT;
                }
                return support->CopyFolder(&IID_IMAPIFolder, static_cast<IMAPIFolder*>(this), cbEntryID,
                                           lpEntryID, nullptr, lpDestFolder, lpszNewFolderName, ulUIParam,
                                           lpProgress, ulFlags);
            }
            CBackEnd::ScopedLock lock(BackEnd());
            bool copyHoldsSole = false;
            return CopyOwnFolder(source, *ours, newName, lpInterface, ulUIParam, lpProgress, ulFlags,
                                 &copyHoldsSole);
        });
}

HRESULT CMAPIFolder::CopyOwnFolder(const StoreEntryId& source, CMAPIFolder& destination,
                                   const std::optional<std::u16string>& newName, LPCIID lpInterface,
                                   ULONG_PTR uiParam, LPMAPIPROGRESS progress, ULONG flags,
                                   bool* copyHoldsSole) {
    *copyHoldsSole = false;
    const bool move = (flags & FOLDER_MOVE) != 0;
    if (SameEntry(destination.EntryId(), source)) {
        return MAPI_E_FOLDER_CYCLE;
    }
    const HRESULT below = DestinationBelow(destination, source);
    if (below == S_OK) {
        return MAPI_E_FOLDER_CYCLE;
    }
    if (FAILED(below)) {
        return below;
    }
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    StoreEntryId wanted = source;
    HRESULT result = store_->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&wanted), nullptr, 0,
                                       &type, &object);
    if (FAILED(result)) {
        return result;
    }
    HeldReference<CMAPIFolder> sourceFolder;
    if (type != MAPI_FOLDER) {
        object->Release();
        return MAPI_E_INVALID_ENTRYID;
    }
    sourceFolder.object = static_cast<CMAPIFolder*>(static_cast<IMAPIFolder*>(object));
    std::u16string currentName;
    if (const SPropValue* held = sourceFolder.object->Props()->GetEntry(PR_DISPLAY_NAME_W, nullptr);
        held != nullptr && PROP_TYPE(held->ulPropTag) == PT_UNICODE && held->Value.lpszW != nullptr) {
        currentName = reinterpret_cast<const char16_t*>(held->Value.lpszW);
    }
    const std::u16string name = CleanCopiedFolderName(newName.value_or(currentName));
    SPropValue nameValue{};
    nameValue.ulPropTag = PR_DISPLAY_NAME_W;
    nameValue.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(name.c_str()));

    StoreEntryId sourceParent = sourceFolder.object->ParentId();
    sourceParent.type = MAPI_FOLDER;
    if (move && SameEntry(sourceParent, destination.EntryId())) {
        // Already there: a new name is a rename, which answering S_OK without it would drop.
        if (name == currentName) {
            return S_OK;
        }
        return sourceFolder.object->SetProps(1, &nameValue, nullptr);
    }
    ProfileContext* context = store_->Context();
    if (move && context != nullptr && context->HasOfflineStore() &&
        SUCCEEDED(BackEnd()->MoveFolder(nameValue, source, destination.EntryId()))) {
        return S_OK;
    }
    HeldReference<IMAPIFolder> created;
    result = destination.CreateSubfolder(sourceFolder.object->FolderType(),
                                         reinterpret_cast<LPTSTR>(const_cast<char16_t*>(name.c_str())),
                                         nullptr, lpInterface, MAPI_UNICODE, &created.object);
    if (FAILED(result)) {
        return result;
    }
    auto* copy = static_cast<CMAPIFolder*>(created.object);
    CopyFolderProps(*sourceFolder.object, *copy);
    result =
        sourceFolder.object->CopyFolderContents(*copy, lpInterface, uiParam, progress, flags, copyHoldsSole);
    if (!move) {
        return result;
    }
    if (result == S_OK) {
        // Every message and subfolder the last listing showed was copied: only now may the source go.
        result = RemoveSubfolder(source, uiParam, nullptr, DEL_MESSAGES);
        if (result == S_OK || !SourceKeptAfter(result)) {
            // Gone, or perhaps gone: the copy may be all there is.
            *copyHoldsSole = true;
            return result;
        }
    }
    if (!*copyHoldsSole) {
        // The source is whole: without its copy nothing is left twice. The copy was made by this
        // move, so nothing else can be in it.
        (void)destination.RemoveSubfolder(copy->EntryId(), uiParam, nullptr, DEL_MESSAGES | DEL_FOLDERS);
    }
    return result;
}

// Whether a failed deletion of a folder surely left it: the server refused it, or the checks
// before the server did. Any other failure (a lost answer above all) may have deleted it.
bool CMAPIFolder::SourceKeptAfter(HRESULT result) {
    return result == SORVAN_E_FAILED_VYNDELETE || result == MAPI_E_HAS_FOLDERS ||
           result == MAPI_E_HAS_MESSAGES || result == E_ACCESSDENIED;
}

HRESULT CMAPIFolder::DestinationBelow(CMAPIFolder& destination, const StoreEntryId& source) {
    // The climb ends at the mailbox's top folder: nothing is moved above it, and the folders over
    // it (the store's roots) need not open at all, which would fail every copy for nothing.
    ProfileContext* context = store_->Context();
    const std::uint32_t top = context != nullptr ? context->Identifier(ProfileId::kContainer) : 0;
    if (top != 0 && destination.EntryId().objectNumber == top) {
        return S_FALSE;
    }
    StoreEntryId parent = destination.ParentId();
    parent.type = MAPI_FOLDER;
    for (ULONG depth = 0; depth <= kFolderDepthLimit; ++depth) {
        if (SameEntry(parent, source)) {
            return S_OK;
        }
        if (parent.objectNumber == top || SameEntry(parent, destination.EntryId())) {
            return S_FALSE;
        }
        // An open instance answers without the server.
        HeldReference<IUnknown> held;
        const CMAPIFolder* folder = nullptr;
        if (CGenericProp* open = store_->OpenObjects().FindByEntryId(parent)) {
            folder = static_cast<CMAPIFolder*>(open);
            held.object = static_cast<IMAPIFolder*>(static_cast<CMAPIFolder*>(open));
        } else {
            ULONG type = 0;
            LPUNKNOWN object = nullptr;
            StoreEntryId wanted = parent;
            const HRESULT opened = store_->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&wanted),
                                                     nullptr, kHierarchyWithoutPropSets, &type, &object);
            if (FAILED(opened)) {
                return opened;
            }
            held.object = object;
            if (type != MAPI_FOLDER) {
                return MAPI_E_NOT_FOUND;
            }
            folder = static_cast<CMAPIFolder*>(static_cast<IMAPIFolder*>(object));
        }
        StoreEntryId next = folder->ParentId();
        next.type = MAPI_FOLDER;
        if (SameEntry(next, parent)) {
            return S_FALSE;  // a root: its own parent
        }
        parent = next;
    }
    // The parents lead round in a circle: without a bound the climb would never end.
    return MAPI_E_FOLDER_CYCLE;
}

void CMAPIFolder::CopyFolderProps(CMAPIFolder& source, CMAPIFolder& copy) {
    ULONG count = 0;
    LPSPropValue values = nullptr;
    if (FAILED(source.GetProps(nullptr, MAPI_UNICODE, &count, &values)) || values == nullptr) {
        return;
    }
    for (ULONG k = 0; k < count; ++k) {
        if (PROP_TYPE(values[k].ulPropTag) == PT_OBJECT || PROP_ID(values[k].ulPropTag) == kDisplayNameId) {
            values[k].ulPropTag = kPrNull;
        }
    }
    // Property problems do not fail the copy: the folder and its mail matter, not every value.
    (void)copy.SetProps(count, values, nullptr);
    MAPIFreeBuffer(values);
}

HRESULT CMAPIFolder::CopyFolderContents(CMAPIFolder& copy, LPCIID lpInterface, ULONG_PTR uiParam,
                                        LPMAPIPROGRESS progress, ULONG flags, bool* copyHoldsSole) {
    *copyHoldsSole = false;
    const bool move = (flags & FOLDER_MOVE) != 0;
    const bool withSubfolders = move || (flags & COPY_SUBFOLDERS) != 0;
    // What the listings gave and was copied. A move lists again before it may delete: mail or
    // folders that arrived after the first listing would otherwise be deleted uncopied.
    std::set<ULONG> copiedMessages;
    std::set<std::string> copiedFolders;
    HRESULT failure = S_OK;
    const int rounds = move ? kMoveRounds : 1;
    bool settled = false;
    for (int round = 0; round < rounds && SUCCEEDED(failure); ++round) {
        UidArray listed;
        CommandBuffer command;
        command.Init();
        command.Append(" UID SEARCH ALL\r\n");
        HRESULT result = BackEnd()->Search(EntryId(), command, &listed);
        if (FAILED(result)) {
            failure = result;
            break;
        }
        FolderIdMap children;
        if (withSubfolders) {
            result = ListSubfolders(&children);
            if (FAILED(result)) {
                failure = result;
                break;
            }
        }
        std::vector<StoreEntryId> newcomers;
        for (const std::uint32_t uid : listed.Stored()) {
            if (copiedMessages.count(uid) == 0) {
                newcomers.push_back(MakeStoreEntryId(EntryId().providerUid, MAPI_MESSAGE, EntryId().owner,
                                                     uid, EntryId().objectNumber));
            }
        }
        std::vector<std::pair<std::string, StoreEntryId>> newFolders;
        for (const auto& [name, id] : children) {
            if (copiedFolders.count(name) == 0) {
                newFolders.emplace_back(name, id);
            }
        }
        if (newcomers.empty() && newFolders.empty()) {
            settled = true;
            break;
        }
        result = CopyListedMessages(newcomers, copy.EntryId(), flags, &copiedMessages);
        if (FAILED(result)) {
            failure = result;
            break;
        }
        for (auto& [name, id] : newFolders) {
            // A failing subfolder does not stop the others, but its failure is kept (its own code,
            // which the public method would have turned into MAPI_E_EXTENDED_ERROR).
            bool childHoldsSole = false;
            const HRESULT child = move && IsProtectedPublicFolder(id)
                                      ? E_ACCESSDENIED
                                      : CopyOwnFolder(id, copy, std::nullopt, lpInterface, uiParam, progress,
                                                      flags, &childHoldsSole);
            *copyHoldsSole = *copyHoldsSole || childHoldsSole;
            if (child == S_OK) {
                copiedFolders.insert(name);
            } else if (SUCCEEDED(failure)) {
                failure = FAILED(child) ? child : MAPI_W_PARTIAL_COMPLETION;
            }
        }
    }
    if (FAILED(failure) || failure == MAPI_W_PARTIAL_COMPLETION) {
        return failure;
    }
    // A plain copy takes one listing; a move that never saw its source settle keeps the source.
    return move && !settled ? MAPI_W_PARTIAL_COMPLETION : S_OK;
}

HRESULT CMAPIFolder::ListSubfolders(FolderIdMap* children) {
    // A fresh instance lists afresh: this instance's hierarchy table holds an earlier listing.
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    StoreEntryId own = EntryId();
    HRESULT result =
        store_->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&own), nullptr, 0, &type, &object);
    if (FAILED(result)) {
        return result;
    }
    HeldReference<IUnknown> fresh(object);
    if (type != MAPI_FOLDER) {
        return MAPI_E_NOT_FOUND;
    }
    LPMAPITABLE view = nullptr;
    result = static_cast<IMAPIFolder*>(object)->GetHierarchyTable(MAPI_UNICODE, &view);
    if (FAILED(result)) {
        return result;
    }
    HeldReference<IMAPITable> heldView(view);
    SizedSPropTagArray<1> columns = {1, {PR_ENTRYID}};
    result = view->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0);
    for (;;) {
        if (FAILED(result)) {
            return result;
        }
        LPSRowSet rows = nullptr;
        result = view->QueryRows(50, 0, &rows);
        if (FAILED(result)) {
            return result;
        }
        if (rows == nullptr || rows->cRows == 0) {
            FreeProws(rows);
            return S_OK;
        }
        for (ULONG r = 0; r < rows->cRows; ++r) {
            const SRow& row = rows->aRow[r];
            if (row.cValues == 0 || row.lpProps[0].ulPropTag != PR_ENTRYID ||
                row.lpProps[0].Value.bin.cb != kStoreEntryIdSize || row.lpProps[0].Value.bin.lpb == nullptr) {
                continue;
            }
            StoreEntryId child;
            std::memcpy(&child, row.lpProps[0].Value.bin.lpb, kStoreEntryIdSize);
            (*children)[std::to_string(child.owner) + ":" + std::to_string(child.objectNumber)] = child;
        }
        FreeProws(rows);
    }
}

HRESULT CMAPIFolder::CopyListedMessages(std::vector<StoreEntryId>& messages, const StoreEntryId& target,
                                        ULONG flags, std::set<ULONG>* copied) {
    if (messages.empty()) {
        return S_OK;
    }
    std::vector<SBinary> bins;
    bins.reserve(messages.size());
    for (StoreEntryId& message : messages) {
        bins.push_back(SBinary{kStoreEntryIdSize, reinterpret_cast<LPBYTE>(&message)});
    }
    ENTRYLIST list{static_cast<ULONG>(bins.size()), bins.data()};
    MessageSet set;
    set.messages = &list;
    const HRESULT result = BackEnd()->CopyMessages(EntryId(), target, flags, 0, &set);
    FreeDeadObjects(&set);
    if (SUCCEEDED(result)) {
        for (const StoreEntryId& message : messages) {
            copied->insert(message.objectNumber);
        }
        return S_OK;
    }
    if (result != kConnectionLost) {
        return result;
    }
    // The copy may have been done before its answer was lost: what is found in the copy counts as
    // copied; anything else leaves the copy incomplete, and a move keeps its source.
    std::vector<SBinary> found;
    FindCopiesByMessageId(bins, target, &found);
    for (const SBinary& entry : found) {
        copied->insert(reinterpret_cast<const StoreEntryId*>(entry.lpb)->objectNumber);
    }
    return found.size() == bins.size() ? S_OK : result;
}

}  // namespace sorvan

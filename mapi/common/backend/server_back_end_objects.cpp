// The back end's object creation and opening: CreateObject, OpenObject, OpenAllFolders and
// OpenObjects, with the completion of a fetched message (bodies and attachment data as
// placeholders, code page, recipients stored with the message, calendar import, note colour).
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/ascii_case.h"
#include "lib/mail/mime_keywords.h"
#include "mapi/common/backend/folder_name.h"
#include "mapi/common/backend/message_folder.h"
#include "mapi/common/backend/named_prop_cache.h"
#include "mapi/common/backend/open_objects_callback.h"
#include "mapi/common/backend/part_download.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/common_internal.h"
#include "mapi/common/table/table_data.h"
#include "mapi/protocol/reply/fetch_header_parser.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "mapi/protocol/reply/list_parser.h"
#include "mapi/protocol/reply/reply_table_row.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/exception_result.h"
#include "mapi/values/initial_props.h"
#include "mapi/values/prop_value.h"
#include "mapi/values/stored_rows.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// When this bit is set, CompleteMessage passes a message that is not `untouched` to SaveProps, and
// OpenObjects reports folder access 7 instead of 2.
constexpr ULONG kOpenModify = 0x1;
constexpr ULONG kOpenRealParent = 0x2;
// Works both as an open flag and, unshifted, as part of an entry id's type byte: a message's type
// 5 becomes 0x45 and a folder's type 3 becomes 0x43. Its value therefore has to fit in a byte.
constexpr ULONG kOpenAssociated = 0x40;
// A negative flag: the calls to the stub pass `(flags & kOpenNoStoredProps) == 0`, so stored
// properties are asked for unless the caller sets it.
constexpr ULONG kOpenNoStoredProps = 0x40000000;
// The message to open is attached to another one. The caller's `tree` is then an input that names
// the part, so OpenObjects, which works from UIDs alone, refuses this bit.
constexpr ULONG kOpenEmbedded = 0x08000000;
// OpenObjects: the messages without their bodies (no prefetch, no body values): headers only.
constexpr ULONG kOpenWithoutBodies = 0x20000000;
// OpenObjects with bodies: the attachments' content, MIME headers and stored properties too.
constexpr ULONG kOpenWithAttachments = 0x04000000;
// The limit for one part, 262144 bytes. A larger part is left to its own later fetch even when the
// window has room; 32 parts of exactly this size fill the 8 MiB window.
constexpr std::uint32_t kPrefetchBodyLimit = 0x40000;
// What one OpenObjects prefetches of bodies and attachments at most, in bytes (their replies are
// held in memory until the next read-ahead or a command that changes the server's state).
constexpr std::uint64_t kPrefetchWindowBytes = 8 * 1024 * 1024;
// Used when the services offer no colour reader or the reader reports failure.
constexpr DWORD kDefaultNoteColor = 3;
constexpr ULONG kNoteColorNumber = 0x8B00;
constexpr ULONG kContactFlagsNumber = 0x8028;
constexpr ULONG kFolderAccessRead = 2;
constexpr ULONG kFolderAccessModify = 7;
constexpr ULONG PR_SYNC_KEY = 0x32E80014;
constexpr ULONG kUtf8CodePage = 65001;
constexpr HRESULT STRSAFE_E_INSUFFICIENT_BUFFER = static_cast<HRESULT>(0x8007007A);

using HeldRow = std::unique_ptr<SRow, FreeMapiBuffer>;

// Deleter for table pointers: it drops one reference rather than freeing the table, so whoever
// wants the table beyond the holder's scope must AddRef first, as OpenMessageObject does.
struct ReleaseTable {
    void operator()(ITableData* table) const { table->Release(); }
};

// On these two results OpenObject drops the connection and repeats the open once. Other failures
// go back to the caller as they are.
bool IsRetryable(HRESULT result) {
    return result == MAPI_E_CORRUPT_DATA || result == MAPI_E_NETWORK_ERROR;
}

// Copies every entry of `from` into `to` with its flags.
void MoveEntries(const PropValueList& from, PropValueList* to) {
    for (std::int32_t k = 0; k < from.Count(); ++k) {
        ULONG tag = 0;
        const PropValueList::Entry* entry = from.RawEntryAt(k, &tag);
        if (entry == nullptr) {
            continue;
        }
        // Entries travel in their serialized form. Where `withTag` is set, 0 is passed instead of
        // the tag that RawEntryAt gave; the flags go along, so a mark on a property survives the
        // copy.
        const ULONG flags = entry->flags;
        (void)to->SetSerialized(entry->withTag ? 0 : tag, entry->bytes.data(),
                                static_cast<ULONG>(entry->bytes.size()), &flags);
    }
}

// Empties the list by copying an empty one over it. The create and open calls use it so that a
// failure does not hand the caller half-filled properties.
void ClearList(PropValueList* list) {
    const PropValueList empty;
    (void)empty.CopyTo(list);
}

// The column of a recipient table row, or null.
SPropValue* FindColumn(SRow& row, ULONG tag) {
    for (ULONG k = 0; k < row.cValues; ++k) {
        if (row.lpProps[k].ulPropTag == tag) {
            return &row.lpProps[k];
        }
    }
    return nullptr;
}

bool IsBlindCopy(SRow& row) {
    // A row without a recipient type counts as not blind, so RestoreStoredRecipients treats it
    // like a To or Cc row.
    const SPropValue* type = FindColumn(row, PR_RECIPIENT_TYPE);
    return type != nullptr && static_cast<ULONG>(type->Value.l) == MAPI_BCC;
}

// Reads the rows by index from 0 until one gives nothing. Each row is held by its own HeldRow,
// which is why RestoreStoredRecipients can empty the table and still use what was read from it.
std::vector<HeldRow> AllRows(ITableData* table) {
    std::vector<HeldRow> rows;
    for (ULONG k = 0;; ++k) {
        SRow* row = nullptr;
        if (FAILED(table->HrEnumRow(k, &row)) || row == nullptr) {
            return rows;
        }
        rows.emplace_back(row);
    }
}

// The class of a message, narrow or wide, as ASCII (other characters become '?').
std::string MessageClass(PropValueList* list) {
    const SPropValue* value = nullptr;
    if (list->Lookup(PR_MESSAGE_CLASS_W, &value) == 0 && value != nullptr) {
        // The value found under the wide tag may still be a narrow string, so its own type decides
        // how it is read. A wide "IPM.Nöte" gives "IPM.N?te"; a missing class or another type
        // gives an empty string.
        if (PROP_TYPE(value->ulPropTag) == PT_UNICODE) {
            std::string text;
            for (const WCHAR* p = value->Value.lpszW; *p != 0; ++p) {
                text.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
            }
            return text;
        }
        if (PROP_TYPE(value->ulPropTag) == PT_STRING8) {
            return value->Value.lpszA;
        }
    }
    return {};
}

// The message/rfc822 part holding an attached message's body (the body itself when it has no parent).
const BodyStructurePart& ContainingPart(const BodyStructurePart& body) {
    return body.IsRoot() ? body : *body.parent;
}

BodyStructurePart* MarkedPart(BodyStructurePart& root, std::uint32_t flag) {
    return root.Find([flag](const BodyStructurePart& part) { return (part.flags & flag) != 0; });
}

// An existing mark wins over the predicate: a part flagged by the reader or an earlier call is
// returned without a new search. That makes repeated calls give the same part, which
// CompleteMessage relies on when it asks for the calendar twice. Null means that no part is marked
// and none matches.
BodyStructurePart* MarkAndFind(BodyStructurePart& root, const BodyStructurePart::Predicate& accept,
                               std::uint32_t flag) {
    if (BodyStructurePart* marked = MarkedPart(root, flag)) {
        return marked;
    }
    return MarkFirstMatch(root, accept, flag) ? MarkedPart(root, flag) : nullptr;
}

// The folder column set of the listing reader, with the parent template preset.
struct FolderColumns {
    explicit FolderColumns(const MAPIUID& provider) { Reset(provider); }
    // The parent's value points into the object itself: a copy would point into its source.
    FolderColumns(const FolderColumns&) = delete;
    FolderColumns& operator=(const FolderColumns&) = delete;
    void Reset(const MAPIUID& provider) {
        // The order of the tags is a contract: other code reaches the cells by index, row[0] for
        // the parent's entry id and row[7] for the access. Insert or move a tag and those indexes
        // must follow.
        const ULONG tags[kListFolderRowCount] = {PR_PARENT_ENTRYID,      PR_CONTENT_COUNT, PR_CONTENT_UNREAD,
                                                 PR_ASSOC_CONTENT_COUNT, PR_SUBFOLDERS,    PR_DISPLAY_NAME_W,
                                                 PR_FOLDER_TYPE,         PR_ACCESS,        PR_SYNC_KEY};
        // Every cell is zeroed, not just retagged, because OpenAllFoldersReceiver uses one object
        // for all folders of a listing; otherwise a value of the previous folder could show up in
        // the next.
        for (int k = 0; k < kListFolderRowCount; ++k) {
            row[k] = SPropValue{};
            row[k].ulPropTag = tags[k];
        }
        // The template is a folder id (type 3) whose owner and numbers are 0. The cell points at
        // `parentBytes`, so the row can be used only while this object lives.
        const StoreEntryId parent = MakeStoreEntryId(provider, 3, 0, 0, 0);
        std::memcpy(parentBytes, &parent, sizeof parentBytes);
        row[0].Value.bin = {sizeof parentBytes, parentBytes};
    }
    void AddTo(PropValueList* list) {
        for (const SPropValue& value : row) {
            (void)list->Set(&value, 0);
        }
    }
    SPropValue row[kListFolderRowCount];
    BYTE parentBytes[kStoreEntryIdSize];
};

// PR_PARENT_ENTRYID, PR_RECORD_KEY (folder, UID) and PR_INSTANCE_KEY (UID, folder) of a message.
struct PreparedValues {
    PreparedValues(const StoreEntryId& parentFolder, ULONG uid, ULONG folder) : parent(parentFolder) {
        // The two keys hold the same numbers in opposite order. On a little-endian machine folder
        // 5 and UID 18 give the record key 05 00 00 00 12 00 00 00 and the instance key 12 00 00
        // 00 05 00 00 00.
        std::memcpy(recordKey, &folder, 4);
        std::memcpy(recordKey + 4, &uid, 4);
        std::memcpy(instanceKey, &uid, 4);
        std::memcpy(instanceKey + 4, &folder, 4);
        values[0].ulPropTag = PR_PARENT_ENTRYID;
        values[0].Value.bin = {kStoreEntryIdSize, reinterpret_cast<BYTE*>(&parent)};
        values[1].ulPropTag = PR_RECORD_KEY;
        values[1].Value.bin = {8, recordKey};
        values[2].ulPropTag = PR_INSTANCE_KEY;
        values[2].Value.bin = {8, instanceKey};
    }
    // The values point at the members `parent`, `recordKey` and `instanceKey`. A copy's values
    // would still point into the object it was made from, so copying is ruled out.
    PreparedValues(const PreparedValues&) = delete;
    PreparedValues& operator=(const PreparedValues&) = delete;
    StoreEntryId parent;
    BYTE recordKey[8];
    BYTE instanceKey[8];
    SPropValue values[3] = {};
};

}  // namespace

// Puts the recipient rows stored with a message in place of those read from its header. It decodes
// the stored rows, chooses which rows of both sets to keep, then empties `table` and fills it
// again with new row numbers.
HRESULT RestoreStoredRecipients(const SPropValue& stored, ITableData* table) {
    if (PROP_TYPE(stored.ulPropTag) != PT_MV_BINARY) {
        // The server named the stored rows without their value (longer than a fetch of the
        // message's properties takes): the table keeps the rows its header gave, and the message
        // opens.
        LogWarning("The stored recipient rows were not sent with the message; its header's rows stay");
        return S_OK;
    }
    // The stored value is decoded into a table of its own first. If it cannot be decoded, the
    // function returns with the header's rows still in `table`.
    ITableData* scratchTable = nullptr;
    HRESULT result = CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                 nullptr, TBLTYPE_DYNAMIC, PR_ROWID, nullptr, &scratchTable);
    if (FAILED(result)) {
        return result;
    }
    const std::unique_ptr<ITableData, ReleaseTable> scratch(scratchTable);
    result = RestoreRecipientTable(&stored, scratch.get());
    if (FAILED(result)) {
        return result;
    }
    std::vector<HeldRow> saved = AllRows(scratch.get());
    std::vector<HeldRow> present = AllRows(table);
    // The test for an empty set matters: std::all_of is true for no rows at all, and an empty
    // stored set would otherwise pass as "only blind copies".
    const bool onlyBlind = !saved.empty() && std::all_of(saved.begin(), saved.end(),
                                                         [](HeldRow& row) { return IsBlindCopy(*row); });
    // Both conditions are needed to merge. With 2 stored blind copies and 300 To rows from the
    // header, the result is 302 rows. If the header gave no other recipients, the stored rows
    // simply replace what is there.
    const bool othersPresent =
        std::any_of(present.begin(), present.end(), [](HeldRow& row) { return !IsBlindCopy(*row); });
    std::vector<SRow*> rows;
    if (onlyBlind && othersPresent) {
        // A message of more than kStoredRowsLimit recipients keeps only its blind copies stored:
        // the others come from its header, which the table already holds.
        for (HeldRow& row : present) {
            // Blind copies already in the table are left out here, since the stored ones take
            // their place; keeping both would list them twice.
            if (!IsBlindCopy(*row)) {
                rows.push_back(row.get());
            }
        }
    } else if (saved.size() > kStoredRowsLimit) {
        // No writer stores a set this large whole: the table keeps what the header gave.
        return S_OK;
    }
    // In the merged case the stored rows follow the header's; in the ordinary case they are the
    // whole new content. `rows` only borrows the pointers, so `saved` and `present` must live
    // until the loop below ends.
    for (HeldRow& row : saved) {
        rows.push_back(row.get());
    }
    ULONG deleted = 0;
    // Deleting comes after both sets have been read out, as the header's rows to keep exist only
    // in `present` from here on.
    result = table->HrDeleteRows(TAD_ALL_ROWS, nullptr, &deleted);
    if (FAILED(result)) {
        return result;
    }
    LONG next = 0;
    for (SRow* row : rows) {
        // PR_ROWID is the table's index column, and HrModifyRow replaces a row that has the same
        // index value. The two sets were numbered independently, so they are renumbered from 0:
        // after header rows 0 and 1, a stored blind copy with row id 0 becomes 2 instead of
        // overwriting the first.
        if (SPropValue* rowId = FindColumn(*row, PR_ROWID)) {
            rowId->Value.l = next;
        }
        ++next;
        result = table->HrModifyRow(row);
        if (FAILED(result)) {
            return result;
        }
    }
    return S_OK;
}

// Takes the mutex that the open calls hold, so services are not exchanged while another thread is
// completing a message with them.
void CServerBackEnd::SetCompletionServices(MessageCompletionServices services) {
    RecursiveMutexGuard lock(&backEndMutex_);
    services_ = std::move(services);
}

// Makes an empty table whose string columns are wide or narrow as MAPI_UNICODE says. PR_ROWID is
// the index column. On success the caller owns the reference and has to release it.
HRESULT CServerBackEnd::CreateRecipientTable(ULONG flags, CTableData** table) {
    const bool unicode = (flags & MAPI_UNICODE) != 0;
    const ULONG text = unicode ? PT_UNICODE : PT_STRING8;
    // Has the layout of SPropTagArray, a count followed by the tags, so it can be passed through
    // the cast below. The count and the array size, both 14, must change together with the list.
    struct {
        ULONG cValues;
        ULONG aulPropTag[14];
    } columns{14,
              {PR_ROWID, PR_INSTANCE_KEY, 0x300B0102, 0x0FFF0102, 0x0E0F000B, PROP_TAG(text, 0x3001),
               0x39000003, PR_RECIPIENT_TYPE, PROP_TAG(text, 0x3002), PROP_TAG(text, 0x3003), 0x0FFE0003,
               PROP_TAG(text, 0x5FF6), 0x5FFD0003, 0x5FFF0003}};
    return CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                           TBLTYPE_DYNAMIC, PR_ROWID, reinterpret_cast<LPSPropTagArray>(&columns), table,
                           flags & MAPI_UNICODE);
}

// The meaning of `name` and `extra` depends on the type. For a folder (3) they are the name and
// comment strings, narrow or wide by MAPI_UNICODE. For a message (5) `name` goes as bytes to
// NewMessageProps and `extra` points to a ULONG that is non-zero for an associated message. For an
// attachment (7) `name` points to its ULONG number.
HRESULT CServerBackEnd::CreateObject(ULONG flags, const StoreEntryId& parent, StoreEntryId* created,
                                     PropValueList* props, ULONG objectType, ULONG folderType,
                                     const void* name, const void* extra) {
    const BYTE type = static_cast<BYTE>(objectType & kEntryIdTypeMask);
    if (type != 3 && type != 5 && type != 7) {
        return MAPI_E_NO_SUPPORT;
    }
    if (IsValidEntryId(kStoreEntryIdSize, &parent) == 0) {
        return MAPI_E_INVALID_ENTRYID;
    }
    if (created == nullptr || props == nullptr) {
        return E_INVALIDARG;
    }
    return CatchAndMap("CServerBackEnd::CreateObject", [&]() -> HRESULT {
        // `extra` is read as a number for messages only; for a folder the same pointer is the
        // comment text.
        const bool associated = type == 5 && extra != nullptr && *static_cast<const ULONG*>(extra) != 0;
        StoreEntryId entryId =
            MakeStoreEntryId(providerUid_, static_cast<BYTE>(type | (associated ? kEntryIdAssociated : 0)),
                             parent.owner, 0, 0);
        RecursiveMutexGuard lock(&backEndMutex_);
        std::unique_ptr<PropValueList> initial;
        HRESULT result = S_OK;
        if (type == 5) {
            // A message's id keeps its folder in folderNumber, while the parent's own number is in
            // objectNumber. The new message's objectNumber stays 0 here. An attachment instead
            // takes over both numbers of its parent message.
            entryId.folderNumber = parent.objectNumber;
            result = NewMessageProps(associated, static_cast<const BYTE*>(name), &initial);
        } else if (type == 7) {
            entryId.attachmentNumber =
                name != nullptr ? static_cast<WORD>(*static_cast<const ULONG*>(name)) : 0;
            entryId.objectNumber = parent.objectNumber;
            entryId.folderNumber = parent.folderNumber;
            result = NewAttachmentProps(&initial);
        } else {
            result = CreateFolderObject(flags, parent, folderType, name, extra, &entryId, &initial);
        }
        // Cleared before the result is looked at, so a failed creation leaves the caller an empty
        // list and an unchanged `created`. The argument checks at the top return earlier and touch
        // neither.
        ClearList(props);
        if (FAILED(result)) {
            return result;
        }
        MoveEntries(*initial, props);
        *created = entryId;
        return S_OK;
    });
}

// Converts the name and comment, builds the initial properties, encodes the name for the server
// and creates the folder there, in that order. On success `entryId` has the number the server
// gave.
HRESULT CServerBackEnd::CreateFolderObject(ULONG flags, const StoreEntryId& parent, ULONG folderType,
                                           const void* name, const void* comment, StoreEntryId* entryId,
                                           std::unique_ptr<PropValueList>* initial) {
    if (name == nullptr) {
        return E_INVALIDARG;
    }
    const bool wide = (flags & MAPI_UNICODE) != 0;
    SPropValue nameValue{};
    nameValue.ulPropTag = wide ? PR_DISPLAY_NAME_W : PROP_TAG(PT_STRING8, 0x3001);
    // The string members of the value share one union, so the pointer can be stored as lpszW for
    // narrow text too. The tag set above tells StringValueToWide which of the two it is.
    nameValue.Value.lpszW = static_cast<LPWSTR>(const_cast<void*>(name));
    std::u16string wideName;
    HRESULT result = StringValueToWide(nameValue, &wideName);
    if (FAILED(result)) {
        return result;
    }
    // An empty comment and a missing one stay distinct: an empty one is passed on as an empty
    // string, a null one as null.
    std::u16string wideComment;
    if (comment != nullptr) {
        SPropValue commentValue{};
        commentValue.ulPropTag = wide ? PROP_TAG(PT_UNICODE, 0x3004) : PROP_TAG(PT_STRING8, 0x3004);
        commentValue.Value.lpszW = static_cast<LPWSTR>(const_cast<void*>(comment));
        result = StringValueToWide(commentValue, &wideComment);
        if (FAILED(result)) {
            return result;
        }
    }
    // Everything that can fail locally, here and in the encoding below, is done before
    // CreateFolder. A bad name or comment thus fails without leaving a new folder on the server.
    result = NewFolderProps(
        folderType, reinterpret_cast<const WCHAR*>(wideName.c_str()),
        comment != nullptr ? reinterpret_cast<const WCHAR*>(wideComment.c_str()) : nullptr, initial);
    if (FAILED(result)) {
        return result;
    }
    // An 8-bit name is text like any other: converted and encoded, never sent byte for byte.
    std::string encoded;
    result = EncodeFolderName(nameValue, &encoded);
    if (result == MAPI_E_STRING_TOO_LONG) {
        return STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    if (FAILED(result)) {
        return result;
    }
    std::uint32_t folder = 0;
    result = stub_->CreateFolder(
        parent, encoded,
        folderType == FOLDER_SEARCH ? CImapStub::kFolderKindSearch : CImapStub::kFolderKindNormal, &folder);
    if (FAILED(result)) {
        return result;
    }
    entryId->objectNumber = folder;
    return S_OK;
}

// Chooses the opener by the type in the entry id. `recipients` has two roles: a message open
// returns its new table through it, while an attachment open expects the message's attachment
// table in it. `tree` is an output, except for an embedded message, where it is the input.
// `access` is written for stores and folders only.
HRESULT CServerBackEnd::OpenObject(ULONG flags, const StoreEntryId& entryId, NamedPropCache* names,
                                   PropValueList* props, ULONG* access, CTableData** recipients,
                                   BodyStructurePart** tree, bool retry) {
    if (props == nullptr) {
        return E_INVALIDARG;
    }
    return CatchAndMap("CServerBackEnd::OpenObject", [&]() -> HRESULT {
        RecursiveMutexGuard lock(&backEndMutex_);
        // The associated bit is taken over from the id, so a caller need not repeat it in `flags`.
        flags |= entryId.type & kEntryIdAssociated;
        HRESULT result = S_OK;
        switch (entryId.type & kEntryIdTypeMask) {
            case 1:
            case 3:
                result = OpenFolderObject(flags, entryId, props, access);
                break;
            case 5:
                result = OpenMessageObject(flags, entryId, names, props, recipients, tree);
                break;
            case 7:
                result = OpenAttachmentObject(flags, entryId, props, recipients);
                break;
            default:
                return MAPI_E_NO_SUPPORT;
        }
        if (FAILED(result)) {
            ClearList(props);
            // The connection is dropped on the second failure as well, so that the next command
            // does not start on what is left of a broken reply.
            if (IsRetryable(result)) {
                stub_->Disconnect();
                // The repeat passes `retry` as true, which bounds it to one. It runs inside the
                // lock already held, so the mutex has to be recursive.
                if (!retry) {
                    return OpenObject(flags, entryId, names, props, access, recipients, tree, true);
                }
            }
        }
        return result;
    });
}

HRESULT CServerBackEnd::OpenFolderObject(ULONG flags, const StoreEntryId& entryId, PropValueList* props,
                                         ULONG* access) {
    // The last argument is false for this folder alone; OpenAllFolders passes true.
    HRESULT result = stub_->ListFolder(entryId, (flags & kOpenNoStoredProps) == 0, false);
    if (FAILED(result)) {
        return result;
    }
    FolderColumns columns(providerUid_);
    // The stream and the tag belong to the command just sent. They are taken after ListFolder, and
    // no other command may go out until the parser has read the reply.
    CListParser parser(stub_->CurrentStream(), stub_->Tag(), context_, stub_.get());
    result = parser.ParseFolder(MAPI_UNICODE, columns.row, props);
    if (FAILED(result)) {
        return result;
    }
    // row[7] is the PR_ACCESS cell, filled while the reply was parsed.
    if (access != nullptr) {
        *access = static_cast<ULONG>(columns.row[7].Value.l);
    }
    // Type 1 is the store itself. It gets what the parser put into `props` but not the folder
    // columns, which are added for a folder only.
    if ((entryId.type & kEntryIdTypeMask) == 1) {
        // The store has no container class or status of its own.
        (void)props->Delete(PR_CONTAINER_CLASS_W, nullptr, kDeleteMark);
        (void)props->Delete(PR_STATUS, nullptr, kDeleteMark);
    } else {
        columns.AddTo(props);
    }
    return result;
}

HRESULT CServerBackEnd::OpenMessageObject(ULONG flags, const StoreEntryId& entryId, NamedPropCache* names,
                                          PropValueList* props, CTableData** recipients,
                                          BodyStructurePart** tree) {
    // Message UIDs have a meaning only within the selected folder, so the message's folder is
    // worked out from its id and selected before anything is fetched.
    const StoreEntryId folder = FolderOfMessage(entryId, static_cast<BYTE>(flags));
    std::int32_t count = 0;
    HRESULT result = stub_->SelectFolder(folder, &count, false);
    if (FAILED(result)) {
        return result;
    }
    const bool embedded = (flags & kOpenEmbedded) != 0;
    std::string part;
    if (embedded) {
        if (tree == nullptr || *tree == nullptr) {
            return E_INVALIDARG;
        }
        // The tree is the attached message's body; its header is fetched under the containing part.
        part = ContainingPart(**tree).GetPartNumber();
    }
    // A null part asks for the message itself; for an embedded one the number of the part around
    // it is passed.
    result = stub_->FetchMessage(entryId, embedded ? part.c_str() : nullptr,
                                 (flags & kOpenNoStoredProps) == 0, (flags & kOpenRealParent) != 0);
    if (FAILED(result)) {
        return result;
    }
    CTableData* table = nullptr;
    result = CreateRecipientTable(MAPI_UNICODE, &table);
    if (FAILED(result)) {
        // The reply is still to be read: the connection starts over.
        stub_->Disconnect();
        return result;
    }
    // Holds the reference that CreateRecipientTable gave, so each early return below releases the
    // table.
    const std::unique_ptr<ITableData, ReleaseTable> heldTable(table);
    // An ordinary message gets a new tree, freed here on failure. An embedded one is parsed into
    // the caller's tree, which stays the caller's throughout.
    std::unique_ptr<BodyStructurePart> ownTree;
    BodyStructurePart* root = embedded ? *tree : nullptr;
    if (root == nullptr) {
        ownTree = std::make_unique<BodyStructurePart>();
        root = ownTree.get();
    }
    CFetchHeaderParser parser(stub_->CurrentStream(), stub_->Tag(), &providerUid_, context_, stub_.get());
    result = parser.ParseMessage(entryId.objectNumber, MAPI_UNICODE | (flags & kOpenAssociated), names, props,
                                 table, root, &folderNames_);
    if (FAILED(result)) {
        return result;
    }
    if (!parser.Delivered()) {
        // Its response could not be read whole (a structure too deep, say): no message is made of
        // what is left.
        return MAPI_E_CORRUPT_DATA;
    }
    const PreparedValues prepared(folder, entryId.objectNumber, entryId.folderNumber);
    result = CompleteMessage(folder, entryId, flags, names, table, props, root, parser.IsUnmodified(),
                             prepared.values);
    if (FAILED(result)) {
        return result;
    }
    if (recipients != nullptr) {
        // A table already in the caller's variable is released, so the variable must be null or
        // hold a reference on entry. The AddRef below makes up for the release by `heldTable`,
        // leaving the caller exactly one reference.
        if (*recipients != nullptr) {
            (*recipients)->Release();
        }
        *recipients = static_cast<CTableData*>(heldTable.get());
        (*recipients)->AddRef();
    }
    // Ownership passes to the caller on success only. If the caller did not ask for the tree,
    // `ownTree` frees it on return.
    if (tree != nullptr && !embedded) {
        *tree = ownTree.release();
    }
    return S_OK;
}

namespace {

// The code page a body's text is kept in: its charset's; US-ASCII, MIME's charset of text that
// names none, for a part that names none (its 8-bit bytes, as the text was read, undeclared text).
std::uint32_t BodyCodePage(const BodyStructurePart& part) {
    constexpr std::uint32_t kUsAsciiCodePage = 20127;
    return part.GetPartCharset().empty() ? kUsAsciiCodePage : part.GetPartCodePage();
}

}  // namespace

// Turns a parsed header and body structure into a finished property list, for single and bulk
// opens alike. An `untouched` message gets its stored recipients back, may take its body from a
// calendar part and has its contact flag adjusted. Any other message gets its attachment flag and
// note colour worked out and, with kOpenModify, is saved.
HRESULT CServerBackEnd::CompleteMessage(const StoreEntryId& parent, const StoreEntryId& message, ULONG flags,
                                        NamedPropCache* names, ITableData* recipients, PropValueList* list,
                                        BodyStructurePart* root, bool untouched,
                                        std::span<const SPropValue> prepared) {
    // Done before the calendar import, which is given the same table and so sees the restored
    // rows.
    if (untouched && recipients != nullptr) {
        const SPropValue* stored = nullptr;
        if (list->Lookup(PR_RECIPIENTS_DATA, &stored) == 0 && stored != nullptr) {
            const HRESULT restored = RestoreStoredRecipients(*stored, recipients);
            if (FAILED(restored)) {
                return restored;
            }
        }
    }
    if (root == nullptr) {
        return E_INVALIDARG;
    }
    // Looked up ahead of the bodies, because a calendar part that will supply the body decides
    // whether their placeholders are set now or held back.
    BodyStructurePart* calendar = MarkAndFind(*root, IsCalendarPart, BodyStructurePart::kCalendar);
    std::uint32_t codePage = 0;
    // The message's own bodies as placeholders; the code page of the last one noted.
    const auto addBodies = [&] {
        if (BodyStructurePart* plain = MarkAndFind(*root, IsPlainBodyPart, BodyStructurePart::kPlainBody)) {
            // An empty plain part gets no placeholder, yet its code page is still noted below. A
            // later HTML body overrides it: plain text in 28591 with HTML in 65001 ends with
            // 65001.
            if (plain->size != 0) {
                (void)list->SetPlaceholder(PR_BODY_W, 0, kPlaceholderContent, 0);
            }
            codePage = BodyCodePage(*plain);
        }
        BodyStructurePart* html = MarkAndFind(*root, IsHtmlBodyPart, BodyStructurePart::kHtmlBody);
        // An HTML part with a file name is not taken as the message's body, nor is an empty one.
        // Either leaves the code page of the plain part standing.
        if (html != nullptr && html->size != 0 && html->fileName.empty()) {
            (void)list->SetPlaceholder(PR_HTML, 0, kPlaceholderContent, 0);
            codePage = BodyCodePage(*html);
            // An RTF body that is already in the list is kept; the placeholder only fills the gap.
            if (!list->Contains(PR_RTF_COMPRESSED, nullptr)) {
                (void)list->SetPlaceholder(PR_RTF_COMPRESSED, 0, kPlaceholderContent, 0);
            }
        }
    };
    // The calendar's import gives an untouched message its body; without a mapper to import it the
    // part stays an attachment and the message keeps its own bodies.
    const bool calendarGivesBody = calendar != nullptr && untouched && services_.calendar != nullptr;
    // The body parts are still marked, so that later steps know them as bodies, but no placeholder
    // is set and `codePage` stays 0 until the import has shown whether it gave a body.
    if (calendarGivesBody) {
        (void)MarkAndFind(*root, IsPlainBodyPart, BodyStructurePart::kPlainBody);
        (void)MarkAndFind(*root, IsHtmlBodyPart, BodyStructurePart::kHtmlBody);
    } else {
        addBodies();
    }
    SPropValue value{};
    // The predicate and the mark are both asked, as a part may already have been flagged by the
    // reader.
    const bool vcard = root->Any(IsVcardPart) || root->Any([](const BodyStructurePart& p) {
        return (p.flags & BodyStructurePart::kVcard) != 0;
    });
    // A vCard's UTF-8 wins over the code page of the bodies. With neither a vCard nor a noted body
    // the property is not written.
    if (vcard || codePage != 0) {
        value.ulPropTag = PR_INTERNET_CPID;
        value.Value.l = static_cast<LONG>(vcard ? kUtf8CodePage : codePage);
        (void)list->Set(&value, 0);
    }
    // For an attached message the size is that of the message/rfc822 part around it, not that of
    // the body part at which the tree begins.
    if ((flags & kOpenEmbedded) != 0) {
        value.ulPropTag = PR_MESSAGE_SIZE;
        value.Value.l = static_cast<LONG>(ContainingPart(*root).size);
        (void)list->Set(&value, 0);
    }
    for (const SPropValue& preparedValue : prepared) {
        (void)list->Set(&preparedValue, 0);
    }
    (void)MarkAndFind(*root, IsTnefPart, BodyStructurePart::kTnef);
    HRESULT result = S_OK;
    calendar = MarkAndFind(*root, IsCalendarPart, BodyStructurePart::kCalendar);
    // A failed import does not return at once: the remaining steps still fill the list, the
    // failure keeps the message from being saved, and it becomes the result at the end. An empty
    // part is not downloaded.
    if (calendar != nullptr && calendar->size != 0) {
        result = ImportCalendarPart(message, *calendar, recipients, names, list, untouched);
    }
    // A calendar part that gave no body (refused by the mapper, or empty) leaves the message its
    // own bodies: they were held back for the calendar's.
    if (calendarGivesBody &&
        (calendar == nullptr || calendar->size == 0 || calendar->flags == BodyStructurePart::kAttachment)) {
        addBodies();
        // `codePage` was still 0 when PR_INTERNET_CPID was first considered, since the bodies had
        // been held back. The Contains test keeps a value that is already there, such as the UTF-8
        // of a vCard.
        if (codePage != 0 && !list->Contains(PR_INTERNET_CPID, nullptr)) {
            value.ulPropTag = PR_INTERNET_CPID;
            value.Value.l = static_cast<LONG>(codePage);
            (void)list->Set(&value, 0);
        }
    }
    if (untouched) {
        BodyStructurePart* card = MarkAndFind(*root, IsVcardPart, BodyStructurePart::kVcard);
        if (card != nullptr && card->size != 0 && names != nullptr) {
            ClearSingleContactFlag(list, names);
        }
    } else {
        (void)SetHasAttachFromBodyStructure(root, list);
        // Comes after the calendar import, which may change the list, and before the save below,
        // so that the chosen colour is saved with the rest.
        SetDefaultNoteColor(list, names);
    }
    // The save is last because it has to take in all the values worked out above. Untouched
    // messages are not written back, nor is one whose completion failed.
    if (SUCCEEDED(result) && !untouched && (flags & kOpenModify) != 0) {
        StoreEntryId folder = parent;
        result = SaveProps(&folder, message, list, nullptr);
    }
    return result;
}

// Does for a row of a contents listing what CompleteMessage does for an opened message, without
// bodies or recipients. The message is identified by the PR_ENTRYID in `list`; the finished list
// then goes into `rows`.
HRESULT CServerBackEnd::CompleteContentsRow(const StoreEntryId& folder, NamedPropCache* names, ULONG save,
                                            PropValueList* list, BodyStructurePart* root, ITableData* rows) {
    const SPropValue* entry = nullptr;
    // Lookup returns 0 when it finds the property. The exact size is required because the bytes
    // are copied over a whole StoreEntryId next.
    if (list == nullptr || root == nullptr || list->Lookup(PR_ENTRYID, &entry) != 0 || entry == nullptr ||
        entry->Value.bin.cb != kStoreEntryIdSize || entry->Value.bin.lpb == nullptr) {
        return E_INVALIDARG;
    }
    StoreEntryId message{};
    std::memcpy(&message, entry->Value.bin.lpb, sizeof message);
    // The reader marked the message's first calendar or vCard part.
    HRESULT result = S_OK;
    BodyStructurePart* calendar = MarkedPart(*root, BodyStructurePart::kCalendar);
    if (calendar != nullptr && calendar->size != 0) {
        // A row has no recipient table, hence the null. Unlike in CompleteMessage a failure ends
        // the work here, so neither the save nor the row update happens.
        result = ImportCalendarPart(message, *calendar, nullptr, names, list, false);
        if (FAILED(result)) {
            return result;
        }
    }
    BodyStructurePart* card = MarkedPart(*root, BodyStructurePart::kVcard);
    if (card != nullptr && card->size != 0) {
        ClearSingleContactFlag(list, names);
    }
    (void)SetHasAttachFromBodyStructure(root, list);
    SetDefaultNoteColor(list, names);
    if ((save & 0x1) != 0) {
        StoreEntryId parent = folder;
        result = SaveProps(&parent, message, list, nullptr);
        if (FAILED(result)) {
            return result;
        }
    }
    // The row changes only after a requested save has succeeded, so the table does not show values
    // that the save refused.
    return ModifyRowWithList(rows, list, nullptr);
}

// Downloads the part and lets the mapper turn it into properties. Two failures are kept apart: one
// of the download is returned, while one of the mapper only makes the part an attachment and the
// message still opens.
HRESULT CServerBackEnd::ImportCalendarPart(const StoreEntryId& message, BodyStructurePart& part,
                                           ITableData* recipients, NamedPropCache* names, PropValueList* list,
                                           bool untouched) {
    if (services_.calendar == nullptr) {
        // Without a mapper the part stays what it is: an attachment.
        part.flags = BodyStructurePart::kAttachment;
        return S_OK;
    }
    PartDownload download(*stub_);
    HRESULT result = download.Open(message, part, true);
    if (FAILED(result)) {
        return result;
    }
    const HRESULT mapped =
        services_.calendar->ImportCalendar(download.Content(), part, recipients, names, list, untouched,
                                           part.Is(kMimeMessage, kMimeRfc822), context_);
    // Called whatever the mapper answered, as the download has to be ended before the connection
    // is used again. This result, not `mapped`, is what the caller gets.
    result = download.Finish();
    if (FAILED(mapped)) {
        // The assignment replaces all flags, so the calendar mark is gone too. CompleteMessage
        // recognises a refused part by this exact value and gives the message its own bodies.
        part.flags = BodyStructurePart::kAttachment;
    }
    return result;
}

// Finds the property id for a numbered name. When the services supply a lookup its answer is
// final, and `names` is not tried after it.
bool CServerBackEnd::FindNumberedId(NamedPropCache* names, const GUID& set, ULONG number, std::uint16_t* id) {
    if (services_.findNamedId) {
        return services_.findNamedId(set, number, id);
    }
    if (names == nullptr) {
        return false;
    }
    // Looked up in the store's mapping only: completing a message never creates a named property.
    ULONG found = 0;
    const ULONG signature = context_ != nullptr ? context_->Identifier(ProfileId::kNameSignature) : 0;
    // Ids of named properties run from 0x8000 to 0xFFFE; a result outside that range counts as not
    // found, and `id` is left as it was.
    if (FAILED(names->GetPropId(signature, set, nullptr, number, MNID_ID, &found, 0)) || found < 0x8000 ||
        found > 0xFFFE) {
        return false;
    }
    *id = static_cast<std::uint16_t>(found);
    return true;
}

// Sets the contact flags value to 0 when it holds exactly one number: {5} becomes {0}, whereas {5,
// 7} or a missing value is left alone.
void CServerBackEnd::ClearSingleContactFlag(PropValueList* list, NamedPropCache* names) {
    std::uint16_t id = 0;
    if (!FindNumberedId(names, kPsetidAddress, kContactFlagsNumber, &id)) {
        return;
    }
    const ULONG tag = PROP_TAG(PT_MV_LONG, id);
    const SPropValue* value = nullptr;
    // The tag is compared again because an entry can be found under the id with another type, and
    // the MVl member may be read only for PT_MV_LONG.
    if (list->Lookup(tag, &value) != 0 || value == nullptr || value->ulPropTag != tag ||
        value->Value.MVl.cValues != 1) {
        return;
    }
    // The copy keeps its count of 1, so a single zero is all that its array pointer needs.
    LONG zero = 0;
    SPropValue changed = *value;
    changed.Value.MVl.lpl = &zero;
    (void)list->Set(&changed, kPropChanged);
}

// Gives a sticky note without a colour the default one. The class must match exactly, in case as
// well, and the change is flagged kPropChanged.
void CServerBackEnd::SetDefaultNoteColor(PropValueList* list, NamedPropCache* names) {
    if (MessageClass(list) != "IPM.StickyNote") {
        return;
    }
    std::uint16_t id = 0;
    if (!FindNumberedId(names, kPsetidNote, kNoteColorNumber, &id)) {
        return;
    }
    const ULONG tag = PROP_TAG(PT_LONG, id);
    if (list->Contains(tag, nullptr)) {
        return;
    }
    // A negative member means that the setting has not been read yet; after the first note it is
    // reused. The 64-bit type keeps the marker apart from every DWORD: 0xFFFFFFFF is stored as
    // 4294967295, not as -1.
    if (noteColor_ < 0) {
        DWORD color = 0;
        noteColor_ = services_.readNoteColor && services_.readNoteColor(&color)
                         ? static_cast<std::int64_t>(color)
                         : static_cast<std::int64_t>(kDefaultNoteColor);
    }
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.l = static_cast<LONG>(noteColor_);
    (void)list->Set(&value, kPropChanged);
}

// Builds an attachment's properties from two sources: its row in the attachment table the caller
// passes, then the reply of FetchProps. The data itself is only a placeholder. Without a table the
// result is MAPI_E_NOT_FOUND.
HRESULT CServerBackEnd::OpenAttachmentObject(ULONG flags, const StoreEntryId& entryId, PropValueList* props,
                                             CTableData** attachments) {
    const StoreEntryId folder = FolderOfMessage(entryId, static_cast<BYTE>(flags));
    std::int32_t count = 0;
    HRESULT result = stub_->SelectFolder(folder, &count, false);
    if (FAILED(result)) {
        return result;
    }
    if (attachments == nullptr || *attachments == nullptr) {
        return MAPI_E_NOT_FOUND;
    }
    // The attachment number serves as a 4-byte instance key; number 2 is 02 00 00 00 on a
    // little-endian machine. It is widened to a ULONG first because the key points straight at
    // this variable.
    ULONG number = entryId.attachmentNumber;
    SPropValue key{};
    key.ulPropTag = PR_INSTANCE_KEY;
    key.Value.bin = {4, reinterpret_cast<BYTE*>(&number)};
    SRow* found = nullptr;
    result = (*attachments)->HrQueryRow(&key, &found, nullptr);
    if (FAILED(result) || found == nullptr) {
        return FAILED(result) ? result : MAPI_E_NOT_FOUND;
    }
    const HeldRow row(found);
    ULONG method = 0;
    for (ULONG k = 0; k < row->cValues; ++k) {
        const SPropValue& value = row->lpProps[k];
        if (value.ulPropTag == PR_ATTACH_METHOD) {
            method = static_cast<ULONG>(value.Value.l);
        }
        // Narrow strings in the row are not taken over; the other columns, wide strings included,
        // are.
        if (PROP_TYPE(value.ulPropTag) != PT_STRING8) {
            (void)props->Set(&value, 0);
        }
    }
    // These are MAPI's attach methods: 1 is by value, 5 an embedded message, 6 an OLE object. The
    // placeholder carries the attachment number. Other methods, and a row without the column
    // (method 0), get an empty binary value.
    switch (method) {
        case 1:
            (void)props->SetPlaceholder(PR_ATTACH_DATA_BIN, number, kPlaceholderContent, 0);
            break;
        case 5:
            (void)props->SetPlaceholder(PR_ATTACH_DATA_OBJ, number, kPlaceholderMessage, 0);
            break;
        case 6:
            (void)props->SetPlaceholder(PR_ATTACH_DATA_OBJ, number, kPlaceholderOle, 0);
            break;
        default: {
            SPropValue empty{};
            empty.ulPropTag = PR_ATTACH_DATA_BIN;
            (void)props->Set(&empty, 0);
        }
    }
    // Sent after the row has been copied, so the reply is parsed on top of the row's values in the
    // same list. No recipient table or body tree is passed, since an attachment needs neither
    // here.
    result = stub_->FetchProps(entryId, false, (flags & kOpenNoStoredProps) == 0);
    if (FAILED(result)) {
        return result;
    }
    CFetchHeaderParser parser(stub_->CurrentStream(), stub_->Tag(), &providerUid_, context_, stub_.get());
    return parser.ParseMessage(entryId.objectNumber, MAPI_UNICODE, nullptr, props, nullptr, nullptr,
                               &folderNames_);
}

namespace {

// Each folder of a listing as one object for the target.
class OpenAllFoldersReceiver final : public CListParserCallback {
public:
    OpenAllFoldersReceiver(OpenObjectsCallback* target, const MAPIUID& provider)
        : target_(target), provider_(provider), columns_(provider) {}
    // Gives the parser a new list and reset columns for each folder, so nothing carries over from
    // the one before.
    void BeginFolder(ULONG* flagsBase, SPropValue** row, PropValueList** list) override {
        list_ = std::make_unique<PropValueList>();
        columns_.Reset(provider_);
        *flagsBase = MAPI_UNICODE;
        *row = columns_.row;
        *list = list_.get();
    }
    void EndFolder(std::uint32_t owner, std::uint32_t folder) override {
        // EndFolder moves the list away, so a second call, or one without BeginFolder, finds none
        // and does nothing.
        if (!list_) {
            return;
        }
        columns_.AddTo(list_.get());
        const auto access = static_cast<ULONG>(columns_.row[7].Value.l);
        // The target takes over the list. 0xFFFFFFFF stands where OpenObjects passes a message's
        // UID, and there are no recipients and no tree for a folder.
        target_->OpenObject(std::move(list_), access, owner, folder, 0xFFFFFFFF, nullptr, nullptr);
    }

private:
    OpenObjectsCallback* target_;
    MAPIUID provider_;
    FolderColumns columns_;
    std::unique_ptr<PropValueList> list_;
};

}  // namespace

// Lists the folder with those below it and hands each to the callback while the reply is still
// being parsed. Only a folder id (type 3) is accepted.
HRESULT CServerBackEnd::OpenAllFolders(ULONG flags, const StoreEntryId& folder, OpenObjectsCallback* callback,
                                       bool retry) {
    if ((folder.type & kEntryIdTypeMask) != 3) {
        return MAPI_E_NO_SUPPORT;
    }
    if (callback == nullptr) {
        return E_INVALIDARG;
    }
    return CatchAndMap("CServerBackEnd::OpenAllFolders", [&]() -> HRESULT {
        RecursiveMutexGuard lock(&backEndMutex_);
        return RunWithRerun(*stub_, retry, [&](bool rerun) -> HRESULT {
            // A first run may have delivered some folders before it failed. The callback has to
            // forget them, or they would arrive twice.
            if (rerun) {
                callback->Reset();
            }
            HRESULT result = stub_->ListFolder(folder, (flags & kOpenNoStoredProps) == 0, true);
            if (FAILED(result)) {
                return result;
            }
            OpenAllFoldersReceiver receiver(callback, providerUid_);
            CListParser parser(stub_->CurrentStream(), stub_->Tag(), context_, stub_.get());
            return parser.ParseWithCallback(&receiver);
        });
    });
}

namespace {

// One fetched message of OpenObjects, until it is completed and handed over.
struct PendingMessage {
    std::unique_ptr<PropValueList> list = std::make_unique<PropValueList>();
    std::unique_ptr<BodyStructurePart> tree = std::make_unique<BodyStructurePart>();
    // Owns a reference until OpenMessagesOnce moves it to the callback and leaves null here;
    // otherwise the destructor releases it.
    CTableData* recipients = nullptr;
    HRESULT tableResult = S_OK;
    ULONG uid = 0;
    // Becomes true only when EndMessage was reached and a recipient table exists. OpenMessagesOnce
    // passes over the others.
    bool complete = false;
    bool untouched = false;
    ~PendingMessage() {
        if (recipients != nullptr) {
            recipients->Release();
        }
    }
};

class OpenObjectsReceiver final : public CFetchHeaderParserCallback {
public:
    OpenObjectsReceiver(CServerBackEnd* backEnd, ULONG flags, NamedPropCache* names, FolderNameMap* folders)
        : backEnd_(backEnd), flags_(flags), names_(names), folders_(folders) {}
    void BeginMessage(FetchMessageObjects* objects) override {
        // The parser keeps using the list and tree while it reads. Each message is allocated
        // separately, so those pointers stay valid when the vector grows.
        messages.push_back(std::make_unique<PendingMessage>());
        objects->flagsBase = MAPI_UNICODE | (flags_ & kOpenAssociated);
        objects->names = names_;
        objects->list = messages.back()->list.get();
        objects->folders = folders_;
        objects->root = messages.back()->tree.get();
    }
    // Called once the UID is known, after BeginMessage has added the message. If the table cannot
    // be made, the parser gets null and reads on, and the message is later left out.
    void SetUid(std::uint32_t uid, ITableData** table) override {
        PendingMessage& message = *messages.back();
        message.uid = uid;
        message.tableResult = backEnd_->CreateRecipientTable(MAPI_UNICODE, &message.recipients);
        *table = SUCCEEDED(message.tableResult) ? message.recipients : nullptr;
    }
    void EndMessage(std::uint32_t, bool unmodified) override {
        PendingMessage& message = *messages.back();
        if (SUCCEEDED(message.tableResult) && message.recipients != nullptr) {
            message.complete = true;
            message.untouched = unmodified;
        }
    }
    std::vector<std::unique_ptr<PendingMessage>> messages;

private:
    CServerBackEnd* backEnd_;
    ULONG flags_;
    NamedPropCache* names_;
    FolderNameMap* folders_;
};

}  // namespace

// Opens the messages of one folder by UID and hands each finished one to the callback. Completed
// messages may already have been delivered when an error is returned.
HRESULT CServerBackEnd::OpenObjects(ULONG flags, const StoreEntryId& folder, const UidArray& uids,
                                    NamedPropCache* names, OpenObjectsCallback* callback, bool retry) {
    if ((folder.type & kEntryIdTypeMask) != 3 || (flags & kOpenEmbedded) != 0) {
        return MAPI_E_NO_SUPPORT;
    }
    if (callback == nullptr) {
        return E_INVALIDARG;
    }
    return CatchAndMap("CServerBackEnd::OpenObjects", [&]() -> HRESULT {
        RecursiveMutexGuard lock(&backEndMutex_);
        flags |= folder.type & kEntryIdAssociated;
        return RunWithRerun(*stub_, retry, [&](bool rerun) -> HRESULT {
            if (rerun) {
                // As with the folders, whatever the failed run delivered is withdrawn before the
                // messages are sent again.
                callback->Reset();
            }
            return OpenMessagesOnce(flags, folder, uids, names, callback);
        });
    });
}

// Frees the memory that the replies fetched ahead still take up. The lock keeps this from
// happening in the middle of another thread's open.
void CServerBackEnd::DropReadAhead() {
    RecursiveMutexGuard lock(&backEndMutex_);
    stub_->ClearPrefetchedReplies();
}

HRESULT CServerBackEnd::OpenMessagesOnce(ULONG flags, const StoreEntryId& folder, const UidArray& uids,
                                         NamedPropCache* names, OpenObjectsCallback* callback) {
    // The replies an earlier read-ahead left go: their messages were copied or given up, and one
    // changed on the server since must not be served from them.
    stub_->ClearPrefetchedReplies();
    std::int32_t count = 0;
    HRESULT result = stub_->SelectFolder(folder, &count, false);
    if (FAILED(result)) {
        return result;
    }
    result = stub_->FetchMessages(uids, (flags & kOpenNoStoredProps) == 0, (flags & kOpenRealParent) != 0);
    if (FAILED(result) || uids.Empty()) {
        return result;
    }
    // The whole reply is collected before any message is completed, because a completion may send
    // commands of its own on the same connection, for a calendar part or a save.
    OpenObjectsReceiver receiver(this, flags, names, &folderNames_);
    {
        CFetchHeaderParser parser(stub_->CurrentStream(), stub_->Tag(), &providerUid_, context_, stub_.get());
        result = parser.ParseWithCallback(&receiver);
    }
    if (FAILED(result)) {
        return result;
    }
    const ULONG access = (flags & kOpenModify) != 0 ? kFolderAccessModify : kFolderAccessRead;
    // Rebuilt rather than copied from `folder`, so that its type byte also has the associated bit
    // when only `flags` carried it.
    const StoreEntryId parent = MakeStoreEntryId(
        providerUid_, static_cast<BYTE>(3 | (flags & kOpenAssociated)), folder.owner, folder.objectNumber, 0);
    Prefetch prefetch;
    // One budget serves attachments and bodies. Attachments are noted first, so with
    // kOpenWithAttachments large ones can leave no room for the bodies.
    prefetch.budget = kPrefetchWindowBytes;
    if ((flags & kOpenWithoutBodies) == 0 && (flags & kOpenWithAttachments) != 0) {
        // Before the completions, which read the attachments' properties already.
        for (const std::unique_ptr<PendingMessage>& message : receiver.messages) {
            if (message->complete && message->tree) {
                NoteAttachmentPrefetch(*message->tree, message->uid, &prefetch);
            }
        }
        // Grouped by attachment number: if UIDs 10 and 12 both have an attachment 1, one command
        // fetches the properties for both. A group of one is skipped, as it would save nothing
        // over the single fetch.
        for (const auto& [part, collected] : prefetch.partProps) {
            if (collected.Size() >= 2 && FAILED(stub_->FetchPartProps(collected, part))) {
                break;  // a prefetch that fails costs only the single fetches it would have saved
            }
        }
    }
    HRESULT first = S_OK;
    for (std::unique_ptr<PendingMessage>& message : receiver.messages) {
        if (!message->complete) {
            continue;
        }
        const StoreEntryId entryId =
            MakeStoreEntryId(providerUid_, static_cast<BYTE>(5 | (flags & kOpenAssociated)), folder.owner,
                             message->uid, folder.objectNumber);
        const PreparedValues prepared(parent, message->uid, folder.objectNumber);
        result = CompleteMessage(parent, entryId, flags, names, message->recipients, message->list.get(),
                                 message->tree.get(), message->untouched, prepared.values);
        // One bad message does not stop the others: the first error is kept, the loop goes on, and
        // the error is returned after the last message.
        if (FAILED(result)) {
            if (SUCCEEDED(first)) {
                first = result;
            }
            continue;
        }
        // The body parts are noted after completion, because that is when the message's plain body
        // part has been marked.
        if ((flags & kOpenWithoutBodies) == 0) {
            NotePrefetch(*message->list, *message->tree, message->uid, &prefetch);
        } else {
            // Nothing of a body was asked for: a copy of this message fetches none either.
            for (const ULONG body : {PR_BODY_W, PR_HTML, PR_RTF_COMPRESSED}) {
                (void)message->list->Delete(body, nullptr, kDeleteRemove);
            }
        }
        // The reference moves to the callback. Leaving null behind keeps the PendingMessage
        // destructor from releasing a table it no longer owns.
        CTableData* recipients = std::exchange(message->recipients, nullptr);
        callback->OpenObject(std::move(message->list), access, folder.owner, folder.objectNumber,
                             message->uid, recipients, std::move(message->tree));
    }
    if (FAILED(first)) {
        return first;
    }
    // A prefetch that fails costs only the single fetches it would have saved.
    for (const auto& [section, collected] : prefetch.sections) {
        // The same grouping as above, by section: messages whose plain body is part "1" share one
        // command. A section wanted for a single UID is left to the normal fetch.
        if (collected.Size() < 2) {
            continue;
        }
        if (FAILED(stub_->FetchBodies(collected, section))) {
            break;
        }
    }
    return S_OK;
}

// Adds one part to the read-ahead if it fits. A part of 300000 bytes is over the 262144 limit and
// is refused; one of 100000 lowers a full budget from 8388608 to 8288608. A refusal changes
// neither the budget nor the lists.
bool CServerBackEnd::NotePart(const BodyStructurePart& part, ULONG uid, Prefetch* prefetch) {
    if (part.size > kPrefetchBodyLimit || part.size > prefetch->budget) {
        return false;
    }
    prefetch->budget -= part.size;
    // As a part download asks for it: its MIME header first when it has none yet.
    const std::string section = part.GetPartNumber();
    prefetch->sections[section].Add(uid);
    // For part "2" this adds the section "2.MIME" beside "2". The root has no such section of its
    // own, and a header already read is not fetched again. These header bytes are not counted
    // against the budget.
    if (!part.IsRoot() && part.mimeHeader.empty()) {
        prefetch->sections[section + ".MIME"].Add(uid);
    }
    return true;
}

// Notes the plain text body of ordinary mail only. Other message classes are passed over, and an
// HTML body is left to be fetched when it is read.
void CServerBackEnd::NotePrefetch(PropValueList& list, BodyStructurePart& tree, ULONG uid,
                                  Prefetch* prefetch) {
    if (!AsciiEqualIgnoreCase(MessageClass(&list), "IPM.Note")) {
        return;
    }
    if (const BodyStructurePart* plain = MarkedPart(tree, BodyStructurePart::kPlainBody); plain != nullptr) {
        (void)NotePart(*plain, uid, prefetch);
    }
}

void CServerBackEnd::NoteAttachmentPrefetch(BodyStructurePart& tree, ULONG uid, Prefetch* prefetch) {
    // Any class: a copy reads every message's attachments.
    for (BodyStructurePart* part : NumberAttachments(&tree)) {
        // Properties are noted for every numbered attachment, attached messages included. The size
        // limits in NotePart apply to the content only, so a large attachment still has its
        // properties fetched ahead.
        prefetch->partProps[part->attachNumber].Add(uid);
        // An attached message is opened as a message of its own, not read as one part.
        if (part->FirstChild() == nullptr && !part->Is(kMimeMessage, kMimeRfc822)) {
            (void)NotePart(*part, uid, prefetch);
        }
    }
}

}  // namespace sorvan

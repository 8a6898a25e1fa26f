// The back end's table data: GetTable of a message's attachments and recipients and of the
// store's receive folders, and UpdateTableRow, which turns an open object's properties into a row.
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "lib/mail/charset_converter.h"
#include "lib/mail/mime_keywords.h"
#include "mapi/common/backend/named_prop_cache.h"
#include "mapi/common/backend/registered_access.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/common_internal.h"
#include "mapi/common/table/table_data.h"
#include "mapi/protocol/reply/fetch_header_parser.h"
#include "mapi/protocol/reply/list_parser.h"
#include "mapi/protocol/reply/outgoing_queue_parser.h"
#include "mapi/protocol/reply/reply_table_row.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/exception_result.h"
#include "mapi/values/header_words.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/row_tag_sets.h"
#include "mapi/values/stored_rows.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// GetTable picks its fill by comparing the table type with these values for equality, so they are
// not combined as flags. UpdateTableRow takes only the attachment, hierarchy and contents types.
constexpr ULONG kTableAttachments = 4;
constexpr ULONG kTableRecipients = 8;
constexpr ULONG kTableReceiveFolders = 16;
constexpr ULONG kTableHierarchy = 1;
constexpr ULONG kTableContents = 2;
constexpr ULONG kTableOutgoingQueue = 32;
// Travels in GetTable's uids parameter as the pointer value 1. It is a marker and not an address,
// so it must not be dereferenced.
constexpr ULONG kLeaveEmpty = 1;
// A caller's flag to do without stored properties: it is tested for the attachment rows, the
// outgoing queue's dates and the contents items.
constexpr ULONG kNoStoredProps = 0x40000000;
constexpr ULONG kStoreSupportMask = 0x53BFD;
constexpr ULONG kAttachByValue = 1;
constexpr ULONG kAttachEmbedded = 5;
constexpr ULONG kAttachOle = 6;
constexpr ULONG kTagHidden = 0x7FFE000B;
constexpr ULONG kTagAttachFlags = 0x7FFD0003;
constexpr ULONG kTagContactPhoto = 0x7FFF000B;
constexpr ULONG kTagEntryCopy = 0x66700102;
constexpr ULONG kTagSpoolerStatus = 0x0E100003;  // PR_SPOOLER_STATUS
constexpr ULONG kExceptionAttachment = 2;
// Counted in WCHARs, terminator included; DecodeName multiplies it by the character size because
// the decoder takes bytes.
constexpr std::size_t kNameCapacity = 1024;
// Rows of the session start's special folders.
constexpr int kMapiRootRow = 1;
constexpr int kInboxRow = 12;

// A tag a row may carry: an identifier, and a type with a value (or an object).
bool IsValidPropTag(ULONG tag) {
    // The multi-value bit is dropped first, so a multi-valued tag is judged by the type of its
    // elements.
    const ULONG type = PROP_TYPE(tag) & ~MV_FLAG;
    // Above 0xFFFF means that the identifier half is not zero: 0x0000001F has a type but no
    // identifier and is refused.
    return tag > 0xFFFF && (HasOwnValue(type) || type == PT_OBJECT);
}

// The bytes a value holds out of line (strings with their terminator, binaries).
std::size_t OutOfLineSize(const SPropValue& value) {
    // The type is tested with its multi-value bit still on, so a multi-valued string or binary
    // matches none of the cases and reaches the default.
    switch (PROP_TYPE(value.ulPropTag)) {
        case PT_STRING8:
            return value.Value.lpszA != nullptr ? std::strlen(value.Value.lpszA) + 1 : 0;
        case PT_UNICODE: {
            std::size_t n = 0;
            while (value.Value.lpszW != nullptr && value.Value.lpszW[n] != 0) {
                ++n;
            }
            // Two bytes for each unit plus the terminator: "abc" gives 8. A null pointer leaves n
            // at 0 and counts as 2.
            return 2 * (n + 1);
        }
        case PT_BINARY:
            return value.Value.bin.cb;
        default:
            // 1025 is no measured size. It is one more than the 1024 bytes UpdateTableRow lets
            // through, so a multi-valued property enters a row only when that row's property list
            // names it. Fixed-size values hold nothing out of line and give 0.
            return (PROP_TYPE(value.ulPropTag) & MV_FLAG) != 0 ? 1025 : 0;
    }
}

// The part's names as the attachment row shows them: the short one (file name, else name, else
// ATTnnnn with .txt or .dat) and the long one (the name parameter, else the short one).
struct AttachmentNames {
    std::u16string shortName;
    std::u16string longName;
};

// Turns a header's name text into UTF-16. The buffer starts as zeros and the result is read up to
// the first zero, so a decoded name ends there.
std::u16string DecodeName(const std::string& text) {
    std::vector<WCHAR> out(kNameCapacity, 0);
    UINT codePage = 0;
    if (DecodeHeaderWords(text.c_str(), out.data(), out.size() * sizeof(WCHAR), &codePage) == 0) {
        // Too long to decode: the raw name, read as the decoder reads raw text.
        return UndeclaredTextToUtf16(text);
    }
    return std::u16string(reinterpret_cast<const char16_t*>(out.data()));
}

// The root is ruled out before the parent is read. The answer matters for parts without a type:
// inside a digest such a part defaults to message/rfc822, elsewhere to text/plain.
bool InsideDigest(const BodyStructurePart& part) {
    return !part.IsRoot() && part.parent->Is(kMimeMultipart, kMimeDigest);
}

// Reads attachNumber for the generated name, so NumberAttachments must have run over the tree
// first; otherwise an unnamed part would be called ATT0000.
AttachmentNames NamesOf(const BodyStructurePart& part) {
    AttachmentNames names;
    if (!part.fileName.empty()) {
        names.shortName = DecodeName(part.fileName);
    } else if (!part.name.empty()) {
        names.shortName = DecodeName(part.name);
    } else {
        // A part without a type counts as text unless it sits in a digest, the same default as in
        // MimeTag. An unnamed text part with number 3 becomes ATT0003.txt, an unnamed image with
        // number 12 ATT0012.dat.
        const bool text = part.type == kMimeText || (part.type == kMimeNotSet && !InsideDigest(part));
        char generated[32];
        std::snprintf(generated, sizeof generated, "ATT%04u.%s", part.attachNumber, text ? "txt" : "dat");
        names.shortName.assign(generated, generated + std::strlen(generated));
    }
    // The two names can differ: file name "a.txt" with name "b.txt" gives the short name a.txt and
    // the long name b.txt.
    names.longName = part.name.empty() ? names.shortName : DecodeName(part.name);
    return names;
}

// Builds the lower-case "type/subtype" text. A missing type is answered at once with the default,
// so a subtype is not looked at in that case.
std::string MimeTag(const BodyStructurePart& part) {
    if (part.type == kMimeNotSet) {
        return InsideDigest(part) ? "message/rfc822" : "text/plain";
    }
    // The reader keeps the text of a type or subtype only when it has no keyword for it.
    const auto name = [](std::uint8_t keyword, const std::string& text) {
        const char* known = MimeKeywordName(keyword);
        // Kept text wins over the keyword's name. With neither of them the result is empty, so the
        // name lookup's null never reaches std::string.
        return !text.empty() || known == nullptr ? text : std::string(known);
    };
    std::string tag = name(part.type, part.typeText) + "/" + name(part.subtype, part.subtypeText);
    for (char& c : tag) {
        // Only A to Z are changed, without the C locale, so the tag comes out the same under every
        // locale setting.
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return tag;
}

}  // namespace

// A row of values that own their data until the row is stored.
class TableRowBuilder {
public:
    // The value is stored through the signed member with its bits kept: 0xFFFFFFFF goes in as -1.
    void Long(ULONG tag, ULONG value) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.l = static_cast<LONG>(value);
        values_.push_back(v);
    }
    void Bool(ULONG tag, bool value) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.b = value ? 1 : 0;
        values_.push_back(v);
    }
    // Copies the bytes, so callers may pass the address of a local variable or a loop's variable.
    // The value points into the copy and is good only as long as the builder lives.
    void Binary(ULONG tag, const void* data, ULONG size) {
        auto& kept =
            bytes_.emplace_back(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size);
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.bin = {size, kept.data()};
        values_.push_back(v);
    }
    // Keeps only the identifier of the tag and forces the type to PT_UNICODE, because the text is
    // stored as UTF-16 whatever type the caller's tag names.
    void Text(ULONG tag, const std::u16string& text) {
        auto& kept = texts_.emplace_back(text);
        SPropValue v{};
        v.ulPropTag = PROP_TAG(PT_UNICODE, PROP_ID(tag));
        v.Value.lpszW = reinterpret_cast<LPWSTR>(kept.data());
        values_.push_back(v);
    }
    // Copies the structure alone. Strings and binaries behind it still belong to the source, which
    // must outlive the use of the row, unlike data added through Binary and Text.
    void Value(const SPropValue& value) { values_.push_back(value); }
    std::vector<SPropValue>& Values() { return values_; }

private:
    std::vector<SPropValue> values_;
    // A deque, because adding at its end leaves earlier elements where they are. In a vector,
    // growth would move the elements, and a short string keeps its characters inside the object,
    // so pointers already placed in values_ would dangle.
    std::deque<std::vector<BYTE>> bytes_;
    std::deque<std::u16string> texts_;
};

// Adds the columns that are the same for every object of this store. FetchContentsRows and
// FillHierarchy put the same columns into their row templates by hand, so a change here has to be
// made there too.
void CServerBackEnd::AddStoreColumns(TableRowBuilder& row) {
    row.Binary(PR_STORE_ENTRYID, storeEntryId_.data(), static_cast<ULONG>(storeEntryId_.size()));
    row.Binary(PR_STORE_RECORD_KEY, &providerUid_, sizeof providerUid_);
    row.Binary(PR_MDB_PROVIDER, &providerUid_, sizeof providerUid_);
    // Without a profile context the signature is 0, and the column is still present. Binary copies
    // it, so the local may go out of scope.
    const ULONG signature = context_ != nullptr ? context_->Identifier(ProfileId::kNameSignature) : 0;
    row.Binary(PR_MAPPING_SIGNATURE, &signature, sizeof signature);
    row.Long(PR_STORE_SUPPORT_MASK, kStoreSupportMask);
}

// Makes the table data, fills it by type under the back end's lock, and hands it over only on
// success; until then *table stays null. The untyped parameters change meaning with the type: list
// is a PropValueList for recipients and receive folders but a ULONG row count to fill for
// attachments, and uids serves only as the kLeaveEmpty marker.
HRESULT CServerBackEnd::GetTable(ULONG tableType, ULONG flags, const StoreEntryId& entryId, void* tree,
                                 void* uids, void* list, NamedPropCache* names, CTableData** table) {
    if (table == nullptr) {
        return E_INVALIDARG;
    }
    *table = nullptr;
    if (IsValidEntryId(kStoreEntryIdSize, &entryId) == 0) {
        return MAPI_E_INVALID_ENTRYID;
    }
    if (tableType != kTableAttachments && tableType != kTableRecipients &&
        tableType != kTableReceiveFolders && tableType != kTableHierarchy &&
        tableType != kTableOutgoingQueue) {
        // A folder's contents table data is the server-backed one of the contents layer, above
        // the back end: the folder makes it and fills it through FetchTableRows.
        return MAPI_E_NO_SUPPORT;
    }
    return CatchAndMap("CServerBackEnd::GetTable", [&]() -> HRESULT {
        CTableData* made = nullptr;
        HRESULT result = S_OK;
        if (tableType == kTableRecipients) {
            result = CreateRecipientTable(flags, &made);
        } else {
            // PR_INSTANCE_KEY is the index column by which the table tells rows apart, so the rows
            // built in this file all carry one.
            result = CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                     nullptr, TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr, &made, flags);
        }
        if (FAILED(result)) {
            return result;
        }
        // Releases the table on every early return and when an exception passes. Declared before
        // the lock, it is destroyed after it, so a failed table is released with the mutex already
        // free.
        std::unique_ptr<CTableData, void (*)(CTableData*)> held(made, [](CTableData* t) { t->Release(); });
        // Held through the whole fill: the fills send a command on the shared stub and then read
        // its reply, and another thread's command in between would mix the two.
        RecursiveMutexGuard lock(&backEndMutex_);
        // Only the recipient and attachment branches honour the marker; the other types are filled
        // regardless of it.
        const bool leaveEmpty = reinterpret_cast<std::uintptr_t>(uids) == kLeaveEmpty;
        if (tableType == kTableRecipients && !leaveEmpty && list != nullptr) {
            const SPropValue* stored = nullptr;
            auto* props = static_cast<PropValueList*>(list);
            // Missing stored recipients are no error: result is still S_OK and the caller gets an
            // empty table.
            if (props->Lookup(PR_RECIPIENTS_DATA, &stored) == 0 && stored != nullptr) {
                result = RestoreStoredRecipients(*stored, made);
            }
        } else if (tableType == kTableAttachments && !leaveEmpty) {
            // The last argument tells a first run from a second one, but FillAttachmentRows leaves
            // it unnamed and works the same way for both.
            result = FillAttachmentRows(flags, entryId, static_cast<BodyStructurePart*>(tree), names, made,
                                        static_cast<ULONG*>(list), false);
            // These two results mean that the reply could not be read properly. The connection is
            // dropped, rows from the first run are deleted, and the fill runs once more; the
            // second result stands. Part numbers were stored in the tree by the first run, so the
            // attachments keep them.
            if (result == MAPI_E_CORRUPT_DATA || result == MAPI_E_NETWORK_ERROR) {
                stub_->Disconnect();
                ULONG deleted = 0;
                (void)made->HrDeleteRows(TAD_ALL_ROWS, nullptr, &deleted);
                result = FillAttachmentRows(flags, entryId, static_cast<BodyStructurePart*>(tree), names,
                                            made, static_cast<ULONG*>(list), true);
            }
        } else if (tableType == kTableReceiveFolders) {
            result = FillReceiveFolders(static_cast<PropValueList*>(list), made);
        } else if (tableType == kTableOutgoingQueue) {
            result = RunWithRerun(*stub_, false, [&](bool rerun) -> HRESULT {
                // A first run may have failed after adding rows. They are deleted so that the
                // table holds the rows of one listing only.
                if (rerun) {
                    ULONG deleted = 0;
                    (void)made->HrDeleteRows(TAD_ALL_ROWS, nullptr, &deleted);
                }
                return FillOutgoingQueue(flags, entryId, made);
            });
        } else if (tableType == kTableHierarchy) {
            result = RunWithRerun(*stub_, false, [&](bool rerun) -> HRESULT {
                if (rerun) {
                    ULONG deleted = 0;
                    (void)made->HrDeleteRows(TAD_ALL_ROWS, nullptr, &deleted);
                }
                return FillHierarchy(flags, entryId, made);
            });
        }
        if (FAILED(result)) {
            return result;
        }
        *table = held.release();
        return S_OK;
    });
}

namespace {

constexpr ULONG kFetchParent = 0x2;
constexpr ULONG kFetchNoStructure = 0x20000000;
constexpr ULONG kFetchUidsOnly = 0x10000000;
// Must equal the number of tags in FetchContentsRows, where the values are then set by index.
constexpr ULONG kContentsPreparedCount = 11;

}  // namespace

// The contents layer hands in its functions here, so the back end can fill that layer's tables
// without calling it by name. Until this has been done, FetchTableRows answers MAPI_E_NO_SUPPORT.
void RegisterContentsTableAccess(const ContentsTableAccess& access) {
    RegisteredAccess<ContentsTableAccess>::Set(access);
}

// Fills a contents table that the caller already owns: selects the folder, works out which items
// to ask for, and has FetchContentsRows read the reply into the table's rows. A null uids means no
// restriction to certain messages, while an empty array means nothing to do.
HRESULT CServerBackEnd::FetchTableRows(const StoreEntryId& folder, ULONG flags, CMTableData* table,
                                       const UidArray* uids, NamedPropCache* names, ULONG save, bool retry) {
    const ContentsTableAccess access = RegisteredAccess<ContentsTableAccess>::Get();
    // Four of the functions are required. fetchItems is not among them: without it everything is
    // fetched.
    if (access.rows == nullptr || access.beginBatch == nullptr || access.endBatch == nullptr ||
        access.loadUids == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    if (table == nullptr) {
        return E_INVALIDARG;
    }
    RecursiveMutexGuard lock(&backEndMutex_);
    StoreEntryId selected = folder;
    // The associated bit may come with the identifier or with the flags; either one is enough. The
    // work is done on a copy, as folder is the caller's.
    selected.type = static_cast<BYTE>(selected.type | (flags & kEntryIdAssociated));
    // The shared container lists no messages. An unset identifier (0) names no folder: every
    // folder has 0 in bytes 32-35.
    const ULONG shared = context_ != nullptr ? context_->Identifier(ProfileId::kSharedContainer) : 0;
    if (shared != 0 && (selected.objectNumber == shared || selected.folderNumber == shared)) {
        return S_OK;
    }
    // An empty list asks for nothing; the fetch would send no command and wait for no reply.
    if (uids != nullptr && uids->Empty()) {
        return S_OK;
    }
    return CatchAndMap("CServerBackEnd::FetchTableRows", [&]() -> HRESULT {
        return RunWithRerun(*stub_, retry, [&](bool) -> HRESULT {
            std::int32_t count = 0;
            // Selecting belongs inside the rerun body: in IMAP the selected folder is a state of
            // the connection, and a new connection starts without one.
            HRESULT result = stub_->SelectFolder(selected, &count, false);
            if (FAILED(result)) {
                return result;
            }
            // The UID-only path applies to the whole folder. With a UID list the flag is ignored
            // and the rows are fetched as usual.
            if (uids == nullptr && (flags & kFetchUidsOnly) != 0) {
                return access.loadUids(table);
            }
            // Rows come in while the reply is read: as a batch they announce nothing and ask the
            // server nothing (a neighbour query would go out in the middle of the reply).
            // What the table's views show; the flags take away the stored properties, and the
            // structure with the header.
            TableFetchItems items = access.fetchItems != nullptr ? access.fetchItems(table) : kFetchEverything;
            // The flags only take items away from what the views asked for; they never add one.
            if ((flags & kNoStoredProps) != 0) {
                items &= ~kFetchStoredProps;
            }
            if ((flags & kFetchNoStructure) != 0) {
                items &= ~(kFetchStructure | kFetchAllHeaderFields);
            }
            // True only when this call opened the batch. If a caller already has one open, it
            // stays open for that caller to end.
            const bool ownBatch = access.beginBatch(table);
            result = FetchContentsRows(selected, flags, items, access.rows(table), uids, names, save);
            // Comes before the result is looked at, so a failed fetch closes its batch as well.
            if (ownBatch) {
                access.endBatch(table);
            }
            return result;
        });
    });
}

// Sends the fetch, then gives the parser one prepared row whose binary columns point at local
// buffers. Writing a message's UID into those buffers changes the row in place, so the constant
// columns are set up once for the whole reply. The buffers must live until parsing ends.
HRESULT CServerBackEnd::FetchContentsRows(const StoreEntryId& folder, ULONG flags, TableFetchItems items,
                                          ITableData* rows, const UidArray* uids, NamedPropCache* names,
                                          ULONG save) {
    HRESULT result = stub_->FetchHeaders(uids, items, (flags & kFetchParent) != 0);
    if (FAILED(result)) {
        return result;
    }
    const BYTE associated = static_cast<BYTE>(folder.type & kEntryIdAssociated);
    const ULONG folderNumber = folder.objectNumber;
    // The columns the reader puts in every row, the UID written into the first three.
    BYTE instanceKey[8] = {};
    // The folder number takes bytes 4-7 of the instance key and bytes 0-3 of the record key; the
    // other four bytes of each are left for the UID. UpdateTableRow builds its message keys in the
    // same layout, and the two must agree for a row to be found again.
    std::memcpy(instanceKey + 4, &folderNumber, 4);
    BYTE recordKey[8] = {};
    std::memcpy(recordKey, &folderNumber, 4);
    StoreEntryId message{};
    message.providerUid = providerUid_;
    message.version = kStoreEntryIdVersion;
    // 5 is MAPI's object type for a message, as in PR_OBJECT_TYPE below; the associated bit is
    // added to it.
    message.type = static_cast<BYTE>(5 | associated);
    message.owner = folder.owner;
    // The folder's own number is its objectNumber. In a message's identifier the same number moves
    // to folderNumber, and objectNumber is left for the UID.
    message.folderNumber = folderNumber;
    StoreEntryId parent = folder;
    const ULONG signature = context_ != nullptr ? context_->Identifier(ProfileId::kNameSignature) : 0;
    // The order is fixed: the values below are assigned by index, and the parser receives the row
    // by position too.
    const ULONG tags[kContentsPreparedCount] = {
        PR_INSTANCE_KEY, PR_ENTRYID,     PR_RECORD_KEY,         PR_STORE_ENTRYID,
        PR_STORE_RECORD_KEY, PR_MAPPING_SIGNATURE, PR_MDB_PROVIDER, PR_STORE_SUPPORT_MASK,
        kTagEntryCopy,   PR_OBJECT_TYPE, PR_PARENT_ENTRYID};
    SPropValue values[kContentsPreparedCount] = {};
    for (ULONG k = 0; k < kContentsPreparedCount; ++k) {
        values[k].ulPropTag = tags[k];
    }
    values[0].Value.bin = {sizeof instanceKey, instanceKey};
    values[1].Value.bin = {kStoreEntryIdSize, reinterpret_cast<BYTE*>(&message)};
    values[2].Value.bin = {sizeof recordKey, recordKey};
    values[3].Value.bin = {static_cast<ULONG>(storeEntryId_.size()), storeEntryId_.data()};
    values[4].Value.bin = {sizeof providerUid_, reinterpret_cast<BYTE*>(&providerUid_)};
    values[5].Value.bin = {sizeof signature, reinterpret_cast<BYTE*>(const_cast<ULONG*>(&signature))};
    values[6].Value.bin = {sizeof providerUid_, reinterpret_cast<BYTE*>(&providerUid_)};
    values[7].Value.l = static_cast<LONG>(kStoreSupportMask);
    // 0x66700102 carries the entry identifier: the same bytes, the UID included.
    values[8].Value.bin = values[1].Value.bin;
    values[9].Value.l = 5;
    values[10].Value.bin = {kStoreEntryIdSize, reinterpret_cast<BYTE*>(&parent)};
    SRow row{0, kContentsPreparedCount, values};
    DeferredMessages deferred;
    {
        // The inner block ends the parser before the deferred rows are completed, so that work
        // starts only after the reply has been read.
        CFetchHeaderParser parser(stub_->CurrentStream(), stub_->Tag(), &providerUid_, context_, stub_.get());
        result = parser.ParseTableRows((flags & MAPI_UNICODE) | associated, &row, rows, &deferred,
                                       &folderNames_);
    }
    if (FAILED(result)) {
        return result;
    }
    // The first failure ends the loop and is returned; rows completed before it stay in the table.
    for (auto& [list, root] : deferred) {
        const HRESULT completed = CompleteContentsRow(folder, names, save, list.get(), root.get(), rows);
        if (FAILED(completed)) {
            return completed;
        }
    }
    return result;
}

// Lists the folders below the given one and lets the parser turn each reply line into a row. As in
// FetchContentsRows, a single template row points at local buffers that must outlive the parsing.
HRESULT CServerBackEnd::FillHierarchy(ULONG flags, const StoreEntryId& folder, CTableData* table) {
    HRESULT result =
        stub_->ListFolders(folder, flags & (CImapStub::kListAnyDepth | CImapStub::kListNoProperties));
    if (FAILED(result)) {
        return result;
    }
    // The row the listing reader fills per folder, in the table's column order; the store
    // columns and the object type stay as set here.
    const StoreEntryId entryTemplate{{}, providerUid_, kStoreEntryIdVersion, 3, 0, 0, 0, 0};
    BYTE instanceKey[8] = {};
    BYTE recordKey[8] = {};
    BYTE entry[kStoreEntryIdSize];
    BYTE parent[kStoreEntryIdSize];
    std::memcpy(entry, &entryTemplate, sizeof entry);
    std::memcpy(parent, &entryTemplate, sizeof parent);
    // The name column's type follows the caller's flag: with MAPI_UNICODE the tag is 0x3001001F,
    // without it 0x3001001E.
    const ULONG text = (flags & MAPI_UNICODE) != 0 ? PT_UNICODE : PT_STRING8;
    // Positions 0 to 20 are used by number in the assignments below, so a column cannot be
    // inserted here without moving them.
    const ULONG tags[kListHierarchyRowCount] = {PR_INSTANCE_KEY,
                                                PR_ENTRYID,
                                                PROP_TAG(text, 0x3001),
                                                PR_SUBFOLDERS,
                                                PR_CONTENT_UNREAD,
                                                PR_CONTENT_COUNT,
                                                PR_RECORD_KEY,
                                                PR_PARENT_ENTRYID,
                                                kTagEntryCopy,
                                                PR_DEPTH,
                                                0x39000003,
                                                PR_STORE_ENTRYID,
                                                PR_STORE_RECORD_KEY,
                                                PR_MAPPING_SIGNATURE,
                                                PR_MDB_PROVIDER,
                                                PR_STORE_SUPPORT_MASK,
                                                PR_ASSOC_CONTENT_COUNT,
                                                PR_FOLDER_TYPE,
                                                PR_OBJECT_TYPE,
                                                PR_ACCESS,
                                                0x32E80014};
    SPropValue values[kListHierarchyRowCount] = {};
    for (int k = 0; k < kListHierarchyRowCount; ++k) {
        values[k].ulPropTag = tags[k];
    }
    values[0].Value.bin = {sizeof instanceKey, instanceKey};
    // Columns 1 and 8 share this one buffer, so a single write of the folder's number shows in
    // both.
    values[1].Value.bin = {sizeof entry, entry};
    values[6].Value.bin = {sizeof recordKey, recordKey};
    values[7].Value.bin = {sizeof parent, parent};
    // 0x66700102 carries the entry identifier: the same bytes.
    values[8].Value.bin = {sizeof entry, entry};
    const ULONG signature = context_ != nullptr ? context_->Identifier(ProfileId::kNameSignature) : 0;
    values[11].Value.bin = {static_cast<ULONG>(storeEntryId_.size()), storeEntryId_.data()};
    values[12].Value.bin = {sizeof providerUid_, reinterpret_cast<BYTE*>(&providerUid_)};
    values[13].Value.bin = {sizeof signature, reinterpret_cast<BYTE*>(const_cast<ULONG*>(&signature))};
    values[14].Value.bin = {sizeof providerUid_, reinterpret_cast<BYTE*>(&providerUid_)};
    values[15].Value.l = static_cast<LONG>(kStoreSupportMask);
    // 3 is MAPI's object type for a folder, the same value as the type in the entry identifier
    // template.
    values[18].Value.l = 3;
    SRow row{0, kListHierarchyRowCount, values};
    CListParser parser(stub_->CurrentStream(), stub_->Tag(), context_, stub_.get());
    return parser.ParseHierarchy(flags & MAPI_UNICODE, &row, table, &folderNames_);
}

// Takes three commands in a fixed order: select the folder, since IMAP searches work on the
// selected one, sort for the UIDs, then fetch the dates for exactly those UIDs.
HRESULT CServerBackEnd::FillOutgoingQueue(ULONG flags, const StoreEntryId& folder, CTableData* table) {
    std::int32_t count = 0;
    HRESULT result = stub_->SelectFolder(folder, &count, false);
    if (FAILED(result)) {
        return result;
    }
    // The queued messages are the drafts, by UID.
    CommandBuffer sort;
    sort.Init();
    sort.Append(" UID SORT (UID) UTF-8 DRAFT\r\n");
    UidArray uids;
    result = stub_->SearchOrSort(sort, &uids);
    // An empty result returns success here with the table empty, and no fetch is sent for an empty
    // set.
    if (FAILED(result) || uids.Empty()) {
        return result;
    }
    result = stub_->FetchDates(uids, (flags & kNoStoredProps) == 0);
    if (FAILED(result)) {
        return result;
    }
    const ULONG folderNumber = folder.objectNumber;
    BYTE instanceKey[8] = {};
    std::memcpy(instanceKey + 4, &folderNumber, 4);
    StoreEntryId message{};
    message.providerUid = providerUid_;
    message.version = kStoreEntryIdVersion;
    message.type = 5;
    message.owner = folder.owner;
    message.folderNumber = folderNumber;
    StoreEntryId parent = folder;
    // Only the first four columns are given values here; the flags, the spooler status and both
    // times enter the parser as zero.
    const ULONG tags[kOutgoingQueueRowCount] = {
        PR_INSTANCE_KEY, PR_ENTRYID,        PR_PARENT_ENTRYID,     PR_STORE_ENTRYID,         PR_MESSAGE_FLAGS,
        PR_SUBMIT_FLAGS, kTagSpoolerStatus, PR_CLIENT_SUBMIT_TIME, PR_DEFERRED_DELIVERY_TIME};
    SPropValue values[kOutgoingQueueRowCount] = {};
    for (int k = 0; k < kOutgoingQueueRowCount; ++k) {
        values[k].ulPropTag = tags[k];
    }
    values[0].Value.bin = {sizeof instanceKey, instanceKey};
    values[1].Value.bin = {kStoreEntryIdSize, reinterpret_cast<BYTE*>(&message)};
    values[2].Value.bin = {kStoreEntryIdSize, reinterpret_cast<BYTE*>(&parent)};
    values[3].Value.bin = {static_cast<ULONG>(storeEntryId_.size()), storeEntryId_.data()};
    SRow row{0, kOutgoingQueueRowCount, values};
    CFetchOutgoingQParser parser(stub_->CurrentStream(), stub_->Tag(), stub_.get());
    result = parser.Parse(0, &row, table);
    // Messages gone between the sort and the fetch leave no rows: an empty queue.
    return result == MAPI_E_NOT_FOUND ? S_OK : result;
}

// Restores the stored rows first and then writes the four fixed ones with keys 0 to 3. The fixed
// rows have to come last so that stored data cannot take their place. A null store leaves just the
// fixed rows.
HRESULT CServerBackEnd::FillReceiveFolders(PropValueList* store, CTableData* table) {
    if (store != nullptr) {
        const SPropValue* stored = nullptr;
        if (store->Lookup(PR_RECEIVE_FOLDER_DATA, &stored) == 0 && stored != nullptr) {
            const HRESULT restored = RestoreRecipientTable(stored, table);
            if (FAILED(restored)) {
                return restored;
            }
        }
    }
    // Without a profile context the owner and folder numbers are 0, and the four rows are built
    // all the same.
    const ULONG user = context_ != nullptr ? context_->Identifier(ProfileId::kUser) : 0;
    const ULONG inbox = context_ != nullptr ? context_->SessionFolderId(kInboxRow) : 0;
    const ULONG root = context_ != nullptr ? context_->SessionFolderId(kMapiRootRow) : 0;
    const struct {
        ULONG key;
        const char16_t* messageClass;
        ULONG folder;
    } fixed[] = {{0, u"", inbox}, {1, u"IPM.Note", inbox}, {2, u"Report.IPM", inbox}, {3, u"IPC", root}};
    for (const auto& row : fixed) {
        StoreEntryId folder{};
        folder.providerUid = providerUid_;
        folder.version = kStoreEntryIdVersion;
        folder.type = 3;
        folder.owner = user;
        folder.objectNumber = row.folder;
        // Made anew for each row. The row's values point into this builder, so the table must be
        // given the row before the iteration ends.
        TableRowBuilder values;
        values.Binary(PR_INSTANCE_KEY, &row.key, sizeof row.key);
        values.Binary(PR_ENTRYID, &folder, sizeof folder);
        // The record key is the folder number, so the three rows that lead to the inbox share it;
        // only the instance key tells them apart.
        values.Binary(PR_RECORD_KEY, &row.folder, sizeof row.folder);
        values.Text(PR_MESSAGE_CLASS_W, row.messageClass);
        SRow built{0, static_cast<ULONG>(values.Values().size()), values.Values().data()};
        const HRESULT result = table->ModifyRowConverted(built);
        if (FAILED(result)) {
            return result;
        }
    }
    return S_OK;
}

// Returns the attachments in walking order and gives a number to those without one. The pointers
// still belong to the tree, and the numbers stay in it, so a later call finds them set.
std::vector<BodyStructurePart*> CServerBackEnd::NumberAttachments(BodyStructurePart* tree) {
    std::vector<BodyStructurePart*> out;
    // Breadth first from the root: an attachment's own children are not walked.
    std::deque<BodyStructurePart*> queue{tree};
    ULONG nextNumber = 1;
    // The null test is needed because a null tree still puts one null pointer in the queue.
    while (tree != nullptr && !queue.empty()) {
        BodyStructurePart* part = queue.front();
        queue.pop_front();
        if (!part->IsAttachment()) {
            for (BodyStructurePart* child = part->FirstChild(); child != nullptr;
                 child = child->NextSibling()) {
                queue.push_back(child);
            }
            continue;
        }
        if (part->attachNumber == 0) {
            part->attachNumber = nextNumber;
        }
        // Numbers already present are kept, and counting goes on after the highest so far: parts
        // with 0, 5, 0 end up as 1, 5, 6.
        nextNumber = std::max(nextNumber, part->attachNumber + 1);
        out.push_back(part);
    }
    return out;
}

// Builds a row for each attachment from the body structure, fetches that attachment's stored
// properties, merges the two and stores the result. The count is zeroed at the start and set only
// at the end, so it stays 0 after a failure.
HRESULT CServerBackEnd::FillAttachmentRows(ULONG flags, const StoreEntryId& message, BodyStructurePart* tree,
                                           NamedPropCache* names, CTableData* table, ULONG* count, bool) {
    if (count != nullptr) {
        *count = 0;
    }
    if (tree == nullptr) {
        return S_OK;
    }
    // Both tests look at the whole message and not at the single part, so they are made once
    // before the loop.
    const bool vcardMessage = tree->Any(IsVcardPart);
    const bool calendarMessage = tree->Any(IsCalendarPart);
    ULONG rows = 0;
    for (BodyStructurePart* part : NumberAttachments(tree)) {
        const ULONG number = part->attachNumber;
        TableRowBuilder row;
        row.Binary(PR_INSTANCE_KEY, &number, sizeof number);
        row.Binary(PR_RECORD_KEY, &number, sizeof number);
        row.Long(PR_ATTACH_NUM, number);
        // -1 is MAPI's value for an attachment that has no position in the message text.
        row.Long(PR_RENDERING_POSITION, 0xFFFFFFFF);
        const bool embedded =
            part->Is(kMimeMessage, kMimeRfc822) || (part->type == kMimeNotSet && InsideDigest(*part));
        // Compared with the full mask, so a kOleData of several bits has to be set completely.
        const bool ole = part->Is(kMimeApplication, kMimeOctetStream) &&
                         (part->flags & BodyStructurePart::kOleData) == BodyStructurePart::kOleData;
        // Embedded comes before OLE, and everything else is attached by value.
        row.Long(PR_ATTACH_METHOD, embedded ? kAttachEmbedded : (ole ? kAttachOle : kAttachByValue));
        row.Long(PR_ATTACH_SIZE, part->size);
        const std::string mimeTag = MimeTag(*part);
        row.Text(PR_ATTACH_MIME_TAG_W, std::u16string(mimeTag.begin(), mimeTag.end()));
        const AttachmentNames partNames = NamesOf(*part);
        row.Text(PR_DISPLAY_NAME_W, partNames.longName);
        row.Text(PR_ATTACH_FILENAME_W, partNames.shortName);
        row.Text(PR_ATTACH_LONG_FILENAME_W, partNames.shortName);
        bool exception = false;
        // A message with a vCard part takes this branch even when it also has a calendar part.
        if (vcardMessage) {
            row.Bool(kTagContactPhoto, partNames.shortName == u"ContactPicture.jpg");
            row.Long(kTagAttachFlags, 0);
        } else if (calendarMessage && part->Is(kMimeMessage, kMimeRfc822)) {
            // In a calendar message an embedded message named "Untitled" is treated as an
            // exception: it is hidden and flagged, and further down it needs more than one stored
            // property to get a row.
            exception = partNames.shortName == u"Untitled";
            row.Bool(kTagHidden, exception);
            if (exception) {
                row.Long(kTagAttachFlags, kExceptionAttachment);
            }
        } else {
            row.Bool(kTagHidden, (part->flags & BodyStructurePart::kHidden) != 0);
            row.Long(kTagAttachFlags, 0);
        }
        if (!part->contentId.empty()) {
            row.Text(PR_ATTACH_CONTENT_ID_W, std::u16string(part->contentId.begin(), part->contentId.end()));
        }
        if (!part->location.empty()) {
            row.Text(PR_ATTACH_CONTENT_LOCATION_W,
                     std::u16string(part->location.begin(), part->location.end()));
            // Climbs to the nearest enclosing part that has a location and uses that as the base.
            // The root is examined too before the loop ends; a part that is itself the root has
            // nothing above it and gets no base column.
            for (const BodyStructurePart* above = part; !above->IsRoot();) {
                above = above->parent;
                if (!above->location.empty()) {
                    row.Text(PR_ATTACH_CONTENT_BASE_W,
                             std::u16string(above->location.begin(), above->location.end()));
                    break;
                }
            }
        }
        AddStoreColumns(row);
        // The attachment's stored properties join its row.
        StoreEntryId attachment = message;
        // 7 is MAPI's object type for an attachment. The identifier is the message's own with the
        // type and the attachment number changed.
        attachment.type = static_cast<BYTE>(7 | (message.type & kEntryIdAssociated));
        attachment.attachmentNumber = static_cast<WORD>(number);
        // One command for each attachment, whose reply is read by the parser below before the loop
        // sends the next.
        HRESULT result = stub_->FetchProps(attachment, false, (flags & kNoStoredProps) == 0);
        if (FAILED(result)) {
            return result;
        }
        PropValueList stored;
        {
            CFetchHeaderParser parser(stub_->CurrentStream(), stub_->Tag(), &providerUid_, context_,
                                      stub_.get());
            result = parser.ParseMessage(attachment.objectNumber, MAPI_UNICODE, names, &stored, nullptr,
                                         nullptr, &folderNames_);
        }
        // These two are passed up because GetTable answers them with a new connection and a second
        // run. Other parse failures cost only this attachment's row.
        if (result == MAPI_E_CORRUPT_DATA || result == MAPI_E_NETWORK_ERROR) {
            return result;
        }
        if (FAILED(result) || (exception && stored.Count() <= 1)) {
            continue;
        }
        // The computed values are set after the stored ones have been read, so for the same tag
        // the value from the body structure replaces the stored one.
        for (SPropValue& value : row.Values()) {
            (void)stored.Set(&value, 0);
        }
        SPropValue* values = nullptr;
        ULONG capacity = 0;
        result = stored.GetAll(&values, &capacity);
        if (FAILED(result)) {
            return result;
        }
        SRow built{0, static_cast<ULONG>(stored.Count()), values};
        result = table->ModifyRowConverted(built);
        // Freed before the result is examined, so a failed store does not leak the block.
        HeapFreeBlock(&values);
        if (FAILED(result)) {
            return result;
        }
        // Counts rows that were stored. Attachments skipped above are left out, so the count can
        // be lower than the highest attachment number.
        ++rows;
    }
    if (count != nullptr) {
        *count = rows;
    }
    return S_OK;
}

// Turns an open object's property list into one row, writes it to the caller's reusable block and
// puts it in the table. Contents rows are accepted for associated messages only, which is checked
// further down with the entry identifier.
HRESULT CServerBackEnd::UpdateTableRow(ULONG tableType, ULONG access, const StoreEntryId& parent,
                                       const StoreEntryId& entryId, const PropValueList& props,
                                       SPropValue** row, ULONG* capacity, CTableData* table,
                                       ULONG folderType) {
    if (row == nullptr || capacity == nullptr || table == nullptr) {
        return E_INVALIDARG;
    }
    if (tableType != kTableHierarchy && tableType != kTableContents && tableType != kTableAttachments) {
        return MAPI_E_NO_SUPPORT;
    }
    return CatchAndMap("CServerBackEnd::UpdateTableRow", [&]() -> HRESULT {
        auto& list = const_cast<PropValueList&>(props);
        TableRowBuilder values;
        // Used for attachments: takes the properties the filter accepts and passes over deleted
        // ones and those whose type is an error. The copies still point into props.
        auto copyFiltered = [&](bool (*accept)(ULONG)) {
            for (std::int32_t k = 0; k < list.Count(); ++k) {
                ULONG flags = 0;
                const SPropValue* value = list.GetAt(k, &flags);
                if (value == nullptr || (flags & kPropDeleted) != 0 ||
                    PROP_TYPE(value->ulPropTag) == PT_ERROR) {
                    continue;
                }
                if (accept(value->ulPropTag)) {
                    values.Value(*value);
                }
            }
        };
        if (tableType == kTableAttachments) {
            copyFiltered(IsAttachmentRowProperty);
            const ULONG number = entryId.attachmentNumber;
            values.Binary(PR_INSTANCE_KEY, &number, sizeof number);
            // Keeps the lowest three bits of the access value: 0x3F becomes 0x7.
            values.Long(PR_ACCESS_LEVEL, access & 0x7);
            AddStoreColumns(values);
            values.Binary(PR_RECORD_KEY, &number, sizeof number);
            values.Long(PR_ATTACH_NUM, number);
        } else {
            const bool folder = tableType == kTableHierarchy;
            if (!folder && (entryId.type & kEntryIdAssociated) == 0) {
                // A normal message's row belongs to the server-backed contents table.
                return MAPI_E_NO_SUPPORT;
            }
            BYTE instance[8];
            BYTE record[8];
            // For a folder the pair is its number and its owner; for a message it is the UID and
            // its folder's number.
            const ULONG first = folder ? entryId.objectNumber : entryId.objectNumber;
            const ULONG second = folder ? entryId.owner : entryId.folderNumber;
            // The two keys hold the same pair in opposite order. Message 7 in folder 9 has 7 then
            // 9 in its instance key and 9 then 7 in its record key.
            std::memcpy(instance, &first, 4);
            std::memcpy(instance + 4, &second, 4);
            std::memcpy(record, &second, 4);
            std::memcpy(record + 4, &first, 4);
            values.Binary(PR_INSTANCE_KEY, instance, 8);
            values.Binary(PR_RECORD_KEY, record, 8);
            values.Binary(PR_ENTRYID, &entryId, kStoreEntryIdSize);
            values.Binary(kTagEntryCopy, &entryId, kStoreEntryIdSize);
            StoreEntryId parentFolder = parent;
            // A message's parent is worked out from its own identifier, and the parent argument is
            // not used. With objectNumber 7 and folderNumber 9, the parent becomes type 3 with
            // objectNumber 9 and folderNumber 0.
            if (!folder) {
                parentFolder = entryId;
                parentFolder.type = static_cast<BYTE>(3 | (entryId.type & kEntryIdAssociated));
                parentFolder.objectNumber = entryId.folderNumber;
                parentFolder.folderNumber = 0;
                parentFolder.attachmentNumber = 0;
            }
            values.Binary(PR_PARENT_ENTRYID, &parentFolder, kStoreEntryIdSize);
            AddStoreColumns(values);
            if (folder) {
                values.Long(PR_DEPTH, 1);
                values.Long(PR_OBJECT_TYPE, 3);
                values.Long(PR_FOLDER_TYPE, folderType);
                values.Long(PR_ACCESS, access);
            } else {
                values.Long(PR_OBJECT_TYPE, 5);
                values.Long(PR_ACCESS, access & 0x7);
            }
            for (std::int32_t k = 0; k < list.Count(); ++k) {
                ULONG flags = 0;
                const SPropValue* value = list.GetAt(k, &flags);
                // Columns the back end sets itself are skipped, so a property of the object cannot
                // add a second value next to the one placed above.
                if (value == nullptr || (flags & kPropDeleted) != 0 || !IsValidPropTag(value->ulPropTag) ||
                    IsBackEndColumn(value->ulPropTag)) {
                    continue;
                }
                const bool listed = folder ? IsHierarchyRowProperty(value->ulPropTag)
                                           : IsContentsRowProperty(value->ulPropTag);
                // A property on the row's list goes in at any size, others only up to 1024 bytes
                // out of line. A Unicode string of 511 characters needs exactly 1024 and is taken;
                // one of 512 needs 1026 and is left out.
                if (listed || OutOfLineSize(*value) <= 1024) {
                    values.Value(*value);
                }
            }
        }
        const auto needed = static_cast<ULONG>(values.Values().size());
        // The caller's block is reused while it is large enough. Otherwise it is freed and its
        // capacity set to 0 before the new allocation, so a failure does not leave the old
        // capacity standing for a block that is gone.
        if (*row == nullptr || *capacity < needed) {
            HeapFreeBlock(row);
            *capacity = 0;
            void* block = nullptr;
            const HRESULT allocated = HeapAllocBlock(needed * sizeof(SPropValue), &block);
            if (FAILED(allocated)) {
                return allocated;
            }
            *row = static_cast<SPropValue*>(block);
            *capacity = needed;
        }
        std::memcpy(*row, values.Values().data(), needed * sizeof(SPropValue));
        SRow built{0, needed, *row};
        return table->HrModifyRow(&built);
    });
}

}  // namespace sorvan

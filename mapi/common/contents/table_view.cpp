/*
 * Serves one client's view of a folder's messages as a MAPI table whose order, restriction and
 * searches are worked out by the IMAP server. The view works on lists of UIDs rather than on rows:
 * sorted_ is the unrestricted order (the list shared through the table data, or one of the view's
 * own) and current_ is the list that reads go through, either sorted_ or restricted_. Sorting and
 * restricting build a command, send it through ServerList and swap in the UIDs that come back,
 * after which bookmarks and the cursor are reset. QueryRows turns positions in current_ into UIDs,
 * has the shared table data fetch the rows it lacks, and projects each stored row onto the view's
 * columns. sorted_ may be null after a sort under a restriction, which means that the order of the
 * whole folder is not known and must be asked for when the restriction ends.
 */
#include "mapi/common/contents/table_view.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

#include "mapi/common/backend/back_end.h"
#include "mapi/protocol/command/command_buffer.h"
#include "mapi/protocol/criteria/search_criteria_writer.h"
#include "mapi/protocol/criteria/sort_criteria_writer.h"
#include "mapi/protocol/reply/table_fetch_items.h"
#include "mapi/values/ca_exception.h"
#include "mapi/values/exception_result.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/validate.h"
#include "platform/win32/string_compare.h"

namespace sorvan {

namespace {

// The window used for any request above 20 rows: a call for 500 rows gets at most 21, while one
// for 20 still gets 20. A caller therefore has to go on reading until it gets no more rows.
constexpr LONG kRowsPerQuery = 21;
// Whether the restriction asks for the folder's changes since a sync key, messages removed from
// the folder among them (the search criteria take that key only alone, at the root).
bool AsksForChanges(const SRestriction* restriction) {
    // Only the identifiers are compared, so the type in the caller's tag plays no part. A null
    // restriction, which lifts the current one, does not count as such a request.
    return restriction != nullptr && restriction->rt == RES_PROPERTY &&
           PROP_ID(restriction->res.resProperty.ulPropTag) == PROP_ID(PR_FOLDER_SYNC_KEY);
}
// The most rows a fetch takes beyond the window a reader asked for (see QueryRowsLocked).
constexpr std::int64_t kFetchAheadLimit = 2048;

// The 25 default columns; the string ones in their Unicode form (PT_STRING8 for a narrow table).
constexpr ULONG kDefaultColumns[] = {
    0x0FF60102,  // PR_INSTANCE_KEY
    0x0FFF0102,  // PR_ENTRYID
    0x0FF90102,  // PR_RECORD_KEY
    0x0FFB0102,  // PR_STORE_ENTRYID
    0x0FFA0102,  // PR_STORE_RECORD_KEY
    0x0FF80102,  // PR_MAPPING_SIGNATURE
    0x34140102,  // PR_MDB_PROVIDER
    0x340D0003,  // PR_STORE_SUPPORT_MASK
    0x66700102,  // PR_LONGTERM_ENTRYID_FROM_TABLE
    0x0FFE0003,  // PR_OBJECT_TYPE
    0x0E090102,  // PR_PARENT_ENTRYID
    0x0E1B000B,  // PR_HASATTACH
    0x0042001F,  // PR_SENT_REPRESENTING_NAME
    0x0E04001F,  // PR_DISPLAY_TO
    0x0037001F,  // PR_SUBJECT
    0x0E060040,  // PR_MESSAGE_DELIVERY_TIME
    0x00390040,  // PR_CLIENT_SUBMIT_TIME
    0x001A001F,  // PR_MESSAGE_CLASS
    0x0E080003,  // PR_MESSAGE_SIZE
    0x0C1A001F,  // PR_SENDER_NAME
    0x0E070003,  // PR_MESSAGE_FLAGS
    0x0E170003,  // PR_MSG_STATUS
    0x00260003,  // PR_PRIORITY
    0x00170003,  // PR_IMPORTANCE
    0x00360003,  // PR_SENSITIVITY
};

// The first element of a multi-valued value as a single value of the element type (pointers into
// the source). False for an empty or unknown multi-valued type.
bool FirstElementOf(const SPropValue& value, SPropValue* single) {
    // The count is the first member of each multi-valued structure in the union, so reading it
    // through MVl works whatever the element type is.
    if (value.Value.MVl.cValues == 0) {
        return false;
    }
    // Dropping the flag gives the element type: 0x101F (many Unicode strings) becomes 0x001F
    // (one).
    const ULONG type = PROP_TYPE(value.ulPropTag) & ~MV_FLAG;
    single->ulPropTag = PROP_TAG(type, PROP_ID(value.ulPropTag));
    switch (type) {
        case PT_I2: single->Value.i = value.Value.MVi.lpi[0]; return true;
        case PT_LONG: single->Value.l = value.Value.MVl.lpl[0]; return true;
        case PT_R4: single->Value.flt = value.Value.MVflt.lpflt[0]; return true;
        case PT_DOUBLE: single->Value.dbl = value.Value.MVdbl.lpdbl[0]; return true;
        case PT_CURRENCY: single->Value.cur = value.Value.MVcur.lpcur[0]; return true;
        case PT_APPTIME: single->Value.at = value.Value.MVat.lpat[0]; return true;
        case PT_SYSTIME: single->Value.ft = value.Value.MVft.lpft[0]; return true;
        case PT_STRING8: single->Value.lpszA = value.Value.MVszA.lppszA[0]; return true;
        case PT_UNICODE: single->Value.lpszW = value.Value.MVszW.lppszW[0]; return true;
        case PT_BINARY: single->Value.bin = value.Value.MVbin.lpbin[0]; return true;
        // A single GUID is held by pointer in a property value, so this takes the address of the
        // array's first element. Like the strings and binaries above, it lasts only as long as the
        // source row, and the caller must copy it before that row is freed.
        case PT_CLSID: single->Value.lpguid = &value.Value.MVguid.lpguid[0]; return true;
        case PT_I8: single->Value.li = value.Value.MVli.lpli[0]; return true;
        default: return false;
    }
}

// PR_NULL (type PT_NULL, identifier 0).
bool IsNullColumn(ULONG tag) {
    // Such a column only keeps a slot in the row. It has no property behind it, so it adds nothing
    // to the fetch items and no source value may land in it.
    return tag == PR_NULL;
}

// Frees a row set and every row's values.
struct RowSetHolder {
    // FreeProws goes by cRows, so the count must cover filled rows only. To hand the set to a
    // caller, the pointer is set to null first, as QueryRowsLocked does at its end.
    SRowSet* rows = nullptr;
    ~RowSetHolder() {
        if (rows != nullptr) {
            FreeProws(rows);
        }
    }
};

// The text of a restriction that compares the subject (or the normalized subject) for equality;
// null for any other restriction. The server's header search finds every subject that contains
// the text, so the rows it names are looked at before one is taken.
const SPropValue* EqualSubjectOf(const SRestriction& restriction) {
    if (restriction.rt != RES_PROPERTY || restriction.res.resProperty.relop != RELOP_EQ) {
        return nullptr;
    }
    const SPropValue* value = restriction.res.resProperty.lpProp;
    const ULONG id = PROP_ID(restriction.res.resProperty.ulPropTag);
    const ULONG type = PROP_TYPE(restriction.res.resProperty.ulPropTag);
    // The value's own tag must equal the restriction's tag, type included; otherwise the wrong
    // member of the union could be read as text when SubjectEquals converts it.
    if (value == nullptr || (id != PROP_ID(PR_SUBJECT_W) && id != PROP_ID(PR_NORMALIZED_SUBJECT_W)) ||
        (type != PT_UNICODE && type != PT_STRING8) ||
        value->ulPropTag != restriction.res.resProperty.ulPropTag) {
        return nullptr;
    }
    return value;
}

// The UID in a direct look-up's value, when the restriction is one: RES_PROPERTY with RELOP_EQ on
// PR_INSTANCE_KEY (8 bytes, UID first), PR_RECORD_KEY (8 bytes, UID second) or PR_ENTRYID (36
// bytes, UID at 28). Values of other sizes go to the server rather than being misread.
bool DirectLookupUid(const SRestriction& restriction, std::uint32_t* uid) {
    if (restriction.rt != RES_PROPERTY || restriction.res.resProperty.relop != RELOP_EQ) {
        return false;
    }
    const SPropValue* value = restriction.res.resProperty.lpProp;
    if (value == nullptr || PROP_TYPE(value->ulPropTag) != PT_BINARY || value->Value.bin.lpb == nullptr) {
        return false;
    }
    const ULONG tag = restriction.res.resProperty.ulPropTag;
    // Each accepted key fixes both the offset of the UID and the exact size. For a PR_RECORD_KEY
    // the UID is in bytes 4 to 7 of 8; for a PR_ENTRYID it is in bytes 28 to 31 of 36.
    std::size_t offset = 0;
    ULONG size = 0;
    if (tag == PR_INSTANCE_KEY) {
        offset = 0;
        size = 8;
    } else if (tag == PR_RECORD_KEY) {
        offset = 4;
        size = 8;
    } else if (tag == PR_ENTRYID) {
        offset = 28;
        size = kStoreEntryIdSize;
    } else {
        return false;
    }
    if (value->ulPropTag != tag || value->Value.bin.cb != size) {
        return false;
    }
    // Copied bytewise because the caller's binary need not be aligned for a 32-bit read. The size
    // test above keeps the four bytes inside the value.
    std::memcpy(uid, value->Value.bin.lpb + offset, sizeof(*uid));
    return true;
}

}  // namespace

// The reference keeps the table data alive, since the view points straight at its base list and
// default sort order. SetDefaultColumns comes last and computes the fetch items again, now with
// the columns included.
CMAPITable::CMAPITable(CMTableData* table) : table_(table) {
    table_->AddRef();
    SetDefaultOrder();
    SetDefaultColumns();
}

CMAPITable::~CMAPITable() {
    table_->RemoveView(this);
    if (ContentsStore* store = table_->Folder()->Store(); store != nullptr) {
        for (const ULONG_PTR connection : connections_) {
            (void)store->Unadvise(connection);
        }
    }
    // DropOwnOrder still asks the table data for its base list and default sort order, so the
    // reference may be released only after it.
    DropOwnOrder();
    table_->Release();
}

bool CMAPITable::BaseListOldestFirst() const {
    // The base list stands for the default order, newest first. A server that answers "UID
    // SEARCH ALL" in ascending UID order, as IMAP servers commonly do, gives the oldest first: a
    // view asked for the default order then asks the server to sort, rather than hand the rows
    // in the opposite order to the one asked for.
    const UidArray* base = table_->BaseList();
    // Fewer than two rows have no direction, so they never call for a sort by the server.
    if (base == nullptr || base->Size() < 2) {
        return false;
    }
    // One pair out of ascending order settles it: 3, 5, 9 counts as oldest first, 3, 9, 5 does
    // not. The scan can cover the whole folder, which is why SortTableLocked calls this as the
    // last part of its test.
    for (std::size_t k = 1; k < base->Size(); ++k) {
        if (base->GetAt(k - 1) >= base->GetAt(k)) {
            return false;
        }
    }
    return true;
}

// Both tests compare addresses, not contents. A view that holds its own copy of an identical sort
// order, or its own list, is not in default order, and its list may be reversed in place; the
// shared base list may not.
bool CMAPITable::IsDefaultOrder() const {
    return sorted_ == table_->BaseList() && sortOrder_ == table_->DefaultSortOrder();
}

// Points current_ at the base list, which also takes the view off its restricted rows; a caller
// that wants to keep the restriction must set current_ back. Lists or sort orders the view owns
// are not freed here, so DropOwnOrder goes first.
void CMAPITable::SetDefaultOrder() {
    sorted_ = table_->BaseList();
    current_ = sorted_;
    sortOrder_ = table_->DefaultSortOrder();
    UpdateFetchItems();
}

// Must run after each change to columns_ or sortOrder_, because fetches rely on the stored result
// to know what a row needs. The union is built in a local and stored once, so a reader of
// fetchItems_ does not see it half built.
void CMAPITable::UpdateFetchItems() {
    TableFetchItems items = 0;
    for (const ULONG tag : columns_) {
        if (!IsNullColumn(tag)) {
            items |= TableFetchItemsOf(tag);
        }
    }
    // The sort keys too: a row placed or compared by its own values must hold them.
    if (sortOrder_ != nullptr) {
        for (ULONG k = 0; k < sortOrder_->cSorts; ++k) {
            items |= TableFetchItemsOf(sortOrder_->aSort[k].ulPropTag);
        }
    }
    fetchItems_.store(items);
}

// Frees what the view owns of its order and falls back to the default sort order. current_ is left
// alone and may still point at the freed list, so callers must set it again before reading rows.
void CMAPITable::DropOwnOrder() {
    ownSorted_.reset();
    // After the reset above sorted_ may point at freed memory; it is only compared by address here
    // and then set to null, not followed.
    if (sorted_ != table_->BaseList()) {
        sorted_ = nullptr;
    }
    if (ownSortOrder_ != nullptr) {
        FreeOwnSortOrder();
    }
    sortOrder_ = table_->DefaultSortOrder();
    UpdateFetchItems();
}

void CMAPITable::FreeOwnSortOrder() {
    HeapFreeBlock(&ownSortOrder_);
    // The cached keys are recognised by the address of their sort order. A later order could be
    // allocated at the address just freed and would then be taken for the old one, so the mark has
    // to go together with the block.
    placementSortOf_ = nullptr;
}

// Returns the sort keys as command text, written once per sort order and reused until sortOrder_
// points elsewhere. The buffer stays the view's property, and its text changes when a later call
// rewrites it.
HRESULT CMAPITable::PlacementSortKeys(CommandBuffer** keys) {
    *keys = nullptr;
    if (placementSort_ == nullptr) {
        placementSort_ = std::make_unique<CommandBuffer>();
    }
    // Null is also the mark for nothing cached, so a null sortOrder_ is written anew each time
    // instead of matching that mark.
    if (placementSortOf_ != sortOrder_ || sortOrder_ == nullptr) {
        // Cleared before writing: if WriteSortKeys fails, the half-written buffer is not taken for
        // valid keys by the next call.
        placementSortOf_ = nullptr;
        placementSort_->Init();
        const HRESULT result = WriteSortKeys(placementSort_.get(), sortOrder_);
        if (FAILED(result)) {
            return result;
        }
        placementSortOf_ = sortOrder_;
    }
    *keys = placementSort_.get();
    return S_OK;
}

void CMAPITable::SetDefaultColumns() {
    std::vector<ULONG> columns(std::begin(kDefaultColumns), std::end(kDefaultColumns));
    if (!table_->Unicode()) {
        // Only the type half of the tag changes: PR_SUBJECT goes from 0x0037001F to 0x0037001E.
        for (ULONG& tag : columns) {
            if (PROP_TYPE(tag) == PT_UNICODE) {
                tag = CHANGE_PROP_TYPE(tag, PT_STRING8);
            }
        }
    }
    std::unordered_map<ULONG, int> map;
    for (std::size_t k = 0; k < columns.size(); ++k) {
        // Keyed by identifier without the type, so that ProjectRow finds the column even when the
        // stored value has the other string type.
        map[PROP_ID(columns[k])] = static_cast<int>(k);
    }
    columns_ = std::move(columns);
    columnMap_ = std::move(map);
    entryIdOnly_ = false;
    UpdateFetchItems();
}

HRESULT CMAPITable::ReplaceColumns(const SPropTagArray& columns) {
    // Built aside and swapped in: a failure keeps the previous columns.
    std::vector<ULONG> tags(columns.aulPropTag, columns.aulPropTag + columns.cValues);
    std::unordered_map<ULONG, int> map;
    for (std::size_t k = 0; k < tags.size(); ++k) {
        map[PROP_ID(tags[k])] = static_cast<int>(k);
    }
    // The entry ID can be put together from the folder's ID and the UID (see Placeholder), so a
    // view that shows nothing else lets QueryRowsLocked skip the fetch.
    const bool entryIdOnly = tags.size() == 1 && PROP_ID(tags[0]) == PROP_ID(PR_ENTRYID);
    columns_ = std::move(tags);
    columnMap_ = std::move(map);
    entryIdOnly_ = entryIdOnly;
    UpdateFetchItems();
    return S_OK;
}

int CMAPITable::ColumnIndex(ULONG id) const {
    const auto found = columnMap_.find(id);
    return found == columnMap_.end() ? -1 : found->second;
}

// Builds one output row in column order from a stored row whose values may come in any order. The
// strings and binaries are chained to the values array with MAPIAllocateMore, so one
// MAPIFreeBuffer of that array frees the whole row, on the error paths here as well as for the
// caller.
HRESULT CMAPITable::ProjectRow(SRow* out, const SRow& source) const {
    const ULONG count = static_cast<ULONG>(columns_.size());
    SPropValue* values = nullptr;
    HRESULT result =
        MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * std::max<ULONG>(count, 1)), reinterpret_cast<void**>(&values));
    if (FAILED(result)) {
        return result;
    }
    // Each column starts out as not found. Columns the source has no value for, or none of a
    // fitting type, simply keep this state, which is how a MAPI table reports a missing property.
    for (ULONG k = 0; k < count; ++k) {
        values[k] = SPropValue{};
        if (IsNullColumn(columns_[k])) {
            values[k].ulPropTag = PR_NULL;
        } else {
            values[k].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(columns_[k]));
            values[k].Value.err = MAPI_E_NOT_FOUND;
        }
    }
    for (ULONG s = 0; s < source.cValues; ++s) {
        const SPropValue& value = source.lpProps[s];
        const int index = ColumnIndex(PROP_ID(value.ulPropTag));
        if (index < 0 || IsNullColumn(columns_[static_cast<std::size_t>(index)])) {
            continue;
        }
        const ULONG column = columns_[static_cast<std::size_t>(index)];
        SPropValue& target = values[index];
        ULONG wanted = PROP_TYPE(column);
        SPropValue single{};
        const SPropValue* from = &value;
        // Both bits, 0x1000 and 0x2000, must be set, so an ordinary multi-valued column does not
        // come this way. Clearing them turns a wanted type of 0x301F into 0x001F, which is then
        // matched against the single element.
        if ((column & MVI_FLAG) == MVI_FLAG) {
            // A multi-value instance column shows the first element of the multi-valued source.
            wanted &= ~MVI_FLAG;
            if ((PROP_TYPE(value.ulPropTag) & MV_FLAG) == 0 || value.Value.MVl.cValues == 0 ||
                !FirstElementOf(value, &single)) {
                continue;
            }
            from = &single;
        }
        const ULONG have = PROP_TYPE(from->ulPropTag);
        // A column of type PT_UNSPECIFIED takes whatever type the stored value has, and the tag
        // shown then carries that real type.
        if (wanted == PT_UNSPECIFIED || wanted == have) {
            result = PropCopyMore(&target, from, MAPIAllocateMore, values);
            if (FAILED(result)) {
                MAPIFreeBuffer(values);
                return result;
            }
            // The copy brought the source's tag with it; the tag is built again from the column's
            // identifier and the type actually shown.
            target.ulPropTag = PROP_TAG(wanted == PT_UNSPECIFIED ? have : wanted, PROP_ID(column));
        } else if ((wanted == PT_UNICODE && have == PT_STRING8) || (wanted == PT_STRING8 && have == PT_UNICODE)) {
            result = ConvertTableString(*from, wanted == PT_UNICODE, values, &target);
            if (FAILED(result)) {
                MAPIFreeBuffer(values);
                return result;
            }
            target.ulPropTag = PROP_TAG(wanted, PROP_ID(column));
        }
        // Any other type stays PT_ERROR / MAPI_E_NOT_FOUND: a value is never shown under a type
        // it does not have.
    }
    // The output row is written only once all values are in place, so a failed call leaves it
    // untouched and owns nothing.
    out->ulAdrEntryPad = 0;
    out->cValues = count;
    out->lpProps = values;
    return S_OK;
}

// A bookmark is the address of a slot in bookmarks_. The handle is only compared with the slots'
// addresses and not followed, so an unknown one gives null. A slot with UID 0 or position -1 is
// free and gives null too.
CMAPITable::Bookmark* CMAPITable::FindBookmark(BOOKMARK bookmark) {
    for (Bookmark& slot : bookmarks_) {
        if (reinterpret_cast<BOOKMARK>(&slot) == bookmark) {
            return slot.uid != 0 && slot.position != -1 ? &slot : nullptr;
        }
    }
    return nullptr;
}

// Needed after each sort or restriction, since positions then name other rows. The value -1
// matches no row, so the next read does not count as going on from an earlier one and fetches its
// window alone.
void CMAPITable::ResetBookmarks() {
    for (Bookmark& slot : bookmarks_) {
        slot = Bookmark{};
    }
    position_ = 0;
    readOnFrom_ = -1;
    fetchAhead_ = 0;
}

// Takes a 64-bit value so that a position plus a large count cannot overflow before it is limited.
// The size itself is allowed and means after the last row: with 10 rows the results run from 0 to
// 10.
LONG CMAPITable::ClampPosition(std::int64_t value) const {
    const auto size = static_cast<std::int64_t>(current_->Size());
    return static_cast<LONG>(std::clamp<std::int64_t>(value, 0, size));
}

// Writes the sort part at the start of a command. Callers append the charset and the search
// criteria after it, as the IMAP SORT extension orders them.
HRESULT CMAPITable::WriteSortKeys(CommandBuffer* command, const SSortOrderSet* order) const {
    SortCriteriaWriter writer = SortCriteriaWriter::Begin(command);
    return writer.Write(order);
}

// Ends the command line and runs it, so the criteria must be complete. The callers here pass a new
// list and move it into the view only on success, which keeps a failed command from harming the
// lists in use.
HRESULT CMAPITable::ServerList(CommandBuffer& command, UidArray* uids) {
    command.AppendCRLF();
    const StoreEntryId folder = table_->Folder()->EntryId();
    return table_->Folder()->BackEnd()->SearchOrSort(folder, command, uids);
}

// ---- IUnknown

HRESULT CMAPITable::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    // Both interfaces get the same pointer, as COM asks: callers compare IUnknown pointers to tell
    // whether two interfaces belong to one object.
    if (iid == IID_IUnknown || iid == IID_IMAPITable) {
        AddRef();
        *object = static_cast<IMAPITable*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CMAPITable::AddRef() {
    CGeneric::ScopedLock view(generic_);
    return generic_.AddRefCount();
}

ULONG CMAPITable::Release() {
    ULONG left = 0;
    {
        // The lock works on generic_, which is a member of the view. Its scope has to end before
        // the view is destroyed below.
        CGeneric::ScopedLock view(generic_);
        left = generic_.ReleaseCount();
    }
    if (left == 0) {
        // The caller's callback may drop the last reference on the folder behind the table data,
        // whose parts the view's own clean-up still reads: the view is destroyed first, the table
        // data kept for the callback, which gets the view's address only to tell it apart. The
        // view's memory is freed only after the callback, so that the address it gets is still
        // this view's and not one that a view opened in the meantime was given.
        CALLERRELEASE* release = release_;
        const ULONG_PTR data = callerData_;
        CMTableData* table = table_;
        LPMAPITABLE self = this;
        void* storage = this;
        // The destructor gives up the view's own reference, so a second one is taken first; it
        // holds the table data until the callback has returned.
        table->AddRef();
        this->~CMAPITable();
        if (release != nullptr) {
            release(data, table, self);
        }
        table->Release();
        ::operator delete(storage);
    }
    return left;
}

// ---- IMAPITable

HRESULT CMAPITable::GetLastError(HRESULT result, ULONG flags, LPMAPIERROR* error) {
    // Like the methods below, this hands Run a lock level, a parameter check and the work itself.
    // Methods that use only the view's own columns, bookmarks or error state take kView; those
    // that read or change the row list take kFull, since that list may be the one shared through
    // the table data.
    return Run(
        "CMAPITable::GetLastError", Locking::kView,
        [&] { return HrValidateParameters(IMAPITable_GetLastError, result, flags, error); },
        [&] { return BuildMapiError(generic_, result, flags, error); });
}

// Sorting and restricting finish within their own calls, so the status is complete whenever a
// caller can ask. The type is dynamic because rows change with the folder.
HRESULT CMAPITable::GetStatus(ULONG* status, ULONG* type) {
    return Run(
        "CMAPITable::GetStatus", Locking::kView,
        [&] { return HrValidateParameters(IMAPITable_GetStatus, status, type); },
        [&] {
            *status = TBLSTAT_COMPLETE;
            *type = TBLTYPE_DYNAMIC;
            return S_OK;
        });
}

HRESULT CMAPITable::SetColumns(LPSPropTagArray columns, ULONG flags) {
    return Run(
        "CMAPITable::SetColumns", Locking::kView,
        [&] { return HrValidateParameters(IMAPITable_SetColumns, columns, flags); },
        [&] {
            // An exception is turned into a result here rather than left to Run, so that
            // NotifyDone still hears of a failed change. If both fail, the caller gets the error
            // of the change itself.
            const HRESULT result = CatchAndMap("CMAPITable::ReplaceColumns", [&] { return ReplaceColumns(*columns); });
            const HRESULT told = NotifyDone(TABLE_SETCOL_DONE, result);
            return FAILED(result) ? result : told;
        });
}

HRESULT CMAPITable::QueryColumns(ULONG flags, LPSPropTagArray* columns) {
    return Run(
        "CMAPITable::QueryColumns", Locking::kView,
        [&] { return HrValidateParameters(IMAPITable_QueryColumns, flags, columns); },
        [&] {
            const auto count = static_cast<ULONG>(columns_.size());
            SPropTagArray* copy = nullptr;
            // The caller gets a copy in MAPI memory to free with MAPIFreeBuffer. Room for at least
            // one tag is asked for, so that an empty column list does not lead to a degenerate
            // size.
            const HRESULT result = MAPIAllocateBuffer(
                static_cast<ULONG>(CbNewSPropTagArray(std::max<ULONG>(count, 1))), reinterpret_cast<void**>(&copy));
            if (FAILED(result)) {
                return result;
            }
            copy->cValues = count;
            std::copy(columns_.begin(), columns_.end(), copy->aulPropTag);
            *columns = copy;
            return S_OK;
        });
}

// Counts the rows of current_, so under a restriction only the matching messages.
HRESULT CMAPITable::GetRowCount(ULONG flags, ULONG* count) {
    return Run(
        "CMAPITable::GetRowCount", Locking::kFull,
        [&] { return HrValidateParameters(IMAPITable_GetRowCount, flags, count); },
        [&] {
            *count = static_cast<ULONG>(current_->Size());
            return S_OK;
        });
}

// Moves the cursor to a base row plus a count and reports the distance really moved. With 10 rows
// and the cursor at 8, a count of 5 aims at 13, stops at 10 and reports 2.
HRESULT CMAPITable::SeekRow(BOOKMARK origin, LONG count, LONG* sought) {
    return Run(
        "CMAPITable::SeekRow", Locking::kFull,
        [&] { return HrValidateParameters(IMAPITable_SeekRow, origin, count, sought); },
        [&]() -> HRESULT {
            const auto n = static_cast<std::int64_t>(current_->Size());
            const std::int64_t p = position_;
            // An empty table succeeds with no movement before the origin is looked at, so even a
            // bookmark that no longer exists is accepted here.
            if (n == 0) {
                position_ = 0;
                if (sought != nullptr) {
                    *sought = 0;
                }
                return S_OK;
            }
            HRESULT result = S_OK;
            std::int64_t base = 0;
            if (origin == BOOKMARK_BEGINNING) {
                base = 0;
            } else if (origin == BOOKMARK_CURRENT) {
                base = p;
                // Rows may have gone since the cursor was set. The end then serves as the base,
                // and the warning tells the caller that the count did not start from where it
                // expected.
                if (p > n) {
                    base = n;
                    result = MAPI_W_POSITION_CHANGED;
                }
            } else if (origin == BOOKMARK_END) {
                base = n;
            } else {
                Bookmark* slot = FindBookmark(origin);
                if (slot == nullptr) {
                    return MAPI_E_INVALID_BOOKMARK;
                }
                // The UID decides whether the bookmark still stands on its row. If two messages
                // arrive above row 5, its UID is found again at 7, the slot is corrected and the
                // caller is warned once; later seeks find it in place. A message that has left the
                // list makes the bookmark invalid.
                const bool inPlace = slot->position < n && current_->GetAt(static_cast<std::size_t>(slot->position)) == slot->uid;
                if (!inPlace) {
                    const std::ptrdiff_t moved = current_->Find(slot->uid);
                    if (moved < 0) {
                        return MAPI_E_INVALID_BOOKMARK;
                    }
                    slot->position = static_cast<LONG>(moved);
                    result = MAPI_W_POSITION_CHANGED;
                }
                base = slot->position;
            }
            // base is 64-bit, so adding even the largest count does not wrap before the clamp.
            position_ = ClampPosition(base + count);
            if (sought != nullptr) {
                *sought = static_cast<LONG>(position_ - base);
            }
            return result;
        });
}

HRESULT CMAPITable::SeekRowApprox(ULONG numerator, ULONG denominator) {
    return Run(
        "CMAPITable::SeekRowApprox", Locking::kFull,
        [&] { return HrValidateParameters(IMAPITable_SeekRowApprox, numerator, denominator); },
        [&] {
            const auto n = static_cast<std::int64_t>(current_->Size());
            std::int64_t target = 0;
            if (numerator == 0) {
                target = 0;
            } else if (numerator == denominator) {
                target = n;
            } else {
                // The product is formed in double, where two 32-bit factors cannot overflow, and
                // the fraction is cut off: 1/3 of 10 rows gives row 3. The full fraction is
                // handled above so that rounding cannot miss the end.
                target = static_cast<std::int64_t>(static_cast<double>(numerator) * static_cast<double>(n) /
                                                   static_cast<double>(denominator));
            }
            position_ = ClampPosition(target);
            return S_OK;
        });
}

HRESULT CMAPITable::QueryPosition(ULONG* row, ULONG* numerator, ULONG* denominator) {
    return Run(
        "CMAPITable::QueryPosition", Locking::kFull,
        [&] { return HrValidateParameters(IMAPITable_QueryPosition, row, numerator, denominator); },
        [&] {
            const auto n = static_cast<ULONG>(current_->Size());
            // An empty table has no current row, so the row number is all ones. The fraction is
            // 0/1 rather than 0/0, which keeps the denominator usable for SeekRowApprox. With the
            // cursor after the last of n rows, the fraction is n/n.
            if (n == 0) {
                *row = 0xFFFFFFFF;
                *numerator = 0;
                *denominator = 1;
            } else {
                *row = static_cast<ULONG>(position_);
                *numerator = static_cast<ULONG>(position_);
                *denominator = n;
            }
            return S_OK;
        });
}

HRESULT CMAPITable::FindRow(LPSRestriction restriction, BOOKMARK origin, ULONG flags) {
    return Run(
        "CMAPITable::FindRow", Locking::kFull,
        [&] { return HrValidateParameters(IMAPITable_FindRow, restriction, origin, flags); },
        [&] {
            try {
                return FindRowLocked(restriction, origin, flags);
            } catch (const CAException& e) {
                // A search that throws E_INVALIDARG is answered as one without a match; other
                // codes are thrown on.
                if (e.Code() == E_INVALIDARG) {
                    return MAPI_E_NOT_FOUND;
                }
                throw;
            }
        });
}

// Finds the matching row nearest to the origin in the view's own order. A key that holds the UID
// is resolved locally; any other restriction is sent to the server, which names the matching
// messages, and current_ then gives their positions. The cursor moves only when a row is found.
HRESULT CMAPITable::FindRowLocked(LPSRestriction restriction, BOOKMARK origin, ULONG flags) {
    if (current_->Empty()) {
        return MAPI_E_NOT_FOUND;
    }
    const bool forward = (flags & DIR_BACKWARD) == 0;
    UidArray set;
    HRESULT searched = S_OK;
    std::uint32_t direct = 0;
    const bool isDirect = DirectLookupUid(*restriction, &direct);
    if (isDirect) {
        set.Add(direct);
    } else {
        CommandBuffer command;
        command.Init();
        HRESULT result = WriteSortKeys(&command, sortOrder_);
        if (FAILED(result)) {
            return result;
        }
        SearchCriteriaWriter writer;
        command.Append(" UTF-8 ");
        // Under a restriction both conditions go into one pair of parentheses, the one sought
        // first and the view's own after it; IMAP joins criteria written side by side with AND.
        // The command then ends in the form UTF-8 (sought restriction).
        if (!restriction_.empty()) {
            command.AppendChar('(');
        }
        writer.Init(&command);
        result = RestrictionToSearchCriteria(&writer, restriction);
        if (FAILED(result)) {
            return result;
        }
        if (!restriction_.empty()) {
            command.AppendChar(' ').Append(restriction_.c_str()).AppendChar(')');
        }
        searched = ServerList(command, &set);
        if (FAILED(searched)) {
            return searched;
        }
    }
    const SPropValue* subject = isDirect ? nullptr : EqualSubjectOf(*restriction);
    // Each further pass has taken one UID out of the set, so the loop ends at the latest when the
    // set is empty. When "Report" is sought and the first candidate reads "Report 2", that UID is
    // dropped and the next candidate is tried.
    for (;;) {
        HRESULT status = S_OK;
        const std::ptrdiff_t found = FindFirstListed(set, origin, forward, isDirect, &status);
        if (found < 0) {
            // A failure status here means an invalid bookmark; without one the set simply holds no
            // row in the wanted direction.
            return FAILED(status) ? status : MAPI_E_NOT_FOUND;
        }
        if (subject != nullptr) {
            bool whole = false;
            const HRESULT compared = SubjectEquals(current_->GetAt(static_cast<std::size_t>(found)), *subject,
                                                   restriction->res.resProperty.ulPropTag, &whole);
            if (FAILED(compared)) {
                return compared;
            }
            if (!whole) {
                // The subject only contains the text: the next row the server named.
                (void)set.Remove(current_->GetAt(static_cast<std::size_t>(found)));
                continue;
            }
        }
        position_ = ClampPosition(found);
        return status;
    }
}

// Compares a message's subject as a whole with the wanted text. The row is first brought into the
// shared table data with just the items this tag needs, then read back by its instance key. A row
// without a usable subject leaves the result false.
HRESULT CMAPITable::SubjectEquals(std::uint32_t uid, const SPropValue& wanted, ULONG tag, bool* equal) {
    *equal = false;
    UidArray one;
    one.Add(uid);
    HRESULT result = table_->FetchRows(one, TableFetchItemsOf(tag));
    if (FAILED(result)) {
        return result;
    }
    BYTE key[8];
    table_->InstanceKey(uid, key);
    SPropValue index{};
    index.ulPropTag = PR_INSTANCE_KEY;
    index.Value.bin = {8, key};
    LPSRow row = nullptr;
    result = table_->HrQueryRow(&index, &row, nullptr);
    if (result == MAPI_E_NOT_FOUND) {
        // Gone meanwhile: no row to take.
        return S_OK;
    }
    if (FAILED(result)) {
        return result;
    }
    std::u16string wantedText;
    std::u16string rowText;
    // The stored subject and the wanted text may differ in string type, so both are converted to
    // UTF-16 before the comparison, which ignores case.
    for (ULONG k = 0; row != nullptr && k < row->cValues; ++k) {
        const SPropValue& value = row->lpProps[k];
        const ULONG type = PROP_TYPE(value.ulPropTag);
        if (PROP_ID(value.ulPropTag) == PROP_ID(tag) && (type == PT_UNICODE || type == PT_STRING8) &&
            SUCCEEDED(StringValueToWide(value, &rowText)) &&
            SUCCEEDED(StringValueToWide(wanted, &wantedText))) {
            *equal = lstrcmpiW(reinterpret_cast<LPCWSTR>(rowText.c_str()),
                               reinterpret_cast<LPCWSTR>(wantedText.c_str())) == 0;
            break;
        }
    }
    MAPIFreeBuffer(row);
    return S_OK;
}

// Returns a position in current_, or -1. The status is set to an error only when the origin is a
// bookmark that can no longer be placed, which lets the caller tell that from a plain miss.
std::ptrdiff_t CMAPITable::FindFirstListed(const UidArray& set, BOOKMARK origin, bool forward, bool isDirect,
                                           HRESULT* status) {
    if (set.Empty()) {
        return -1;
    }
    std::ptrdiff_t found = -1;
    // Nothing lies before the beginning or after the end, so a backward search from the first and
    // a forward one from the last give -1 without a scan.
    if (origin == BOOKMARK_BEGINNING) {
        found = forward ? current_->FindFirstOf(0, set, true) : -1;
    } else if (origin == BOOKMARK_END) {
        found = forward ? -1 : current_->FindFirstOf(current_->Size(), set, false);
    } else if (origin == BOOKMARK_CURRENT) {
        found = current_->FindFirstOf(static_cast<std::size_t>(position_), set, forward);
    } else {
        Bookmark* slot = FindBookmark(origin);
        if (slot == nullptr) {
            *status = MAPI_E_INVALID_BOOKMARK;
            return -1;
        }
        const auto n = static_cast<LONG>(current_->Size());
        // The bookmark is checked by UID and placed again as in SeekRow. A direct look-up by key
        // reports plain success even if the bookmark had moved; other searches return the position
        // warning.
        if (slot->position >= n || current_->GetAt(static_cast<std::size_t>(slot->position)) != slot->uid) {
            const std::ptrdiff_t moved = current_->Find(slot->uid);
            if (moved < 0) {
                *status = MAPI_E_INVALID_BOOKMARK;
                return -1;
            }
            slot->position = static_cast<LONG>(moved);
            *status = isDirect ? S_OK : MAPI_W_POSITION_CHANGED;
        }
        found = current_->FindFirstOf(static_cast<std::size_t>(slot->position), set, forward);
    }
    return found;
}

HRESULT CMAPITable::Restrict(LPSRestriction restriction, ULONG flags) {
    return Run(
        "CMAPITable::Restrict", Locking::kFull,
        [&] { return HrValidateParameters(IMAPITable_Restrict, restriction, flags); },
        [&] {
            HRESULT result = CatchAndMap("CMAPITable::Restrict", [&] { return RestrictLocked(restriction); });
            if (FAILED(result)) {
                // The text must go along with the restriction: FindRowLocked and SortTableLocked
                // add it to their commands whenever it is not empty.
                restriction_.clear();
                // After a failure the view shows its unrestricted rows again. When their order is
                // unknown (sorted_ is null), it returns to the default order, which needs no
                // further command to the server.
                if (sorted_ != nullptr) {
                    current_ = sorted_;
                } else {
                    DropOwnOrder();
                    SetDefaultOrder();
                }
                // An empty view restricted stays empty, except for the folder's changes: they
                // list the messages removed since the key, which an empty folder does not show.
                if (current_->Empty() && !AsksForChanges(restriction)) {
                    result = S_OK;
                }
            }
            // Done after a failure too, because current_ may have changed lists on either path.
            ResetBookmarks();
            const HRESULT told = NotifyDone(TABLE_RESTRICT_DONE, result);
            return FAILED(result) ? result : told;
        });
}

// A null restriction lifts the current one; any other is translated to search criteria and run by
// the server. current_ moves to the new list only after the search has succeeded, and Restrict
// puts the view in order after a failure.
HRESULT CMAPITable::RestrictLocked(LPSRestriction restriction) {
    if (restriction == nullptr) {
        restriction_.clear();
        if (sorted_ != nullptr) {
            current_ = sorted_;
            return S_OK;
        }
        // Reached when the view was sorted under its restriction: only the matching rows have been
        // put in the new order, so the whole folder is now asked for in that order.
        CommandBuffer command;
        command.Init();
        HRESULT result = WriteSortKeys(&command, sortOrder_);
        if (FAILED(result)) {
            return result;
        }
        command.Append(" UTF-8 ALL");
        auto whole = std::make_unique<UidArray>();
        result = ServerList(command, whole.get());
        if (FAILED(result)) {
            return result;
        }
        ownSorted_ = std::move(whole);
        // Indexed now: every new or changed message will be looked for in the view's own order.
        ownSorted_->BuildIndex();
        sorted_ = ownSorted_.get();
        current_ = sorted_;
        return S_OK;
    }
    restricted_.RemoveAll();
    restriction_.clear();
    CommandBuffer criteria;
    criteria.Init();
    SearchCriteriaWriter writer;
    writer.Init(&criteria);
    HRESULT result = RestrictionToSearchCriteria(&writer, restriction);
    if (FAILED(result)) {
        return result;
    }
    // Kept as text so that later sorts and finds can repeat the restriction without the caller's
    // structure, which need not outlive this call. SearchRestriction reads both this and
    // plainSearch_, so they are set before it runs.
    restriction_ = std::string(criteria.Text());
    plainSearch_ = writer.PlainSearchOnly();
    result = SearchRestriction();
    if (FAILED(result)) {
        return result;
    }
    current_ = &restricted_;
    return S_OK;
}

HRESULT CMAPITable::SearchRestriction() {
    CommandBuffer command;
    command.Init();
    // A plain search goes out as UID SEARCH, without sort keys, so its rows come in the server's
    // search order and not in that of sortOrder_. restrictedInUidOrder_ records this below.
    if (plainSearch_) {
        command.Append(" UID SEARCH ").Append(restriction_.c_str());
    } else {
        const HRESULT written = WriteSortKeys(&command, sortOrder_);
        if (FAILED(written)) {
            return written;
        }
        command.Append(" UTF-8 ").Append(restriction_.c_str());
    }
    UidArray found;
    const HRESULT result = ServerList(command, &found);
    if (FAILED(result)) {
        return result;
    }
    // Moved in only after success: a failed search leaves the previous restricted rows as they
    // were.
    restricted_ = std::move(found);
    restricted_.BuildIndex();
    restrictedInUidOrder_ = plainSearch_;
    return S_OK;
}

HRESULT CMAPITable::CreateBookmark(BOOKMARK* bookmark) {
    return Run(
        "CMAPITable::CreateBookmark", Locking::kFull,
        [&] { return HrValidateParameters(IMAPITable_CreateBookmark, bookmark); },
        [&]() -> HRESULT {
            // On an empty table or after the last row there is no UID to hold on to, so a
            // predefined bookmark is given and no slot is used up.
            const auto n = static_cast<LONG>(current_->Size());
            if (n == 0) {
                *bookmark = BOOKMARK_BEGINNING;
                return S_OK;
            }
            if (position_ >= n) {
                *bookmark = BOOKMARK_END;
                return S_OK;
            }
            for (Bookmark& slot : bookmarks_) {
                if (slot.uid == 0 || slot.position == -1) {
                    // Position and UID are stored together: the position finds the row quickly,
                    // the UID proves that it is still the same one. The slot's address becomes the
                    // handle, so slots must not move in memory while the view lives.
                    slot.position = position_;
                    slot.uid = current_->GetAt(static_cast<std::size_t>(position_));
                    *bookmark = reinterpret_cast<BOOKMARK>(&slot);
                    return S_OK;
                }
            }
            // All slots are taken; the caller has to free a bookmark, or sort or restrict the
            // table, before another can be made.
            return MAPI_E_UNABLE_TO_COMPLETE;
        });
}

HRESULT CMAPITable::FreeBookmark(BOOKMARK bookmark) {
    return Run(
        "CMAPITable::FreeBookmark", Locking::kView,
        [&] { return HrValidateParameters(IMAPITable_FreeBookmark, bookmark); },
        [&]() -> HRESULT {
            if (bookmark == BOOKMARK_BEGINNING || bookmark == BOOKMARK_CURRENT || bookmark == BOOKMARK_END) {
                return S_OK;
            }
            for (Bookmark& slot : bookmarks_) {
                // Unlike FindBookmark, this accepts a slot that is already free. A client may thus
                // free a bookmark that a sort or restriction has cleared in the meantime and still
                // get success.
                if (reinterpret_cast<BOOKMARK>(&slot) == bookmark) {
                    slot = Bookmark{};
                    return S_OK;
                }
            }
            return MAPI_E_INVALID_BOOKMARK;
        });
}

HRESULT CMAPITable::SortTable(LPSSortOrderSet order, ULONG flags) {
    // Checked before Run because the category count is read from the order right below; Run then
    // gets a check that does nothing.
    const HRESULT valid = HrValidateParameters(IMAPITable_SortTable, order, flags);
    if (FAILED(valid)) {
        return valid;
    }
    // Grouped tables are refused before anything is touched, so the view keeps its order, cursor
    // and bookmarks.
    if (order->cCategories != 0) {
        return FinishMapiMethod(generic_, MAPI_E_NO_SUPPORT);
    }
    return Run(
        "CMAPITable::SortTable", Locking::kFull, [] { return S_OK; },
        [&] {
            const HRESULT result = CatchAndMap("CMAPITable::SortTable", [&] { return SortTableLocked(order); });
            // Runs whatever the outcome, even when the order asked for was already in place: a
            // successful or failed sort both put the cursor back on the first row.
            ResetBookmarks();
            const HRESULT told = NotifyDone(TABLE_SORT_DONE, result);
            return FAILED(result) ? result : told;
        });
}

// Picks the cheapest way to the new order: nothing when it is in place, the base list when no keys
// are given, a reversal of the lists at hand when only the direction differs, and a server sort
// otherwise.
HRESULT CMAPITable::SortTableLocked(LPSSortOrderSet order) {
    if (order->cSorts == 0) {
        if (IsDefaultOrder()) {
            return S_OK;
        }
        DropOwnOrder();
        // Read first, because SetDefaultOrder points current_ at the base list. restricted_ itself
        // keeps its UIDs through that call.
        const bool restricted = IsRestricted();
        SetDefaultOrder();
        if (restricted) {
            // The restricted rows take the default order, without asking the server again.
            const std::vector<std::uint32_t>& members = restricted_.Stored();
            const std::unordered_set<std::uint32_t> kept(members.begin(), members.end());
            UidArray reordered;
            // Walking the base list gives the order, the set gives the membership: with a base
            // list of 9, 7, 5, 3 and restricted rows 3 and 7, the result is 7, 3. A UID that is no
            // longer in the base list drops out.
            for (const std::uint32_t uid : table_->BaseList()->Logical()) {
                if (kept.contains(uid)) {
                    reordered.Add(uid);
                }
            }
            restricted_ = std::move(reordered);
            restricted_.BuildIndex();
            restrictedInUidOrder_ = false;
            current_ = &restricted_;
        }
        return S_OK;
    }
    const SortOrderRelation relation = CompareSortOrders(order, sortOrder_);
    // An equal order is normally done already. The exception is an unrestricted view on a base
    // list that runs oldest first: it carries the default order's name but not its sequence, so it
    // goes on to a server sort.
    if (relation == SortOrderRelation::kEqual && !(IsDefaultOrder() && !IsRestricted() && BaseListOldestFirst())) {
        return S_OK;
    }
    // The view keeps its order beyond this call, so it needs a copy of its own. Until the copy is
    // stored in ownSortOrder_, a failing path has to free it.
    SSortOrderSet* copy = nullptr;
    HRESULT result = CopySortOrderSet(order, &copy);
    if (FAILED(result)) {
        return result;
    }
    // A view that reads the base list directly is left out, since reversing that list would turn
    // it round for the other users of the table data as well.
    if (relation == SortOrderRelation::kReversed && (!IsDefaultOrder() || IsRestricted())) {
        current_->ToggleReversed();
        // Without a restriction current_ and sorted_ are the same list, and a second toggle would
        // undo the first; hence the test for a restriction.
        if (IsRestricted() && ownSorted_ != nullptr && sorted_ == ownSorted_.get()) {
            // The unrestricted rows follow the new order too, for when the restriction ends.
            sorted_->ToggleReversed();
        }
        if (IsDefaultOrder()) {
            // Under a restriction in default order: the base list is shared and never reversed;
            // the view now sorts on its own, with the restricted rows reversed.
            sorted_ = nullptr;
        }
        if (ownSortOrder_ != nullptr) {
            FreeOwnSortOrder();
        }
        ownSortOrder_ = copy;
        sortOrder_ = copy;
        UpdateFetchItems();
        return S_OK;
    }
    auto sortedUids = std::make_unique<UidArray>();
    result = CatchAndMap("CMAPITable::SortTable", [&]() -> HRESULT {
        CommandBuffer command;
        command.Init();
        HRESULT written = WriteSortKeys(&command, copy);
        if (FAILED(written)) {
            return MAPI_E_TOO_COMPLEX;
        }
        if (restriction_.empty()) {
            command.Append(" UTF-8 ALL");
        } else {
            command.Append(" UTF-8 ").Append(restriction_.c_str());
        }
        // An empty unrestricted view has nothing to sort, so the server is not asked and the new
        // list stays empty.
        if (!current_->Empty() || IsRestricted()) {
            return ServerList(command, sortedUids.get());
        }
        return S_OK;
    });
    // The view has not been changed yet, so dropping the copy is enough to keep the previous
    // order. Memory, argument and complexity errors all reach the caller as MAPI_E_TOO_COMPLEX;
    // other errors, such as those of the connection, pass unchanged.
    if (FAILED(result)) {
        HeapFreeBlock(&copy);
        return result == E_OUTOFMEMORY || result == MAPI_E_TOO_COMPLEX || result == E_INVALIDARG ? MAPI_E_TOO_COMPLEX
                                                                                                 : result;
    }
    if (ownSortOrder_ != nullptr) {
        FreeOwnSortOrder();
    }
    ownSortOrder_ = copy;
    sortOrder_ = copy;
    UpdateFetchItems();
    // The answer covers only the restricted rows. The old order of the whole folder no longer fits
    // the new keys, so it is dropped and sorted_ set to null; RestrictLocked fetches the full list
    // when the restriction is lifted.
    if (IsRestricted()) {
        restricted_ = std::move(*sortedUids);
        restrictedInUidOrder_ = false;
        ownSorted_.reset();
        sorted_ = nullptr;
        current_ = &restricted_;
    } else {
        ownSorted_ = std::move(sortedUids);
        sorted_ = ownSorted_.get();
        current_ = sorted_;
    }
    // Indexed now: every new or changed message will be looked for in the view's own order.
    current_->BuildIndex();
    return S_OK;
}

HRESULT CMAPITable::QuerySortOrder(LPSSortOrderSet*) {
    return FinishMapiMethod(generic_, MAPI_E_NO_SUPPORT);
}

HRESULT CMAPITable::QueryRows(LONG count, ULONG flags, LPSRowSet* rows) {
    return Run(
        "CMAPITable::QueryRows", Locking::kFull,
        [&] { return HrValidateParameters(IMAPITable_QueryRows, count, flags, rows); },
        [&] { return QueryRowsLocked(count, flags, rows); });
}

// Builds a minimal row for a UID the table data has no row for, projects it for the caller and
// stores it in the table data, where the next look-up by instance key finds it. The entry ID is
// real, so the message can still be named by it.
HRESULT CMAPITable::Placeholder(std::uint32_t uid, const BYTE (&key)[8], SRow* out) {
    StoreEntryId entryId = table_->Folder()->EntryId();
    entryId.type = MAPI_MESSAGE;
    // Turns the folder's ID into a message's. The folder's number must move before the UID
    // overwrites it: folder 12 and UID 40 give folderNumber 12 and objectNumber 40.
    entryId.folderNumber = entryId.objectNumber;
    entryId.objectNumber = uid;
    SPropValue values[4] = {};
    values[0].ulPropTag = PR_INSTANCE_KEY;
    values[0].Value.bin = {8, const_cast<BYTE*>(key)};
    values[1].ulPropTag = PR_MESSAGE_CLASS_W;
    values[1].Value.lpszW = const_cast<WCHAR*>(u"IPM.Note");
    values[2].ulPropTag = PR_SUBJECT_W;
    values[2].Value.lpszW = const_cast<WCHAR*>(u"Invalid message");
    values[3].ulPropTag = PR_ENTRYID;
    values[3].Value.bin = {kStoreEntryIdSize, reinterpret_cast<BYTE*>(&entryId)};
    SRow placeholder{0, 4, values};
    HRESULT result = ProjectRow(out, placeholder);
    if (FAILED(result)) {
        return result;
    }
    table_->BeginBatch();
    result = table_->HrModifyRow(&placeholder);
    table_->EndBatch();
    // Nothing of it was fetched: a view whose columns need more fetches the row.
    table_->SetRowItems(uid, 0);
    return result;
}

// Picks a window of positions, makes sure that its rows are loaded and projects them into a new
// row set. The caller's pointer stays null until the set is complete, and an early return frees
// what has been built so far.
HRESULT CMAPITable::QueryRowsLocked(LONG count, ULONG flags, LPSRowSet* rows) {
    *rows = nullptr;
    const auto n = static_cast<std::int64_t>(current_->Size());
    // Messages may have left the list since the cursor was set, so it is limited to the present
    // size.
    const std::int64_t p = std::min<std::int64_t>(position_, n);
    if (count > 20) {
        count = kRowsPerQuery;
    }
    std::int64_t first = 0;
    std::int64_t end = 0;
    // A negative count takes the rows just before the cursor, still in table order: from position
    // 30, a count of -5 gives rows 25 to 29. A count of 0 gives an empty window.
    if (count > 0) {
        first = p;
        end = std::min<std::int64_t>(p + count, n);
    } else {
        first = std::max<std::int64_t>(p + count, 0);
        end = p;
    }
    const auto window = static_cast<ULONG>(std::max<std::int64_t>(end - first, 0));
    RowSetHolder held;
    HRESULT result = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(std::max<ULONG>(window, 1))),
                                        reinterpret_cast<void**>(&held.rows));
    if (FAILED(result)) {
        return result;
    }
    // Must be set before the first early return, because the holder frees as many rows as this
    // says. It grows only after a row has been filled.
    held.rows->cRows = 0;
    if (window != 0) {
        // A reader that goes on where its last window ended reads the table to its end (a list
        // shown whole, a folder listed): each fetch then takes more rows beyond the window than
        // the one before, twice as many, up to kFetchAheadLimit, so that a whole folder costs
        // a few commands rather than one per window. Any other read fetches its window alone.
        const bool readsOn = count > 0 && first == readOnFrom_;
        bool windowMissing = false;
        // Only a gap in the window itself starts a fetch. Rows missing further on wait until a
        // window reaches them, which is what lets the rows fetched ahead save commands.
        for (std::int64_t i = first; i < end && !windowMissing; ++i) {
            windowMissing = !table_->IsLoaded(current_->GetAt(static_cast<std::size_t>(i)));
        }
        UidArray missing;
        if (windowMissing) {
            // With windows of 21 on an unloaded folder, the first read takes rows 0 to 20. The
            // next one reads on and takes 21 more than its window, rows 21 to 62. The window at 42
            // is then loaded already, and the one at 63 takes 42 extra rows.
            fetchAhead_ =
                readsOn ? std::min(std::max<std::int64_t>(2 * fetchAhead_, window), kFetchAheadLimit) : 0;
            const std::int64_t fetchEnd = std::min(end + fetchAhead_, n);
            for (std::int64_t i = first; i < fetchEnd; ++i) {
                const std::uint32_t uid = current_->GetAt(static_cast<std::size_t>(i));
                if (!table_->IsLoaded(uid)) {
                    missing.Add(uid);
                }
            }
        }
        // A view of entry IDs alone skips the fetch: rows not yet known are completed by
        // Placeholder, which needs only the folder and the UID.
        if (!entryIdOnly_ && !missing.Empty()) {
            result = table_->FetchRows(missing);
            if (FAILED(result)) {
                return result;
            }
        }
        SRow* out = held.rows->aRow;
        for (std::int64_t i = first; i < end; ++i) {
            const std::uint32_t uid = current_->GetAt(static_cast<std::size_t>(i));
            BYTE key[8];
            table_->InstanceKey(uid, key);
            SPropValue index{};
            index.ulPropTag = PR_INSTANCE_KEY;
            index.Value.bin = {8, key};
            SRow* stored = nullptr;
            result = table_->HrQueryRow(&index, &stored, nullptr);
            if (SUCCEEDED(result)) {
                result = ProjectRow(&out[held.rows->cRows], *stored);
                // The projected row holds its own copies, so the stored one can be freed right
                // away, whether the projection worked or not.
                MAPIFreeBuffer(stored);
            } else if (result == MAPI_E_NOT_FOUND) {
                result = Placeholder(uid, key, &out[held.rows->cRows]);
            }
            if (FAILED(result)) {
                return result;
            }
            ++held.rows->cRows;
        }
    }
    if ((flags & TBL_NOADVANCE) == 0 && count > 0) {
        position_ = ClampPosition(end);
        // The next read counts as reading on only if it starts exactly here; a seek in between
        // makes its start differ and stops the fetching ahead.
        readOnFrom_ = static_cast<LONG>(end);
    }
    *rows = held.rows;
    // The caller now owns the set; without this the holder would free it on return.
    held.rows = nullptr;
    return S_OK;
}

// No sort or restriction goes on after its call has returned, so there is nothing to stop.
HRESULT CMAPITable::Abort() {
    return S_OK;
}

// SortTable refuses categories, so the table has no heading rows to expand or collapse and no
// collapse state to save or restore.
HRESULT CMAPITable::ExpandRow(ULONG, LPBYTE, ULONG, ULONG, LPSRowSet*, ULONG*) {
    return FinishMapiMethod(generic_, MAPI_E_NO_SUPPORT);
}
HRESULT CMAPITable::CollapseRow(ULONG, LPBYTE, ULONG, ULONG*) {
    return FinishMapiMethod(generic_, MAPI_E_NO_SUPPORT);
}
HRESULT CMAPITable::WaitForCompletion(ULONG, ULONG, ULONG*) {
    return FinishMapiMethod(generic_, MAPI_E_NO_SUPPORT);
}
HRESULT CMAPITable::GetCollapseState(ULONG, ULONG, LPBYTE, ULONG*, LPBYTE*) {
    return FinishMapiMethod(generic_, MAPI_E_NO_SUPPORT);
}
HRESULT CMAPITable::SetCollapseState(ULONG, ULONG, LPBYTE, BOOKMARK*) {
    return FinishMapiMethod(generic_, MAPI_E_NO_SUPPORT);
}

}  // namespace sorvan

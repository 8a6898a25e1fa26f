/*
 * Keeps the rows of a folder's contents table as an ordered base list of UIDs, eight inner MAPI
 * tables that hold the row properties, and a map from stored UIDs to the items their rows were
 * fetched with. LoadUids fills the list from the server, and FetchRows has the back end fetch
 * rows, which reaches this object through functions registered at start-up. A changed or deleted
 * row updates the list, inner table and map before the registered views are notified. The back
 * end's mutex comes before the table's lock, and a thread holding that lock may take it again.
 */
#include "mapi/common/contents/contents_table_data.h"

#include <cassert>
#include <cstring>
#include <new>

#include "mapi/common/backend/back_end.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/object/generic.h"
#include "mapi/common/contents/table_view.h"
#include "mapi/protocol/command/command_buffer.h"
#include "mapi/values/ca_exception.h"
#include "mapi/values/exception_result.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// How the back end's FetchTableRows reaches this table data: it lies below and cannot name it.
const bool kContentsTableAccessRegistered = [] {
    // Runs during static initialization, as the initializer of the constant. LoadUids is passed
    // false, so a list that is already loaded is not searched for again.
    RegisterContentsTableAccess({
        [](CMTableData* table) -> ITableData* { return table; },
        [](CMTableData* table) { return table->TryBeginBatch(); },
        [](CMTableData* table) { table->EndBatch(); },
        [](CMTableData* table) { return table->LoadUids(false); },
        [](CMTableData* table) { return table->ItemsBeingFetched(); },
    });
    return true;
}();

// The UID of an 8-byte PR_INSTANCE_KEY value; false for another tag or size.
bool UidOfKey(const SPropValue* value, std::uint32_t* uid) {
    // On false, *uid is left as it was, so callers must test the result before using it.
    if (value == nullptr || value->ulPropTag != PR_INSTANCE_KEY || value->Value.bin.cb != 8 ||
        value->Value.bin.lpb == nullptr) {
        return false;
    }
    // InstanceKey puts the UID in the first four bytes; the folder number in the last four is not
    // compared here.
    std::memcpy(uid, value->Value.bin.lpb, sizeof(*uid));
    return true;
}

// The result points into the caller's array and lives no longer than it does. Null values give
// null.
const SPropValue* FindInstanceKey(ULONG count, const SPropValue* values) {
    for (ULONG k = 0; values != nullptr && k < count; ++k) {
        if (values[k].ulPropTag == PR_INSTANCE_KEY) {
            return &values[k];
        }
    }
    return nullptr;
}

// Index and row are copied shallowly: strings and binaries still belong to the caller and must
// outlive the notification. Without a row, the row member stays zeroed.
NOTIFICATION TableNotification(ULONG event, const SPropValue& index, const SRow* row) {
    NOTIFICATION notification{};
    notification.ulEventType = fnevTableModified;
    notification.info.tab.ulTableEvent = event;
    notification.info.tab.propIndex = index;
    notification.info.tab.propPrior.ulPropTag = PR_NULL;
    if (row != nullptr) {
        notification.info.tab.row = *row;
    }
    return notification;
}

}  // namespace

// Takes over the caller's reference on each inner table; the destructor releases them. The folder
// must not be null, as its kind is read here, once: a later change of the search bit does not
// reach flags_.
CMTableData::CMTableData(ITableData* const (&inner)[8], ContentsFolder* folder, ULONG flags)
    : TableDataBase(flags),
      folder_(folder),
      flags_((flags & (MAPI_UNICODE | MAPI_ASSOCIATED)) |
             ((folder->FolderKind() & kFolderKindSearch) != 0 ? kTableSearchFolder : 0)),
      lock_(1) {
    for (int k = 0; k < 8; ++k) {
        inner_[k] = inner[k];
    }
}

CMTableData::~CMTableData() {
    for (ITableData* table : inner_) {
        if (table != nullptr) {
            table->Release();
        }
    }
}

void CMTableData::Lock() NO_THREAD_SAFETY_ANALYSIS {
    WaitForLockProfiled([this]() NO_THREAD_SAFETY_ANALYSIS { lock_.Lock(); });
}

void CMTableData::Unlock() NO_THREAD_SAFETY_ANALYSIS {
    lock_.Unlock();
}

bool CMTableData::ChangeLocksHeld() {
    return folder_->BackEnd()->MutexHeldByCaller() && lock_.IsHeldByCaller();
}

// Never raises a count of 0, because Release is then already deleting the object; 0 is returned
// instead. A failed exchange reloads count, so the loop retries with the current value: if another
// thread moved it from 2 to 3, the next try is 3 to 4.
ULONG CMTableData::AddRef() {
    ULONG count = references_.load();
    while (count != 0 && !references_.compare_exchange_weak(count, count + 1)) {
    }
    return count == 0 ? 0 : count + 1;
}

ULONG CMTableData::Release() {
    const ULONG left = references_.fetch_sub(1) - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}

std::uint32_t CMTableData::FolderNumber() const {
    return folder_->EntryId().objectNumber;
}

// UID first, folder number second, both in the machine's byte order. On a little-endian machine
// UID 5 in folder 9 gives 05 00 00 00 09 00 00 00. UidOfKey depends on this layout.
void CMTableData::InstanceKey(std::uint32_t uid, BYTE (&key)[8]) const {
    const std::uint32_t folder = FolderNumber();
    std::memcpy(key, &uid, 4);
    std::memcpy(key + 4, &folder, 4);
}

// False under the local placement flag or for a search folder that is running. Kind 0x2 gives
// false; 0x10002, a stopped search, gives true, as does an ordinary folder with none of these
// bits.
bool CMTableData::UsesServerPlacement() const {
    if ((flags_.load() & kTableLocalPlacement) != 0) {
        return false;
    }
    const ULONG kind = folder_->FolderKind();
    const bool activeSearch = (kind & kFolderKindSearch) != 0 &&
                              (kind & (kFolderKindSearchStopped | kFolderKindCriteriaNeverSet)) == 0;
    return !activeSearch;
}

bool CMTableData::IsLoaded(std::uint32_t uid) {
    CMTableData::ScopedLock held(this);
    const auto found = loaded_.find(uid);
    // A row stored with fewer items than the views now show (their columns grew) is fetched again.
    return found != loaded_.end() && (FetchItems() & ~found->second) == 0;
}

// The union over the registered views; with no views it is 0, and IsLoaded then accepts any stored
// row.
TableFetchItems CMTableData::FetchItems() {
    CMTableData::ScopedLock held(this);
    TableFetchItems items = 0;
    for (const ContentsView* view : views_) {
        items |= view->FetchItems();
    }
    return items;
}

// During a fetch the set is frozen, so a view whose columns change meanwhile cannot make the
// recorded items differ from the requested ones.
TableFetchItems CMTableData::ItemsBeingFetched() {
    CMTableData::ScopedLock held(this);
    return fetching_ ? fetchingItems_ : FetchItems();
}

// Replaces the recorded items instead of merging them. A UID without a stored row is ignored, so
// this cannot mark a row as loaded.
void CMTableData::SetRowItems(std::uint32_t uid, TableFetchItems items) {
    CMTableData::ScopedLock held(this);
    if (const auto found = loaded_.find(uid); found != loaded_.end()) {
        found->second = items;
    }
}

void CMTableData::AddView(ContentsView* view) {
    CMTableData::ScopedLock held(this);
    views_.push_back(view);
}

void CMTableData::RemoveView(ContentsView* view) {
    CMTableData::ScopedLock held(this);
    std::erase(views_, view);
}

// The first view that fails ends the round and its result is returned. With no views the result is
// S_OK.
HRESULT CMTableData::NotifyRowChanges(ULONG count, const NOTIFICATION* notifications) {
    CMTableData::ScopedLock held(this);
    HRESULT result = S_OK;
    // A copy: a view that dies while its sinks are told (and unlinks itself) must not move the
    // others under the loop.
    const std::vector<ContentsView*> views = views_;
    for (ContentsView* view : views) {
        result = view->ProcessNotifications(count, notifications);
        if (FAILED(result)) {
            break;
        }
    }
    return result;
}

HRESULT CMTableData::NotifyReload() {
    NOTIFICATION reload{};
    reload.ulEventType = fnevTableModified;
    reload.info.tab.ulTableEvent = TABLE_RELOAD;
    return NotifyRowChanges(1, &reload);
}

HRESULT CMTableData::NotifyViews(const NOTIFICATION& notification) {
    // A row change reaches a view's arrays and the server's neighbour queries: the back end's
    // mutex and this lock must be held, in that order, or two threads place rows in each other's
    // way.
    assert(ChangeLocksHeld());
    return NotifyRowChanges(1, &notification);
}

// Without refresh, a second call returns at once. If the first search fails, the list becomes
// empty and counts as loaded, so only a call with refresh asks the server again; if a later
// refresh fails, the old list stays.
HRESULT CMTableData::LoadUids(bool refresh) {
    CBackEnd* backEnd = folder_->BackEnd();
    const CBackEnd::ScopedLock serverHeld(backEnd);
    CMTableData::ScopedLock held(this);
    if (baseLoaded_ && !refresh) {
        return S_OK;
    }
    UidArray loaded;
    const HRESULT result = CatchAndMap("CMTableData::LoadUids", [&]() -> HRESULT {
        CommandBuffer command;
        command.Init();
        command.Append(" UID SEARCH ALL\r\n");
        // An associated table lists the folder's associated messages: selected with that bit.
        StoreEntryId folder = folder_->EntryId();
        // Only the local copy of the entry identifier gets the bit; the folder's own is unchanged.
        folder.type = static_cast<BYTE>(folder.type | (flags_.load() & kEntryIdAssociated));
        return backEnd->Search(folder, command, &loaded);
    });
    if (SUCCEEDED(result) || !baseLoaded_) {
        // The views share the base list by address: its content changes, not the object.
        if (FAILED(result)) {
            loaded.RemoveAll();
        }
        base_ = loaded;
        baseLoaded_ = true;
        // Every new message is placed in it and every change looks for its UID there.
        base_.BuildIndex();
    }
    defaultOrder_.set.cSorts = 1;
    defaultOrder_.set.cCategories = 0;
    defaultOrder_.set.cExpanded = 0;
    defaultOrder_.set.aSort[0].ulPropTag = PR_MESSAGE_DELIVERY_TIME;
    defaultOrder_.set.aSort[0].ulOrder = TABLE_SORT_DESCEND;
    return result;
}

// Puts a new UID into the base list where the server's reverse arrival order has it, or at the
// front when the server is not asked. It does not tell the views; HrModifyRow does that
// afterwards.
void CMTableData::InsertUid(std::uint32_t uid) {
    CBackEnd* backEnd = folder_->BackEnd();
    const CBackEnd::ScopedLock serverHeld(backEnd);
    CMTableData::ScopedLock held(this);
    try {
        if (!UsesServerPlacement()) {
            base_.InsertAtFront(uid);
            return;
        }
        if (arrivalSort_.Length() == 0) {
            arrivalSort_.Init();
            arrivalSort_.Append(" UID SORT (REVERSE ARRIVAL)");
        }
        // No criteria: an empty buffer, without a block.
        CommandBuffer criteria;
        // Two neighbours come in sort order, and one of them is the UID itself. For UID 50, {50,
        // 42} places it before 42, and {61, 50} places it after 61. A single entry means it has no
        // neighbour and goes to the front.
        UidArray neighbours;
        neighbours.Reserve(2);
        const StoreEntryId folder = folder_->EntryId();
        const HRESULT result = backEnd->GetSortNeighbour(folder, arrivalSort_, criteria, uid, &neighbours);
        if (FAILED(result) || neighbours.Empty() || neighbours.Size() > 2) {
            // The server could not say where the UID goes; announced as added, it must be in
            // the list, so it goes to the end until the next reload puts it in its place.
            base_.Add(uid);
        } else if (neighbours.Size() == 1) {
            base_.InsertAtFront(uid);
        } else if (neighbours.GetAt(0) == uid) {
            (void)base_.PlaceBefore(neighbours.GetAt(1), uid);
        } else {
            (void)base_.PlaceAfter(neighbours.GetAt(0), uid);
        }
    } catch (const CAException&) {
        // The exception may have come after the UID was placed, so the check keeps it from being
        // listed twice.
        if (!base_.Contains(uid)) {
            base_.Add(uid);
        }
    } catch (const std::bad_alloc&) {
        // Nothing more can be done for the UID; the next reload brings it back.
    }
}

HRESULT CMTableData::FetchRows(const UidArray& uids, TableFetchItems extra) {
    CBackEnd* backEnd = folder_->BackEnd();
    const CBackEnd::ScopedLock serverHeld(backEnd);
    CMTableData::ScopedLock held(this);
    if (uids.Empty()) {
        return S_OK;
    }
    // HrModifyRow overwrites a row's recorded items during a fetch, so what the rows already have
    // must be asked for again or it would be lost. With views needing 0x1, extra 0x2 and one row
    // stored with 0x4, all the rows are fetched with 0x7.
    TableFetchItems items = FetchItems() | extra;
    for (std::size_t k = 0; k < uids.Size(); ++k) {
        if (const auto found = loaded_.find(uids.GetAt(k)); found != loaded_.end()) {
            items |= found->second;
        }
    }
    BeginBatch();
    // A fetch inside a fetch (a completion reading the server) keeps the outer one's items.
    const bool outer = !fetching_;
    // While fetching_ is set, ItemsBeingFetched answers with this set and HrModifyRow records it
    // for the rows it stores.
    if (outer) {
        fetching_ = true;
        fetchingItems_ = items;
    }
    const StoreEntryId folder = folder_->EntryId();
    const HRESULT result = backEnd->FetchTableRows(folder, flags_.load(), this, &uids, folder_->Names(),
                                                   folder_->ObjectFlags(), false);
    if (outer) {
        fetching_ = false;
    }
    EndBatch();
    return result;
}

// The base list stays, so the messages remain listed and IsLoaded turns false for them until they
// are fetched again. The views are not told; HrDeleteRows with TAD_ALL_ROWS empties the list as
// well.
void CMTableData::ClearRows() {
    CMTableData::ScopedLock held(this);
    for (ITableData* table : inner_) {
        ULONG count = 0;
        (void)table->HrDeleteRows(TAD_ALL_ROWS, nullptr, &count);
    }
    loaded_.clear();
}

HRESULT CMTableData::HrGetView(LPSSortOrderSet order, CALLERRELEASE* release, ULONG_PTR data, LPMAPITABLE* view) {
    if (view == nullptr) {
        return E_INVALIDARG;
    }
    *view = nullptr;
    // The sort result is ignored, so the caller gets a view even if the order was refused. The
    // view is registered only after that, and no row change reaches it before.
    auto* made = new (std::nothrow) CMAPITable(this);
    if (made == nullptr) {
        return E_OUTOFMEMORY;
    }
    made->SetReleaseCallback(release, data);
    if (order != nullptr) {
        (void)made->SortTable(order, TBL_BATCH);
    }
    AddView(made);
    *view = made;
    return S_OK;
}

HRESULT CMTableData::HrModifyRow(LPSRow row) {
    if (row == nullptr || row->cValues == 0 || row->lpProps == nullptr) {
        return E_INVALIDARG;
    }
    const SPropValue* key = FindInstanceKey(row->cValues, row->lpProps);
    std::uint32_t uid = 0;
    if (!UidOfKey(key, &uid)) {
        return E_INVALIDARG;
    }
    // With notifications enabled the caller must already hold the back end's mutex: InsertUid
    // would otherwise take it after this lock, against the order, and NotifyViews asserts both.
    CMTableData::ScopedLock held(this);
    ULONG event = TABLE_ROW_MODIFIED;
    // The UID is listed before the views hear of the row, so they can find its place. With
    // notifications off the row is stored but the list is left alone.
    if (NotificationsEnabled() && !base_.Contains(uid)) {
        InsertUid(uid);
        event = TABLE_ROW_ADDED;
    }
    HRESULT result = InnerOf(uid)->HrModifyRow(row);
    if (FAILED(result)) {
        return result;
    }
    // Outside a fetch, a new row counts as holding everything, while a row already recorded keeps
    // its items.
    if (fetching_) {
        loaded_[uid] = fetchingItems_;
    } else {
        loaded_.try_emplace(uid, kFetchEverything);
    }
    if (!views_.empty() && NotificationsEnabled()) {
        result = NotifyViews(TableNotification(event, *key, row));
    }
    return result;
}

HRESULT CMTableData::HrDeleteRow(LPSPropValue index) {
    CMTableData::ScopedLock held(this);
    std::uint32_t uid = 0;
    if (!UidOfKey(index, &uid)) {
        return E_INVALIDARG;
    }
    HRESULT result = InnerOf(uid)->HrDeleteRow(index);
    // The position is taken before the removal, since the list cannot tell it afterwards.
    // removedAt_ holds it only while the views are notified and is -1 otherwise.
    const std::ptrdiff_t at = base_.Find(uid);
    const bool listed = at >= 0;
    // A listed message whose row was never fetched is unknown to the inner table but still deletes
    // successfully: listed at 3, it yields S_OK and removedAt_ 3. If it is not listed either,
    // MAPI_E_NOT_FOUND goes back and no view is told.
    if (SUCCEEDED(result) || (result == MAPI_E_NOT_FOUND && listed)) {
        if (listed) {
            (void)base_.Remove(uid);
            result = S_OK;
        }
        loaded_.erase(uid);
    } else {
        return result;
    }
    if (!views_.empty() && NotificationsEnabled()) {
        removedAt_ = at;
        result = NotifyViews(TableNotification(TABLE_ROW_DELETED, *index, nullptr));
        removedAt_ = -1;
    }
    return result;
}

HRESULT CMTableData::HrQueryRow(LPSPropValue index, LPSRow* row, ULONG* position) {
    std::uint32_t uid = 0;
    if (!UidOfKey(index, &uid)) {
        return E_INVALIDARG;
    }
    // The position counts within one inner table, not within the folder's list.
    return InnerOf(uid)->HrQueryRow(index, row, position);
}

HRESULT CMTableData::HrEnumRow(ULONG, LPSRow*) {
    return MAPI_E_NO_SUPPORT;
}

// Stores nothing: it only passes the caller's values to the views as a modified row. Both locks
// must be held, as NotifyViews asserts.
HRESULT CMTableData::HrNotify(ULONG, ULONG count, LPSPropValue values) {
    const SPropValue* key = FindInstanceKey(count, values);
    if (key == nullptr) {
        return E_INVALIDARG;
    }
    CMTableData::ScopedLock held(this);
    const SRow row{0, count, values};
    return NotifyViews(TableNotification(TABLE_ROW_MODIFIED, *key, &row));
}

HRESULT CMTableData::HrInsertRow(ULONG, LPSRow) {
    return MAPI_E_NO_SUPPORT;
}

// Stops at the first row that fails; the rows before it stay stored and announced.
HRESULT CMTableData::HrModifyRows(ULONG, LPSRowSet rows) {
    if (rows == nullptr) {
        return E_INVALIDARG;
    }
    HRESULT result = S_OK;
    for (ULONG k = 0; k < rows->cRows; ++k) {
        result = HrModifyRow(&rows->aRow[k]);
        if (FAILED(result)) {
            break;
        }
    }
    return result;
}

HRESULT CMTableData::HrDeleteRows(ULONG flags, LPSRowSet rows, ULONG* deleted) {
    if (deleted != nullptr) {
        *deleted = 0;
    }
    if ((flags & TAD_ALL_ROWS) != 0) {
        CMTableData::ScopedLock held(this);
        // Counts stored rows only, so listed messages that were never fetched are not in the
        // total.
        ULONG total = 0;
        for (ITableData* table : inner_) {
            ULONG count = 0;
            if (SUCCEEDED(table->HrDeleteRows(TAD_ALL_ROWS, nullptr, &count))) {
                total += count;
            }
        }
        base_.RemoveAll();
        loaded_.clear();
        if (deleted != nullptr) {
            *deleted = total;
        }
        // One reload replaces a deletion notice for each row.
        if (!views_.empty() && NotificationsEnabled()) {
            assert(ChangeLocksHeld());
            return NotifyReload();
        }
        return S_OK;
    }
    if (rows == nullptr) {
        return E_INVALIDARG;
    }
    CMTableData::ScopedLock held(this);
    ULONG count = 0;
    for (ULONG k = 0; k < rows->cRows; ++k) {
        const SRow& row = rows->aRow[k];
        const SPropValue* key = FindInstanceKey(row.cValues, row.lpProps);
        // Rows without a key or whose deletion fails are skipped and the call still returns S_OK;
        // only the count shows it. Three rows, one of them without a key, can give at most 2.
        if (key != nullptr && SUCCEEDED(HrDeleteRow(const_cast<SPropValue*>(key)))) {
            ++count;
        }
    }
    if (deleted != nullptr) {
        *deleted = count;
    }
    return S_OK;
}

// All or nothing: after a failure no inner table is left behind and *table is null.
HRESULT CreateTableData(const IID& iid, LPALLOCATEBUFFER allocateBuffer, LPALLOCATEMORE allocateMore,
                        LPFREEBUFFER freeBuffer, ContentsFolder* folder, ULONG tableType, ULONG indexColumn,
                        LPSPropTagArray columns, CMTableData** table, ULONG flags) {
    if (table == nullptr) {
        return E_INVALIDARG;
    }
    *table = nullptr;
    if (folder == nullptr) {
        return E_INVALIDARG;
    }
    ITableData* inner[8] = {};
    const auto releaseMade = [&inner] {
        for (ITableData*& made : inner) {
            if (made != nullptr) {
                made->Release();
                made = nullptr;
            }
        }
    };
    for (ITableData*& made : inner) {
        const HRESULT result = CreateTable(&iid, allocateBuffer, allocateMore, freeBuffer, nullptr, tableType,
                                           indexColumn, columns, &made);
        if (FAILED(result)) {
            // Cleared so that releaseMade releases only the tables made before this one.
            made = nullptr;
            releaseMade();
            return result;
        }
    }
    // From here the new object owns the eight references, so releaseMade runs only if the
    // allocation failed.
    auto* made = new (std::nothrow) CMTableData(inner, folder, flags);
    if (made == nullptr) {
        releaseMade();
        return E_OUTOFMEMORY;
    }
    *table = made;
    return S_OK;
}

}  // namespace sorvan

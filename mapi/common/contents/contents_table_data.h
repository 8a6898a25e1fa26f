// CMTableData, the table data behind a server folder's normal contents table. It keeps the
// folder's message UIDs as an ordered list (the base list, in the order of the server's "UID
// SEARCH ALL"), stores rows in eight MAPI table data objects (a row in the one of index UID & 7),
// fetches rows only when a view is about to return them, places a new message's UID by asking the
// server for its neighbour, and hands every row change to its views as a table notification.
//
// A row's PR_INSTANCE_KEY is 8 bytes: the UID, then the folder number (bytes 28-31 of the folder's
// entry identifier), both little-endian.
//
// Locks: the back end's mutex, then this table data's lock, then a view's. Every caller of
// HrModifyRow, HrDeleteRow(s) and HrNotify holds the back end's mutex (HrModifyRow may ask the
// server where a new UID goes, and the views it notifies may ask too); debug builds assert that
// every change reaches a view with both locks held. Waits for this table data's lock are profiled
// with code 8; the back end's mutex is taken without a bracket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "lib/base/sync/recursive_mutex.h"
#include "mapi/common/contents/contents_folder.h"
#include "mapi/common/table/table_data.h"
#include "mapi/protocol/command/command_buffer.h"
#include "mapi/protocol/session/table_header_fields.h"
#include "mapi/values/uid_array.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

class CMAPITable;

// What the table data asks of each of its views: take a batch of table notifications (the views'
// change tracking; the array stays the caller's: a view works on its own copy), and say what a row
// fetch must ask the server for so that the view's columns and sort keys are filled. FetchItems is
// read under the table data's lock without the view's: a view keeps it where that is safe.
class ContentsView {
public:
    [[nodiscard]] virtual HRESULT ProcessNotifications(ULONG count, const NOTIFICATION* notifications) = 0;
    virtual TableFetchItems FetchItems() const { return kFetchEverything; }

protected:
    ~ContentsView() = default;
};

// Flags of the table data.
inline constexpr ULONG kTableBatch = 0x00800000;
inline constexpr ULONG kTableLocalPlacement = 0x00400000;
inline constexpr ULONG kTableSearchFolder = 0x00000002;

class CMTableData final : public TableDataBase {
public:
    // Takes over the references to the eight inner tables. `flags`: MAPI_UNICODE is kept; the
    // search-folder bit comes from the folder's kind.
    CMTableData(ITableData* const (&inner)[8], ContentsFolder* folder, ULONG flags);

    // A count that has reached 0 stays 0.
    ULONG AddRef() override;
    ULONG Release() override;

    // A new view (CMAPITable) over this table data, sorted by `order` when given (its result is
    // not looked at), whose last Release calls `release` with `data` once the view is gone (so the
    // callback may end the folder; the view's address is passed only to tell it apart).
    [[nodiscard]] HRESULT HrGetView(LPSSortOrderSet order, CALLERRELEASE* release, ULONG_PTR data,
                                    LPMAPITABLE* view) override;
    // Stores the row in the inner table of its UID. Outside a batch a UID not in the base list is
    // placed first (InsertUid) and the change goes to the views as TABLE_ROW_ADDED, else as
    // TABLE_ROW_MODIFIED. E_INVALIDARG without a PR_INSTANCE_KEY of 8 bytes.
    [[nodiscard]] HRESULT HrModifyRow(LPSRow row) override;
    // Deletes the row of the PR_INSTANCE_KEY (8 bytes, else E_INVALIDARG) and its UID; outside a
    // batch the views get TABLE_ROW_DELETED. A UID the base list holds leaves it even when no row
    // was stored (S_OK); a UID absent from both is MAPI_E_NOT_FOUND.
    [[nodiscard]] HRESULT HrDeleteRow(LPSPropValue index) override;
    [[nodiscard]] HRESULT HrQueryRow(LPSPropValue index, LPSRow* row, ULONG* position) override;
    // MAPI_E_NO_SUPPORT.
    [[nodiscard]] HRESULT HrEnumRow(ULONG position, LPSRow* row) override;
    // TABLE_ROW_MODIFIED with these values as the row to every view, batch or not; the row of the
    // first PR_INSTANCE_KEY among the values (none: E_INVALIDARG). Nothing is stored.
    [[nodiscard]] HRESULT HrNotify(ULONG flags, ULONG count, LPSPropValue values) override;
    // MAPI_E_NO_SUPPORT.
    [[nodiscard]] HRESULT HrInsertRow(ULONG position, LPSRow row) override;
    // HrModifyRow of each row until one fails; the last result.
    [[nodiscard]] HRESULT HrModifyRows(ULONG flags, LPSRowSet rows) override;
    // TAD_ALL_ROWS empties everything and sends TABLE_RELOAD outside a batch; otherwise the rows'
    // PR_INSTANCE_KEY values go to HrDeleteRow (rows without one skipped), S_OK.
    [[nodiscard]] HRESULT HrDeleteRows(ULONG flags, LPSRowSet rows, ULONG* deleted) override;

    // Loads the base list with "UID SEARCH ALL" (refresh 0: only when it was never loaded). A
    // failed reload keeps the old list; a failed first load leaves it empty. The default sort
    // order is reset.
    [[nodiscard]] HRESULT LoadUids(bool refresh);
    // Fetches the rows of `uids` in one "UID FETCH" (nothing for none), stored as a batch. The
    // fetch asks for what the views show (FetchItems), `extra`, and what the rows of `uids`
    // already stored held, so a row fetched again never loses a value.
    [[nodiscard]] HRESULT FetchRows(const UidArray& uids, TableFetchItems extra = 0);
    // Places a new UID in the base list: after the neighbour the server names, at the front
    // (local placement), or at the stored end when the server cannot say.
    void InsertUid(std::uint32_t uid);
    // Every row and loaded mark gone; the base list stays.
    void ClearRows();
    // Hands a batch to each view in creation order until one fails; the last result.
    [[nodiscard]] HRESULT NotifyRowChanges(ULONG count, const NOTIFICATION* notifications);
    [[nodiscard]] HRESULT NotifyReload();
    void AddView(ContentsView* view);
    void RemoveView(ContentsView* view);

    void BeginBatch() { flags_.fetch_or(kTableBatch); }
    // Starts a batch unless one runs: whether this call started it.
    bool TryBeginBatch() { return (flags_.fetch_or(kTableBatch) & kTableBatch) == 0; }
    void EndBatch() { flags_.fetch_and(~kTableBatch); }
    void SetLocalPlacement() { flags_.fetch_or(kTableLocalPlacement); }
    void ClearLocalPlacement() { flags_.fetch_and(~kTableLocalPlacement); }
    bool NotificationsEnabled() const { return (flags_.load() & kTableBatch) == 0; }
    ULONG Flags() const { return flags_.load(); }
    // Local placement when asked for or in an active search folder.
    bool UsesServerPlacement() const;

    // The default sort order (PR_MESSAGE_DELIVERY_TIME descending once loaded).
    const SSortOrderSet* DefaultSortOrder() const { return &defaultOrder_.set; }
    // The base list; read and changed only under this table data's lock.
    UidArray* BaseList() { return &base_; }
    // While a deletion is told to the views: the logical index its UID had in the base list
    // (gone from it already), so that a view reading the base list keeps its position on its row;
    // -1 otherwise.
    std::ptrdiff_t RemovedAt() const { return removedAt_; }
    // Whether the row of `uid` is stored with every item the views show.
    bool IsLoaded(std::uint32_t uid);
    // What the views show: the union of their FetchItems (none without views).
    TableFetchItems FetchItems();
    // What a fetch running now asks for (during FetchRows; the views' items otherwise).
    TableFetchItems ItemsBeingFetched();
    // Records what the stored row of `uid` holds (a row stored by its reader holds nothing
    // fetched: 0). A row stored outside a fetch counts as whole, unless recorded otherwise.
    void SetRowItems(std::uint32_t uid, TableFetchItems items);
    ContentsFolder* Folder() const { return folder_; }
    // Bytes 28-31 of the folder's entry identifier.
    std::uint32_t FolderNumber() const;
    // The 8-byte PR_INSTANCE_KEY of a row of this folder.
    void InstanceKey(std::uint32_t uid, BYTE (&key)[8]) const;

    // The table data's lock, for the views (taken after the back end's mutex, before theirs).
    void Lock();
    void Unlock();
    // Holds the lock for a scope.
    class ScopedLock {
    public:
        explicit ScopedLock(CMTableData* table) : table_(table) { table_->Lock(); }
        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;
        ~ScopedLock() { table_->Unlock(); }

    private:
        CMTableData* table_;
    };
    bool HeldByCaller() { return lock_.IsHeldByCaller(); }
    // Whether the calling thread holds what a change needs on its way to the views.
    bool ChangeLocksHeld();

private:
    ~CMTableData() override;
    // Under the lock: the notification to every view.
    [[nodiscard]] HRESULT NotifyViews(const NOTIFICATION& notification);
    ITableData* InnerOf(std::uint32_t uid) const { return inner_[uid & 7]; }

    struct DefaultOrder {
        SSortOrderSet set{};
    };

    ITableData* inner_[8];
    DefaultOrder defaultOrder_;
    UidArray base_;
    // InsertUid's sort keys for the server's neighbour query, written at its first call: the text
    // never changes, and a new message would otherwise allocate a command block for it.
    CommandBuffer arrivalSort_;
    bool baseLoaded_ = false;
    std::ptrdiff_t removedAt_ = -1;
    // The stored rows' UIDs, each with the items its fetch asked for.
    std::unordered_map<std::uint32_t, TableFetchItems> loaded_;
    bool fetching_ = false;
    TableFetchItems fetchingItems_ = 0;
    ContentsFolder* folder_;
    std::vector<ContentsView*> views_;
    // Atomic: the folder, the back end and a view's SetColumns change bits under different locks,
    // and a lost clear of the batch bit would silence the table for good.
    std::atomic<ULONG> flags_;
    RecursiveMutex lock_;
    std::atomic<ULONG> references_{1};
};

// The folder branch of CreateTableData: eight MAPI table data objects (CreateTable with the same
// arguments) behind a new CMTableData of `folder`. The failure of CreateTable, or E_OUTOFMEMORY,
// with every inner table made so far released and nothing returned; E_INVALIDARG without a folder
// or an output.
[[nodiscard]] HRESULT CreateTableData(const IID& iid, LPALLOCATEBUFFER allocateBuffer, LPALLOCATEMORE allocateMore,
                                      LPFREEBUFFER freeBuffer, ContentsFolder* folder, ULONG tableType,
                                      ULONG indexColumn, LPSPropTagArray columns, CMTableData** table, ULONG flags);

}  // namespace sorvan

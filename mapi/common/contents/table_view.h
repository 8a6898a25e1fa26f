// CMAPITable, the IMAPITable Outlook gets for a server folder's normal contents table: a view
// over the folder's CMTableData with its own columns, position, bookmarks, sort order and
// restriction. Rows are addressed through UID lists: the table data's base list while the view is
// in default order, the view's own list from a server "UID SORT" otherwise, and the list of its
// last "UID SORT"/"UID SEARCH" while a restriction is in effect. Sorting and restricting are the
// server's; rows come from the table data, which fetches the missing ones of the window QueryRows
// is about to return (at most 21 rows a call).
//
// Change tracking (table_view_notifications.cpp): every row change the table data hands over is
// applied to the view's own lists (asking the server where a changed message now stands, or, for
// a restricted list in UID order that a plain "UID SEARCH" gave, only whether it still matches),
// rewritten into the view's columns and published through the store's support object under the
// view's notification key, to which Advise subscribes sinks. The position stays on its row while
// rows before it leave or arrive, so that a reader going on from it misses none and sees none twice.
//
// Every method except QueryInterface, AddRef, Release and Abort checks its arguments first. The
// "full" methods (GetRowCount, SeekRow, SeekRowApprox, QueryPosition, FindRow, Restrict,
// CreateBookmark, SortTable, QueryRows) take the back end's mutex, the table data's lock and the
// view's lock in that order; the others take only the view's lock or none. A result other than
// S_OK is kept as the last error; own codes (low 16 bits 0x1001-0x103F) are returned as
// MAPI_E_EXTENDED_ERROR and explained by GetLastError.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "mapi/common/object/generic.h"
#include "mapi/common/contents/contents_table_data.h"
#include "mapi/values/uid_array.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class CommandBuffer;

class CMAPITable final : public IMAPITable, public ContentsView {
public:
    // A view in default order with the default columns, one reference to `table` held. It is not
    // yet in the table data's list (HrGetView adds it).
    explicit CMAPITable(CMTableData* table);

    [[nodiscard]] HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    // The last reference calls the release callback, then destroys the view.
    ULONG Release() override;

    [[nodiscard]] HRESULT GetLastError(HRESULT result, ULONG flags, LPMAPIERROR* error) override;
    [[nodiscard]] HRESULT Advise(ULONG mask, LPMAPIADVISESINK sink, ULONG_PTR* connection) override;
    [[nodiscard]] HRESULT Unadvise(ULONG_PTR connection) override;
    [[nodiscard]] HRESULT GetStatus(ULONG* status, ULONG* type) override;
    // A failed replacement keeps the previous columns; TABLE_SETCOL_DONE either way.
    [[nodiscard]] HRESULT SetColumns(LPSPropTagArray columns, ULONG flags) override;
    [[nodiscard]] HRESULT QueryColumns(ULONG flags, LPSPropTagArray* columns) override;
    [[nodiscard]] HRESULT GetRowCount(ULONG flags, ULONG* count) override;
    [[nodiscard]] HRESULT SeekRow(BOOKMARK origin, LONG count, LONG* sought) override;
    [[nodiscard]] HRESULT SeekRowApprox(ULONG numerator, ULONG denominator) override;
    [[nodiscard]] HRESULT QueryPosition(ULONG* row, ULONG* numerator, ULONG* denominator) override;
    // A key, record key or entry identifier of its exact size is looked up locally; any other
    // restriction is a server search. Equality on the subject, which the server's header search
    // matches as a substring, takes the first named row whose whole subject is the text (without
    // regard to case). MAPI_E_TOO_COMPLEX for a restriction the criteria cannot say, the server's
    // failure for a failed search.
    [[nodiscard]] HRESULT FindRow(LPSRestriction restriction, BOOKMARK origin, ULONG flags) override;
    [[nodiscard]] HRESULT Restrict(LPSRestriction restriction, ULONG flags) override;
    [[nodiscard]] HRESULT CreateBookmark(BOOKMARK* bookmark) override;
    [[nodiscard]] HRESULT FreeBookmark(BOOKMARK bookmark) override;
    // Without keys under a restriction the view stays restricted: its rows keep the restriction
    // and take the default order, without a server command.
    [[nodiscard]] HRESULT SortTable(LPSSortOrderSet order, ULONG flags) override;
    [[nodiscard]] HRESULT QuerySortOrder(LPSSortOrderSet* order) override;
    [[nodiscard]] HRESULT QueryRows(LONG count, ULONG flags, LPSRowSet* rows) override;
    [[nodiscard]] HRESULT Abort() override;
    [[nodiscard]] HRESULT ExpandRow(ULONG keySize, LPBYTE key, ULONG rowCount, ULONG flags, LPSRowSet* rows,
                                    ULONG* moreRows) override;
    [[nodiscard]] HRESULT CollapseRow(ULONG keySize, LPBYTE key, ULONG flags, ULONG* rowCount) override;
    [[nodiscard]] HRESULT WaitForCompletion(ULONG flags, ULONG timeout, ULONG* status) override;
    [[nodiscard]] HRESULT GetCollapseState(ULONG flags, ULONG keySize, LPBYTE key, ULONG* stateSize,
                                           LPBYTE* state) override;
    [[nodiscard]] HRESULT SetCollapseState(ULONG flags, ULONG stateSize, LPBYTE state,
                                           BOOKMARK* location) override;

    // ---- Change tracking.

    // Applies a batch to this view's lists and publishes it, rewritten into the view's columns,
    // under the view's key. The caller's array is not touched: the view works on its own copy,
    // in which a dropped notification leaves the others in their order. Row changes must come
    // with the back end's mutex and the table data's lock held.
    [[nodiscard]] HRESULT ProcessNotifications(ULONG count, const NOTIFICATION* notifications) override;
    // The items of the view's columns and sort keys.
    TableFetchItems FetchItems() const override { return fetchItems_.load(); }
    // Updates the lists for one row change: the UID of the row now before it, the UID itself when
    // it stands first, 0 when this view does not show the change.
    std::uint32_t ApplyRowChange(std::uint32_t uid, ULONG event);
    // TABLE_SORT_DONE, TABLE_RESTRICT_DONE or TABLE_SETCOL_DONE (TABLE_ERROR for a failure) to
    // this view's sinks.
    [[nodiscard]] HRESULT NotifyDone(ULONG event, HRESULT result);
    // The 36-byte key the view's sinks are subscribed under.
    void BuildNotificationKey(BYTE (&key)[36]) const;
    // Works out fetchItems_ again from the columns and the sort order.
    void UpdateFetchItems();

    // ---- For the tests.
    bool IsDefaultOrder() const;
    // Whether the table data's base list holds two or more UIDs in ascending order.
    bool BaseListOldestFirst() const;
    bool IsRestricted() const { return current_ == &restricted_; }
    std::vector<std::uint32_t> CurrentUids() const { return current_->Logical(); }
    LONG Position() const { return position_; }

private:
    enum class Locking { kNone, kView, kFull };
    struct Bookmark {
        LONG position = -1;
        std::uint32_t uid = 0;
    };

    ~CMAPITable();

    template <typename Validate, typename Body>
    HRESULT Run(const char* name, Locking locking, Validate&& validate, Body&& body) noexcept;

    void SetDefaultOrder();
    void SetDefaultColumns();
    [[nodiscard]] HRESULT ReplaceColumns(const SPropTagArray& columns);
    int ColumnIndex(ULONG id) const;
    // `source` in the view's columns, into *out (its values a new MAPI allocation).
    [[nodiscard]] HRESULT ProjectRow(SRow* out, const SRow& source) const;
    Bookmark* FindBookmark(BOOKMARK bookmark);
    void ResetBookmarks();
    LONG ClampPosition(std::int64_t value) const;
    // " UID SORT " and the view's keys into `command`; MAPI_E_TOO_COMPLEX when none can be written.
    [[nodiscard]] HRESULT WriteSortKeys(CommandBuffer* command, const SSortOrderSet* order) const;
    // Frees the own sort order and sorted list (not the table data's).
    void DropOwnOrder();
    // Frees the own copy of the sort order and forgets the placement keys written for it.
    void FreeOwnSortOrder();
    // The view's sort keys as WriteSortKeys gives them for sortOrder_, written once per order:
    // every new or changed message asks the server where it goes under them, once per view.
    [[nodiscard]] HRESULT PlacementSortKeys(CommandBuffer** keys);
    // The placeholder for a message the server no longer returns, projected into *out and stored.
    [[nodiscard]] HRESULT Placeholder(std::uint32_t uid, const BYTE (&key)[8], SRow* out);
    [[nodiscard]] HRESULT QueryRowsLocked(LONG count, ULONG flags, LPSRowSet* rows);
    [[nodiscard]] HRESULT FindRowLocked(LPSRestriction restriction, BOOKMARK origin, ULONG flags);
    // FindRow's search of the current list from `origin` for the first UID of `set`; -1 for none,
    // *status MAPI_E_INVALID_BOOKMARK for a bookmark that is gone, MAPI_W_POSITION_CHANGED for
    // one whose row moved (not for a direct look-up).
    std::ptrdiff_t FindFirstListed(const UidArray& set, BOOKMARK origin, bool forward, bool isDirect,
                                   HRESULT* status);
    // *equal: whether the row of `uid` holds `wanted` under `tag`'s property, the whole text
    // without regard to case; a row gone meanwhile is not equal. The row's fetch's failure.
    [[nodiscard]] HRESULT SubjectEquals(std::uint32_t uid, const SPropValue& wanted, ULONG tag, bool* equal);
    [[nodiscard]] HRESULT RestrictLocked(LPSRestriction restriction);
    // The rows of the restriction in effect asked of the server again into the restricted list;
    // the list is left as it was on failure.
    [[nodiscard]] HRESULT SearchRestriction();
    [[nodiscard]] HRESULT SortTableLocked(LPSSortOrderSet order);
    [[nodiscard]] HRESULT ServerList(CommandBuffer& command, UidArray* uids);

    // Change tracking: `uid` placed in `list` from the server's neighbour reply (under the view's
    // sort keys and `criteria`). When the server cannot say (a failure, more than two UIDs, or an
    // empty reply without criteria) a listed UID stays where it is and a new one goes to the end;
    // an empty reply with criteria means the message does not match: it leaves the list. The UID
    // now before it in the list when the server's answer placed it (itself when first), else 0.
    // A list in UID order (`inUidOrder`: a plain search's answer, not in the sort keys' order)
    // asks the server only whether the message matches: a listed UID stays where it is and a new
    // one goes where its UID belongs.
    std::uint32_t PlaceFromServer(UidArray* list, std::uint32_t uid, const std::string& criteria,
                                  bool inUidOrder);
    // Local placement: a new UID goes first, a listed one stays.
    static void PlaceLocally(UidArray* list, std::uint32_t uid, bool mayAdd);
    // `uid` inserted into a list of ascending UIDs (descending when the list is reversed).
    static void InsertInUidOrder(UidArray* list, std::uint32_t uid);
    void RemoveUid(std::uint32_t uid);
    // Keeps the position on its row when a row of the current list left logical index `was` and
    // arrived at `now` (-1: not in the list, or not known).
    void FollowMovedRow(std::ptrdiff_t was, std::ptrdiff_t now);
    // Hands the batch to the store's support object under the view's key; when it went out, a
    // cached open message named by any row change of `notifications` (the batch as the table data
    // made it) is dropped so it is read afresh.
    [[nodiscard]] HRESULT Publish(const BYTE (&key)[36], std::vector<NOTIFICATION>& batch, ULONG count,
                                  const NOTIFICATION* notifications);
    // Drops the store's cached open message when a row change of `notifications` names it.
    void ForgetCachedMessages(ULONG count, const NOTIFICATION* notifications);

    CGeneric generic_;
    CMTableData* table_;
    UidArray* current_ = nullptr;
    UidArray restricted_;
    UidArray* sorted_ = nullptr;
    std::unique_ptr<UidArray> ownSorted_;
    CALLERRELEASE* release_ = nullptr;
    ULONG_PTR callerData_ = 0;
    std::unordered_map<ULONG, int> columnMap_;
    std::vector<ULONG> columns_;
    LONG position_ = 0;
    // Where the last forward QueryRows left the view (-1: none since the list changed), and how
    // many rows beyond its window the last fetch took.
    LONG readOnFrom_ = -1;
    std::int64_t fetchAhead_ = 0;
    Bookmark bookmarks_[16];
    // The server criteria of the restriction in effect; empty for none.
    std::string restriction_;
    // The criteria go in a plain UID SEARCH (the writer says a sort cannot carry them).
    bool plainSearch_ = false;
    // The restricted list is that plain search's answer, in UID order rather than the view's
    // sort order.
    bool restrictedInUidOrder_ = false;
    // The table data's default order, or an own copy (private heap).
    const SSortOrderSet* sortOrder_ = nullptr;
    SSortOrderSet* ownSortOrder_ = nullptr;
    // PlacementSortKeys' text and the order it was written for (null: none written yet). Forgotten
    // whenever sortOrder_ changes, since a freed order's address may come back for another one.
    std::unique_ptr<CommandBuffer> placementSort_;
    const SSortOrderSet* placementSortOf_ = nullptr;
    bool entryIdOnly_ = false;
    // What the columns and the sort keys need of a row fetch; atomic, as the table data reads it
    // under its own lock without the view's.
    std::atomic<TableFetchItems> fetchItems_{kFetchEverything};
    // What Advise subscribed, ended when the view dies so that a later view at the same address
    // (the same key) inherits no sink.
    std::vector<ULONG_PTR> connections_;

    friend class CMTableData;
    void SetReleaseCallback(CALLERRELEASE* release, ULONG_PTR data) {
        release_ = release;
        callerData_ = data;
    }
};

template <typename Validate, typename Body>
HRESULT CMAPITable::Run(const char* name, Locking locking, Validate&& validate, Body&& body) noexcept
    NO_THREAD_SAFETY_ANALYSIS /* the table data's lock is taken through its Lock and Unlock */ {
    const HRESULT valid = CatchAndMap(name, std::forward<Validate>(validate));
    if (FAILED(valid)) {
        return valid;
    }
    HRESULT result = S_OK;
    if (locking == Locking::kFull) {
        const CBackEnd::ScopedLock server(table_->Folder()->BackEnd());
        table_->Lock();
        {
            CGeneric::ScopedLock view(generic_);
            result = CatchAndMap(name, std::forward<Body>(body));
        }
        table_->Unlock();
    } else if (locking == Locking::kView) {
        CGeneric::ScopedLock view(generic_);
        result = CatchAndMap(name, std::forward<Body>(body));
    } else {
        result = CatchAndMap(name, std::forward<Body>(body));
    }
    return FinishMapiMethod(generic_, result);
}

}  // namespace sorvan

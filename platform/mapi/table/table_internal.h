// The table engine's own pieces, shared by the table data (table_data.cpp) and its views
// (table_view.cpp): stored rows, advise connections, queued notifications and the two classes.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/base/container/btree_array.h"
#include "platform/mapi/table/table_data.h"

namespace mapi::table::detail {

inline constexpr std::int32_t kFanOut = 64;
// Labels of appended rows step by this much, so that rows inserted between them find room.
inline constexpr std::uint64_t kAppendStep = std::uint64_t{1} << 32;
// A relabelled stretch leaves at least this much room between neighbours unless it is the whole table.
inline constexpr std::uint64_t kMinGap = std::uint64_t{1} << 16;

// The bytes that identify an index value; false for a type without them.
bool IndexKey(const SPropValue& value, std::string* key);

class View;
struct Row;

// Visits the rows of a counted tree of Row pointers from `first` on (or, backward, from the row
// before `first` down), leaf by leaf rather than one descent per row, until `visit` answers true.
// The index of that row, or -1.
template <typename Visit>
std::int32_t Scan(const sorvan::BTreeArray& rows, std::int32_t first, bool backward, Visit visit) {
    const std::int32_t n = rows.Count();
    std::int32_t i = backward ? first - 1 : first;
    while (i >= 0 && i < n) {
        std::int32_t offset = i;
        const sorvan::BTreeNode* leaf = rows.LeafAt(&offset);
        const auto* slots = reinterpret_cast<Row* const*>(leaf->slots);
        if (backward) {
            for (std::int32_t k = offset; k >= 0; --k, --i) {
                if (visit(slots[k])) {
                    return i;
                }
            }
        } else {
            for (std::int32_t k = offset; k < leaf->count; ++k, ++i) {
                if (visit(slots[k])) {
                    return i;
                }
            }
        }
    }
    return -1;
}

// QueryInterface of an object that answers IUnknown and its own interface.
template <typename Interface>
[[nodiscard]] HRESULT AnswerInterface(Interface* self, const IID& own, REFIID riid, void** ppvObject) {
    if (ppvObject == nullptr) {
        return E_INVALIDARG;
    }
    if (riid == IID_IUnknown || riid == own) {
        self->AddRef();
        *ppvObject = self;
        return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
}

// One stored row: a deep copy in one block of the table's memory. Rows are never changed in
// place: a modification makes a new row that takes the old one's label.
struct Row {
    explicit Row(LPFREEBUFFER f) : free(f) {}
    Row(const Row&) = delete;
    Row& operator=(const Row&) = delete;
    ~Row() {
        if (values != nullptr) {
            free(values);
        }
    }

    LPFREEBUFFER free;
    LPSPropValue values = nullptr;
    ULONG count = 0;
    // The table-data order: rows sorted by label are in table-data order.
    std::uint64_t label = 0;
    std::string key;
    const SPropValue* index = nullptr;
};

// An advise sink of a view. Queued notifications hold the connection, so a sink unadvised or a
// view released while they wait is still alive when they are handed over (or dropped).
struct Connection {
    explicit Connection(LPMAPIADVISESINK s, ULONG m) : sink(s), mask(m) { sink->AddRef(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { sink->Release(); }

    LPMAPIADVISESINK sink;
    ULONG mask;
    std::atomic<bool> active{true};
};

struct Pending {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<NOTIFICATION> notification;
};

class TableData;

// Compares rows in a view's order: its sort keys, then table-data order.
struct ViewOrder {
    const std::vector<SSortOrder>* keys;

    int operator()(const Row* a, const Row* b) const {
        for (const SSortOrder& key : *keys) {
            int c = CompareSortValues(FindValue(a->values, a->count, key.ulPropTag),
                                      FindValue(b->values, b->count, key.ulPropTag));
            if (c != 0) {
                return key.ulOrder == TABLE_SORT_DESCEND ? -c : c;
            }
        }
        return a->label < b->label ? -1 : (a->label > b->label ? 1 : 0);
    }
};

class View final : public IMAPITable {
public:
    View(TableData* table, std::vector<ULONG> columns, CALLERRELEASE* callback, ULONG_PTR callerData);

    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG AddRef() override { return refs_.AddRef(); }
    ULONG Release() override;

    [[nodiscard]] HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR*) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT Advise(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                                 ULONG_PTR* lpulConnection) override;
    [[nodiscard]] HRESULT Unadvise(ULONG_PTR ulConnection) override;
    [[nodiscard]] HRESULT GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType) override;
    [[nodiscard]] HRESULT SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) override;
    [[nodiscard]] HRESULT QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) override;
    [[nodiscard]] HRESULT GetRowCount(ULONG ulFlags, ULONG* lpulCount) override;
    [[nodiscard]] HRESULT SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) override;
    [[nodiscard]] HRESULT SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator) override;
    [[nodiscard]] HRESULT QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator,
                                        ULONG* lpulDenominator) override;
    [[nodiscard]] HRESULT FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags) override;
    [[nodiscard]] HRESULT Restrict(LPSRestriction lpRestriction, ULONG ulFlags) override;
    [[nodiscard]] HRESULT CreateBookmark(BOOKMARK* lpbkPosition) override;
    [[nodiscard]] HRESULT FreeBookmark(BOOKMARK bkPosition) override;
    [[nodiscard]] HRESULT SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) override;
    [[nodiscard]] HRESULT QuerySortOrder(LPSSortOrderSet* lppSortCriteria) override;
    [[nodiscard]] HRESULT QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) override;
    [[nodiscard]] HRESULT Abort() override { return S_OK; }
    [[nodiscard]] HRESULT ExpandRow(ULONG, LPBYTE, ULONG, ULONG, LPSRowSet*, ULONG*) override {
        return MAPI_E_NO_SUPPORT;
    }
    [[nodiscard]] HRESULT CollapseRow(ULONG, LPBYTE, ULONG, ULONG*) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT WaitForCompletion(ULONG, ULONG, ULONG*) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT GetCollapseState(ULONG, ULONG, LPBYTE, ULONG*, LPBYTE*) override {
        return MAPI_E_NO_SUPPORT;
    }
    [[nodiscard]] HRESULT SetCollapseState(ULONG, ULONG, LPBYTE, BOOKMARK*) override {
        return MAPI_E_NO_SUPPORT;
    }

    // Called by the table data with its lock held; they take the view's lock. Notifications for
    // the view's sinks are appended to `out`.
    [[nodiscard]] HRESULT Build(const std::vector<SSortOrder>& keys);
    void OnRowChanged(const Row* before, const Row* after, std::vector<Pending>* out);
    void OnReload(std::vector<Pending>* out);
    void OnNotify(const Row* row, ULONG count, const SPropValue* values, std::vector<Pending>* out);

private:
    struct Bookmark {
        std::string key;
        std::int32_t position;
    };

    friend class TableData;
    ~View();

    // Whether the row satisfies a restriction that compares the properties `ids`, the marked values
    // among them fetched from the table's row value source.
    bool Satisfies(const SRestriction* restriction, const std::vector<ULONG>& ids, const Row* row) const;
    bool Passes(const Row* row) const { return Satisfies(restriction_, restrictionIds_, row); }
    // The row's position in this view, or -1.
    std::int32_t PositionOf(const Row* row) const;
    const Row* RowAt(std::int32_t i) const { return static_cast<const Row*>(rows_.PointerAt(i)); }
    [[nodiscard]] HRESULT Rebuild(const std::vector<SSortOrder>& keys, const SRestriction* restriction,
                                  const std::vector<ULONG>& ids);
    // The current position of a bookmark's row (updating the bookmark), or a failure.
    [[nodiscard]] HRESULT ResolveBookmark(BOOKMARK bookmark, std::int32_t* position);
    // A notification for the sinks, or nothing when no sink wants one.
    void Queue(ULONG event, const Row* row, std::int32_t position, const SPropValue* values, ULONG count,
               std::vector<Pending>* out);
    // The row's values in the view's columns; with the row's index value (may be null), marked
    // values of the columns are asked of the table's row value source.
    [[nodiscard]] HRESULT ProjectRow(const SPropValue* values, ULONG count, const SPropValue* index,
                                     SRow* out);

    ::mapi::RefCount refs_;
    TableData* table_;
    std::mutex mutex_;
    std::vector<ULONG> columns_;
    std::vector<SSortOrder> keys_;
    LPSRestriction restriction_ = nullptr;  // a copy in the table's memory
    std::vector<ULONG> restrictionIds_;     // the properties restriction_ compares
    sorvan::PointerBTreeArray rows_{kFanOut};
    std::int32_t cursor_ = 0;
    std::map<BOOKMARK, Bookmark> bookmarks_;
    BOOKMARK nextBookmark_ = BOOKMARK_END + 1;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::map<ULONG_PTR, std::shared_ptr<Connection>> connectionIds_;
    ULONG_PTR nextConnection_ = 1;
    CALLERRELEASE* callback_;
    ULONG_PTR callerData_;
};

class TableData final : public ITableData {
public:
    TableData(LPALLOCATEBUFFER allocateBuffer, LPALLOCATEMORE allocateMore, LPFREEBUFFER freeBuffer,
              ULONG type, ULONG indexTag)
        : allocateBuffer_(allocateBuffer),
          allocateMore_(allocateMore),
          freeBuffer_(freeBuffer),
          type_(type),
          indexTag_(indexTag) {}

    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG AddRef() override { return refs_.AddRef(); }
    ULONG Release() override;

    [[nodiscard]] HRESULT HrGetView(LPSSortOrderSet lpSSortOrderSet, CALLERRELEASE* lpfCallerRelease,
                                    ULONG_PTR ulCallerData, LPMAPITABLE* lppMAPITable) override;
    [[nodiscard]] HRESULT HrModifyRow(LPSRow lpSRow) override;
    [[nodiscard]] HRESULT HrDeleteRow(LPSPropValue lpSPropValue) override;
    [[nodiscard]] HRESULT HrQueryRow(LPSPropValue lpsPropValue, LPSRow* lppSRow, ULONG* lpuliRow) override;
    [[nodiscard]] HRESULT HrEnumRow(ULONG ulRowNumber, LPSRow* lppSRow) override;
    [[nodiscard]] HRESULT HrNotify(ULONG ulFlags, ULONG cValues, LPSPropValue lpSPropValue) override;
    [[nodiscard]] HRESULT HrInsertRow(ULONG uliRow, LPSRow lpSRow) override;
    [[nodiscard]] HRESULT HrModifyRows(ULONG ulFlags, LPSRowSet lpSRowSet) override;
    [[nodiscard]] HRESULT HrDeleteRows(ULONG ulFlags, LPSRowSet lprowsetToDelete,
                                       ULONG* cRowsDeleted) override;

    void AddColumns(const std::vector<ULONG>& tags);
    void SetType(ULONG type) { type_ = type; }
    void SetSource(std::shared_ptr<RowValueSource> source) {
        std::lock_guard lock(mutex_);
        source_ = std::move(source);
    }

    // For views, with the table's lock held.
    std::mutex& Mutex() { return mutex_; }
    LPALLOCATEBUFFER AllocateBuffer() const { return allocateBuffer_; }
    LPALLOCATEMORE AllocateMore() const { return allocateMore_; }
    LPFREEBUFFER FreeBuffer() const { return freeBuffer_; }
    ULONG Type() const { return type_; }
    ULONG IndexTag() const { return indexTag_; }
    const std::vector<ULONG>& Columns() const { return columns_; }
    RowValueSource* Source() const { return source_.get(); }
    // Whether a row stored so far marked a value of one of these properties.
    bool AnyMarked(const std::vector<ULONG>& ids) const {
        return std::any_of(ids.begin(), ids.end(), [this](ULONG id) { return markedIds_.count(id) != 0; });
    }
    const Row* Find(const std::string& key) const {
        const auto found = index_.find(key);
        return found == index_.end() ? nullptr : found->second;
    }
    const sorvan::PointerBTreeArray& Order() const { return order_; }
    void RemoveView(View* view);
    // Hands queued notifications to their sinks, in order, with no lock held; one thread at a time.
    void Deliver();
    [[nodiscard]] HRESULT CopyValues(const SPropValue* values, ULONG count, LPSPropValue* out) const;

private:
    ~TableData();

    [[nodiscard]] HRESULT PrepareRow(const SRow* row, std::unique_ptr<Row>* out);
    [[nodiscard]] HRESULT CopyRow(const Row* row, LPSRow* out) const;
    [[nodiscard]] HRESULT Store(const SRow* row, std::int32_t insertAt, bool insertOnly);
    [[nodiscard]] HRESULT DeleteLocked(const SPropValue* index, std::vector<Pending>* out);
    void Publish(std::vector<Pending>* pending);
    std::int32_t PositionOf(const Row* row) const;
    std::uint64_t LabelAt(std::int32_t i) const {
        return static_cast<const Row*>(order_.PointerAt(i))->label;
    }
    std::uint64_t LabelBefore(std::int32_t k);
    void Relabel(std::int32_t k);

    ::mapi::RefCount refs_;
    LPALLOCATEBUFFER allocateBuffer_;
    LPALLOCATEMORE allocateMore_;
    LPFREEBUFFER freeBuffer_;
    ULONG type_;
    ULONG indexTag_;

    std::mutex mutex_;
    std::vector<ULONG> columns_;
    std::unordered_set<ULONG> columnSet_;
    sorvan::PointerBTreeArray order_{kFanOut};
    std::unordered_map<std::string, Row*> index_;
    std::vector<View*> views_;
    std::shared_ptr<RowValueSource> source_;
    std::unordered_set<ULONG> markedIds_;

    std::mutex queueMutex_;
    std::deque<Pending> queue_;
    bool delivering_ = false;
};

using RowHolder = std::unique_ptr<Row>;

}  // namespace mapi::table::detail

#include "platform/mapi/table/table_data.h"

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
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/table/row_comparison.h"

namespace mapi::table {
namespace {

constexpr std::int32_t kFanOut = 64;
// Labels of appended rows step by this much, so that rows inserted between them find room.
constexpr std::uint64_t kAppendStep = std::uint64_t{1} << 32;
// A relabelled stretch leaves at least this much room between neighbours unless it is the whole table.
constexpr std::uint64_t kMinGap = std::uint64_t{1} << 16;

// The bytes that identify an index value.
bool IndexKey(const SPropValue& value, std::string* key) {
    const ULONG type = PROP_TYPE(value.ulPropTag);
    const auto raw = [&](const void* bytes, std::size_t size) {
        key->assign(static_cast<const char*>(bytes), size);
        return true;
    };
    switch (type) {
        case PT_I2:
        case PT_BOOLEAN:
            return raw(&value.Value.i, 2);
        case PT_LONG:
        case PT_R4:
            return raw(&value.Value.l, 4);
        case PT_DOUBLE:
        case PT_CURRENCY:
        case PT_APPTIME:
        case PT_I8:
        case PT_SYSTIME:
            return raw(&value.Value.li, 8);
        case PT_CLSID:
            return value.Value.lpguid != nullptr && raw(value.Value.lpguid, sizeof(GUID));
        case PT_STRING8:
            return value.Value.lpszA != nullptr && raw(value.Value.lpszA, std::strlen(value.Value.lpszA));
        case PT_UNICODE:
            return value.Value.lpszW != nullptr &&
                   raw(value.Value.lpszW, std::char_traits<char16_t>::length(value.Value.lpszW) * 2);
        case PT_BINARY:
            return (value.Value.bin.cb == 0 || value.Value.bin.lpb != nullptr) &&
                   raw(value.Value.bin.lpb, value.Value.bin.cb);
        default:
            return false;
    }
}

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
HRESULT AnswerInterface(Interface* self, const IID& own, REFIID riid, void** ppvObject) {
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

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG AddRef() override { return refs_.AddRef(); }
    ULONG Release() override;

    HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT Advise(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink, ULONG_PTR* lpulConnection) override;
    HRESULT Unadvise(ULONG_PTR ulConnection) override;
    HRESULT GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType) override;
    HRESULT SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) override;
    HRESULT QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) override;
    HRESULT GetRowCount(ULONG ulFlags, ULONG* lpulCount) override;
    HRESULT SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) override;
    HRESULT SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator) override;
    HRESULT QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator, ULONG* lpulDenominator) override;
    HRESULT FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags) override;
    HRESULT Restrict(LPSRestriction lpRestriction, ULONG ulFlags) override;
    HRESULT CreateBookmark(BOOKMARK* lpbkPosition) override;
    HRESULT FreeBookmark(BOOKMARK bkPosition) override;
    HRESULT SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) override;
    HRESULT QuerySortOrder(LPSSortOrderSet* lppSortCriteria) override;
    HRESULT QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) override;
    HRESULT Abort() override { return S_OK; }
    HRESULT ExpandRow(ULONG, LPBYTE, ULONG, ULONG, LPSRowSet*, ULONG*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT CollapseRow(ULONG, LPBYTE, ULONG, ULONG*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT WaitForCompletion(ULONG, ULONG, ULONG*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT GetCollapseState(ULONG, ULONG, LPBYTE, ULONG*, LPBYTE*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT SetCollapseState(ULONG, ULONG, LPBYTE, BOOKMARK*) override { return MAPI_E_NO_SUPPORT; }

    // Called by the table data with its lock held; they take the view's lock. Notifications for
    // the view's sinks are appended to `out`.
    HRESULT Build(const std::vector<SSortOrder>& keys);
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

    bool Passes(const Row* row) const { return Matches(restriction_, row->values, row->count); }
    // The row's position in this view, or -1.
    std::int32_t PositionOf(const Row* row) const;
    const Row* RowAt(std::int32_t i) const { return static_cast<const Row*>(rows_.PointerAt(i)); }
    HRESULT Rebuild(const std::vector<SSortOrder>& keys, const SRestriction* restriction);
    // The current position of a bookmark's row (updating the bookmark), or a failure.
    HRESULT ResolveBookmark(BOOKMARK bookmark, std::int32_t* position);
    // A notification for the sinks, or nothing when no sink wants one.
    void Queue(ULONG event, const Row* row, std::int32_t position, const SPropValue* values, ULONG count,
               std::vector<Pending>* out);
    HRESULT ProjectRow(const SPropValue* values, ULONG count, SRow* out);

    ::mapi::RefCount refs_;
    TableData* table_;
    std::mutex mutex_;
    std::vector<ULONG> columns_;
    std::vector<SSortOrder> keys_;
    LPSRestriction restriction_ = nullptr;  // a copy in the table's memory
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

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG AddRef() override { return refs_.AddRef(); }
    ULONG Release() override;

    HRESULT HrGetView(LPSSortOrderSet lpSSortOrderSet, CALLERRELEASE* lpfCallerRelease,
                      ULONG_PTR ulCallerData, LPMAPITABLE* lppMAPITable) override;
    HRESULT HrModifyRow(LPSRow lpSRow) override;
    HRESULT HrDeleteRow(LPSPropValue lpSPropValue) override;
    HRESULT HrQueryRow(LPSPropValue lpsPropValue, LPSRow* lppSRow, ULONG* lpuliRow) override;
    HRESULT HrEnumRow(ULONG ulRowNumber, LPSRow* lppSRow) override;
    HRESULT HrNotify(ULONG ulFlags, ULONG cValues, LPSPropValue lpSPropValue) override;
    HRESULT HrInsertRow(ULONG uliRow, LPSRow lpSRow) override;
    HRESULT HrModifyRows(ULONG ulFlags, LPSRowSet lpSRowSet) override;
    HRESULT HrDeleteRows(ULONG ulFlags, LPSRowSet lprowsetToDelete, ULONG* cRowsDeleted) override;

    void AddColumns(const std::vector<ULONG>& tags);
    void SetType(ULONG type) { type_ = type; }

    // For views, with the table's lock held.
    std::mutex& Mutex() { return mutex_; }
    LPALLOCATEBUFFER AllocateBuffer() const { return allocateBuffer_; }
    LPALLOCATEMORE AllocateMore() const { return allocateMore_; }
    LPFREEBUFFER FreeBuffer() const { return freeBuffer_; }
    ULONG Type() const { return type_; }
    ULONG IndexTag() const { return indexTag_; }
    const std::vector<ULONG>& Columns() const { return columns_; }
    const Row* Find(const std::string& key) const {
        const auto found = index_.find(key);
        return found == index_.end() ? nullptr : found->second;
    }
    const sorvan::PointerBTreeArray& Order() const { return order_; }
    void RemoveView(View* view);
    // Hands queued notifications to their sinks, in order, with no lock held; one thread at a time.
    void Deliver();
    HRESULT CopyValues(const SPropValue* values, ULONG count, LPSPropValue* out) const;

private:
    ~TableData();

    HRESULT PrepareRow(const SRow* row, std::unique_ptr<Row>* out);
    HRESULT CopyRow(const Row* row, LPSRow* out) const;
    HRESULT Store(const SRow* row, std::int32_t insertAt, bool insertOnly);
    HRESULT DeleteLocked(const SPropValue* index, std::vector<Pending>* out);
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

    std::mutex queueMutex_;
    std::deque<Pending> queue_;
    bool delivering_ = false;
};

using RowHolder = std::unique_ptr<Row>;

// ---- TableData

TableData::~TableData() {
    for (std::int32_t i = 0; i < order_.Count(); ++i) {
        std::unique_ptr<Row>(static_cast<Row*>(order_.PointerAt(i))).reset();
    }
}

HRESULT TableData::QueryInterface(REFIID riid, void** ppvObject) {
    return AnswerInterface<ITableData>(this, IID_IMAPITableData, riid, ppvObject);
}

ULONG TableData::Release() {
    const ULONG count = refs_.Release();
    if (count == 0) {
        delete this;
    }
    return count;
}

void TableData::AddColumns(const std::vector<ULONG>& tags) {
    for (ULONG tag : tags) {
        if (columnSet_.insert(tag).second) {
            columns_.push_back(tag);
        }
    }
}

HRESULT TableData::CopyValues(const SPropValue* values, ULONG count, LPSPropValue* out) const {
    *out = nullptr;
    LPSPropValue copy = nullptr;
    const std::size_t size =
        std::max<std::size_t>(std::size_t{count} * sizeof(SPropValue), sizeof(SPropValue));
    SCODE sc = allocateBuffer_(static_cast<ULONG>(size), reinterpret_cast<LPVOID*>(&copy));
    if (FAILED(sc)) {
        return sc;
    }
    std::memset(copy, 0, size);
    for (ULONG i = 0; i < count; ++i) {
        sc = PropCopyMore(&copy[i], &values[i], allocateMore_, copy);
        if (FAILED(sc)) {
            freeBuffer_(copy);
            return sc;
        }
    }
    *out = copy;
    return S_OK;
}

std::int32_t TableData::PositionOf(const Row* row) const {
    struct Context {
        std::uint64_t label;
    } context{row->label};
    std::int32_t position = -1;
    const bool found = order_.BinarySearch(
        [](const void* element, void* c) {
            const std::uint64_t mine = static_cast<Context*>(c)->label;
            const std::uint64_t theirs = (*static_cast<Row* const*>(element))->label;
            return mine < theirs ? -1 : (mine > theirs ? 1 : 0);
        },
        &context, 0, order_.Count(), &position);
    return found ? position : -1;
}

// A label between the rows now at k - 1 and k.
std::uint64_t TableData::LabelBefore(std::int32_t k) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::int32_t n = order_.Count();
        const std::uint64_t low = k > 0 ? LabelAt(k - 1) : 0;
        std::uint64_t high = UINT64_MAX;
        if (k < n) {
            high = LabelAt(k);
        } else if (UINT64_MAX - low > 2 * kAppendStep) {
            return low + kAppendStep;
        }
        if (high - low >= 2) {
            return low + (high - low) / 2;
        }
        Relabel(k);
    }
    return 0;  // not reached: a relabelled stretch always leaves room at k
}

// Spreads the labels of a stretch of rows around k evenly, widening the stretch until it has room
// to spare, and leaves a double gap before the row at k. Relative order never changes, so the
// views' orders stay valid.
void TableData::Relabel(std::int32_t k) {
    const std::int32_t n = order_.Count();
    for (std::int64_t width = 8;; width *= 2) {
        const auto first = static_cast<std::int32_t>(std::max<std::int64_t>(0, k - width));
        const auto last = static_cast<std::int32_t>(std::min<std::int64_t>(n, k + width));
        const std::uint64_t low = first > 0 ? LabelAt(first - 1) : 0;
        const std::uint64_t high = last < n ? LabelAt(last) : UINT64_MAX;
        const std::uint64_t slots = static_cast<std::uint64_t>(last - first) + 2;
        const std::uint64_t step = (high - low) / slots;
        if (step < kMinGap && !(first == 0 && last == n)) {
            continue;
        }
        std::uint64_t next = low;
        for (std::int32_t i = first; i < last; ++i) {
            next += step * (i == k ? 2 : 1);
            static_cast<Row*>(order_.PointerAt(i))->label = next;
        }
        return;
    }
}

HRESULT TableData::PrepareRow(const SRow* row, RowHolder* out) {
    if (row == nullptr || (row->cValues != 0 && row->lpProps == nullptr)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    const SPropValue* index = PpropFindProp(row->lpProps, row->cValues, indexTag_);
    std::string key;
    if (index == nullptr || !IndexKey(*index, &key)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    auto fresh = std::make_unique<Row>(freeBuffer_);
    const HRESULT hr = CopyValues(row->lpProps, row->cValues, &fresh->values);
    if (FAILED(hr)) {
        return hr;
    }
    fresh->count = row->cValues;
    fresh->key = std::move(key);
    fresh->index = PpropFindProp(fresh->values, fresh->count, indexTag_);
    *out = std::move(fresh);
    return S_OK;
}

HRESULT TableData::Store(const SRow* row, std::int32_t insertAt, bool insertOnly) {
    RowHolder fresh;
    HRESULT hr = PrepareRow(row, &fresh);
    if (FAILED(hr)) {
        return hr;
    }
    std::vector<Pending> pending;
    {
        std::lock_guard lock(mutex_);
        Row* old = nullptr;
        std::unique_ptr<Row> replaced;  // freed once every view has let go of it
        const auto found = index_.find(fresh->key);
        if (found != index_.end()) {
            if (insertOnly) {
                return MAPI_E_INVALID_PARAMETER;
            }
            old = found->second;
        }
        try {
            if (old != nullptr) {
                fresh->label = old->label;
                const std::int32_t position = PositionOf(old);
                *static_cast<void**>(order_.At(position)) = fresh.get();
                found->second = fresh.get();
                replaced.reset(old);
            } else {
                const std::int32_t n = order_.Count();
                const std::int32_t k = insertAt < 0 || insertAt > n ? n : insertAt;
                fresh->label = LabelBefore(k);
                index_.emplace(fresh->key, fresh.get());
                void* slot = order_.InsertAt(k);
                if (slot == nullptr) {
                    index_.erase(fresh->key);
                    return MAPI_E_NOT_ENOUGH_MEMORY;
                }
                *static_cast<void**>(slot) = fresh.get();
            }
            std::vector<ULONG> tags;
            for (ULONG i = 0; i < fresh->count; ++i) {
                tags.push_back(fresh->values[i].ulPropTag);
            }
            AddColumns(tags);
            Row* stored = fresh.release();
            for (View* view : views_) {
                view->OnRowChanged(old, stored, &pending);
            }
        } catch (const std::bad_alloc&) {
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        Publish(&pending);
    }
    Deliver();
    return S_OK;
}

// Called with the table's lock held, so notifications of concurrent changes queue in the order
// of the changes.
void TableData::Publish(std::vector<Pending>* pending) {
    if (pending->empty()) {
        return;
    }
    std::lock_guard lock(queueMutex_);
    for (Pending& p : *pending) {
        queue_.push_back(std::move(p));
    }
    pending->clear();
}

void TableData::Deliver() {
    std::unique_lock lock(queueMutex_);
    if (delivering_) {
        return;  // the thread delivering now hands these over too, in order
    }
    delivering_ = true;
    while (!queue_.empty()) {
        Pending next = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        if (next.connection->active.load(std::memory_order_acquire)) {
            next.connection->sink->OnNotify(1, next.notification.get());
        }
        next = Pending{};
        lock.lock();
    }
    delivering_ = false;
}

HRESULT TableData::HrModifyRow(LPSRow lpSRow) {
    return Store(lpSRow, -1, false);
}

HRESULT TableData::HrInsertRow(ULONG uliRow, LPSRow lpSRow) {
    const auto at = static_cast<std::int32_t>(std::min<ULONG>(uliRow, 0x7FFFFFFF));
    return Store(lpSRow, at, true);
}

HRESULT TableData::HrModifyRows(ULONG, LPSRowSet lpSRowSet) {
    if (lpSRowSet == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < lpSRowSet->cRows; ++i) {
        const HRESULT hr = HrModifyRow(&lpSRowSet->aRow[i]);
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

HRESULT TableData::DeleteLocked(const SPropValue* index, std::vector<Pending>* out) {
    std::string key;
    if (index == nullptr || index->ulPropTag != indexTag_ || !IndexKey(*index, &key)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    const auto found = index_.find(key);
    if (found == index_.end()) {
        return MAPI_E_NOT_FOUND;
    }
    Row* row = found->second;
    const std::int32_t position = PositionOf(row);
    std::int32_t offset = position;
    sorvan::BTreeNode* leaf = order_.LeafAt(&offset);
    order_.EraseAt(leaf, offset);
    index_.erase(found);
    for (View* view : views_) {
        view->OnRowChanged(row, nullptr, out);
    }
    std::unique_ptr<Row> deleted(row);
    return S_OK;
}

HRESULT TableData::HrDeleteRow(LPSPropValue lpSPropValue) {
    std::vector<Pending> pending;
    HRESULT hr;
    {
        std::lock_guard lock(mutex_);
        try {
            hr = DeleteLocked(lpSPropValue, &pending);
        } catch (const std::bad_alloc&) {
            hr = MAPI_E_NOT_ENOUGH_MEMORY;
        }
        Publish(&pending);
    }
    Deliver();
    return hr;
}

HRESULT TableData::HrDeleteRows(ULONG ulFlags, LPSRowSet lprowsetToDelete, ULONG* cRowsDeleted) {
    if (cRowsDeleted != nullptr) {
        *cRowsDeleted = 0;
    }
    std::vector<Pending> pending;
    ULONG deleted = 0;
    HRESULT hr = S_OK;
    {
        std::lock_guard lock(mutex_);
        try {
            if ((ulFlags & TAD_ALL_ROWS) != 0) {
                deleted = static_cast<ULONG>(order_.Count());
                for (std::int32_t i = 0; i < order_.Count(); ++i) {
                    std::unique_ptr<Row>(static_cast<Row*>(order_.PointerAt(i))).reset();
                }
                order_.Clear(false);
                index_.clear();
                for (View* view : views_) {
                    view->OnReload(&pending);
                }
            } else if (lprowsetToDelete == nullptr) {
                hr = MAPI_E_INVALID_PARAMETER;
            } else {
                for (ULONG i = 0; i < lprowsetToDelete->cRows; ++i) {
                    const SRow& row = lprowsetToDelete->aRow[i];
                    const SPropValue* index =
                        row.lpProps == nullptr ? nullptr : PpropFindProp(row.lpProps, row.cValues, indexTag_);
                    if (index != nullptr && SUCCEEDED(DeleteLocked(index, &pending))) {
                        ++deleted;
                    }
                }
            }
        } catch (const std::bad_alloc&) {
            hr = MAPI_E_NOT_ENOUGH_MEMORY;
        }
        Publish(&pending);
    }
    Deliver();
    if (cRowsDeleted != nullptr) {
        *cRowsDeleted = deleted;
    }
    return hr;
}

HRESULT TableData::CopyRow(const Row* row, LPSRow* out) const {
    LPSRow copy = nullptr;
    SCODE sc = allocateBuffer_(sizeof(SRow), reinterpret_cast<LPVOID*>(&copy));
    if (FAILED(sc)) {
        return sc;
    }
    copy->ulAdrEntryPad = 0;
    copy->cValues = row->count;
    copy->lpProps = nullptr;
    // The values chain to the row's own block, so one MAPIFreeBuffer frees the copy.
    const std::size_t size = std::max<std::size_t>(std::size_t{row->count} * sizeof(SPropValue), 1);
    sc = allocateMore_(static_cast<ULONG>(size), copy, reinterpret_cast<LPVOID*>(&copy->lpProps));
    for (ULONG i = 0; SUCCEEDED(sc) && i < row->count; ++i) {
        sc = PropCopyMore(&copy->lpProps[i], &row->values[i], allocateMore_, copy);
    }
    if (FAILED(sc)) {
        freeBuffer_(copy);
        return sc;
    }
    *out = copy;
    return S_OK;
}

HRESULT TableData::HrQueryRow(LPSPropValue lpsPropValue, LPSRow* lppSRow, ULONG* lpuliRow) {
    std::string key;
    if (lpsPropValue == nullptr || lpsPropValue->ulPropTag != indexTag_ || !IndexKey(*lpsPropValue, &key)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    if (lppSRow != nullptr) {
        *lppSRow = nullptr;
    }
    std::lock_guard lock(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) {
        return MAPI_E_NOT_FOUND;
    }
    if (lppSRow != nullptr) {
        const HRESULT hr = CopyRow(found->second, lppSRow);
        if (FAILED(hr)) {
            return hr;
        }
    }
    if (lpuliRow != nullptr) {
        *lpuliRow = static_cast<ULONG>(PositionOf(found->second));
    }
    return S_OK;
}

HRESULT TableData::HrEnumRow(ULONG ulRowNumber, LPSRow* lppSRow) {
    if (lppSRow == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppSRow = nullptr;
    std::lock_guard lock(mutex_);
    if (ulRowNumber >= static_cast<ULONG>(order_.Count())) {
        return S_OK;
    }
    return CopyRow(static_cast<const Row*>(order_.PointerAt(static_cast<std::int32_t>(ulRowNumber))),
                   lppSRow);
}

HRESULT TableData::HrNotify(ULONG, ULONG cValues, LPSPropValue lpSPropValue) {
    if (cValues != 0 && lpSPropValue == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    const SPropValue* index = PpropFindProp(lpSPropValue, cValues, indexTag_);
    std::string key;
    if (index == nullptr || !IndexKey(*index, &key)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    std::vector<Pending> pending;
    {
        std::lock_guard lock(mutex_);
        const auto found = index_.find(key);
        if (found == index_.end()) {
            return MAPI_E_NOT_FOUND;
        }
        try {
            for (View* view : views_) {
                view->OnNotify(found->second, cValues, lpSPropValue, &pending);
            }
        } catch (const std::bad_alloc&) {
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        Publish(&pending);
    }
    Deliver();
    return S_OK;
}

HRESULT TableData::HrGetView(LPSSortOrderSet lpSSortOrderSet, CALLERRELEASE* lpfCallerRelease,
                             ULONG_PTR ulCallerData, LPMAPITABLE* lppMAPITable) {
    if (lppMAPITable == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppMAPITable = nullptr;
    HRESULT hr = CheckSortOrder(lpSSortOrderSet);
    if (FAILED(hr)) {
        return hr;
    }
    std::vector<SSortOrder> keys;
    if (lpSSortOrderSet != nullptr) {
        keys.assign(lpSSortOrderSet->aSort, lpSSortOrderSet->aSort + lpSSortOrderSet->cSorts);
    }
    std::lock_guard lock(mutex_);
    View* view = nullptr;
    try {
        view = new View(this, columns_, lpfCallerRelease, ulCallerData);
        hr = view->Build(keys);
        if (SUCCEEDED(hr)) {
            views_.push_back(view);
        }
    } catch (const std::bad_alloc&) {
        hr = MAPI_E_NOT_ENOUGH_MEMORY;
    }
    if (FAILED(hr)) {
        if (view != nullptr) {
            // Not yet listed: the release callback does not run for a view never handed out.
            delete view;
        }
        return hr;
    }
    *lppMAPITable = view;
    return S_OK;
}

void TableData::RemoveView(View* view) {
    std::lock_guard lock(mutex_);
    views_.erase(std::remove(views_.begin(), views_.end(), view), views_.end());
}

// ---- View

View::View(TableData* table, std::vector<ULONG> columns, CALLERRELEASE* callback, ULONG_PTR callerData)
    : table_(table), columns_(std::move(columns)), callback_(callback), callerData_(callerData) {
    table_->AddRef();
}

View::~View() {
    for (auto& connection : connections_) {
        connection->active.store(false, std::memory_order_release);
    }
    if (restriction_ != nullptr) {
        table_->FreeBuffer()(restriction_);
    }
    table_->Release();
}

HRESULT View::QueryInterface(REFIID riid, void** ppvObject) {
    return AnswerInterface<IMAPITable>(this, IID_IMAPITable, riid, ppvObject);
}

ULONG View::Release() {
    const ULONG count = refs_.Release();
    if (count == 0) {
        table_->RemoveView(this);
        if (callback_ != nullptr) {
            callback_(callerData_, table_, this);
        }
        delete this;
    }
    return count;
}

std::int32_t View::PositionOf(const Row* row) const {
    struct Context {
        const Row* row;
        ViewOrder order;
    } context{row, ViewOrder{&keys_}};
    std::int32_t position = -1;
    const bool found = rows_.BinarySearch(
        [](const void* element, void* c) {
            auto* ctx = static_cast<Context*>(c);
            return ctx->order(ctx->row, *static_cast<Row* const*>(element));
        },
        &context, 0, rows_.Count(), &position);
    return found ? position : -1;
}

HRESULT View::Build(const std::vector<SSortOrder>& keys) {
    std::lock_guard lock(mutex_);
    return Rebuild(keys, restriction_);
}

HRESULT View::Rebuild(const std::vector<SSortOrder>& keys, const SRestriction* restriction) {
    const sorvan::PointerBTreeArray& order = table_->Order();
    std::vector<Row*> chosen;
    chosen.reserve(static_cast<std::size_t>(order.Count()));
    Scan(order, 0, false, [&](Row* row) {
        if (Matches(restriction, row->values, row->count)) {
            chosen.push_back(row);
        }
        return false;
    });
    const ViewOrder less{&keys};
    std::stable_sort(chosen.begin(), chosen.end(),
                     [&](const Row* a, const Row* b) { return less(a, b) < 0; });
    sorvan::PointerBTreeArray rebuilt(kFanOut);
    for (Row* row : chosen) {
        rebuilt.AppendPointer(row);
    }
    rows_ = std::move(rebuilt);
    keys_ = keys;
    cursor_ = 0;
    bookmarks_.clear();
    return S_OK;
}

HRESULT View::ProjectRow(const SPropValue* values, ULONG count, SRow* out) {
    out->ulAdrEntryPad = 0;
    out->cValues = 0;
    out->lpProps = nullptr;
    const auto columnCount = static_cast<ULONG>(columns_.size());
    LPSPropValue props = nullptr;
    const std::size_t size =
        std::max<std::size_t>(std::size_t{columnCount} * sizeof(SPropValue), sizeof(SPropValue));
    SCODE sc = table_->AllocateBuffer()(static_cast<ULONG>(size), reinterpret_cast<LPVOID*>(&props));
    if (FAILED(sc)) {
        return sc;
    }
    std::memset(props, 0, size);
    const LPALLOCATEMORE more = table_->AllocateMore();
    for (ULONG c = 0; SUCCEEDED(sc) && c < columnCount; ++c) {
        const ULONG column = columns_[c];
        SPropValue& target = props[c];
        if (column == PR_NULL) {
            target.ulPropTag = PR_NULL;
            continue;
        }
        const ULONG type = PROP_TYPE(column);
        const SPropValue* value = (type & MV_INSTANCE) != 0 ? nullptr : FindValue(values, count, column);
        if (value == nullptr) {
            target.ulPropTag = CHANGE_PROP_TYPE(column, PT_ERROR);
            target.Value.err = MAPI_E_NOT_FOUND;
            continue;
        }
        const ULONG storedType = PROP_TYPE(value->ulPropTag);
        if (type == PT_UNSPECIFIED || storedType == type) {
            sc = PropCopyMore(&target, value, more, props);
            continue;
        }
        // The narrow and wide twins of a string column, converted with code page 20127.
        const bool toWide = (type & ~MV_FLAG) == PT_UNICODE;
        const bool multi = (type & MV_FLAG) != 0;
        const ULONG elements = multi ? value->Value.MVszA.cValues : 1;
        void** array = nullptr;
        if (multi) {
            sc = more(static_cast<ULONG>(std::max<ULONG>(elements, 1) * sizeof(void*)), props,
                      reinterpret_cast<LPVOID*>(&array));
        }
        for (ULONG e = 0; SUCCEEDED(sc) && e < elements; ++e) {
            void* converted = nullptr;
            if (toWide) {
                LPCSTR source = multi ? value->Value.MVszA.lppszA[e] : value->Value.lpszA;
                source = source == nullptr ? "" : source;
                const int length = MultiByteToWideChar(20127, 0, source, -1, nullptr, 0);
                sc = length <= 0 ? MAPI_E_BAD_VALUE
                                 : more(static_cast<ULONG>(length * sizeof(WCHAR)), props, &converted);
                if (SUCCEEDED(sc)) {
                    MultiByteToWideChar(20127, 0, source, -1, static_cast<LPWSTR>(converted), length);
                }
            } else {
                LPCWSTR source = multi ? value->Value.MVszW.lppszW[e] : value->Value.lpszW;
                source = source == nullptr ? u"" : source;
                const int length = WideCharToMultiByte(20127, 0, source, -1, nullptr, 0, nullptr, nullptr);
                sc = length <= 0 ? MAPI_E_BAD_VALUE : more(static_cast<ULONG>(length), props, &converted);
                if (SUCCEEDED(sc)) {
                    WideCharToMultiByte(20127, 0, source, -1, static_cast<LPSTR>(converted), length, nullptr,
                                        nullptr);
                }
            }
            if (SUCCEEDED(sc)) {
                if (multi) {
                    array[e] = converted;
                } else {
                    target.Value.lpszA = static_cast<LPSTR>(converted);
                }
            }
        }
        if (SUCCEEDED(sc)) {
            target.ulPropTag = column;
            if (multi) {
                target.Value.MVszA.cValues = elements;
                target.Value.MVszA.lppszA = reinterpret_cast<LPSTR*>(array);
            }
        }
    }
    if (FAILED(sc)) {
        table_->FreeBuffer()(props);
        return sc;
    }
    out->cValues = columnCount;
    out->lpProps = props;
    return S_OK;
}

void View::Queue(ULONG event, const Row* row, std::int32_t position, const SPropValue* values, ULONG count,
                 std::vector<Pending>* out) {
    bool wanted = false;
    for (const auto& connection : connections_) {
        wanted = wanted || (connection->mask & fnevTableModified) != 0;
    }
    if (!wanted) {
        return;
    }
    LPNOTIFICATION notification = nullptr;
    if (FAILED(table_->AllocateBuffer()(sizeof(NOTIFICATION), reinterpret_cast<LPVOID*>(&notification)))) {
        return;  // the sinks miss this change; nothing else can be done without memory
    }
    std::memset(notification, 0, sizeof(NOTIFICATION));
    notification->ulEventType = fnevTableModified;
    TABLE_NOTIFICATION& table = notification->info.tab;
    table.ulTableEvent = event;
    table.propPrior.ulPropTag = PR_NULL;
    SCODE sc = S_OK;
    if (row != nullptr) {
        sc = PropCopyMore(&table.propIndex, row->index, table_->AllocateMore(), notification);
    }
    if (SUCCEEDED(sc) && position > 0) {
        sc = PropCopyMore(&table.propPrior, RowAt(position - 1)->index, table_->AllocateMore(), notification);
    }
    if (SUCCEEDED(sc) && values != nullptr) {
        SRow projected{};
        sc = ProjectRow(values, count, &projected);
        if (SUCCEEDED(sc)) {
            // The row's values go with the notification's block.
            LPSPropValue chained = nullptr;
            const std::size_t size = std::max<std::size_t>(projected.cValues * sizeof(SPropValue), 1);
            sc = table_->AllocateMore()(static_cast<ULONG>(size), notification,
                                        reinterpret_cast<LPVOID*>(&chained));
            for (ULONG i = 0; SUCCEEDED(sc) && i < projected.cValues; ++i) {
                sc = PropCopyMore(&chained[i], &projected.lpProps[i], table_->AllocateMore(), notification);
            }
            table_->FreeBuffer()(projected.lpProps);
            table.row.cValues = projected.cValues;
            table.row.lpProps = chained;
        }
    }
    if (FAILED(sc)) {
        table_->FreeBuffer()(notification);
        return;
    }
    const LPFREEBUFFER free = table_->FreeBuffer();
    std::shared_ptr<NOTIFICATION> shared(notification, [free](NOTIFICATION* n) { free(n); });
    for (const auto& connection : connections_) {
        if ((connection->mask & fnevTableModified) != 0) {
            out->push_back(Pending{connection, shared});
        }
    }
}

void View::OnRowChanged(const Row* before, const Row* after, std::vector<Pending>* out) {
    std::lock_guard lock(mutex_);
    const bool wasIn = before != nullptr && Passes(before);
    const bool isIn = after != nullptr && Passes(after);
    if (wasIn) {
        std::int32_t position = PositionOf(before);
        if (position >= 0) {
            std::int32_t offset = position;
            sorvan::BTreeNode* leaf = rows_.LeafAt(&offset);
            rows_.EraseAt(leaf, offset);
            if (position < cursor_) {
                --cursor_;
            }
        }
    }
    if (isIn) {
        std::int32_t position = 0;
        struct Context {
            const Row* row;
            ViewOrder order;
        } context{after, ViewOrder{&keys_}};
        rows_.BinarySearch(
            [](const void* element, void* c) {
                auto* ctx = static_cast<Context*>(c);
                return ctx->order(ctx->row, *static_cast<Row* const*>(element));
            },
            &context, 0, rows_.Count(), &position);
        void* slot = rows_.InsertAt(position);
        *static_cast<const void**>(slot) = after;
        if (position < cursor_) {
            ++cursor_;
        }
        Queue(wasIn ? TABLE_ROW_MODIFIED : TABLE_ROW_ADDED, after, position, after->values, after->count,
              out);
    } else if (wasIn) {
        Queue(TABLE_ROW_DELETED, before, 0, nullptr, 0, out);
    }
}

void View::OnReload(std::vector<Pending>* out) {
    std::lock_guard lock(mutex_);
    rows_.Clear(false);
    cursor_ = 0;
    bookmarks_.clear();
    Queue(TABLE_RELOAD, nullptr, 0, nullptr, 0, out);
}

void View::OnNotify(const Row* row, ULONG count, const SPropValue* values, std::vector<Pending>* out) {
    std::lock_guard lock(mutex_);
    if (!Passes(row)) {
        return;
    }
    const std::int32_t position = PositionOf(row);
    if (position >= 0) {
        Queue(TABLE_ROW_MODIFIED, row, position, values, count, out);
    }
}

HRESULT View::Advise(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink, ULONG_PTR* lpulConnection) {
    if (lpAdviseSink == nullptr || lpulConnection == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    std::lock_guard tableLock(table_->Mutex());
    std::lock_guard lock(mutex_);
    try {
        auto connection = std::make_shared<Connection>(lpAdviseSink, ulEventMask);
        connections_.push_back(connection);
        connectionIds_.emplace(nextConnection_, connection);
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    *lpulConnection = nextConnection_++;
    return S_OK;
}

HRESULT View::Unadvise(ULONG_PTR ulConnection) {
    std::lock_guard tableLock(table_->Mutex());
    std::lock_guard lock(mutex_);
    const auto found = connectionIds_.find(ulConnection);
    if (found == connectionIds_.end()) {
        return MAPI_E_NOT_FOUND;
    }
    found->second->active.store(false, std::memory_order_release);
    connections_.erase(std::remove(connections_.begin(), connections_.end(), found->second),
                       connections_.end());
    connectionIds_.erase(found);
    return S_OK;
}

HRESULT View::GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType) {
    if (lpulTableStatus == nullptr || lpulTableType == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lpulTableStatus = TBLSTAT_COMPLETE;
    *lpulTableType = table_->Type();
    return S_OK;
}

HRESULT View::SetColumns(LPSPropTagArray lpPropTagArray, ULONG) {
    if (lpPropTagArray == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    std::lock_guard tableLock(table_->Mutex());
    std::lock_guard lock(mutex_);
    try {
        columns_.assign(lpPropTagArray->aulPropTag, lpPropTagArray->aulPropTag + lpPropTagArray->cValues);
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    return S_OK;
}

HRESULT View::QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) {
    if (lpPropTagArray == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lpPropTagArray = nullptr;
    std::lock_guard tableLock(table_->Mutex());
    std::lock_guard lock(mutex_);
    const std::vector<ULONG>& tags = (ulFlags & TBL_ALL_COLUMNS) != 0 ? table_->Columns() : columns_;
    LPSPropTagArray copy = nullptr;
    const SCODE sc =
        table_->AllocateBuffer()(static_cast<ULONG>(CbNewSPropTagArray(static_cast<ULONG>(tags.size()))),
                                 reinterpret_cast<LPVOID*>(&copy));
    if (FAILED(sc)) {
        return sc;
    }
    copy->cValues = static_cast<ULONG>(tags.size());
    std::copy(tags.begin(), tags.end(), copy->aulPropTag);
    *lpPropTagArray = copy;
    return S_OK;
}

HRESULT View::GetRowCount(ULONG, ULONG* lpulCount) {
    if (lpulCount == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    std::lock_guard tableLock(table_->Mutex());
    std::lock_guard lock(mutex_);
    *lpulCount = static_cast<ULONG>(rows_.Count());
    return S_OK;
}

HRESULT View::ResolveBookmark(BOOKMARK bookmark, std::int32_t* position) {
    const auto found = bookmarks_.find(bookmark);
    if (found == bookmarks_.end()) {
        return MAPI_E_INVALID_BOOKMARK;
    }
    const Row* row = table_->Find(found->second.key);
    const std::int32_t now = row == nullptr || !Passes(row) ? -1 : PositionOf(row);
    if (now < 0) {
        return MAPI_E_INVALID_BOOKMARK;
    }
    *position = now;
    if (now != found->second.position) {
        found->second.position = now;
        return MAPI_W_POSITION_CHANGED;
    }
    return S_OK;
}

HRESULT View::SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) {
    std::lock_guard tableLock(table_->Mutex());
    std::lock_guard lock(mutex_);
    const std::int64_t n = rows_.Count();
    if (n == 0) {
        cursor_ = 0;
        if (lplRowsSought != nullptr) {
            *lplRowsSought = 0;
        }
        return S_OK;
    }
    std::int64_t origin = 0;
    HRESULT hr = S_OK;
    switch (bkOrigin) {
        case BOOKMARK_BEGINNING:
            origin = 0;
            break;
        case BOOKMARK_CURRENT:
            origin = cursor_;
            break;
        case BOOKMARK_END:
            origin = n;
            break;
        default: {
            std::int32_t position = 0;
            hr = ResolveBookmark(bkOrigin, &position);
            if (FAILED(hr)) {
                return hr;
            }
            origin = position;
        }
    }
    const std::int64_t target = std::clamp<std::int64_t>(origin + lRowCount, 0, n);
    cursor_ = static_cast<std::int32_t>(target);
    if (lplRowsSought != nullptr) {
        *lplRowsSought = static_cast<LONG>(target - origin);
    }
    return hr;
}

HRESULT View::SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator) {
    if (ulDenominator == 0) {
        return MAPI_E_INVALID_PARAMETER;
    }
    std::lock_guard tableLock(table_->Mutex());
    std::lock_guard lock(mutex_);
    const std::int32_t n = rows_.Count();
    if (ulNumerator == 0) {
        cursor_ = 0;
    } else if (ulNumerator >= ulDenominator) {
        cursor_ = n;
    } else {
        const double position = static_cast<double>(ulNumerator) * n / ulDenominator;
        cursor_ = std::clamp(static_cast<std::int32_t>(position), 0, n);
    }
    return S_OK;
}

HRESULT View::QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator, ULONG* lpulDenominator) {
    if (lpulRow == nullptr || lpulNumerator == nullptr || lpulDenominator == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    std::lock_guard tableLock(table_->Mutex());
    std::lock_guard lock(mutex_);
    const std::int32_t n = rows_.Count();
    if (n == 0) {
        *lpulRow = 0xFFFFFFFF;
        *lpulNumerator = 0;
        *lpulDenominator = 1;
        return S_OK;
    }
    *lpulRow = static_cast<ULONG>(cursor_);
    *lpulNumerator = static_cast<ULONG>(cursor_);
    *lpulDenominator = static_cast<ULONG>(n);
    return S_OK;
}

// The value of an equality on the index column that the restriction requires: the restriction
// itself, or a term of its AND. Null when there is none.
const SPropValue* IndexProbe(const SRestriction* r, ULONG indexTag) {
    const auto equality = [indexTag](const SRestriction& term) -> const SPropValue* {
        const SPropertyRestriction& p = term.res.resProperty;
        return term.rt == RES_PROPERTY && p.relop == RELOP_EQ && p.ulPropTag == indexTag &&
                       p.lpProp->ulPropTag == indexTag
                   ? p.lpProp
                   : nullptr;
    };
    if (r->rt == RES_AND) {
        for (ULONG i = 0; i < r->res.resAnd.cRes; ++i) {
            if (const SPropValue* probe = equality(r->res.resAnd.lpRes[i])) {
                return probe;
            }
        }
        return nullptr;
    }
    return equality(*r);
}

HRESULT View::FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags) {
    if (lpRestriction == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    HRESULT hr = CheckRestriction(lpRestriction);
    if (FAILED(hr)) {
        return hr;
    }
    std::lock_guard tableLock(table_->Mutex());
    std::lock_guard lock(mutex_);
    const std::int32_t n = rows_.Count();
    std::int32_t start = 0;
    switch (bkOrigin) {
        case BOOKMARK_BEGINNING:
            start = 0;
            break;
        case BOOKMARK_CURRENT:
            start = cursor_;
            break;
        case BOOKMARK_END:
            start = n;
            break;
        default:
            hr = ResolveBookmark(bkOrigin, &start);
            if (FAILED(hr)) {
                return hr;
            }
    }
    const bool backward = (ulFlags & DIR_BACKWARD) != 0;
    // An equality on the index column, alone or among the terms of an AND, needs no scan: only
    // the one row with that index value can match.
    if (const SPropValue* probe = IndexProbe(lpRestriction, table_->IndexTag())) {
        std::string key;
        if (IndexKey(*probe, &key)) {
            const Row* row = table_->Find(key);
            const bool matches =
                row != nullptr && Passes(row) && Matches(lpRestriction, row->values, row->count);
            const std::int32_t position = matches ? PositionOf(row) : -1;
            if (position < 0 || (backward ? position >= start : position < start)) {
                return MAPI_E_NOT_FOUND;
            }
            cursor_ = position;
            return hr;
        }
    }
    const std::int32_t found = Scan(rows_, start, backward, [&](const Row* row) {
        return Matches(lpRestriction, row->values, row->count);
    });
    if (found >= 0) {
        cursor_ = found;
        return hr;
    }
    return MAPI_E_NOT_FOUND;
}

// Deep copy of a restriction into `target`, every part chained to `parent`.
SCODE CopyRestriction(const SRestriction& source, SRestriction* target, LPALLOCATEMORE more, void* parent) {
    *target = source;
    const auto copyValues = [&](const SPropValue* values, ULONG count, LPSPropValue* out) -> SCODE {
        *out = nullptr;
        if (values == nullptr) {
            return S_OK;
        }
        SCODE sc = more(static_cast<ULONG>(std::max<ULONG>(count, 1) * sizeof(SPropValue)), parent,
                        reinterpret_cast<LPVOID*>(out));
        for (ULONG i = 0; SUCCEEDED(sc) && i < count; ++i) {
            sc = PropCopyMore(&(*out)[i], &values[i], more, parent);
        }
        return sc;
    };
    const auto copyChildren = [&](const SRestriction* children, ULONG count, LPSRestriction* out) -> SCODE {
        *out = nullptr;
        if (children == nullptr) {
            return S_OK;
        }
        SCODE sc = more(static_cast<ULONG>(std::max<ULONG>(count, 1) * sizeof(SRestriction)), parent,
                        reinterpret_cast<LPVOID*>(out));
        for (ULONG i = 0; SUCCEEDED(sc) && i < count; ++i) {
            sc = CopyRestriction(children[i], &(*out)[i], more, parent);
        }
        return sc;
    };
    switch (source.rt) {
        case RES_AND:
        case RES_OR:
            return copyChildren(source.res.resAnd.lpRes, source.res.resAnd.cRes, &target->res.resAnd.lpRes);
        case RES_NOT:
            return copyChildren(source.res.resNot.lpRes, 1, &target->res.resNot.lpRes);
        case RES_CONTENT:
            return copyValues(source.res.resContent.lpProp, 1, &target->res.resContent.lpProp);
        case RES_PROPERTY:
            return copyValues(source.res.resProperty.lpProp, 1, &target->res.resProperty.lpProp);
        case RES_COMMENT: {
            const SCODE sc = copyValues(source.res.resComment.lpProp, source.res.resComment.cValues,
                                        &target->res.resComment.lpProp);
            return FAILED(sc) ? sc
                              : copyChildren(source.res.resComment.lpRes, 1, &target->res.resComment.lpRes);
        }
        default:
            return S_OK;
    }
}

HRESULT View::Restrict(LPSRestriction lpRestriction, ULONG) {
    HRESULT hr = CheckRestriction(lpRestriction);
    if (FAILED(hr)) {
        return hr;
    }
    LPSRestriction copy = nullptr;
    if (lpRestriction != nullptr) {
        hr = table_->AllocateBuffer()(sizeof(SRestriction), reinterpret_cast<LPVOID*>(&copy));
        if (SUCCEEDED(hr)) {
            hr = CopyRestriction(*lpRestriction, copy, table_->AllocateMore(), copy);
        }
        if (FAILED(hr)) {
            if (copy != nullptr) {
                table_->FreeBuffer()(copy);
            }
            return hr;
        }
    }
    std::lock_guard tableLock(table_->Mutex());
    std::lock_guard lock(mutex_);
    try {
        hr = Rebuild(keys_, copy);
    } catch (const std::bad_alloc&) {
        hr = MAPI_E_NOT_ENOUGH_MEMORY;
    }
    if (FAILED(hr)) {
        if (copy != nullptr) {
            table_->FreeBuffer()(copy);
        }
        return hr;
    }
    std::swap(restriction_, copy);
    if (copy != nullptr) {
        table_->FreeBuffer()(copy);
    }
    return S_OK;
}

HRESULT View::CreateBookmark(BOOKMARK* lpbkPosition) {
    if (lpbkPosition == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    std::lock_guard tableLock(table_->Mutex());
    std::lock_guard lock(mutex_);
    const std::int32_t n = rows_.Count();
    if (n == 0) {
        *lpbkPosition = BOOKMARK_BEGINNING;
        return S_OK;
    }
    if (cursor_ >= n) {
        *lpbkPosition = BOOKMARK_END;
        return S_OK;
    }
    try {
        bookmarks_.emplace(nextBookmark_, Bookmark{RowAt(cursor_)->key, cursor_});
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    *lpbkPosition = nextBookmark_++;
    return S_OK;
}

HRESULT View::FreeBookmark(BOOKMARK bkPosition) {
    if (bkPosition <= BOOKMARK_END) {
        return S_OK;
    }
    std::lock_guard tableLock(table_->Mutex());
    std::lock_guard lock(mutex_);
    return bookmarks_.erase(bkPosition) != 0 ? S_OK : MAPI_E_INVALID_BOOKMARK;
}

HRESULT View::SortTable(LPSSortOrderSet lpSortCriteria, ULONG) {
    if (lpSortCriteria == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    HRESULT hr = CheckSortOrder(lpSortCriteria);
    if (FAILED(hr)) {
        return hr;
    }
    std::lock_guard tableLock(table_->Mutex());
    std::lock_guard lock(mutex_);
    try {
        const std::vector<SSortOrder> keys(lpSortCriteria->aSort,
                                           lpSortCriteria->aSort + lpSortCriteria->cSorts);
        return Rebuild(keys, restriction_);
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
}

HRESULT View::QuerySortOrder(LPSSortOrderSet* lppSortCriteria) {
    if (lppSortCriteria == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppSortCriteria = nullptr;
    std::lock_guard tableLock(table_->Mutex());
    std::lock_guard lock(mutex_);
    LPSSortOrderSet copy = nullptr;
    const SCODE sc =
        table_->AllocateBuffer()(static_cast<ULONG>(CbNewSSortOrderSet(static_cast<ULONG>(keys_.size()))),
                                 reinterpret_cast<LPVOID*>(&copy));
    if (FAILED(sc)) {
        return sc;
    }
    copy->cSorts = static_cast<ULONG>(keys_.size());
    copy->cCategories = 0;
    copy->cExpanded = 0;
    std::copy(keys_.begin(), keys_.end(), copy->aSort);
    *lppSortCriteria = copy;
    return S_OK;
}

HRESULT View::QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) {
    if (lppRows == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppRows = nullptr;
    std::lock_guard tableLock(table_->Mutex());
    std::lock_guard lock(mutex_);
    const std::int64_t n = rows_.Count();
    const std::int64_t p = cursor_;
    const std::int64_t first = lRowCount > 0 ? p : std::max<std::int64_t>(p + lRowCount, 0);
    const std::int64_t last = lRowCount > 0 ? std::min<std::int64_t>(p + lRowCount, n) : p;
    const auto count = static_cast<ULONG>(std::max<std::int64_t>(last - first, 0));
    LPSRowSet rows = nullptr;
    SCODE sc = table_->AllocateBuffer()(static_cast<ULONG>(CbNewSRowSet(std::max<ULONG>(count, 1))),
                                        reinterpret_cast<LPVOID*>(&rows));
    if (FAILED(sc)) {
        return sc;
    }
    rows->cRows = 0;
    for (std::int64_t i = first; i < last; ++i) {
        const Row* row = RowAt(static_cast<std::int32_t>(i));
        sc = ProjectRow(row->values, row->count, &rows->aRow[rows->cRows]);
        if (FAILED(sc)) {
            FreeProws(rows);
            return sc;
        }
        ++rows->cRows;
    }
    if ((ulFlags & TBL_NOADVANCE) == 0 && lRowCount > 0) {
        cursor_ = static_cast<std::int32_t>(last);
    }
    *lppRows = rows;
    return S_OK;
}

}  // namespace
}  // namespace mapi::table

SCODE CreateTable(LPCIID lpInterface, LPALLOCATEBUFFER lpAllocateBuffer, LPALLOCATEMORE lpAllocateMore,
                  LPFREEBUFFER lpFreeBuffer, LPVOID, ULONG ulTableType, ULONG ulPropTagIndexColumn,
                  LPSPropTagArray lpSPropTagArrayColumns, LPTABLEDATA* lppTableData) {
    if (lppTableData == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppTableData = nullptr;
    if (lpAllocateBuffer == nullptr || lpAllocateMore == nullptr || lpFreeBuffer == nullptr ||
        (lpInterface != nullptr && *lpInterface != IID_IMAPITableData) ||
        !HasOwnValue(PROP_TYPE(ulPropTagIndexColumn))) {
        return MAPI_E_INVALID_PARAMETER;
    }
    try {
        auto* table = new mapi::table::TableData(lpAllocateBuffer, lpAllocateMore, lpFreeBuffer, ulTableType,
                                                 ulPropTagIndexColumn);
        if (lpSPropTagArrayColumns != nullptr) {
            table->AddColumns(
                std::vector<ULONG>(lpSPropTagArrayColumns->aulPropTag,
                                   lpSPropTagArrayColumns->aulPropTag + lpSPropTagArrayColumns->cValues));
        }
        *lppTableData = table;
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    return S_OK;
}

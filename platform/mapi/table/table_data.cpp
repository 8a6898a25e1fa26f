#include "platform/mapi/table/table_data.h"

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/table/row_comparison.h"
#include "platform/mapi/table/table_internal.h"

namespace mapi::table::detail {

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
                if (IsMarked(fresh->values[i])) {
                    markedIds_.insert(PROP_ID(fresh->values[i].ulPropTag));
                }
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

}  // namespace mapi::table::detail

namespace mapi::table {
namespace {

void CollectIds(const SRestriction* r, int depth, std::vector<ULONG>* ids) {
    if (r == nullptr || depth > 1100) {
        return;
    }
    const auto add = [ids](ULONG tag) {
        if (std::find(ids->begin(), ids->end(), PROP_ID(tag)) == ids->end()) {
            ids->push_back(PROP_ID(tag));
        }
    };
    switch (r->rt) {
        case RES_AND:
        case RES_OR:
            for (ULONG i = 0; r->res.resAnd.lpRes != nullptr && i < r->res.resAnd.cRes; ++i) {
                CollectIds(&r->res.resAnd.lpRes[i], depth + 1, ids);
            }
            break;
        case RES_NOT:
            CollectIds(r->res.resNot.lpRes, depth + 1, ids);
            break;
        case RES_COMMENT:
            CollectIds(r->res.resComment.lpRes, depth + 1, ids);
            break;
        case RES_CONTENT:
            add(r->res.resContent.ulPropTag);
            break;
        case RES_PROPERTY:
            add(r->res.resProperty.ulPropTag);
            break;
        case RES_COMPAREPROPS:
            add(r->res.resCompareProps.ulPropTag1);
            add(r->res.resCompareProps.ulPropTag2);
            break;
        case RES_BITMASK:
            add(r->res.resBitMask.ulPropTag);
            break;
        case RES_SIZE:
            add(r->res.resSize.ulPropTag);
            break;
        case RES_EXIST:
            add(r->res.resExist.ulPropTag);
            break;
        default:
            break;
    }
}

}  // namespace

bool IsMarked(const SPropValue& value) {
    return PROP_TYPE(value.ulPropTag) == PT_ERROR && value.Value.err == MAPI_E_NOT_ENOUGH_MEMORY;
}

std::vector<ULONG> RestrictionPropIds(const SRestriction* restriction) {
    std::vector<ULONG> ids;
    CollectIds(restriction, 0, &ids);
    return ids;
}

bool MatchesFetching(
    const SRestriction* restriction, const std::vector<ULONG>& ids, const SPropValue* values, ULONG count,
    const std::function<HRESULT(const std::vector<ULONG>& ids, ULONG* count, LPSPropValue* values)>& fetch) {
    const auto wantedId = [&ids](ULONG tag) {
        return std::find(ids.begin(), ids.end(), PROP_ID(tag)) != ids.end();
    };
    std::vector<ULONG> wanted;
    for (ULONG i = 0; i < count; ++i) {
        if (IsMarked(values[i]) && wantedId(values[i].ulPropTag) &&
            std::find(wanted.begin(), wanted.end(), PROP_ID(values[i].ulPropTag)) == wanted.end()) {
            wanted.push_back(PROP_ID(values[i].ulPropTag));
        }
    }
    if (wanted.empty()) {
        return Matches(restriction, values, count);
    }
    const auto isWanted = [&wanted](ULONG tag) {
        return std::find(wanted.begin(), wanted.end(), PROP_ID(tag)) != wanted.end();
    };
    ULONG got = 0;
    LPSPropValue fetched = nullptr;
    if (FAILED(fetch(wanted, &got, &fetched))) {
        got = 0;
    }
    std::vector<SPropValue> merged;
    merged.reserve(std::size_t{count} + got);
    for (ULONG i = 0; i < count; ++i) {
        if (!(IsMarked(values[i]) && isWanted(values[i].ulPropTag))) {
            merged.push_back(values[i]);
        }
    }
    for (ULONG i = 0; fetched != nullptr && i < got; ++i) {
        if (isWanted(fetched[i].ulPropTag) && !IsMarked(fetched[i])) {
            merged.push_back(fetched[i]);
        }
    }
    const bool result = Matches(restriction, merged.data(), static_cast<ULONG>(merged.size()));
    if (fetched != nullptr) {
        MAPIFreeBuffer(fetched);
    }
    return result;
}

HRESULT SetRowValueSource(LPTABLEDATA data, std::shared_ptr<RowValueSource> source) {
    auto* table = dynamic_cast<detail::TableData*>(data);
    if (table == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    table->SetSource(std::move(source));
    return S_OK;
}

}  // namespace mapi::table

[[nodiscard]] SCODE CreateTable(LPCIID lpInterface, LPALLOCATEBUFFER lpAllocateBuffer,
                                LPALLOCATEMORE lpAllocateMore, LPFREEBUFFER lpFreeBuffer, LPVOID,
                                ULONG ulTableType, ULONG ulPropTagIndexColumn,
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
        auto* table = new mapi::table::detail::TableData(lpAllocateBuffer, lpAllocateMore, lpFreeBuffer,
                                                         ulTableType, ulPropTagIndexColumn);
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

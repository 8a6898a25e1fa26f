// The live views of a table data object: their order, restriction, columns, cursor, bookmarks
// and advise sinks (the classes are declared in table_internal.h).
#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/table/row_comparison.h"
#include "platform/mapi/table/table_internal.h"

namespace mapi::table::detail {
namespace {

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

// Deep copy of a restriction into `target`, every part chained to `parent`.
[[nodiscard]] SCODE CopyRestriction(const SRestriction& source, SRestriction* target, LPALLOCATEMORE more,
                                    void* parent) {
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

}  // namespace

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
    return Rebuild(keys, restriction_, restrictionIds_);
}

bool View::Satisfies(const SRestriction* restriction, const std::vector<ULONG>& ids, const Row* row) const {
    RowValueSource* source = table_->Source();
    if (restriction == nullptr || source == nullptr || !table_->AnyMarked(ids)) {
        return Matches(restriction, row->values, row->count);
    }
    return MatchesFetching(restriction, ids, row->values, row->count,
                           [&](const std::vector<ULONG>& wanted, ULONG* count, LPSPropValue* values) {
                               return source->Fetch(*row->index, wanted, false, count, values);
                           });
}

HRESULT View::Rebuild(const std::vector<SSortOrder>& keys, const SRestriction* restriction,
                      const std::vector<ULONG>& ids) {
    const sorvan::PointerBTreeArray& order = table_->Order();
    std::vector<Row*> chosen;
    chosen.reserve(static_cast<std::size_t>(order.Count()));
    Scan(order, 0, false, [&](Row* row) {
        if (Satisfies(restriction, ids, row)) {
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

HRESULT View::ProjectRow(const SPropValue* values, ULONG count, const SPropValue* index, SRow* out) {
    out->ulAdrEntryPad = 0;
    out->cValues = 0;
    out->lpProps = nullptr;
    const auto columnCount = static_cast<ULONG>(columns_.size());
    // The row's value of a column, a marked value counting as none; and its mark.
    const auto own = [&](ULONG column) -> const SPropValue* {
        const SPropValue* value = FindValue(values, count, column);
        return value != nullptr && IsMarked(*value) && PROP_TYPE(column) != PT_ERROR ? nullptr : value;
    };
    const auto mark = [&](ULONG column) -> const SPropValue* {
        for (ULONG i = 0; i < count; ++i) {
            if (PROP_ID(values[i].ulPropTag) == PROP_ID(column) && IsMarked(values[i])) {
                return &values[i];
            }
        }
        return nullptr;
    };
    // The marked values of the columns, asked of the source at once.
    ULONG fetchedCount = 0;
    LPSPropValue fetched = nullptr;
    if (RowValueSource* source = table_->Source(); source != nullptr && index != nullptr) {
        std::vector<ULONG> wanted;
        for (ULONG column : columns_) {
            const ULONG type = PROP_TYPE(column);
            if (column != PR_NULL && type != PT_ERROR && (type & MV_INSTANCE) == 0 &&
                own(column) == nullptr && mark(column) != nullptr &&
                std::find(wanted.begin(), wanted.end(), PROP_ID(column)) == wanted.end()) {
                wanted.push_back(PROP_ID(column));
            }
        }
        if (!wanted.empty() && FAILED(source->Fetch(*index, wanted, true, &fetchedCount, &fetched))) {
            fetchedCount = 0;
            fetched = nullptr;
        }
    }
    struct FetchedHolder {
        LPSPropValue values;
        ~FetchedHolder() {
            if (values != nullptr) {
                MAPIFreeBuffer(values);
            }
        }
    } holder{fetched};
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
        const SPropValue* value = (type & MV_INSTANCE) != 0 ? nullptr : own(column);
        if (value == nullptr && fetched != nullptr && (type & MV_INSTANCE) == 0) {
            value = FindValue(fetched, fetchedCount, column);
            value = value != nullptr && IsMarked(*value) ? nullptr : value;
        }
        if (value == nullptr) {
            const SPropValue* marked = (type & MV_INSTANCE) != 0 ? nullptr : mark(column);
            target.ulPropTag = CHANGE_PROP_TYPE(column, PT_ERROR);
            target.Value.err = marked != nullptr ? marked->Value.err : MAPI_E_NOT_FOUND;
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
        sc = ProjectRow(values, count, row != nullptr ? row->index : nullptr, &projected);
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
    // The view holds exactly the rows that passed when they were stored: membership of the old row
    // is looked up, not evaluated again (a value fetched now may already be the new one).
    const bool wasIn = before != nullptr && PositionOf(before) >= 0;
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
    const std::int32_t now = row == nullptr ? -1 : PositionOf(row);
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

HRESULT View::FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags) {
    if (lpRestriction == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    HRESULT hr = CheckRestriction(lpRestriction);
    if (FAILED(hr)) {
        return hr;
    }
    std::vector<ULONG> ids;
    try {
        ids = RestrictionPropIds(lpRestriction);
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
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
            const bool matches = row != nullptr && PositionOf(row) >= 0 && Satisfies(lpRestriction, ids, row);
            const std::int32_t position = matches ? PositionOf(row) : -1;
            if (position < 0 || (backward ? position >= start : position < start)) {
                return MAPI_E_NOT_FOUND;
            }
            cursor_ = position;
            return hr;
        }
    }
    const std::int32_t found =
        Scan(rows_, start, backward, [&](const Row* row) { return Satisfies(lpRestriction, ids, row); });
    if (found >= 0) {
        cursor_ = found;
        return hr;
    }
    return MAPI_E_NOT_FOUND;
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
    std::vector<ULONG> ids;
    try {
        ids = RestrictionPropIds(copy);
        hr = Rebuild(keys_, copy, ids);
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
    restrictionIds_ = std::move(ids);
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
        return Rebuild(keys, restriction_, restrictionIds_);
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
        sc = ProjectRow(row->values, row->count, row->index, &rows->aRow[rows->cRows]);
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

}  // namespace mapi::table::detail

/*
 * Puts a table between a client and the MAPI table it really reads. Arguments are translated on
 * the way in, the wrapped table does the work, and results are rewritten in place on the way out.
 * The base class holds the references and forwards the calls that need no translation; the two
 * final classes override the ones that carry property tags, restrictions, sinks or rows. A
 * forwarded call first takes the profile's call guard, then records which side would own a
 * failure, then calls the inner table. That recorded source is what a later GetLastError uses to
 * choose who answers, so it has to be set before the inner call.
 */
#include "mapi/offline/table_wrapper.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "lib/base/core/log_hook.h"
#include "lib/base/stream/string_stream.h"
#include "mapi/offline/advise_sink_wrapper.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/transform/folder_criteria.h"
#include "mapi/offline/transform/offline_restrictions.h"
#include "mapi/offline/wrapper_query.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/error_names.h"
#include "mapi/runtime/property_text.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// A column set in a fixed buffer: the local wrapper's copies allocate nothing.
struct FixedTagSet {
    ULONG cValues = 0;
    ULONG aulPropTag[kTableWrapperSetLimit] = {};
    // The cast works because the count and the tag array sit where SPropTagArray has them; the
    // assertion below keeps the array offset honest. The pointer is good only while this object
    // lives.
    LPSPropTagArray AsTagArray() { return reinterpret_cast<LPSPropTagArray>(this); }
};
static_assert(offsetof(FixedTagSet, aulPropTag) == offsetof(SPropTagArray, aulPropTag));

// Same idea as FixedTagSet for sort orders: three counters of 4 bytes and 1024 entries of 8 make
// 8204 bytes on the stack. The fixed size is why callers must compare cSorts with
// kTableWrapperSetLimit before they copy.
struct FixedSortSet {
    ULONG cSorts = 0;
    ULONG cCategories = 0;
    ULONG cExpanded = 0;
    SSortOrder aSort[kTableWrapperSetLimit] = {};
    LPSSortOrderSet AsSortSet() { return reinterpret_cast<LPSSortOrderSet>(this); }
};
static_assert(offsetof(FixedSortSet, aSort) == offsetof(SSortOrderSet, aSort));

// Named properties have IDs from 0x8000 up, and the ID is the upper half of the tag, so the sign
// bit tells them apart. 0x8005001E is negative as a LONG and counts as named; 0x0037001E is
// positive and does not.
bool IsNamedSortTag(ULONG tag) {
    return static_cast<LONG>(tag) < 0;
}

// A replacement binary value chained to `parent`; an error value when it cannot be had.
void RowReplaceBinary(void* parent, SPropValue& value, const BYTE* bytes, ULONG size) {
    void* block = nullptr;
    // Memory from MAPIAllocateMore is freed together with its parent, so the client's usual
    // freeing of the row also frees the replacement. An empty value still asks for one byte, which
    // gives lpb a real address.
    const HRESULT hr = MAPIAllocateMore(size == 0 ? 1 : size, parent, &block);
    if (FAILED(hr) || block == nullptr) {
        // Only the type half of the tag changes, so the client can still tell which column failed:
        // 0x0FFB0102 becomes 0x0FFB000A, with the reason in Value.err.
        value.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(value.ulPropTag));
        value.Value.err = FAILED(hr) ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
        return;
    }
    if (size != 0) {
        std::memcpy(block, bytes, size);
    }
    // The old bytes are not freed here; they belong to the row's own allocation. The new bytes are
    // a copy, so the source may be a local buffer or a block the caller frees straight afterwards.
    value.Value.bin.cb = size;
    value.Value.bin.lpb = static_cast<LPBYTE>(block);
}

// Recognizes an entry ID by content, not by tag, so it catches one in whichever binary column it
// appears. The first 4 bytes are flags and the provider UID follows them, hence the offset. The
// size is tested first, which keeps the comparison inside the value.
bool RowIsServerEntryId(const SPropValue& value) {
    return PROP_TYPE(value.ulPropTag) == PT_BINARY && value.Value.bin.cb == kStoreEntryIdSize &&
           value.Value.bin.lpb != nullptr &&
           std::memcmp(value.Value.bin.lpb + 4, kStoreProviderUid.ab, sizeof kStoreProviderUid.ab) == 0;
}

// The restriction a caller hands the table, as the restriction text's lines.
void LogRestriction(const char* prefix, const SRestriction* restriction) {
    LogDebug("%s: Restriction = {", prefix);
    StringStream text;
    WriteRestrictionText(text, restriction, nullptr);
    std::string_view rest = text.Text();
    while (!rest.empty()) {
        // Without a further line break `end` is npos, and substr then takes the whole remainder as
        // the last line. "a\r\nb" logs "a" and "b"; a break at the very end leaves `rest` empty
        // and adds no blank line.
        const std::size_t end = rest.find("\r\n");
        // A string_view has no terminating zero, and the %s below needs one, so each line is
        // copied.
        const std::string line(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        LogDebug("%s: %s", prefix, line.c_str());
    }
    LogDebug("%s: }", prefix);
}

}  // namespace

// ---- TableWrapperBase

TableWrapperBase::TableWrapperBase(LPMAPITABLE inner, CMsgStoreWrapper* storeWrapper, GenericWrapper* owner,
                                   ErrorSource innerSource)
    : innerSource_(innerSource),
      inner_(inner),
      store_(storeWrapper),
      owner_(owner != nullptr ? owner : static_cast<GenericWrapper*>(storeWrapper)) {
    // Store and owner are counted separately. With no owner given, owner_ is the store itself,
    // which is then referenced twice, and the destructor gives both references back. With neither,
    // both pointers stay null and ownerId_ stays 0.
    if (store_ != nullptr) {
        store_->GenericWrapper::AddRef();
    }
    if (owner_ != nullptr) {
        owner_->AddRef();
        ownerId_ = HashEntryId(owner_->OfflineEntryIdSize(), owner_->OfflineEntryIdBytes());
    }
}

// The wrapped table is released first, while the references on owner and store are still held.
TableWrapperBase::~TableWrapperBase() {
    if (inner_ != nullptr) {
        inner_->Release();
    }
    if (owner_ != nullptr) {
        owner_->Release();
    }
    if (store_ != nullptr) {
        store_->GenericWrapper::Release();
    }
}

// Null for a wrapper built without a store, so code that uses the result for mapping tags or entry
// IDs has to test it.
ProfileContext* TableWrapperBase::Context() const {
    return store_ != nullptr ? store_->Context() : nullptr;
}

// Both bases are handed over as separate pointers because an object with two bases has a different
// address for each; the static_casts pick the right one.
HRESULT TableWrapperBase::QueryInterface(REFIID riid, void** object) {
    SetLastErrorSource(ErrorSource::kWrapper);
    return QueryWrapperInterface(static_cast<GenericWrapper*>(this), static_cast<IMAPITable*>(this),
                                 IID_IMAPITable, riid, object);
}

// Both bases declare the reference calls. Sending them to GenericWrapper gives the object a single
// count, whichever interface the client holds.
ULONG TableWrapperBase::AddRef() {
    return GenericWrapper::AddRef();
}

ULONG TableWrapperBase::Release() {
    return GenericWrapper::Release();
}

// The answer depends on the source stored by the latest call, not on hResult. If the inner table
// was the last one asked, it explains its own failure; otherwise the failure arose in the wrapper,
// no MAPIERROR is supplied, and the out pointer stays null.
HRESULT TableWrapperBase::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) {
    const WrapperCallGuard bracket(Context());
    if (lppMAPIError != nullptr) {
        *lppMAPIError = nullptr;
    }
    if (LastErrorSource() == innerSource_) {
        return inner_->GetLastError(hResult, ulFlags, lppMAPIError);
    }
    return hResult == MAPI_E_NO_ACCESS ? MAPI_E_NO_ACCESS : MAPI_E_CALL_FAILED;
}

// The wrapped table's call in the bracket, its failures for GetLastError to ask it about.
#define SORVAN_FORWARD(call)                   \
    const WrapperCallGuard bracket(Context()); \
    SetLastErrorSource(innerSource_);          \
    return inner_->call

// From here to SetCollapseState the calls carry positions, counts, bookmarks, instance keys or
// opaque state, with no property tags to translate, so they pass unchanged. The macro expands to
// several statements ending in a return, so it has to be the whole body; its guard then lives
// until the inner call has returned. Connection numbers come from the inner table's Advise, so
// Unadvise can pass them straight back.
HRESULT TableWrapperBase::Unadvise(ULONG_PTR ulConnection) {
    SORVAN_FORWARD(Unadvise(ulConnection));
}
HRESULT TableWrapperBase::GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType) {
    SORVAN_FORWARD(GetStatus(lpulTableStatus, lpulTableType));
}
HRESULT TableWrapperBase::GetRowCount(ULONG ulFlags, ULONG* lpulCount) {
    SORVAN_FORWARD(GetRowCount(ulFlags, lpulCount));
}
HRESULT TableWrapperBase::SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) {
    SORVAN_FORWARD(SeekRow(bkOrigin, lRowCount, lplRowsSought));
}
HRESULT TableWrapperBase::SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator) {
    SORVAN_FORWARD(SeekRowApprox(ulNumerator, ulDenominator));
}
HRESULT TableWrapperBase::QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator, ULONG* lpulDenominator) {
    SORVAN_FORWARD(QueryPosition(lpulRow, lpulNumerator, lpulDenominator));
}
HRESULT TableWrapperBase::CreateBookmark(BOOKMARK* lpbkPosition) {
    SORVAN_FORWARD(CreateBookmark(lpbkPosition));
}
HRESULT TableWrapperBase::FreeBookmark(BOOKMARK bkPosition) {
    SORVAN_FORWARD(FreeBookmark(bkPosition));
}
HRESULT TableWrapperBase::Abort() {
    SORVAN_FORWARD(Abort());
}
HRESULT TableWrapperBase::CollapseRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulFlags,
                                      ULONG* lpulRowCount) {
    SORVAN_FORWARD(CollapseRow(cbInstanceKey, pbInstanceKey, ulFlags, lpulRowCount));
}
HRESULT TableWrapperBase::WaitForCompletion(ULONG ulFlags, ULONG ulTimeout, ULONG* lpulTableStatus) {
    SORVAN_FORWARD(WaitForCompletion(ulFlags, ulTimeout, lpulTableStatus));
}
HRESULT TableWrapperBase::GetCollapseState(ULONG ulFlags, ULONG cbInstanceKey, LPBYTE lpbInstanceKey,
                                           ULONG* lpcbCollapseState, LPBYTE* lppbCollapseState) {
    SORVAN_FORWARD(
        GetCollapseState(ulFlags, cbInstanceKey, lpbInstanceKey, lpcbCollapseState, lppbCollapseState));
}
HRESULT TableWrapperBase::SetCollapseState(ULONG ulFlags, ULONG cbCollapseState, LPBYTE pbCollapseState,
                                           BOOKMARK* lpbkLocation) {
    SORVAN_FORWARD(SetCollapseState(ulFlags, cbCollapseState, pbCollapseState, lpbkLocation));
}

// ---- CMAPITableWrapper

CMAPITableWrapper::CMAPITableWrapper(LPMAPITABLE inner, bool associated, ULONG accessRights,
                                     CMsgStoreWrapper* storeWrapper, GenericWrapper* owner)
    : TableWrapperBase(inner, storeWrapper, owner, ErrorSource::kOffline),
      associated_(associated),
      access_(accessRights) {}

// For a table that is not associated, the columns are switched before the wrapper is handed out,
// so a client that reads rows without ever calling SetColumns also gets the wrapped flags. The
// result of that switch is dropped: a table that refuses it is still wrapped.
CMAPITableWrapper* CMAPITableWrapper::Create(LPMAPITABLE inner, bool associated, ULONG accessRights,
                                             CMsgStoreWrapper* storeWrapper, GenericWrapper* owner) {
    if (inner == nullptr) {
        return nullptr;
    }
    auto* wrapper =
        new (std::nothrow) CMAPITableWrapper(inner, associated, accessRights, storeWrapper, owner);
    if (wrapper == nullptr) {
        // The wrapper would have taken over this reference; with no wrapper built, nobody else
        // would release it.
        inner->Release();
        return nullptr;
    }
    if (!associated) {
        (void)wrapper->SwapColumns();
    }
    return wrapper;
}

// Reads the table's current columns, maps the flags tag in that copy and sets the columns again
// only if something changed. It takes no guard and records no error source itself. SetColumns
// calls it with both already in place.
HRESULT CMAPITableWrapper::SwapColumns() {
    LPSPropTagArray columns = nullptr;
    HRESULT hr = inner_->QueryColumns(0, &columns);
    if (FAILED(hr) || columns == nullptr) {
        // Also reached on success with no array returned; hr is then a success code and the
        // columns stay as they were. MAPIFreeBuffer accepts null.
        MAPIFreeBuffer(columns);
        return hr;
    }
    bool changed = false;
    for (ULONG i = 0; i < columns->cValues; ++i) {
        // The mapping call stands left of the || on purpose. With `changed` first,
        // short-circuiting would skip every tag after the first one mapped.
        changed = MapMessageFlagsTagInPlace(&columns->aulPropTag[i]) || changed;
    }
    if (changed) {
        hr = inner_->SetColumns(columns, 0);
    }
    MAPIFreeBuffer(columns);
    return hr;
}

// The inner table is given a sink wrapper in place of the client's sink. Failures before the inner
// call are recorded as the wrapper's own; the source is switched only once the inner table is
// about to be asked.
HRESULT CMAPITableWrapper::Advise(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                                  ULONG_PTR* lpulConnection) {
    const WrapperCallGuard bracket(Context());
    SetLastErrorSource(ErrorSource::kWrapper);
    if (lpAdviseSink == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    COffAdviseSinkWrapper* sink = COffAdviseSinkWrapper::Create(lpAdviseSink, associated_, store_);
    if (sink == nullptr) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    SetLastErrorSource(innerSource_);
    const HRESULT hr = inner_->Advise(ulEventMask, sink, lpulConnection);
    // The table holds the sink wrapper now (or it goes, refused).
    sink->Release();
    return hr;
}

HRESULT CMAPITableWrapper::SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) {
    const WrapperCallGuard bracket(Context());
    // Associated tables take the caller's set untouched, and the size limit does not apply to
    // them. A null set is also left to the inner table; if it accepts that, the columns it now has
    // are read back and switched, and the outcome of the switch becomes the result of the call.
    if (associated_ || lpPropTagArray == nullptr) {
        SetLastErrorSource(innerSource_);
        const HRESULT hr = inner_->SetColumns(lpPropTagArray, ulFlags);
        if (SUCCEEDED(hr) && !associated_) {
            return SwapColumns();
        }
        return hr;
    }
    // 1024 columns still fit the fixed copy, 1025 are refused. The test has to come before the
    // copy, since the loop below trusts cValues.
    if (lpPropTagArray->cValues > kTableWrapperSetLimit) {
        SetLastErrorSource(ErrorSource::kWrapper);
        return MAPI_E_TOO_COMPLEX;
    }
    // The tags are mapped in a copy so that the client's own array is left as it was.
    FixedTagSet copy;
    copy.cValues = lpPropTagArray->cValues;
    for (ULONG i = 0; i < copy.cValues; ++i) {
        copy.aulPropTag[i] = MapMessageFlagsTag(lpPropTagArray->aulPropTag[i]);
    }
    SetLastErrorSource(innerSource_);
    return inner_->SetColumns(copy.AsTagArray(), ulFlags);
}

// Undoes the mapping of SetColumns on the array the client is about to receive, shortening it in
// place where two columns would now look the same.
HRESULT CMAPITableWrapper::QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) {
    const WrapperCallGuard bracket(Context());
    SetLastErrorSource(innerSource_);
    const HRESULT hr = inner_->QueryColumns(ulFlags, lpPropTagArray);
    if (FAILED(hr) || associated_ || lpPropTagArray == nullptr || *lpPropTagArray == nullptr) {
        return hr;
    }
    // The flags may now stand twice (a set that held both tags): the first one stays.
    LPSPropTagArray columns = *lpPropTagArray;
    // Holds the property IDs met so far in ascending order, which is what lower_bound needs.
    // Inserting at the position it returns keeps that order.
    std::vector<ULONG> seen;
    seen.reserve(columns->cValues);
    ULONG kept = 0;
    for (ULONG i = 0; i < columns->cValues; ++i) {
        ULONG tag = columns->aulPropTag[i];
        (void)UnmapMessageFlagsTag(&tag);
        // Duplicates are judged by ID alone, without the type, so two columns that differ only in
        // type also count as one.
        const ULONG id = PROP_ID(tag);
        const auto at = std::lower_bound(seen.begin(), seen.end(), id);
        if (at != seen.end() && *at == id) {
            continue;
        }
        seen.insert(at, id);
        // `kept` never runs ahead of `i`, so writing here cannot overwrite a tag still to be read.
        // With wrapped flags, subject and plain flags, the first becomes plain flags, the second
        // stays, the third is skipped, and cValues goes from 3 to 2.
        columns->aulPropTag[kept++] = tag;
    }
    columns->cValues = kept;
    return hr;
}

// Tells the caller which restriction to send. With `needed` false the original goes to the table
// and `wrapped` stays null, so the caller can free `wrapped` either way. Associated tables never
// need wrapping.
HRESULT CMAPITableWrapper::WrapRestriction(LPSRestriction restriction, LPSRestriction* wrapped,
                                           bool* needed) {
    *wrapped = nullptr;
    *needed = !associated_ && RestrictionNeedsWrapping(restriction);
    if (!*needed) {
        return S_OK;
    }
    return WrapOfflineRestriction(restriction, wrapped);
}

HRESULT CMAPITableWrapper::FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags) {
    const WrapperCallGuard bracket(Context());
    LPSRestriction wrapped = nullptr;
    bool needed = false;
    // If wrapping fails, the search is not tried with the original restriction, and the failure is
    // recorded as the wrapper's so that GetLastError does not ask the table about it.
    HRESULT hr = WrapRestriction(lpRestriction, &wrapped, &needed);
    if (FAILED(hr)) {
        SetLastErrorSource(ErrorSource::kWrapper);
        return hr;
    }
    SetLastErrorSource(innerSource_);
    hr = inner_->FindRow(needed ? wrapped : lpRestriction, bkOrigin, ulFlags);
    // The wrapped copy is needed only during the call, and the client's own restriction is never
    // freed here.
    MAPIFreeBuffer(wrapped);
    return hr;
}

HRESULT CMAPITableWrapper::Restrict(LPSRestriction lpRestriction, ULONG ulFlags) {
    const WrapperCallGuard bracket(Context());
    char prefix[64];
    // The text comes to 28 characters, such as "[TLEID=0012ABCD] TblRestrict", well inside the 64.
    std::snprintf(prefix, sizeof prefix, "[TLEID=%08X] TblRestrict", static_cast<unsigned>(ownerId_));
    // Logged before wrapping, so the log shows what the client asked for and not the form sent to
    // the table.
    LogRestriction(prefix, lpRestriction);
    LPSRestriction wrapped = nullptr;
    bool needed = false;
    HRESULT hr = WrapRestriction(lpRestriction, &wrapped, &needed);
    if (FAILED(hr)) {
        SetLastErrorSource(ErrorSource::kWrapper);
        LogWarning("%s: unable to wrap offline restriction: %s", prefix, FormatResult(hr).Text());
        return hr;
    }
    SetLastErrorSource(innerSource_);
    hr = inner_->Restrict(needed ? wrapped : lpRestriction, ulFlags);
    MAPIFreeBuffer(wrapped);
    if (FAILED(hr)) {
        LogWarning("%s: offline table restriction failed: %s", prefix, FormatResult(hr).Text());
    } else {
        LogInfo("%s: table restriction applied", prefix);
    }
    return hr;
}

HRESULT CMAPITableWrapper::SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) {
    const WrapperCallGuard bracket(Context());
    // A null set or an associated table goes straight through, with no copy and no limit.
    if (lpSortCriteria == nullptr || associated_) {
        SetLastErrorSource(innerSource_);
        return inner_->SortTable(lpSortCriteria, ulFlags);
    }
    if (lpSortCriteria->cSorts > kTableWrapperSetLimit) {
        SetLastErrorSource(ErrorSource::kWrapper);
        return MAPI_E_TOO_COMPLEX;
    }
    // Category and expansion counts are kept here, unlike in the server wrapper's SortTable; only
    // the tags differ from the caller's set, and direction and order of the keys stay the same.
    FixedSortSet copy;
    copy.cSorts = lpSortCriteria->cSorts;
    copy.cCategories = lpSortCriteria->cCategories;
    copy.cExpanded = lpSortCriteria->cExpanded;
    for (ULONG i = 0; i < copy.cSorts; ++i) {
        copy.aSort[i] = lpSortCriteria->aSort[i];
        copy.aSort[i].ulPropTag = MapMessageFlagsTag(copy.aSort[i].ulPropTag);
    }
    SetLastErrorSource(innerSource_);
    return inner_->SortTable(copy.AsSortSet(), ulFlags);
}

HRESULT CMAPITableWrapper::QuerySortOrder(LPSSortOrderSet* lppSortCriteria) {
    const WrapperCallGuard bracket(Context());
    SetLastErrorSource(innerSource_);
    const HRESULT hr = inner_->QuerySortOrder(lppSortCriteria);
    // The tags are changed in the set the table has just returned, so no second allocation is
    // needed. Unlike QueryColumns, nothing is removed here: the number of keys stays as reported.
    if (SUCCEEDED(hr) && !associated_ && lppSortCriteria != nullptr && *lppSortCriteria != nullptr) {
        for (ULONG i = 0; i < (*lppSortCriteria)->cSorts; ++i) {
            (void)UnmapMessageFlagsTag(&(*lppSortCriteria)->aSort[i].ulPropTag);
        }
    }
    return hr;
}

// Edits the returned rows in place, for QueryRows and ExpandRow alike. The store identity columns
// are replaced for associated tables too; only the access values and the flags tag depend on
// associated_.
void CMAPITableWrapper::RewriteRows(LPSRowSet rows) {
    if (rows == nullptr) {
        return;
    }
    const std::vector<BYTE>* storeId = store_ != nullptr ? &store_->StoreEntryId() : nullptr;
    for (ULONG r = 0; r < rows->cRows; ++r) {
        SRow& row = rows->aRow[r];
        if (row.lpProps == nullptr) {
            continue;
        }
        for (ULONG i = 0; i < row.cValues; ++i) {
            SPropValue& value = row.lpProps[i];
            // The whole tag is compared, type included. A PR_ACCESS column that came back as an
            // error has the tag 0x0FF4000A, not 0x0FF40003, so its error code is not overwritten
            // with access rights.
            switch (value.ulPropTag) {
                case PR_ACCESS:
                    // Access rights of 0xFFFFFFFF mean there is nothing to impose, and the table's
                    // own value stays.
                    if (!associated_ && access_ != 0xFFFFFFFF) {
                        value.Value.l = static_cast<LONG>(access_);
                    }
                    break;
                case PR_ACCESS_LEVEL:
                    // Without the modify right the level is forced to 0; with it the table's value
                    // stands. Rights of 2 give PR_ACCESS 2 and level 0. The value 0xFFFFFFFF
                    // contains the modify bit, so it leaves the level alone as well.
                    if (!associated_ && (access_ & MAPI_ACCESS_MODIFY) == 0) {
                        value.Value.l = 0;
                    }
                    break;
                case PR_STORE_RECORD_KEY:
                case PR_MDB_PROVIDER:
                    RowReplaceBinary(row.lpProps, value, kStoreProviderUid.ab, sizeof kStoreProviderUid.ab);
                    break;
                case PR_STORE_ENTRYID:
                    // While the store has no entry ID to show, the table's value stays in place
                    // and is not replaced by an empty one.
                    if (storeId != nullptr && !storeId->empty()) {
                        RowReplaceBinary(row.lpProps, value, storeId->data(),
                                         static_cast<ULONG>(storeId->size()));
                    }
                    break;
                default:
                    if (!associated_) {
                        (void)UnmapMessageFlagsTag(&value.ulPropTag);
                    }
                    break;
            }
        }
    }
}

HRESULT CMAPITableWrapper::QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) {
    const WrapperCallGuard bracket(Context());
    SetLastErrorSource(innerSource_);
    const HRESULT hr = inner_->QueryRows(lRowCount, ulFlags, lppRows);
    // Rows are rewritten only after success. A replacement that cannot be allocated ends up in its
    // own column and does not change hr.
    if (SUCCEEDED(hr) && lppRows != nullptr) {
        RewriteRows(*lppRows);
    }
    return hr;
}

HRESULT CMAPITableWrapper::ExpandRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulRowCount,
                                     ULONG ulFlags, LPSRowSet* lppRows, ULONG* lpulMoreRows) {
    const WrapperCallGuard bracket(Context());
    SetLastErrorSource(innerSource_);
    const HRESULT hr =
        inner_->ExpandRow(cbInstanceKey, pbInstanceKey, ulRowCount, ulFlags, lppRows, lpulMoreRows);
    // Rows that appear by expanding a category get the same rewriting as those from QueryRows, so
    // both look alike to the client.
    if (SUCCEEDED(hr) && lppRows != nullptr) {
        RewriteRows(*lppRows);
    }
    return hr;
}

// ---- CVynMAPITableWrapper

CVynMAPITableWrapper* CVynMAPITableWrapper::Create(LPMAPITABLE inner, CMsgStoreWrapper* storeWrapper,
                                                   GenericWrapper* owner) {
    if (inner == nullptr) {
        return nullptr;
    }
    auto* wrapper = new (std::nothrow) CVynMAPITableWrapper(inner, storeWrapper, owner, ErrorSource::kServer);
    if (wrapper == nullptr) {
        // As with the local wrapper, the reference meant for the wrapper has to be dropped here.
        // `wrapper` is null at this point, and that null is what the caller gets.
        inner->Release();
    }
    return wrapper;
}

HRESULT CVynMAPITableWrapper::Advise(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                                     ULONG_PTR* lpulConnection) {
    const WrapperCallGuard bracket(Context());
    SetLastErrorSource(ErrorSource::kWrapper);
    if (lpAdviseSink == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // The sink wrapper gets the store but no associated flag, which this class does not have.
    CVynAdviseSinkWrapper* sink = CVynAdviseSinkWrapper::Create(lpAdviseSink, store_);
    if (sink == nullptr) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    SetLastErrorSource(innerSource_);
    const HRESULT hr = inner_->Advise(ulEventMask, sink, lpulConnection);
    // Gives up the creation reference whether or not the table accepted the sink; after a refusal
    // this is what lets the sink wrapper go.
    sink->Release();
    return hr;
}

HRESULT CVynMAPITableWrapper::SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) {
    const WrapperCallGuard bracket(Context());
    // Null is let through, as it has no count to check. The limit is tested before the store or
    // the table sees the set.
    if (lpPropTagArray != nullptr && lpPropTagArray->cValues > kTableWrapperSetLimit) {
        SetLastErrorSource(ErrorSource::kWrapper);
        return MAPI_E_TOO_COMPLEX;
    }
    SetLastErrorSource(innerSource_);
    // With a store, the store sets the columns on the inner table, which is why it is handed
    // inner_. Without one there is nothing to translate with, and the set goes on as it came.
    return store_ != nullptr ? store_->SetServerColumns(inner_, lpPropTagArray, ulFlags)
                             : inner_->SetColumns(lpPropTagArray, ulFlags);
}

HRESULT CVynMAPITableWrapper::QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) {
    const WrapperCallGuard bracket(Context());
    SetLastErrorSource(innerSource_);
    const HRESULT hr = inner_->QueryColumns(ulFlags, lpPropTagArray);
    if (store_ == nullptr || lpPropTagArray == nullptr) {
        return hr;
    }
    // The inner result is passed in along with the tags, and what the store returns becomes the
    // result of the call.
    return store_->MapTagsToOffline(hr, *lpPropTagArray);
}

HRESULT CVynMAPITableWrapper::FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags) {
    const WrapperCallGuard bracket(Context());
    LPSRestriction server = nullptr;
    // Without a store nothing can translate the restriction, so the search fails with E_FAIL
    // instead of sending offline tags to the server table.
    HRESULT hr = store_ != nullptr ? store_->RestrictionToServer(lpRestriction, &server, nullptr) : E_FAIL;
    if (FAILED(hr)) {
        SetLastErrorSource(ErrorSource::kWrapper);
        return hr;
    }
    SetLastErrorSource(innerSource_);
    // The translated copy is what goes out, with no fallback to the client's restriction as in the
    // local wrapper.
    hr = inner_->FindRow(server, bkOrigin, ulFlags);
    MAPIFreeBuffer(server);
    return hr;
}

HRESULT CVynMAPITableWrapper::Restrict(LPSRestriction lpRestriction, ULONG ulFlags) {
    const WrapperCallGuard bracket(Context());
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "[TREID=%08X] TblRestrict", static_cast<unsigned>(ownerId_));
    // The log gets the restriction in its offline form, before translation, so a failed mapping
    // can be traced to what the client asked for.
    LogRestriction(prefix, lpRestriction);
    LPSRestriction server = nullptr;
    HRESULT hr = store_ != nullptr ? store_->RestrictionToServer(lpRestriction, &server, nullptr) : E_FAIL;
    if (FAILED(hr)) {
        SetLastErrorSource(ErrorSource::kWrapper);
        LogWarning("%s: unable to map offline restriction to vyn restriction: %s", prefix,
                   FormatResult(hr).Text());
        return hr;
    }
    SetLastErrorSource(innerSource_);
    hr = inner_->Restrict(server, ulFlags);
    MAPIFreeBuffer(server);
    if (FAILED(hr)) {
        LogWarning("%s: vyn table restriction failed: %s", prefix, FormatResult(hr).Text());
    } else {
        LogInfo("%s: table restriction applied", prefix);
    }
    return hr;
}

HRESULT CVynMAPITableWrapper::SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) {
    const WrapperCallGuard bracket(Context());
    if (lpSortCriteria == nullptr) {
        SetLastErrorSource(innerSource_);
        return inner_->SortTable(lpSortCriteria, ulFlags);
    }
    if (lpSortCriteria->cSorts > kTableWrapperSetLimit) {
        SetLastErrorSource(ErrorSource::kWrapper);
        return MAPI_E_TOO_COMPLEX;
    }
    // Starting at cSorts means "no named key found"; the loop lowers it to the index of the first
    // one.
    ULONG firstNamed = lpSortCriteria->cSorts;
    for (ULONG i = 0; i < lpSortCriteria->cSorts; ++i) {
        if (IsNamedSortTag(lpSortCriteria->aSort[i].ulPropTag)) {
            firstNamed = i;
            break;
        }
    }
    // The common case, with plain keys and no categories, needs no change, so the caller's set is
    // sent without a copy.
    if (firstNamed == lpSortCriteria->cSorts && lpSortCriteria->cCategories == 0 &&
        lpSortCriteria->cExpanded == 0) {
        SetLastErrorSource(innerSource_);
        return inner_->SortTable(lpSortCriteria, ulFlags);
    }
    // Categorized views are not passed to the server.
    void* block = nullptr;
    // Sized for the actual number of keys, so this copy is on the heap, where the local wrapper
    // uses a fixed buffer. Two keys need 12 + 2 * 8 = 28 bytes.
    HRESULT hr = MAPIAllocateBuffer(CbNewSSortOrderSet(lpSortCriteria->cSorts), &block);
    if (FAILED(hr) || block == nullptr) {
        SetLastErrorSource(ErrorSource::kWrapper);
        return FAILED(hr) ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
    }
    auto* copy = static_cast<LPSSortOrderSet>(block);
    copy->cSorts = lpSortCriteria->cSorts;
    // A set with two keys and one category reaches the server as two plain keys: the sort order
    // survives, the grouping does not.
    copy->cCategories = 0;
    copy->cExpanded = 0;
    ProfileContext* context = Context();
    for (ULONG i = 0; i < copy->cSorts; ++i) {
        copy->aSort[i] = lpSortCriteria->aSort[i];
        // Keys before the first named one are known to be plain and skip the mapping. With three
        // keys and the first named one at index 1, key 0 is copied as it is and keys 1 and 2 go
        // through the mapping. If only categories forced the copy, firstNamed equals cSorts and no
        // key is mapped.
        if (i >= firstNamed && context != nullptr) {
            copy->aSort[i].ulPropTag = context->MapNamedPropTagToServer(copy->aSort[i].ulPropTag);
        }
    }
    SetLastErrorSource(innerSource_);
    hr = inner_->SortTable(copy, ulFlags);
    MAPIFreeBuffer(copy);
    return hr;
}

HRESULT CVynMAPITableWrapper::QuerySortOrder(LPSSortOrderSet* lppSortCriteria) {
    const WrapperCallGuard bracket(Context());
    SetLastErrorSource(innerSource_);
    const HRESULT hr = inner_->QuerySortOrder(lppSortCriteria);
    ProfileContext* context = Context();
    // The reverse of the mapping in SortTable, done in the returned set. Without a context the
    // server's tags are left as they are.
    if (SUCCEEDED(hr) && context != nullptr && lppSortCriteria != nullptr && *lppSortCriteria != nullptr) {
        for (ULONG i = 0; i < (*lppSortCriteria)->cSorts; ++i) {
            (*lppSortCriteria)->aSort[i].ulPropTag =
                context->MapNamedPropTagToOffline((*lppSortCriteria)->aSort[i].ulPropTag);
        }
    }
    return hr;
}

// Works in two passes over each row. The first sets the store identity columns and turns named
// tags into their offline form; the second looks for server entry IDs among the values the first
// one left.
void CVynMAPITableWrapper::RewriteRows(LPSRowSet rows) {
    if (rows == nullptr) {
        return;
    }
    ProfileContext* context = Context();
    const std::vector<BYTE>* storeId = store_ != nullptr ? &store_->StoreEntryId() : nullptr;
    // Taken once before the loop, since it is the same for each row. Without a store the provider
    // UID stands in, and patching it in below then changes nothing.
    const MAPIUID wrappedUid = store_ != nullptr ? store_->WrappedUid() : kStoreProviderUid;
    for (ULONG r = 0; r < rows->cRows; ++r) {
        SRow& row = rows->aRow[r];
        if (row.lpProps == nullptr) {
            continue;
        }
        for (ULONG i = 0; i < row.cValues; ++i) {
            SPropValue& value = row.lpProps[i];
            if (value.ulPropTag == PR_STORE_RECORD_KEY || value.ulPropTag == PR_MDB_PROVIDER) {
                RowReplaceBinary(row.lpProps, value, kStoreProviderUid.ab, sizeof kStoreProviderUid.ab);
            } else if (value.ulPropTag == PR_STORE_ENTRYID) {
                if (storeId != nullptr && !storeId->empty()) {
                    RowReplaceBinary(row.lpProps, value, storeId->data(),
                                     static_cast<ULONG>(storeId->size()));
                }
            } else if (context != nullptr) {
                // Only the tag changes, never the value. The identity columns took the branches
                // above and do not get here.
                value.ulPropTag = context->MapNamedPropTagToOffline(value.ulPropTag);
            }
        }
        for (ULONG i = 0; i < row.cValues; ++i) {
            SPropValue& value = row.lpProps[i];
            if (!RowIsServerEntryId(value)) {
                continue;
            }
            ULONG size = 0;
            BYTE* offline = nullptr;
            // Without a context the lookup counts as not found, which leads to the fallback below
            // and not to an untouched server ID.
            const HRESULT hr = context != nullptr
                                   ? context->ServerToOfflineEntryId(value.Value.bin.cb, value.Value.bin.lpb,
                                                                     &size, &offline, nullptr)
                                   : MAPI_E_NOT_FOUND;
            if (SUCCEEDED(hr) && offline != nullptr) {
                RowReplaceBinary(row.lpProps, value, offline, size);
            } else {
                // No offline counterpart: the client sees an entry ID of the wrapper store.
                BYTE wrapped[kStoreEntryIdSize];
                // RowIsServerEntryId has already checked the length, so reading the full size is
                // in bounds. Only the 16 UID bytes at offsets 4 to 19 are exchanged; the flags
                // before them and everything after them stay, as does the size.
                std::memcpy(wrapped, value.Value.bin.lpb, sizeof wrapped);
                std::memcpy(wrapped + 4, wrappedUid.ab, sizeof wrappedUid.ab);
                RowReplaceBinary(row.lpProps, value, wrapped, sizeof wrapped);
            }
            // Can be freed at once, because RowReplaceBinary copied the bytes into the row's own
            // memory. In the fallback case without a context it is still null.
            MAPIFreeBuffer(offline);
        }
    }
}

HRESULT CVynMAPITableWrapper::QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) {
    const WrapperCallGuard bracket(Context());
    SetLastErrorSource(innerSource_);
    const HRESULT hr = inner_->QueryRows(lRowCount, ulFlags, lppRows);
    // The client gets the rows only after tags and entry IDs are in offline form; a failed call is
    // returned with nothing rewritten.
    if (SUCCEEDED(hr) && lppRows != nullptr) {
        RewriteRows(*lppRows);
    }
    return hr;
}

HRESULT CVynMAPITableWrapper::ExpandRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulRowCount,
                                        ULONG ulFlags, LPSRowSet* lppRows, ULONG* lpulMoreRows) {
    SORVAN_FORWARD(ExpandRow(cbInstanceKey, pbInstanceKey, ulRowCount, ulFlags, lppRows, lpulMoreRows));
}

#undef SORVAN_FORWARD

}  // namespace sorvan

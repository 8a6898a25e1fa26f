// MAPI's table data objects: CreateTable makes an ITableData that keeps deep copies of rows in
// table-data order, keyed by one index column, and hands out live IMAPITable views of them.
//
// Views are evaluated locally: each keeps its columns, restriction, sort order, cursor and
// bookmarks, and the rows that pass its restriction in its own order. A change to the table data
// moves only the changed row in each live view (one binary search in a counted tree), so a change
// costs O(log n) per view and nothing is ever re-sorted. Views send TABLE_ROW_ADDED, _MODIFIED,
// _DELETED and TABLE_RELOAD to their advise sinks; notifications leave in the order of the changes
// and are delivered with no lock of the table held, so a sink may call its view.
//
// Comparison rules (restrictions, FindRow and sorting):
//   - a property a row lacks makes RES_PROPERTY, RES_CONTENT, RES_BITMASK, RES_SIZE and
//     RES_COMPAREPROPS false (so RES_NOT of one of them true); RES_EXIST tells presence;
//   - a restriction whose value type differs from its tag's type (or two compared tags of
//     different types) is MAPI_E_TOO_COMPLEX, as are RELOP_RE, RES_SUBRESTRICTION, RES_COUNT and
//     unknown node types; a row value of another type than asked for counts as missing, except
//     that narrow and wide strings compare with each other;
//   - strings compare by code point (narrow ones byte by byte, read as U+0000-U+00FF against
//     wide ones); FL_IGNORECASE and FL_LOOSE compare ICU case-folded texts; FL_IGNORENONSPACE
//     drops non-spacing marks after NFD; an empty text is part of every text;
//   - binaries and GUIDs compare byte-wise, a shorter binary that is a prefix first; booleans as
//     0 and 1; times and 64-bit numbers as integers; floating point as numbers;
//   - RES_SIZE measures a binary's count, a string's bytes with its terminator, a fixed type's
//     width, and a multi-valued value as the sum of its elements;
//   - a multi-valued tag compared with a single value of its element type matches when any
//     element does; in a sort key, multi-valued values compare element by element;
//   - sorting puts missing values first ascending (last descending); ties keep table-data order;
//   - FindRow forward looks at the rows from the origin on, backward at the rows before it.
//
// Values left out of rows: a row may carry, in place of a value its owner keeps elsewhere (a
// message's body in a file), a mark: PT_ERROR with MAPI_E_NOT_ENOUGH_MEMORY under the value's
// identifier. Comparisons see a marked value as missing, unless the table data has a row value
// source (SetRowValueSource): a view then asks it for the marked values a restriction names, row by
// row as it evaluates them (Restrict, FindRow, a changed row of a restricted view), and compares
// the values it hands back by the rules above; and it asks for the marked values of its columns
// for the rows it hands out (QueryRows, notifications), a column the source leaves unanswered
// keeping the mark. Sort keys see a marked value as missing. A restricted view's membership of a
// row is decided when the row is stored, so a source should answer as of the rows it stores.
//
// Threading: every method may be called from any thread. Locks are taken in one order: the
// table data's, then a view's, then (during a call to it) the row value source's own.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/mapi/mapi_interfaces.h"

struct ITableData;
using LPTABLEDATA = ITableData*;

// Called once, at a view's last Release, with the values given to HrGetView.
using CALLERRELEASE = void(ULONG_PTR ulCallerData, LPTABLEDATA lpTblData, LPMAPITABLE lpVue);

inline constexpr IID IID_IMAPITableData = MakeOleGuid(0x00020316);

inline constexpr ULONG TBLSTAT_COMPLETE = 0;
inline constexpr ULONG TBLTYPE_SNAPSHOT = 0;
inline constexpr ULONG TBLTYPE_KEYSET = 1;
inline constexpr ULONG TBLTYPE_DYNAMIC = 2;
inline constexpr ULONG TAD_ALL_ROWS = 1;
inline constexpr ULONG DIR_BACKWARD = 0x00000001;

struct ITableData : public IUnknown {
    // A new view in the given sort order (null: table-data order), whose last Release calls
    // `lpfCallerRelease` (when not null) with `ulCallerData`.
    [[nodiscard]] virtual HRESULT HrGetView(LPSSortOrderSet lpSSortOrderSet, CALLERRELEASE* lpfCallerRelease,
                                            ULONG_PTR ulCallerData, LPMAPITABLE* lppMAPITable) = 0;
    // Replaces the row with the same index value, or appends the row.
    [[nodiscard]] virtual HRESULT HrModifyRow(LPSRow lpSRow) = 0;
    [[nodiscard]] virtual HRESULT HrDeleteRow(LPSPropValue lpSPropValue) = 0;
    // A copy of the row with this index value and its table-data position (either may be null).
    [[nodiscard]] virtual HRESULT HrQueryRow(LPSPropValue lpsPropValue, LPSRow* lppSRow, ULONG* lpuliRow) = 0;
    // A copy of the row at this table-data position; past the end S_OK with null.
    [[nodiscard]] virtual HRESULT HrEnumRow(ULONG ulRowNumber, LPSRow* lppSRow) = 0;
    // Tells the views that hold the row with the index value among the values that it changed,
    // with these values as its row; the stored row stays as it is.
    [[nodiscard]] virtual HRESULT HrNotify(ULONG ulFlags, ULONG cValues, LPSPropValue lpSPropValue) = 0;
    // Inserts a row whose index value is new at this table-data position (past the end appends).
    [[nodiscard]] virtual HRESULT HrInsertRow(ULONG uliRow, LPSRow lpSRow) = 0;
    [[nodiscard]] virtual HRESULT HrModifyRows(ULONG ulFlags, LPSRowSet lpSRowSet) = 0;
    [[nodiscard]] virtual HRESULT HrDeleteRows(ULONG ulFlags, LPSRowSet lprowsetToDelete,
                                               ULONG* cRowsDeleted) = 0;
};

namespace mapi::table {

// The owner of marked values (above), asked with the table data's and a view's locks held.
class RowValueSource {
public:
    virtual ~RowValueSource() = default;
    // The values of the row with this index value for the property identifiers `ids`: an array
    // made with MAPIAllocateBuffer (the caller frees it with MAPIFreeBuffer) in *values, its size
    // in *count (null and 0 when there are none). `forCaller`: the values go into a row handed to a
    // caller rather than into a comparison, so the source may leave out those too big to hand out.
    // A failure leaves the marked values missing.
    [[nodiscard]] virtual HRESULT Fetch(const SPropValue& index, const std::vector<ULONG>& ids,
                                        bool forCaller, ULONG* count, LPSPropValue* values) = 0;
};

// Gives a table data made by CreateTable its row value source (null: none). MAPI_E_NO_SUPPORT for
// another implementation of ITableData.
[[nodiscard]] HRESULT SetRowValueSource(LPTABLEDATA data, std::shared_ptr<RowValueSource> source);

// Whether a marked value (above) stands in the row for the property with this identifier.
bool IsMarked(const SPropValue& value);
// The identifiers of the properties a restriction compares (each once).
std::vector<ULONG> RestrictionPropIds(const SRestriction* restriction);
// Matches (row_comparison.h) on the row with the marked values among `ids` replaced by what
// `fetch` hands back for them (values of the fetched identifiers, allocated as Fetch's): the
// evaluation a view makes with a row value source.
bool MatchesFetching(
    const SRestriction* restriction, const std::vector<ULONG>& ids, const SPropValue* values, ULONG count,
    const std::function<HRESULT(const std::vector<ULONG>& ids, ULONG* count, LPSPropValue* values)>& fetch);

}  // namespace mapi::table

// A new table data object. The routines allocate every row handed out; the column set (may be
// null) gives the columns of the first views and tags that rows bring are added after it. The
// index column must be single-valued and of a type with a value (not PT_ERROR, PT_NULL,
// PT_OBJECT or PT_UNSPECIFIED).
[[nodiscard]] SCODE CreateTable(LPCIID lpInterface, LPALLOCATEBUFFER lpAllocateBuffer,
                                LPALLOCATEMORE lpAllocateMore, LPFREEBUFFER lpFreeBuffer, LPVOID lpvReserved,
                                ULONG ulTableType, ULONG ulPropTagIndexColumn,
                                LPSPropTagArray lpSPropTagArrayColumns, LPTABLEDATA* lppTableData);

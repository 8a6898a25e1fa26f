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
// Threading: every method may be called from any thread. Locks are taken in one order: the
// table data's, then a view's.
#pragma once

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

// A new table data object. The routines allocate every row handed out; the column set (may be
// null) gives the columns of the first views and tags that rows bring are added after it. The
// index column must be single-valued and of a type with a value (not PT_ERROR, PT_NULL,
// PT_OBJECT or PT_UNSPECIFIED).
[[nodiscard]] SCODE CreateTable(LPCIID lpInterface, LPALLOCATEBUFFER lpAllocateBuffer,
                                LPALLOCATEMORE lpAllocateMore, LPFREEBUFFER lpFreeBuffer, LPVOID lpvReserved,
                                ULONG ulTableType, ULONG ulPropTagIndexColumn,
                                LPSPropTagArray lpSPropTagArrayColumns, LPTABLEDATA* lppTableData);

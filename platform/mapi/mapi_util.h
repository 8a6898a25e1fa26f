// MAPI's utility functions over property values, rows and tables.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "platform/mapi/mapi_interfaces.h"

// Whether a single-valued type carries a value of its own: the numbers, booleans, times, GUIDs,
// strings and binaries (not PT_UNSPECIFIED, PT_NULL, PT_ERROR, PT_OBJECT or an unknown type).
bool HasOwnValue(ULONG type);

// Size of one element of the multi-valued types whose elements are held inline (PT_MV_I2 ...
// PT_MV_CLSID); 0 for every other type.
std::size_t MultiValueElementSize(ULONG type);

// Deep-copies one property value into `dest`, every out-of-line part allocated with
// `lpfAllocMore` chained to `lpvObject`. Types without out-of-line data are copied as they are;
// MAPI_E_INVALID_PARAMETER for a type MAPI does not know, or a string, GUID, binary or array
// pointer that is null where data is due. On failure `dest` is left as it was; what was already
// chained to `lpvObject` goes with it.
[[nodiscard]] SCODE PropCopyMore(LPSPropValue lpSPropValueDest, const SPropValue* lpSPropValueSrc,
                                 LPALLOCATEMORE lpfAllocMore, LPVOID lpvObject);

// The first value of the array with the tag; a tag of type PT_UNSPECIFIED matches the identifier
// whatever the type. Null when none matches or the array is null.
LPSPropValue PpropFindProp(LPSPropValue lpPropArray, ULONG cValues, ULONG ulPropTag);

// Reads one property: *lppProp receives a MAPIAllocateBuffer block (freed by the caller), or null
// with the error when the object returns the property as an error value.
[[nodiscard]] HRESULT HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp);
// Sets one property; a problem reported for it becomes the result.
[[nodiscard]] HRESULT HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp);

// Frees every row's values and the row set. Null is allowed.
void FreeProws(LPSRowSet lpRows);
// Frees every entry's values and the list. Null is allowed.
void FreePadrlist(LPADRLIST lpAdrlist);

// Sets the columns (when given), restriction and sort order (when given), goes to the first row
// and reads every row, asking again until the table gives none (a table may answer with a window
// of its rows); more than `crowsMax` rows (when not 0) is MAPI_E_TABLE_TOO_BIG.
[[nodiscard]] HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags,
                                     LPSRestriction lpRestriction, LPSSortOrderSet lpSortOrderSet,
                                     LONG crowsMax, LPSRowSet* lppRows);

// Puts `lpproptagColumnsNew` in front of the table's current columns: the table's columns
// (after `lpfnFilterColumns`, when given, has changed them in place) follow in their order,
// leaving out any whose tag is among the new ones, and the whole becomes the table's column set.
// The working array comes from `lpAllocateBuffer` and goes back through `lpFreeBuffer` (both
// required). MAPI_E_INVALID_PARAMETER for a missing table or column list, MAPI_E_TOO_BIG when
// the sum passes the 65535 columns a column set may have; else the result of QueryColumns or
// SetColumns.
using LPFILTERCOLUMNS = void (*)(LPSPropTagArray ptaga);
[[nodiscard]] HRESULT HrAddColumnsEx(LPMAPITABLE lptbl, LPSPropTagArray lpproptagColumnsNew,
                                     LPALLOCATEBUFFER lpAllocateBuffer, LPFREEBUFFER lpFreeBuffer,
                                     LPFILTERCOLUMNS lpfnFilterColumns);

// MAPI's hex codec. HexFromBin writes 2 × cb upper-case hex digits and a NUL into `sz`, which
// holds at least 2 × cb + 1 characters (a negative count writes the NUL alone).
void HexFromBin(LPBYTE pb, int cb, LPTSTR sz);
// Converts hex digits (either case) into at most `cb` bytes at `lpb`: S_OK, or
// MAPI_E_INVALID_PARAMETER (nothing written) for a null text or buffer, an odd number of digits,
// a character that is no hex digit, or more bytes than `cb`.
[[nodiscard]] SCODE ScBinFromHexBounded(LPTSTR lpsz, LPBYTE lpb, ULONG cb);

// Our own helper beside them: `problems` as one problem array allocated with `allocate` in
// *lppProblems, null when there are none. MAPI_E_NOT_ENOUGH_MEMORY (and null) when the block
// cannot be had.
[[nodiscard]] HRESULT NewProblemArray(std::span<const SPropProblem> problems, LPALLOCATEBUFFER allocate,
                                      LPSPropProblemArray* lppProblems);

// A tag array whose count is known only at run time, laid out as SPropTagArray.
class DynamicTagArray {
public:
    explicit DynamicTagArray(std::span<const ULONG> tags) : words_(tags.size() + 1) {
        words_[0] = static_cast<ULONG>(tags.size());
        std::copy(tags.begin(), tags.end(), words_.begin() + 1);
    }
    LPSPropTagArray Array() { return reinterpret_cast<LPSPropTagArray>(words_.data()); }

private:
    std::vector<ULONG> words_;
};

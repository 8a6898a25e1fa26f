/*
 * Copies, finds, fetches and frees MAPI property values and rows, extends a table's columns, and
 * converts between bytes and hex text. Ownership ties the routines together: PropCopyMore chains
 * its blocks to a parent object, HrGetOneProp hands its caller one buffer, and HrQueryAllRows
 * moves the rows' values into a set that FreeProws later releases row by row. Routines that gather
 * data from a table or object free their intermediate buffers on failure, so the caller has
 * nothing to release then.
 */
#include "platform/mapi/mapi_util.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"

namespace {

// Counts 16-bit units, not characters, and leaves out the terminator. The text must not be null
// and must be terminated.
std::size_t WideLength(const WCHAR* text) {
    std::size_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

// A block of `size` bytes holding a copy of `data`, chained to `parent`.
[[nodiscard]] SCODE CopyBlock(const void* data, std::size_t size, LPALLOCATEMORE allocateMore, LPVOID parent,
                              void** out) {
    // The allocator takes a 32-bit size. Without this check 0x100000004 would be cut to 4, and the
    // copy below would run far past the block.
    if (size > 0xFFFFFFFF) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    const SCODE sc = allocateMore(static_cast<ULONG>(size), parent, out);
    if (FAILED(sc)) {
        return sc;
    }
    // A zero size still allocates, but the copy is skipped, since memcpy requires valid pointers
    // even for no bytes.
    if (size != 0) {
        std::memcpy(*out, data, size);
    }
    return S_OK;
}

}  // namespace

// True for single-valued types that carry data. Null, error, object, unspecified and all
// multi-valued types give false. It takes a bare type: a whole tag such as 0x0037001F matches no
// case, so apply PROP_TYPE first.
bool HasOwnValue(ULONG type) {
    switch (type) {
        case PT_I2:
        case PT_LONG:
        case PT_R4:
        case PT_DOUBLE:
        case PT_CURRENCY:
        case PT_APPTIME:
        case PT_BOOLEAN:
        case PT_I8:
        case PT_SYSTIME:
        case PT_CLSID:
        case PT_STRING8:
        case PT_UNICODE:
        case PT_BINARY:
            return true;
        default:
            return false;
    }
}

// Gives the bytes per element for arrays whose elements lie in the array itself. Strings and
// binaries give 0 because their elements point to further memory, so a caller must not use this to
// size them.
std::size_t MultiValueElementSize(ULONG type) {
    switch (type) {
        case PT_MV_I2:
            return 2;
        case PT_MV_LONG:
        case PT_MV_R4:
            return 4;
        case PT_MV_DOUBLE:
        case PT_MV_CURRENCY:
        case PT_MV_APPTIME:
        case PT_MV_I8:
        case PT_MV_SYSTIME:
            return 8;
        case PT_MV_CLSID:
            return 16;
        default:
            return 0;
    }
}

// Deep-copies one value, chaining each new block to lpvObject so that freeing that object frees
// them too. The work is done on a local copy and the destination is written only on success. After
// a failure partway, blocks already made stay chained to lpvObject until it is freed.
[[nodiscard]] SCODE PropCopyMore(LPSPropValue lpSPropValueDest, const SPropValue* lpSPropValueSrc,
                                 LPALLOCATEMORE lpfAllocMore, LPVOID lpvObject) {
    if (lpSPropValueDest == nullptr || lpSPropValueSrc == nullptr || lpfAllocMore == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // This shallow copy is already complete for values held in the structure, so their cases below
    // only break. For the others it still points into the source until a case replaces the
    // pointer.
    SPropValue copy = *lpSPropValueSrc;
    const ULONG type = PROP_TYPE(copy.ulPropTag);
    void* block = nullptr;
    SCODE sc = S_OK;
    switch (type) {
        case PT_UNSPECIFIED:
        case PT_NULL:
        case PT_I2:
        case PT_LONG:
        case PT_R4:
        case PT_DOUBLE:
        case PT_CURRENCY:
        case PT_APPTIME:
        case PT_ERROR:
        case PT_BOOLEAN:
        // Copied as it stands: no reference is taken on an object, so the copy does not keep one
        // alive.
        case PT_OBJECT:
        case PT_I8:
        case PT_SYSTIME:
            break;
        case PT_STRING8:
            if (copy.Value.lpszA == nullptr) {
                return MAPI_E_INVALID_PARAMETER;
            }
            // The extra byte is the terminator: "abc" takes 4 bytes. If the copy fails, the local
            // value holds no usable pointer, but the check after the switch returns before it can
            // reach the destination.
            sc = CopyBlock(copy.Value.lpszA, std::strlen(copy.Value.lpszA) + 1, lpfAllocMore, lpvObject,
                           &block);
            copy.Value.lpszA = static_cast<LPSTR>(block);
            break;
        case PT_UNICODE:
            if (copy.Value.lpszW == nullptr) {
                return MAPI_E_INVALID_PARAMETER;
            }
            // The size is in bytes, so two units of text take (2 + 1) * 2 = 6.
            sc = CopyBlock(copy.Value.lpszW, (WideLength(copy.Value.lpszW) + 1) * sizeof(WCHAR), lpfAllocMore,
                           lpvObject, &block);
            copy.Value.lpszW = static_cast<LPWSTR>(block);
            break;
        case PT_CLSID:
            if (copy.Value.lpguid == nullptr) {
                return MAPI_E_INVALID_PARAMETER;
            }
            sc = CopyBlock(copy.Value.lpguid, sizeof(GUID), lpfAllocMore, lpvObject, &block);
            copy.Value.lpguid = static_cast<LPGUID>(block);
            break;
        case PT_BINARY:
            if (copy.Value.bin.lpb == nullptr && copy.Value.bin.cb != 0) {
                return MAPI_E_INVALID_PARAMETER;
            }
            // An empty binary gets a null pointer; otherwise the copy would keep the source's
            // pointer, which may outlive the memory behind it.
            if (copy.Value.bin.cb == 0) {
                copy.Value.bin.lpb = nullptr;
                break;
            }
            sc = CopyBlock(copy.Value.bin.lpb, copy.Value.bin.cb, lpfAllocMore, lpvObject, &block);
            copy.Value.bin.lpb = static_cast<LPBYTE>(block);
            break;
        case PT_MV_I2:
        case PT_MV_LONG:
        case PT_MV_R4:
        case PT_MV_DOUBLE:
        case PT_MV_CURRENCY:
        case PT_MV_APPTIME:
        case PT_MV_I8:
        case PT_MV_SYSTIME:
        case PT_MV_CLSID: {
            // Every inline array shares the (count, pointer) layout of MVl.
            if (copy.Value.MVl.lpl == nullptr) {
                // Unlike a single binary, an array needs a pointer even when its count is zero.
                return MAPI_E_INVALID_PARAMETER;
            }
            // The count is widened before multiplying: 0x20000000 elements of 8 bytes make
            // 0x100000000, which CopyBlock refuses, where a 32-bit product would wrap to 0.
            sc = CopyBlock(copy.Value.MVl.lpl,
                           std::size_t{copy.Value.MVl.cValues} * MultiValueElementSize(type), lpfAllocMore,
                           lpvObject, &block);
            copy.Value.MVl.lpl = static_cast<LONG*>(block);
            break;
        }
        case PT_MV_STRING8:
        case PT_MV_UNICODE: {
            const ULONG count = copy.Value.MVszA.cValues;
            if (copy.Value.MVszA.lppszA == nullptr) {
                return MAPI_E_INVALID_PARAMETER;
            }
            // Copies the pointer array first. Both string types can share this step because their
            // pointers have the same size; the copied pointers still refer to the source's strings
            // until the loop replaces them.
            sc = CopyBlock(copy.Value.MVszA.lppszA, std::size_t{count} * sizeof(void*), lpfAllocMore,
                           lpvObject, &block);
            if (FAILED(sc)) {
                break;
            }
            auto** elements = static_cast<void**>(block);
            for (ULONG k = 0; k < count && SUCCEEDED(sc); ++k) {
                // A null string inside the array is allowed and stays null in the copy.
                if (elements[k] == nullptr) {
                    continue;
                }
                const std::size_t size =
                    type == PT_MV_STRING8
                        ? std::strlen(static_cast<const char*>(elements[k])) + 1
                        : (WideLength(static_cast<const WCHAR*>(elements[k])) + 1) * sizeof(WCHAR);
                // The same slot is source and target. This works because CopyBlock receives the
                // source pointer by value before it stores the new one.
                sc = CopyBlock(elements[k], size, lpfAllocMore, lpvObject, &elements[k]);
            }
            copy.Value.MVszA.lppszA = reinterpret_cast<LPSTR*>(elements);
            break;
        }
        case PT_MV_BINARY: {
            const ULONG count = copy.Value.MVbin.cValues;
            if (copy.Value.MVbin.lpbin == nullptr) {
                return MAPI_E_INVALID_PARAMETER;
            }
            // Copies the count and pointer pairs; the loop then gives each non-empty element its
            // own data block.
            sc = CopyBlock(copy.Value.MVbin.lpbin, std::size_t{count} * sizeof(SBinary), lpfAllocMore,
                           lpvObject, &block);
            if (FAILED(sc)) {
                break;
            }
            auto* elements = static_cast<SBinary*>(block);
            for (ULONG k = 0; k < count && SUCCEEDED(sc); ++k) {
                if (elements[k].cb == 0) {
                    elements[k].lpb = nullptr;
                    continue;
                }
                // A length without data is an error, as for a single binary; the copy stops and
                // the destination stays untouched.
                if (elements[k].lpb == nullptr) {
                    sc = MAPI_E_INVALID_PARAMETER;
                    break;
                }
                void* data = nullptr;
                sc = CopyBlock(elements[k].lpb, elements[k].cb, lpfAllocMore, lpvObject, &data);
                elements[k].lpb = static_cast<LPBYTE>(data);
            }
            copy.Value.MVbin.lpbin = elements;
            break;
        }
        default:
            return MAPI_E_INVALID_PARAMETER;
    }
    if (FAILED(sc)) {
        return sc;
    }
    *lpSPropValueDest = copy;
    return S_OK;
}

// Returns the first match as a pointer into the given array, not a copy. A tag of type
// PT_UNSPECIFIED matches by identifier alone: 0x00370000 finds 0x0037001F, but also 0x0037000A, an
// error entry, so check the type of what comes back.
LPSPropValue PpropFindProp(LPSPropValue lpPropArray, ULONG cValues, ULONG ulPropTag) {
    if (lpPropArray == nullptr) {
        return nullptr;
    }
    const bool anyType = PROP_TYPE(ulPropTag) == PT_UNSPECIFIED;
    for (ULONG k = 0; k < cValues; ++k) {
        const ULONG tag = lpPropArray[k].ulPropTag;
        if (tag == ulPropTag || (anyType && PROP_ID(tag) == PROP_ID(ulPropTag))) {
            return &lpPropArray[k];
        }
    }
    return nullptr;
}

// On success the caller owns the value and frees it with MAPIFreeBuffer; on failure past the
// argument check *lppProp is null.
[[nodiscard]] HRESULT HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp) {
    if (lpMapiProp == nullptr || lppProp == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppProp = nullptr;
    // One tag fits the declared array length, so no sized variant or allocation is needed.
    SPropTagArray tags{1, {ulPropTag}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    HRESULT hr = lpMapiProp->GetProps(&tags, 0, &count, &values);
    if (FAILED(hr)) {
        return hr;
    }
    if (values == nullptr || count != 1) {
        MAPIFreeBuffer(values);
        return MAPI_E_CALL_FAILED;
    }
    // GetProps can succeed as a whole and still report a missing property, by returning its tag
    // with type PT_ERROR and the reason as its value.
    if (PROP_TYPE(values->ulPropTag) == PT_ERROR) {
        hr = values->Value.err;
        MAPIFreeBuffer(values);
        // If the stored code is not a failure, it is replaced; otherwise the caller would see
        // success with a null result.
        return FAILED(hr) ? hr : MAPI_E_NOT_FOUND;
    }
    *lppProp = values;
    return S_OK;
}

[[nodiscard]] HRESULT HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp) {
    if (lpMapiProp == nullptr || lpProp == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    LPSPropProblemArray problems = nullptr;
    HRESULT hr = lpMapiProp->SetProps(1, lpProp, &problems);
    // SetProps can succeed while refusing the property. Only one was passed, so the first problem
    // is the one that matters, and its code becomes the result.
    if (SUCCEEDED(hr) && problems != nullptr && problems->cProblem != 0) {
        hr = problems->aProblem[0].scode;
    }
    MAPIFreeBuffer(problems);
    return hr;
}

void FreeProws(LPSRowSet lpRows) {
    if (lpRows == nullptr) {
        return;
    }
    // The values go first, because the set holds the only pointers to them.
    for (ULONG k = 0; k < lpRows->cRows; ++k) {
        MAPIFreeBuffer(lpRows->aRow[k].lpProps);
    }
    MAPIFreeBuffer(lpRows);
}

void FreePadrlist(LPADRLIST lpAdrlist) {
    if (lpAdrlist == nullptr) {
        return;
    }
    // Same order as in FreeProws: each entry's values, then the list that points to them.
    for (ULONG k = 0; k < lpAdrlist->cEntries; ++k) {
        MAPIFreeBuffer(lpAdrlist->aEntries[k].rgPropVals);
    }
    MAPIFreeBuffer(lpAdrlist);
}

[[nodiscard]] HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags,
                                     LPSRestriction lpRestriction, LPSSortOrderSet lpSortOrderSet,
                                     LONG crowsMax, LPSRowSet* lppRows) {
    if (lpTable == nullptr || lppRows == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppRows = nullptr;
    HRESULT hr = S_OK;
    // Null columns or a null sort order leave the table's present setting alone. The restriction
    // is passed on even when null, which removes one set earlier.
    if (lpPropTags != nullptr) {
        hr = lpTable->SetColumns(lpPropTags, TBL_BATCH);
    }
    if (SUCCEEDED(hr)) {
        hr = lpTable->Restrict(lpRestriction, TBL_BATCH);
    }
    if (SUCCEEDED(hr) && lpSortOrderSet != nullptr) {
        hr = lpTable->SortTable(lpSortOrderSet, TBL_BATCH);
    }
    if (SUCCEEDED(hr)) {
        // The table may have been read before; without the seek the rows before its current
        // position would be missing.
        hr = lpTable->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
    }
    if (FAILED(hr)) {
        return hr;
    }
    // A table may answer a large count with a window of its rows (the server store's tables give
    // at most 21 a call): rows are asked for until one call brings none. One row more than
    // allowed tells a table that is too big.
    const ULONG limit = crowsMax > 0 ? static_cast<ULONG>(crowsMax) : 0;
    std::vector<SRow> gathered;
    // Until the final set is built, `gathered` owns the rows' values, so each failure path from
    // here on must call this.
    const auto drop = [&gathered] {
        for (SRow& row : gathered) {
            MAPIFreeBuffer(row.lpProps);
        }
    };
    for (;;) {
        LPSRowSet rows = nullptr;
        // This is the largest positive LONG; a negative count would read backwards.
        hr = lpTable->QueryRows(0x7FFFFFFF, 0, &rows);
        if (FAILED(hr)) {
            drop();
            return hr;
        }
        const ULONG got = rows != nullptr ? rows->cRows : 0;
        for (ULONG k = 0; k < got; ++k) {
            gathered.push_back(rows->aRow[k]);
        }
        MAPIFreeBuffer(rows);  // the rows' values now belong to `gathered`
        // The limit is tested after a whole window is added, so with crowsMax 50 a table fails as
        // soon as 51 or more rows are held. A crowsMax of zero or less means no limit.
        if (limit != 0 && gathered.size() > limit) {
            drop();
            return MAPI_E_TABLE_TOO_BIG;
        }
        if (got == 0) {
            break;
        }
    }
    LPSRowSet all = nullptr;
    // Room for at least one row is asked for, so an empty table still yields a real set, 8 + 16 =
    // 24 bytes with cRows 0, and not a null pointer.
    hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(std::max<std::size_t>(gathered.size(), 1))),
                            reinterpret_cast<void**>(&all));
    if (FAILED(hr) || all == nullptr) {
        drop();
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    }
    all->cRows = static_cast<ULONG>(gathered.size());
    // Copies the rows' pointers and so hands the values over to `all`; `drop` must not run after
    // this point.
    std::copy(gathered.begin(), gathered.end(), all->aRow);
    *lppRows = all;
    return S_OK;
}

// Puts the new columns first and keeps the existing ones after them, without repeating a tag that
// is new: {A, B} added to {B, C} gives {A, B, C}.
HRESULT HrAddColumnsEx(LPMAPITABLE lptbl, LPSPropTagArray lpproptagColumnsNew, LPALLOCATEBUFFER lpAllocateBuffer,
                       LPFREEBUFFER lpFreeBuffer, LPFILTERCOLUMNS lpfnFilterColumns) {
    if (lptbl == nullptr || lpproptagColumnsNew == nullptr || lpAllocateBuffer == nullptr || lpFreeBuffer == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    LPSPropTagArray current = nullptr;
    HRESULT hr = lptbl->QueryColumns(0, &current);
    if (FAILED(hr)) {
        return hr;
    }
    // The filter sees the existing columns before they are counted, so changes it makes to them
    // are reflected in the size and the merge below.
    if (lpfnFilterColumns != nullptr) {
        lpfnFilterColumns(current);
    }
    // Added in 64 bits so that two large counts cannot wrap. This is an upper bound: repeated tags
    // leave the end of the block unused.
    const std::uint64_t total = std::uint64_t{lpproptagColumnsNew->cValues} + current->cValues;
    constexpr std::uint64_t kMaxColumns = 0xFFFF;
    LPVOID block = nullptr;
    // The cap also keeps the byte size within ULONG: 4 + 65535 * 4 = 262144.
    if (total > kMaxColumns) {
        hr = MAPI_E_TOO_BIG;
    } else if (FAILED(lpAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(static_cast<ULONG>(total))), &block))) {
        hr = MAPI_E_NOT_ENOUGH_MEMORY;
    }
    if (FAILED(hr)) {
        MAPIFreeBuffer(current);
        return hr;
    }
    auto* columns = static_cast<LPSPropTagArray>(block);
    const ULONG* fresh = lpproptagColumnsNew->aulPropTag;
    const ULONG freshCount = lpproptagColumnsNew->cValues;
    std::copy(fresh, fresh + freshCount, columns->aulPropTag);
    ULONG count = freshCount;
    for (ULONG i = 0; i < current->cValues; ++i) {
        const ULONG tag = current->aulPropTag[i];
        // Compares whole tags, so the same identifier with another type counts as a different
        // column and is kept.
        if (std::find(fresh, fresh + freshCount, tag) == fresh + freshCount) {
            columns->aulPropTag[count++] = tag;
        }
    }
    columns->cValues = count;
    MAPIFreeBuffer(current);
    hr = lptbl->SetColumns(columns, 0);
    // The block came from the caller's allocator and goes back through the caller's free routine,
    // while `current`, returned by the table, is released with MAPIFreeBuffer.
    lpFreeBuffer(block);
    return hr;
}

namespace {

// Gives 0 to 15, or -1 for any other character, which ScBinFromHexBounded uses to reject its
// input.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

// Writes two upper-case digits per byte and a terminator, so sz must hold 2 * cb + 1 characters.
// With a null pb or a cb of zero or less, only the terminator is written.
void HexFromBin(LPBYTE pb, int cb, LPTSTR sz) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    if (sz == nullptr) {
        return;
    }
    int at = 0;
    for (int i = 0; pb != nullptr && i < cb; ++i) {
        // The high half comes first: 0x3F gives '3' and then 'F'.
        sz[at++] = kDigits[pb[i] >> 4];
        sz[at++] = kDigits[pb[i] & 0xF];
    }
    sz[at] = 0;
}

// cb is the room at lpb, not the length expected. The number of bytes written is not returned; it
// is half the text's length.
SCODE ScBinFromHexBounded(LPTSTR lpsz, LPBYTE lpb, ULONG cb) {
    if (lpsz == nullptr || lpb == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    const std::size_t length = std::strlen(lpsz);
    if (length % 2 != 0 || length / 2 > cb) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // All digits are checked before the first byte is written, so the buffer is unchanged when the
    // text is rejected.
    for (std::size_t i = 0; i < length; ++i) {
        if (HexDigit(lpsz[i]) < 0) {
            return MAPI_E_INVALID_PARAMETER;
        }
    }
    for (std::size_t i = 0; i < length; i += 2) {
        // Two digits make one byte: "0AFF" gives 0 * 16 + 10 = 0x0A and 15 * 16 + 15 = 0xFF.
        lpb[i / 2] = static_cast<BYTE>(HexDigit(lpsz[i]) * 16 + HexDigit(lpsz[i + 1]));
    }
    return S_OK;
}

HRESULT NewProblemArray(std::span<const SPropProblem> problems, LPALLOCATEBUFFER allocate,
                        LPSPropProblemArray* lppProblems) {
    *lppProblems = nullptr;
    // No problems means success with a null array, the form HrSetOneProp allows for when it tests
    // the pointer before the count.
    if (problems.empty()) {
        return S_OK;
    }
    LPVOID block = nullptr;
    // Any failure of the allocator is reported as lack of memory, whatever code it returned; the
    // output is still null then.
    if (FAILED(allocate(static_cast<ULONG>(CbNewSPropProblemArray(static_cast<ULONG>(problems.size()))), &block))) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    auto* array = static_cast<LPSPropProblemArray>(block);
    array->cProblem = static_cast<ULONG>(problems.size());
    std::copy(problems.begin(), problems.end(), array->aProblem);
    *lppProblems = array;
    return S_OK;
}

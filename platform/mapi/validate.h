// MAPI's argument check of a method call (HrValidateParameters): the method names which arguments
// must be there and which flags it knows. A failure is MAPI_E_INVALID_PARAMETER (a missing
// argument or an array that cannot be read) or MAPI_E_UNKNOWN_FLAGS; the caller returns it as it is.
//
// The arguments are passed as they are in the method's order:
//   HrValidateParameters(IMAPIProp_GetProps, tags, flags, count, values)
// What is checked, per method (out pointers must never be null):
//   GetLastError       out error; flags within MAPI_UNICODE
//   SaveChanges        flags within KEEP_OPEN_READONLY | KEEP_OPEN_READWRITE | FORCE_SAVE |
//                      MAPI_DEFERRED_ERRORS
//   GetProps           out count, out values; a given tag array has 1 to 65535 tags; flags within
//                      MAPI_UNICODE
//   GetPropList        out tags; flags within MAPI_UNICODE
//   OpenProperty       interface, out object; flags within MAPI_MODIFY | MAPI_CREATE |
//                      MAPI_DEFERRED_ERRORS | MAPI_BEST_ACCESS
//   SetProps           values when the count is not 0
//   DeleteProps        tags
//   GetNamesFromIDs    the pointer to the tag array, out count, out names
//   GetIDsFromNames    out tags; names when the count is not 0; flags within MAPI_CREATE
// IMAPITable:
//   GetLastError       as IMAPIProp's
//   Advise             sink, out connection
//   GetStatus          both outs
//   SetColumns         columns, with 1 to 65535 tags; flags within TBL_ASYNC | TBL_BATCH
//   QueryColumns       out columns; flags within TBL_ALL_COLUMNS
//   GetRowCount        out count
//   SeekRowApprox      a denominator that is not 0
//   QueryPosition      all three outs
//   FindRow            restriction; flags within DIR_BACKWARD
//   Restrict           flags within TBL_ASYNC | TBL_BATCH
//   CreateBookmark     out bookmark
//   SortTable          sort order; flags within TBL_ASYNC | TBL_BATCH
//   QueryRows          out rows; flags within TBL_NOADVANCE
//   Unadvise, SeekRow, FreeBookmark take anything
// IMAPIFolder:
//   CopyMessages       the message list (its array when it counts entries); flags within
//                      MESSAGE_MOVE | MESSAGE_DIALOG | MAPI_DECLINE_OK
//   DeleteMessages     the message list (its array when it counts entries); flags within
//                      MESSAGE_DIALOG | DELETE_HARD_DELETE
#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "platform/mapi/mapi_types.h"

// The methods checked (their names are the platform's; the order is ours).
enum METHODS : int {
    IMAPIProp_GetLastError,
    IMAPIProp_SaveChanges,
    IMAPIProp_GetProps,
    IMAPIProp_GetPropList,
    IMAPIProp_OpenProperty,
    IMAPIProp_SetProps,
    IMAPIProp_DeleteProps,
    IMAPIProp_GetNamesFromIDs,
    IMAPIProp_GetIDsFromNames,
    IMAPITable_GetLastError,
    IMAPITable_Advise,
    IMAPITable_Unadvise,
    IMAPITable_GetStatus,
    IMAPITable_SetColumns,
    IMAPITable_QueryColumns,
    IMAPITable_GetRowCount,
    IMAPITable_SeekRow,
    IMAPITable_SeekRowApprox,
    IMAPITable_QueryPosition,
    IMAPITable_FindRow,
    IMAPITable_Restrict,
    IMAPITable_CreateBookmark,
    IMAPITable_FreeBookmark,
    IMAPITable_SortTable,
    IMAPITable_QueryRows,
    IMSLogon_GetLastError,
    IMAPIFolder_CopyMessages,
    IMAPIFolder_DeleteMessages,
};

namespace mapi {

// One argument as the check sees it: a pointer's address or an integer's value.
template <typename T>
std::uintptr_t ArgumentWord(T argument) {
    if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
        return reinterpret_cast<std::uintptr_t>(argument);
    } else {
        return static_cast<std::uintptr_t>(argument);
    }
}

HRESULT ValidateArguments(METHODS method, std::initializer_list<std::uintptr_t> arguments);

}  // namespace mapi

template <typename... Args>
[[nodiscard]] HRESULT HrValidateParameters(METHODS method, Args... arguments) {
    return mapi::ValidateArguments(method, {mapi::ArgumentWord(arguments)...});
}

namespace mapi::test {

// While it lives, every check on the calling thread fails with `result`.
class ScopedValidationFailure {
public:
    explicit ScopedValidationFailure(HRESULT result);
    ScopedValidationFailure(const ScopedValidationFailure&) = delete;
    ScopedValidationFailure& operator=(const ScopedValidationFailure&) = delete;
    ~ScopedValidationFailure();

private:
    HRESULT previous_;
};

}  // namespace mapi::test

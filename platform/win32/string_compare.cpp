#include "platform/win32/string_compare.h"

#include <unicode/stringoptions.h>
#include <unicode/ustring.h>

int lstrcmpiW(LPCWSTR first, LPCWSTR second) {
    static const UChar empty[] = {0};
    const auto* a = first == nullptr ? empty : reinterpret_cast<const UChar*>(first);
    const auto* b = second == nullptr ? empty : reinterpret_cast<const UChar*>(second);
    UErrorCode status = U_ZERO_ERROR;
    const int order =
        u_strCaseCompare(a, -1, b, -1, U_FOLD_CASE_DEFAULT | U_COMPARE_CODE_POINT_ORDER, &status);
    return U_FAILURE(status) ? u_strcmpCodePointOrder(a, b) : order;
}

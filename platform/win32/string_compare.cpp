/*
 * Compares, folds and upper-cases NUL-terminated wide texts by handing them to ICU as UTF-16. The
 * comparison and FoldCaseW share ICU's default full folding and both fall back to the unfolded
 * text when ICU fails, which keeps their notions of equality in step. CharUpperW uses the simple
 * one-to-one mapping instead, so it can write in place.
 */
#include "platform/win32/string_compare.h"

#include <unicode/stringoptions.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

int lstrcmpiW(LPCWSTR first, LPCWSTR second) {
    static const UChar empty[] = {0};
    const auto* a = first == nullptr ? empty : reinterpret_cast<const UChar*>(first);
    const auto* b = second == nullptr ? empty : reinterpret_cast<const UChar*>(second);
    UErrorCode status = U_ZERO_ERROR;
    const int order =
        u_strCaseCompare(a, -1, b, -1, U_FOLD_CASE_DEFAULT | U_COMPARE_CODE_POINT_ORDER, &status);
    return U_FAILURE(status) ? u_strcmpCodePointOrder(a, b) : order;
}

namespace win32 {

std::u16string FoldCaseW(LPCWSTR text) {
    if (text == nullptr) {
        return {};
    }
    const auto* source = reinterpret_cast<const UChar*>(text);
    const std::u16string plain(reinterpret_cast<const char16_t*>(text));
    UErrorCode status = U_ZERO_ERROR;
    const int32_t size = u_strFoldCase(nullptr, 0, source, -1, U_FOLD_CASE_DEFAULT, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        return plain;
    }
    std::u16string folded(static_cast<std::size_t>(size), u'\0');
    // ICU functions do nothing when handed a failed status, so the overflow must be cleared first.
    status = U_ZERO_ERROR;
    u_strFoldCase(reinterpret_cast<UChar*>(folded.data()), size, source, -1, U_FOLD_CASE_DEFAULT, &status);
    return U_FAILURE(status) ? plain : folded;
}

}  // namespace win32

LPWSTR CharUpperW(LPWSTR text) {
    if (text == nullptr) {
        return text;
    }
    auto* units = reinterpret_cast<UChar*>(text);
    // The checked step: a lead surrogate just before the terminator is a code point of its own,
    // not a pair that reads past the end.
    const int32_t length = u_strlen(units);
    int32_t at = 0;
    while (at < length) {
        const int32_t start = at;
        UChar32 c = 0;
        U16_NEXT(units, at, length, c);
        const UChar32 upper = u_toupper(c);
        // Written only over as many units as were read, so `at` and `length` stay right.
        if (upper != c && U16_LENGTH(upper) == at - start) {
            int32_t put = start;
            U16_APPEND_UNSAFE(units, put, upper);
        }
    }
    return text;
}

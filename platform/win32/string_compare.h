// The platform's comparison of wide texts without regard to case (lstrcmpiW), over ICU's full
// case folding.
#pragma once

#include <string>

#include "platform/win32/types.h"

// <0, 0 or >0 as the NUL-terminated `first` sorts before, equal to or after `second` once both
// are case-folded (code-point order of the folded texts). A null text counts as the empty one.
int lstrcmpiW(LPCWSTR first, LPCWSTR second);

// Upper-cases a NUL-terminated wide text in place, character by character (ICU's simple case
// mapping, so the text keeps its length; a character whose upper case would need another length
// stays as it is). Returns `text`; a null text is returned as it is.
LPWSTR CharUpperW(LPWSTR text);

namespace win32 {

// The case-folded form lstrcmpiW compares: lstrcmpiW(a, b) is 0 exactly when FoldCaseW(a) equals
// FoldCaseW(b), so texts can be grouped by it (sorted or hashed) instead of compared pairwise.
// The text up to its first NUL; a null text folds to the empty one; a text ICU cannot fold
// comes back as it is, as lstrcmpiW then compares it.
std::u16string FoldCaseW(LPCWSTR text);

}  // namespace win32

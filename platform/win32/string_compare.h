// The platform's comparison of wide texts without regard to case (lstrcmpiW), over ICU's full
// case folding.
#pragma once

#include "platform/win32/types.h"

// <0, 0 or >0 as the NUL-terminated `first` sorts before, equal to or after `second` once both
// are case-folded (code-point order of the folded texts). A null text counts as the empty one.
int lstrcmpiW(LPCWSTR first, LPCWSTR second);

// The symbolic names of result codes, for log lines: "%08X (%s)" with the name, or an empty name
// for a code without one.
#pragma once

#include "lib/base/text/formatted_string.h"
#include "platform/mapi/com.h"

namespace sorvan {

// The name of `code` ("MAPI_E_USER_CANCEL", "E_INVALIDARG", "ERROR_HOST_UNREACHABLE" for
// HRESULT_FROM_WIN32 of that error, ...), or null when it has none. The text is static.
const char* GetErrorName(HRESULT code);

// "%08X (%s)" of `code` and its name, the name empty when it has none: "800704D0
// (ERROR_HOST_UNREACHABLE)", "80041234 ()".
FormattedString64 FormatResult(HRESULT code);

}  // namespace sorvan

// The symbolic names of result codes, for log lines: "%08X (%s)" with the name, "UNKNOWN" for a
// code without one.
#pragma once

#include "lib/base/text/formatted_string.h"
#include "platform/mapi/com.h"

namespace sorvan {

// The name of `code` ("MAPI_E_USER_CANCEL", "MAPI_E_CALL_FAILED" for 0x80004005,
// "_WIN32_ERROR_HOST_UNREACHABLE" for HRESULT_FROM_WIN32 of that error, ...), "UNKNOWN" when it
// has none. Never null; the text is static.
const char* GetErrorName(HRESULT code);

// The same lookup under the table's own name.
inline const char* ErrorCodeName(HRESULT code) {
    return GetErrorName(code);
}

// "%08X (%s)" of `code` and its name: "800704D0 (_WIN32_ERROR_HOST_UNREACHABLE)",
// "80041234 (UNKNOWN)".
FormattedString64 FormatResult(HRESULT code);

}  // namespace sorvan

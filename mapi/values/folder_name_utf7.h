// Folder names between UTF-16 and the modified UTF-7 of IMAP mailbox names (RFC 3501 5.1.3).
#pragma once

#include <cstddef>

#include "platform/mapi/com.h"

namespace sorvan {

// Printable ASCII as itself ("&" as "&-"), every run of other units as "&" modified base64 "-".
// S_OK; MAPI_E_STRING_TOO_LONG for a capacity of 0 or when the name does not fit (the buffer
// then holds what fitted, terminated, never a cut run).
[[nodiscard]] HRESULT EncodeModifiedUtf7(const WCHAR* name, char* out, int capacity);

// The reverse; a run's bits left over at its end are dropped. MAPI_E_BAD_CHARWIDTH for a control
// character (below 0x20, or 0x7F) or a byte above 0x7F, with the output terminated there;
// MAPI_E_STRING_TOO_LONG when the output does not fit `capacity` characters.
[[nodiscard]] HRESULT DecodeModifiedUtf7(const char* name, WCHAR* out, int capacity);

}  // namespace sorvan

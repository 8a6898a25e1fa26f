// A folder name as the server takes it: modified UTF-7 of the UTF-16 text, whether the caller
// gave the name in UTF-16 or as 8-bit text of the ANSI code page (sent byte for byte, an '&' would
// open a modified base64 run and a byte above 0x7F would be no mailbox name at all).
#pragma once

#include <string>

#include "platform/mapi/mapi_types.h"

namespace sorvan {

// The room a folder name has on the wire, terminator included.
inline constexpr int kFolderNameCapacity = 1024;

// `name` is a PT_UNICODE or 8-bit string value (its property identifier is not looked at). S_OK
// with *encoded; the conversion's failure; MAPI_E_STRING_TOO_LONG when the encoded name does not
// fit kFolderNameCapacity. *encoded is replaced only on success.
[[nodiscard]] HRESULT EncodeFolderName(const SPropValue& name, std::string* encoded);

}  // namespace sorvan

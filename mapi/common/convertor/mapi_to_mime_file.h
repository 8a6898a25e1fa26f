// MAPIToMIMEFile: a message converted into a file for outside callers, by the same convertor as
// the messages the transport sends.
#pragma once

#include "platform/mapi/com.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

// `displayName` and `emailAddress` (8-bit text in the ANSI code page, neither empty) name the
// user who writes a message that names no sender; `addressBook` may be null. Holds a reference
// on the runtime for the call: on the provider's running one when it runs in the process, else
// on one it starts (ProviderGlobalInit with MAPI's memory functions) and stops last. The file is
// opened (created when missing) and holds exactly the text afterwards: a longer file that was
// there is cut at the text's end.
// E_INVALIDARG for a null message, text or path, or an empty text, with nothing done; E_FAIL for
// a runtime that does not start, a file that cannot be opened or a short write; else the
// convertor's failure or S_OK.
[[nodiscard]] HRESULT MapiToMimeFile(LPMESSAGE message, const char* displayName, const char* emailAddress,
                                     const char* path, LPADRBOOK addressBook);

}  // namespace sorvan

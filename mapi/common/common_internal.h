// Internal to mapi_common: deleters and constants several of its sources share. Not for use
// outside mapi/common.
#pragma once

#include "mapi/protocol/connection/connection_results.h"
#include "platform/mapi/com.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/win32/error.h"

namespace sorvan {

// Frees a MAPI allocation held by a std::unique_ptr.
struct FreeMapiBuffer {
    void operator()(void* block) const { (void)MAPIFreeBuffer(block); }
};

// The code page of US-ASCII.
inline constexpr UINT kUsAscii = 20127;

// The kinds of a property's placeholder, whose value is loaded when first read: content bytes,
// an OLE object, an embedded message.
inline constexpr ULONG kPlaceholderContent = 1;
inline constexpr ULONG kPlaceholderOle = 2;
inline constexpr ULONG kPlaceholderMessage = 4;

// The named-property sets of contacts and notes.
inline constexpr GUID kPsetidAddress = MakeOleGuid(0x00062004);
inline constexpr GUID kPsetidNote = MakeOleGuid(0x0006200E);

}  // namespace sorvan

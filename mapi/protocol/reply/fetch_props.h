// The property tags the FETCH reply parser stores that the platform's tag list does not name.
#pragma once

#include "mapi/values/offline_props.h"
#include "platform/mapi/mapi_types.h"
#include "platform/mapi/subject_prefix.h"

namespace sorvan {

inline constexpr ULONG PR_PARENT_DISPLAY_W = 0x0E05001F;
inline constexpr ULONG PR_ICON_INDEX = 0x10800003;
inline constexpr ULONG PR_INTERNET_CPID = 0x3FDE0003;
inline constexpr ULONG PR_TRANSPORT_MESSAGE_HEADERS_W = 0x007D001F;
inline constexpr ULONG PR_INTERNET_MESSAGE_ID_W = 0x1035001F;
inline constexpr ULONG PR_INTERNET_ORGANIZATION_W = 0x1037001F;
inline constexpr ULONG PR_IN_REPLY_TO_ID_W = 0x1042001F;
inline constexpr ULONG PR_READ_RECEIPT_REQUESTED = 0x0029000B;
inline constexpr ULONG PR_READ_RECEIPT_EMAIL_ADDR_TYPE_W = 0x4029001F;
inline constexpr ULONG PR_READ_RECEIPT_EMAIL_ADDR_W = 0x402A001F;
inline constexpr ULONG PR_READ_RECEIPT_EMAIL_DISPLAY_NAME_W = 0x402B001F;
inline constexpr ULONG PR_RESPONSIBILITY = 0x0E0F000B;
inline constexpr ULONG PR_RECIPIENT_DISPLAY_NAME_W = 0x5FF6001F;
inline constexpr ULONG PR_RECIPIENT_FLAGS = 0x5FFD0003;
inline constexpr ULONG PR_RECIPIENT_TRACKSTATUS = 0x5FFF0003;
// The server's own message properties (PR_REAL_MESSAGE_ID and the others) are in offline_props.h.

}  // namespace sorvan

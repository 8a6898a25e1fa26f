// The nineteen properties of the message service's section, always read and written as one array
// in this order; code everywhere reads the array by these positions.
#pragma once

#include <cstdint>

#include "platform/mapi/mapi_types.h"

namespace sorvan {

enum ServicePropIndex : int {
    kServerName = 0,
    kServerPorts,           // low 16 bits IMAP, high 16 bits SMTP
    kUserAccountName,
    kUserPassword,
    kUserDisplayName,
    kUserEmailAddress,
    kRememberPassword,
    kSenderEntryId,         // a placeholder in the profile; the sender entry ID in the context's copy
    kSenderSearchKey,       // likewise for the search key
    kUseGssapi,
    kSecureAuth,
    kServerSslConnection,   // low 16 bits IMAP over TLS, high 16 bits SMTP over TLS
    kUseCachedStore,
    kCacheLevel,            // low byte the level, the rest the sync age
    kCacheSyncInterval,     // minutes
    kPstFilePath,
    kAliasEmails,
    kSystrayMessageFilter,
    kAutoConfigOption,
};
inline constexpr int kServicePropCount = 19;

inline constexpr ULONG PR_SERVER_NAME = 0x6600001F;
inline constexpr ULONG PR_SERVER_PORTS = 0x66010003;
inline constexpr ULONG PR_USER_ACCOUNT_NAME = 0x67F1001F;
inline constexpr ULONG PR_USER_PASSWORD = 0x67F2001F;
inline constexpr ULONG PR_USER_DISPLAY_NAME = 0x67F3001F;
inline constexpr ULONG PR_USER_EMAIL_ADDRESS = 0x67F4001F;
inline constexpr ULONG PR_REMEMBER_PASSWORD = 0x6602000B;
inline constexpr ULONG PR_EMPTY_SENDER_ENTRYID = 0x0C190003;
inline constexpr ULONG PR_EMPTY_SENDER_SEARCH_KEY = 0x0C1D0003;
inline constexpr ULONG PR_USE_GSSAPI = 0x6607000B;
inline constexpr ULONG PR_SECURE_AUTH = 0x6608000B;
inline constexpr ULONG PR_SERVER_SSL_CONNECTION = 0x66090003;
inline constexpr ULONG PR_USE_CACHED_STORE = 0x6610000B;
inline constexpr ULONG PR_CACHE_LEVEL = 0x66110003;
inline constexpr ULONG PR_CACHE_SYNC_INTERVAL = 0x66120003;
inline constexpr ULONG PR_PST_FILE_PATH = 0x6613001F;
inline constexpr ULONG PR_ALIAS_EMAILS = 0x6616001F;
inline constexpr ULONG PR_SYSTRAY_MESSAGE_FILTER = 0x66170003;
inline constexpr ULONG PR_AUTO_CONFIG_OPTION = 0x66180003;

// The tags in array order.
inline constexpr ULONG kServicePropTags[kServicePropCount] = {
    PR_SERVER_NAME,          PR_SERVER_PORTS,       PR_USER_ACCOUNT_NAME,       PR_USER_PASSWORD,
    PR_USER_DISPLAY_NAME,    PR_USER_EMAIL_ADDRESS, PR_REMEMBER_PASSWORD,       PR_EMPTY_SENDER_ENTRYID,
    PR_EMPTY_SENDER_SEARCH_KEY, PR_USE_GSSAPI,      PR_SECURE_AUTH,             PR_SERVER_SSL_CONNECTION,
    PR_USE_CACHED_STORE,     PR_CACHE_LEVEL,        PR_CACHE_SYNC_INTERVAL,     PR_PST_FILE_PATH,
    PR_ALIAS_EMAILS,         PR_SYSTRAY_MESSAGE_FILTER, PR_AUTO_CONFIG_OPTION,
};

}  // namespace sorvan

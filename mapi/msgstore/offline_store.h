// The local store of cached mode, opened as MAPI opens any store: through a temporary profile of
// its own ("<profile>-offline") holding the local store's service ("MSUPST MS") pointed at the
// file, logged on to, its default store opened, the profile deleted at once (MAPI removes it when
// the logon ends). A profile left behind by a process that ended early is used when it logs on,
// deleted and made again when it does not.
#pragma once

#include <string>

#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

// The local store's service and its path value (ANSI).
inline constexpr char kOfflineStoreService[] = "MSUPST MS";
inline constexpr ULONG kOfflineStorePathTag = 0x6700001E;

// The store of the file `pstPath` shown as `displayName`, one reference the caller's; null when
// it cannot be opened (the reasons logged as errors). A profile name whose temporary name would
// not fit 256 bytes opens nothing.
IMsgStore* OpenOfflineStore(const std::string& profileName, const std::string& displayName,
                            const std::string& pstPath);

}  // namespace sorvan

// The properties through which the harness's tests steer the test provider library.
#pragma once

#include "platform/mapi/mapi_types.h"

// On a store provider's section: Logon answers S_OK without an IMSLogon.
inline constexpr ULONG kNullLogonTag = 0x6710000B;
// Among ServiceEntry's given values: it fails with MAPI_E_USER_CANCEL and a MAPIERROR.
inline constexpr ULONG kFailServiceTag = 0x6711000B;
// Written by ServiceEntry on each provider section: the context it ran in.
inline constexpr ULONG kConfiguredTag = 0x67120003;

// A message service's description in the form of MAPI's service file (MAPISVC.INF):
//
//     [Services]
//     SORVAN=Sorvan Raruderiz
//
//     [SORVAN]
//     PR_DISPLAY_NAME=Sorvan Raruderiz
//     PR_SERVICE_DLL_NAME=libsorvan.so
//     PR_SERVICE_ENTRY_NAME=ServiceEntry
//     Providers=SORVAN_MS,SORVAN_XP
//
//     [SORVAN_MS]
//     PR_PROVIDER_DLL_NAME=libsorvan.so
//     PR_RESOURCE_TYPE=MAPI_STORE_PROVIDER
//     PR_PROVIDER_DISPLAY=Sorvan store
//     PR_DISPLAY_NAME=Sorvan store
//     6600001E=an extra value: its tag in hex, a text, a number or hex bytes by the tag's type
//
// Names compare without regard to ASCII case; ';' begins a comment line; lines end in LF or
// CR LF. The reader treats the file as hostile: a malformed line, a section named twice, a
// provider section that is missing or a value of the wrong form refuses the file with the line
// and the reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mapi/mapi_types.h"

namespace mapi::host {

// One value a section gives beyond the known names: a tag and its bytes in the profile's stored
// form (profile_sections.h).
struct GivenValue {
    ULONG tag = 0;
    std::vector<BYTE> stored;
};

struct ProviderDescription {
    std::string section;
    std::string library;      // PR_PROVIDER_DLL_NAME
    ULONG resourceType = 0;   // PR_RESOURCE_TYPE: MAPI_STORE_PROVIDER, MAPI_TRANSPORT_PROVIDER, ...
    ULONG resourceFlags = 0;  // PR_RESOURCE_FLAGS
    std::string displayName;  // PR_DISPLAY_NAME
    std::string providerDisplay;  // PR_PROVIDER_DISPLAY
    std::vector<GivenValue> values;
};

struct ServiceDescription {
    std::string name;         // the key of [Services]
    std::string displayName;  // PR_DISPLAY_NAME
    std::string library;      // PR_SERVICE_DLL_NAME
    std::string entryName;    // PR_SERVICE_ENTRY_NAME; empty: the library has no service entry
    ULONG resourceFlags = 0;
    std::vector<ProviderDescription> providers;
    std::vector<GivenValue> values;
};

// Reads the description of `service` (one of [Services]) from the text. False with `error`
// "line N: reason" (or "reason" for what no line shows) when the text or the service is not
// as above.
bool ParseServiceDescription(std::string_view text, std::string_view service, ServiceDescription& description,
                             std::string& error);

}  // namespace mapi::host

// The nineteen service values as plain fields, for the dialogs' models and the command line: read
// from the array every runner hands around, and written back as one array again. A field that is
// empty was missing (or a PT_ERROR entry) and is written back as a PT_ERROR entry, which a
// property object refuses to store, so a missing value stays missing.
#pragma once

#include <optional>
#include <string>

#include "mapi/protocol/runtime/service_props.h"

namespace sorvan {

struct ServiceSettings {
    std::optional<std::u16string> serverName;
    std::optional<ULONG> serverPorts;  // low 16 bits IMAP
    std::optional<std::u16string> accountName;
    std::optional<std::u16string> password;
    std::optional<std::u16string> displayName;
    std::optional<std::u16string> emailAddress;
    std::optional<bool> rememberPassword;
    std::optional<ULONG> senderEntryId;    // a placeholder in the profile
    std::optional<ULONG> senderSearchKey;  // likewise
    std::optional<bool> useGssapi;
    std::optional<bool> secureAuth;
    std::optional<ULONG> sslConnection;  // low 16 bits IMAP over TLS
    std::optional<bool> useCachedStore;
    std::optional<ULONG> cacheLevel;
    std::optional<ULONG> cacheSyncInterval;  // minutes
    std::optional<std::u16string> pstFilePath;
    std::optional<std::u16string> aliasEmails;
    std::optional<ULONG> systrayMessageFilter;
    std::optional<ULONG> autoConfigOption;
};

// The fields of kServicePropCount values in array order (service_props.h). An entry whose tag is
// not the one of its place, a PT_ERROR entry or a null string counts as missing.
ServiceSettings ReadServiceSettings(const SPropValue* values);

// Fills `values` (kServicePropCount entries) in array order; strings point into `settings`, which
// must outlive the array and stay unchanged. A missing field becomes a PT_ERROR entry
// (MAPI_E_NOT_FOUND).
void WriteServiceSettings(const ServiceSettings& settings, SPropValue* values);

}  // namespace sorvan

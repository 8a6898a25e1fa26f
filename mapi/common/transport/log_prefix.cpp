/*
 * Builds a log line's prefix from the operation name and, when given, the entry ID's hash and the
 * flags, as in "Op(flags=00000012)".
 */
#include <cstdio>

#include "mapi/common/transport/xp_logon_shared.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

std::string XPLogon::LogPrefix(const char* operation, const SPropValue* entryId, std::optional<ULONG> flags) {
    std::string prefix(operation);
    char part[32];
    const char* separator = "(";
    // A property that could not be read carries an error tag and counts as absent.
    if (entryId != nullptr && entryId->ulPropTag == PR_ENTRYID) {
        const SBinary& id = entryId->Value.bin;
        std::snprintf(part, sizeof part, "%s=%08X", id.cb == kStoreEntryIdSize ? "MREID" : "MLEID",
                      HashEntryId(id.cb, id.lpb));
        prefix.append(separator).append(part);
        separator = ", ";
    }
    if (flags.has_value()) {
        std::snprintf(part, sizeof part, "flags=%08X", *flags);
        prefix.append(separator).append(part);
        separator = ", ";
    }
    // Still "(" when nothing was appended, so no bracket needs closing.
    if (*separator == ',') {
        prefix.push_back(')');
    }
    return prefix;
}

}  // namespace sorvan

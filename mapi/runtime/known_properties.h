// The table of the system's own MAPI property names: a name, and for some tags a description,
// for the standard MAPI and Exchange properties, the profile's and the stores' own properties
// (0x66xx and 0x67xx) and the synchroniser's private ones (0x32D5 to 0x32FF), for dumps, logs and
// the mailbox drive's property files.
//
// Built once by the provider runtime's start-up and freed by its shut-down; absent before and
// after (lookups then find nothing). A source row answers for its tag, for the other string type
// of a string tag (PT_STRING8 and PT_UNICODE, multi-valued alike) and for the tag's PT_ERROR form,
// each only when no earlier row claimed it. Tags of named properties (0x80000000 and above) are
// never in it. Thread-safe; the texts are constants.
#pragma once

#include <cstddef>

#include "platform/mapi/mapi_types.h"

namespace sorvan {

struct KnownProperty {
    ULONG tag = 0;
    const char* name = nullptr;         // null in the empty row
    const char* description = nullptr;  // null when the row has none
};

// Builds the table (again, when it is built already) / frees it.
void BuildKnownPropertyTable();
void FreeKnownPropertyTable();

// The row of `tag`, or the empty row {0, null, null}.
KnownProperty FindKnownProperty(ULONG tag);
// The rows in tag order: their count (0 while there is no table) and the row at `index` (the
// empty row past the end).
std::size_t KnownPropertyCount();
KnownProperty KnownPropertyAt(std::size_t index);

}  // namespace sorvan

// What an entry ID designates, named in the drive's terms, for the dumps and status files that
// list entry IDs.
#pragma once

#include <cstddef>

#include "platform/mapi/mapi_types.h"

namespace sorvan {
class ProfileContext;
// Text naming in drive terms what an entry ID designates; `buffer` is filled when the answer is
// not one of the constant texts. Never fails.
const char* OlkFuseDescribeEntryId(ULONG size, const BYTE* entryId, ProfileContext* context, char* buffer,
                                   std::size_t bufferSize);
}  // namespace sorvan

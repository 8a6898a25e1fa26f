// The new message's UID in the completion of "VYNSAVE": "<tag> OK [APPENDUID <validity> <uid>]".
#pragma once

#include <string_view>

#include "platform/mapi/mapi_types.h"

namespace sorvan {

// Reads the UID from the completion line of `reply` (the whole reply text, untagged lines first):
// the line that starts with `tag` and a blank. Both numbers are decimal and below 2^32; the UID is
// not 0. True with *uid set; false (*uid untouched) when the completion is missing, is no OK, or
// carries no such code.
bool ReadAppendUid(std::string_view reply, std::string_view tag, ULONG* uid);

}  // namespace sorvan

// The routines that copy one message between the local store and the server store, and keep the
// local message's derived private properties. Free functions without state of their own; they
// run on the caller's thread and take no lock.
#pragma once

#include <cstddef>

#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

// The attachment names of a local message (PT_UNICODE): "; " and each distinct name of its
// attachments, so that a search of the body also finds them.
inline constexpr ULONG kAttachNamesTag = 0x32D7001F;
// The longest text kept there, in characters: names that would pass it are left out.
inline constexpr std::size_t kAttachNamesLimit = 16384;

// Rebuilds kAttachNamesTag on `message` from its attachment table (not saved: the caller saves).
// Of each attachment that has all six name columns (the file name, the extension, the long file
// name, the path, the long path and the display name), every name that the text does not yet
// hold as a substring is appended as "; " and the name; a column the attachment lacks counts as
// no name. Rows are read 100 at a time until none are left or a read fails. A message without
// attachments gets the empty text. Results: the failure of GetAttachmentTable or SetColumns,
// else the result of setting the property.
[[nodiscard]] HRESULT UpdateAttachmentNames(LPMESSAGE message);

}  // namespace sorvan

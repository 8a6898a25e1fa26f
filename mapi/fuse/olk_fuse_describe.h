// The entry-ID describer: the name under which the drive shows the object behind an entry ID (its
// folder or message directory name, a store's name, or a short error text), so that an object
// seen in the offline wrappers' state dumps can be found on the drive. Folder names it worked out
// for 36-byte (server) identifiers are kept 300 seconds in one process-wide cache, which exists
// while any drive engine does.
#pragma once

#include <cstddef>

#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class ProfileContext;

// The drive's name for the object behind `entryId`: a constant text, or `buffer` filled with the
// name. Never fails.
const char* OlkFuseDescribeEntryId(ULONG size, const BYTE* entryId, ProfileContext* context, char* buffer,
                                   std::size_t bufferSize);

// Counted by the drive engines: the first attach makes the folder-name cache and installs the
// describer for the wrappers' dumps, the last detach frees the cache and takes the describer
// away. Any thread.
void OlkFuseDescriberAttach();
void OlkFuseDescriberDetach();

}  // namespace sorvan

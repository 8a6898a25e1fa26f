// The synchronisation sections of the folder and message status files: the synchroniser's
// private properties of a local-store object beside the server's copy of it.
#pragma once

#include <cstdint>
#include <string>

#include "mapi/values/mapi_prop_ptr.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class OlkFuseFolder;
class OlkFuseMessage;
class ProfileContext;
class Stream;

// The value at `index` of `read` when it can be shown as `tag`: the read returned values, the
// index is within them and the value's tag is `tag` exactly. Otherwise null, and *error tells
// why: the read's own result when it returned nothing, E_INVALIDARG past the values or for
// another property, the value's own code for an error value of the property, and
// MAPI_E_INVALID_TYPE when only the type differs.
const SPropValue* OlkFuseUsable(const MapiPropPtr& read, ULONG index, ULONG tag, HRESULT* error);

// The section of a folder of the local store (`kind` is the file's store kind; other kinds
// write nothing).
void OlkFuseWriteFolderSyncSection(Stream& text, OlkFuseFolder& folder, ProfileContext& context,
                                   std::uint32_t kind);
// The section of an open message of the local store.
void OlkFuseWriteMessageSyncSection(Stream& text, OlkFuseMessage& message, ProfileContext& context,
                                    std::uint32_t kind);

}  // namespace sorvan

// The whole of a property read through its stream, for a value GetProps reports too large
// (MAPI_E_NOT_ENOUGH_MEMORY): the property is opened with OpenProperty as an IStream and read to
// its end.
#pragma once

#include <cstddef>
#include <string>

#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

// The bytes of `tag`'s stream into *bytes (wide text as its UTF-16 bytes): S_OK; the failure of
// OpenProperty or Read (MAPI_E_NOT_FOUND when the object has no such property); E_OUTOFMEMORY
// when the stream holds more than `limit` bytes, which are never held. *bytes may hold a part of
// the stream after a failure.
[[nodiscard]] HRESULT ReadWholePropertyStream(IMAPIProp* object, ULONG tag, std::size_t limit,
                                              std::string* bytes);

}  // namespace sorvan

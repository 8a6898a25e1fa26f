// The tag of a named property on another object: the same name, the identifier the other
// object's store gives it. Used to carry named properties between the offline store and the
// server store, whose identifiers for one name differ.
#pragma once

#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

// A tag with an identifier of 0x8000 or above is looked up by name on `from` (GetNamesFromIDs)
// and that name on `to` (GetIDsFromNames with MAPI_CREATE, so the name is made when absent). The
// answer keeps the type of `tag` when `to` answers PT_UNSPECIFIED. Other tags, and any failure
// (a missing name or identifier included), give `tag` unchanged. Never fails; both answers'
// buffers are freed.
ULONG MapNamedPropTag(ULONG tag, LPMAPIPROP from, LPMAPIPROP to);
// The same, telling whether the name was found and carried: false (with *mapped = tag) for an
// ordinary tag or a failure, so that a caller remembering answers does not remember a failure.
bool TryMapNamedPropTag(ULONG tag, LPMAPIPROP from, LPMAPIPROP to, ULONG* mapped);

}  // namespace sorvan

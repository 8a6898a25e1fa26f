// SyncProps: makes the properties of one MAPI object (message, folder or store) equal to those of
// another, in either direction between the local store and the server store. The caller chooses
// what is copied (an exclusion list, an optional "only" list, three switches) and passes a
// transformer that rewrites values on the way (a plain PropertyTransformer rewrites nothing).
//
// After a successful call the destination holds the source's values for every selected property;
// selected properties the source lacks are deleted from the destination (with `only`: only the
// listed ones); named properties are matched by name; the body (plain text, compressed RTF, HTML)
// goes through streams when it is too large to read as a property, never held whole. Look-ups in
// the lists compare the property identifier and ignore the type.
//
// The result is S_OK (or a warning) when every step succeeded or failed in an ignored way, else
// the first failure in step order: named properties, missing properties, deletion, plain body,
// RTF, HTML, transformed values, bulk copy, attachments. A failing step does not stop the later
// ones (only reading the two property lists ends the call). Every allocation is released before
// return; no state is kept between calls. Logs through the log hook, each text headed
// "[SRCEID=%08X; DSTEID=%08X] SyncProps(...)".
#pragma once

#include <cstdint>

#include "mapi/values/prop_copy.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

[[nodiscard]] HRESULT SyncProps(LPMAPIPROP source, LPMAPIPROP destination, PropertyTransformer* transformer,
                                const SPropTagArray* exclude, const SPropTagArray* only, bool forceBody,
                                bool forceAttach, bool ignoreSetErrors);

// The short identifier the log lines of these copies print for an object: HashEntryId of its
// PR_ENTRYID; 0 for a null object or one without a binary entry ID.
std::uint32_t ObjectEntryIdHash(LPMAPIPROP object);

}  // namespace sorvan

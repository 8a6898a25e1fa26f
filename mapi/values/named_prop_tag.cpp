/*
 * Translates a named property's tag from one object to another by way of its name: identifier to
 * name on the source, then name to identifier on the destination. The result starts as the
 * original tag and is replaced only when both lookups succeed.
 */
#include "mapi/values/named_prop_tag.h"

#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

ULONG MapNamedPropTag(ULONG tag, LPMAPIPROP from, LPMAPIPROP to) {
    ULONG mapped = tag;
    (void)TryMapNamedPropTag(tag, from, to, &mapped);  // a failure leaves the tag as it was
    return mapped;
}

bool TryMapNamedPropTag(ULONG tag, LPMAPIPROP from, LPMAPIPROP to, ULONG* result) {
    *result = tag;
    if (PROP_ID(tag) < 0x8000 || from == nullptr || to == nullptr) {
        return false;
    }
    SizedSPropTagArray<1> asked{1, {tag}};
    LPSPropTagArray askedTags = asked.AsTagArray();
    ULONG nameCount = 0;
    LPMAPINAMEID* names = nullptr;
    if (FAILED(from->GetNamesFromIDs(&askedTags, nullptr, 0, &nameCount, &names))) {
        MAPIFreeBufferAndNull(&names);
        return false;
    }
    bool carried = false;
    // A warning answer may hold a null name in place of the one asked for.
    if (nameCount >= 1 && names != nullptr && names[0] != nullptr) {
        LPSPropTagArray tags = nullptr;
        if (SUCCEEDED(to->GetIDsFromNames(1, names, MAPI_CREATE, &tags)) && tags != nullptr &&
            tags->cValues >= 1 && PROP_TYPE(tags->aulPropTag[0]) != PT_ERROR) {
            // If `tag` is PT_LONG and the answer is PT_UNSPECIFIED with identifier 0x8012, the
            // result is PT_LONG with 0x8012. An answer that has a type is taken whole.
            const ULONG answer = tags->aulPropTag[0];
            *result =
                PROP_TYPE(answer) == PT_UNSPECIFIED ? PROP_TAG(PROP_TYPE(tag), PROP_ID(answer)) : answer;
            carried = true;
        }
        MAPIFreeBufferAndNull(&tags);
    }
    // Freed only now because the destination lookup reads the name from this buffer.
    MAPIFreeBufferAndNull(&names);
    return carried;
}

}  // namespace sorvan

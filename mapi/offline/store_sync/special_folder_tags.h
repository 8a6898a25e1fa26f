// Where a message store records its default folders: five entry IDs on the store object, the
// others on its Inbox (junk mail in slot 4 of PR_ADDITIONAL_REN_ENTRYIDS), each with the short
// name our logs print. The folder pairing reads them, and so does the wait for a new local store
// to get its default folders.
#pragma once

#include <cstddef>

#include "mapi/values/mapi_prop_ptr.h"
#include "platform/mapi/mapi_types.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan::special_folders {

inline constexpr ULONG kStoreRootTags[] = {PR_IPM_SUBTREE_ENTRYID, PR_FINDER_ENTRYID, PR_IPM_OUTBOX_ENTRYID,
                                           PR_IPM_WASTEBASKET_ENTRYID, PR_IPM_SENTMAIL_ENTRYID};
inline constexpr const char* kStoreRootNames[] = {"Root", "SearchRoot", "Outbox", "Trash", "Sent"};
inline constexpr ULONG kReceiveTags[] = {
    PR_ADDITIONAL_REN_ENTRYIDS, PR_IPM_APPOINTMENT_ENTRYID, PR_IPM_CONTACT_ENTRYID, PR_IPM_DRAFTS_ENTRYID,
    PR_IPM_JOURNAL_ENTRYID,     PR_IPM_NOTE_ENTRYID,        PR_IPM_TASK_ENTRYID};
inline constexpr const char* kReceiveNames[] = {"Spam",    "Calendar", "Contacts", "Drafts",
                                                "Journal", "Notes",    "Tasks"};
// Which value of PR_ADDITIONAL_REN_ENTRYIDS names the spam folder, and the smallest ID accepted there.
inline constexpr ULONG kSpamIndex = 4;
inline constexpr ULONG kMinSpamIdSize = 20;

// Reads `tags` of `object` into *values; with `strict`, any tag the object lacks makes it fail.
template <std::size_t N>
[[nodiscard]] HRESULT ReadTags(LPMAPIPROP object, const ULONG (&tags)[N], bool strict, MapiPropPtr* values) {
    SizedSPropTagArray<N> array{};
    array.cValues = N;
    for (std::size_t i = 0; i < N; ++i) {
        array.aulPropTag[i] = tags[i];
    }
    return values->GetProps(reinterpret_cast<LPSPropTagArray>(&array), object, 0, strict);
}

}  // namespace sorvan::special_folders

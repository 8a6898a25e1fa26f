// The pairing of the store's special folders: each special folder of the offline store with the
// matching folder of the server mailbox, recorded in the job's map of special folders (the maps
// live in memory only and are rebuilt by each run of the synchroniser).
//
// Two ways of finding the pairs. The usual one reads the server's folder list: the server folders
// by the server's own names (INBOX, Sent, Drafts, ...), the offline folders by the well-known
// properties of the offline store and of its Inbox. When the server's list cannot be read (its
// IPM subtree, the offline subtree or the server hierarchy table), the fallback finds both sides
// by the well-known properties and by the English folder names a client gives them ("Sent Items",
// "Junk E-mail", "RSS Feeds"), starting from empty maps.
//
// A pair is added without replacement: an ID already paired with another keeps its old pair. No
// result: every failure is logged and the pairs that could be found are recorded. Runs on the
// job's worker only.
#pragma once

#include "platform/mapi/mapi_types.h"

namespace sorvan {

class MsgStoreSyncJob;

void UpdateSpecialIdsMappings(MsgStoreSyncJob& job);

// Records one pair under `name` (logged with the two short IDs); a collision with an existing
// pair of either ID is ignored.
void MapSpecialIds(MsgStoreSyncJob& job, ULONG localSize, const BYTE* local, ULONG remoteSize,
                   const BYTE* remote, const char* name);

}  // namespace sorvan

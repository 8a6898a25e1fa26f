// Pairs the offline store's special folders (Inbox, Sent Items, Drafts, Deleted Items, Calendar,
// ...) with their server folders. The pairs go into the job's special-folder map, which lives in
// memory only: each time the synchroniser starts it is made anew.
//
// Normally the server side is looked up by the names the server itself uses (INBOX, Sent, Drafts,
// ...) in its folder list, and the offline side by the entry IDs the offline store and its Inbox
// record for their special folders. If the server's folder list cannot be read (its IPM subtree,
// the offline subtree or the server hierarchy table fails), both sides are looked up by those
// recorded entry IDs and by the English names mail clients use for the folders ("Sent Items",
// "Junk E-mail", "RSS Feeds"), and the map starts empty.
//
// An ID that already has a partner keeps it: a later pair naming the same ID is dropped. Failures
// do not stop the pairing: each is logged and whatever pairs were found stay recorded. Called on
// the job's worker only.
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

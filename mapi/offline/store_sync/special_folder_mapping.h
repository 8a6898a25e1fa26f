// Pairs our local default folders (Inbox, Sent, Drafts, Trash, Calendar, Spam, Outbox, the search
// root ...) with their server counterparts and puts each pair into the job's special-folder map,
// which the job consults when it meets a folder it has not seen. The map is only in memory: we
// rebuild it on the store's first hierarchy step, after the server's folder tree changed, and for
// a full synchronisation.
//
// Normally we look the server's folders up by their own names in its top-level listing and take
// the local ones from the entry IDs the local store and its Inbox keep. If that listing cannot be
// read we start the map afresh from the entry IDs both stores keep, falling back to the folder
// names the mail client uses in English ("Sent Items", "Junk E-mail", "RSS Feeds").
//
// An existing pair is never replaced. A folder we cannot pair is logged and skipped; the others
// still go in. Called on the job's worker thread.
#pragma once

#include "platform/mapi/mapi_types.h"

namespace sorvan {

class MsgStoreSyncJob;

void UpdateSpecialIdsMappings(MsgStoreSyncJob& job);

// Adds local <-> remote under `name` to both directions of the map and logs the two short IDs;
// when either ID is already paired, the old pair stays.
void MapSpecialIds(MsgStoreSyncJob& job, ULONG localSize, const BYTE* local, ULONG remoteSize,
                   const BYTE* remote, const char* name);

}  // namespace sorvan

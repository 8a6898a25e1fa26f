// Which local folder stands for which server folder among the well-known ones (Inbox, Sent,
// Drafts, Trash, Calendar, Spam, Outbox, the search root ...). The answer lives in the job's
// special-folder map and is worked out again at the synchroniser's first hierarchy step, when the
// server's folder tree changes and on a full synchronisation; nothing of it is stored.
//
// The usual way asks the server's top-level listing for its own folder names and the local store
// for the entry IDs it keeps for its default folders. When the server's listing is out of reach,
// the other way starts the map over from the entry IDs both stores keep, and where those say
// nothing, from the English names the mail program gives such folders ("Sent Items", "Junk
// E-mail", "RSS Feeds").
//
// A folder already paired keeps its partner. A pair that cannot be found is logged and left out;
// the rest are still recorded. Runs on the job's worker.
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

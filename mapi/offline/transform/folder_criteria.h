// Folder-level operations of the synchroniser: a search folder's criteria copied from the local
// store to the server and back, a folder's own properties copied between its two copies, and the
// compaction of a local folder (removing the messages its synchronisation level no longer keeps),
// with the small restriction and tag functions the wrappers and transformers use.
#pragma once

#include "mapi/values/prop_copy.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class ProfileContext;

// Criteria read from the server nest at most this deep; deeper ones are refused with
// MAPI_E_TOO_COMPLEX before anything is translated.
inline constexpr ULONG kSearchCriteriaDepthLimit = 256;
// Whether the tree nests deeper than `limit` levels (a lone node is one level). Walks at most
// limit + 1 levels down.
bool RestrictionDeeperThan(const SRestriction* restriction, ULONG limit);

// AND(OR(x, owned == TRUE), y) with exactly two children in both: true and *inner = y; otherwise
// false and *inner = the restriction itself.
bool UnwrapOwnedSearchRestriction(const SRestriction* restriction, const SRestriction** inner);
// Every tag with the wrapper's message-flags identifier becomes PR_MESSAGE_FLAGS's, type kept, in
// place (bounded by the copy routines' depth limit).
void UnmapRestrictionMessageFlags(SRestriction* restriction);
bool IsMessageFlagsTag(ULONG tag);
// In place: PR_MESSAGE_FLAGS's identifier to the wrapper's (true), or nothing (false).
bool MapMessageFlagsTagInPlace(ULONG* tag);
// In place: the wrapper's identifier back to PR_MESSAGE_FLAGS's (true), or nothing (false).
bool UnmapMessageFlagsTag(ULONG* tag);

// The local folder's criteria on the server folder, translated to server IDs (names by name); a
// local owned-objects wrapper is taken off, a remote-search form replaced by the folder's stored
// restriction.
[[nodiscard]] HRESULT UploadSearchCriteria(ProfileContext* profile, IMAPIFolder* serverFolder,
                                           IMAPIFolder* localFolder);
// The server folder's criteria on the local folder, translated to local IDs, wrapped for the
// local store and kept to owned objects for a mailbox-wide search. S_OK with nothing to do when
// neither folder has criteria. Criteria nested deeper than kSearchCriteriaDepthLimit:
// MAPI_E_TOO_COMPLEX.
[[nodiscard]] HRESULT DownloadSearchCriteria(ProfileContext* profile, IMAPIFolder* serverFolder,
                                             IMAPIFolder* localFolder);
// SyncProps of a folder's own properties (FolderCopyExcludeTags, the display name too when asked).
[[nodiscard]] HRESULT SyncFolderProps(IMAPIFolder* source, IMAPIFolder* destination,
                                      PropertyTransformer* transformer, bool syncDisplayName,
                                      bool ignoreSetErrors);

// Compacts a local folder. A level with any of its four low bits set: nothing (S_OK). Otherwise
// every message is examined (progress balloons); at level 0 the folder's sync key and every
// message are deleted except the messages open in a wrapper, messages never uploaded (no
// PR_REMOTE_OBJECT_ENTRYID) and messages with unsent offline changes (offline records not empty):
// those are kept and logged, and go at a later compaction once synchronised. A final balloon
// tells success or failure.
[[nodiscard]] HRESULT CompactFolder(ProfileContext* profile, IMAPIFolder* folder, ULONG level);

}  // namespace sorvan

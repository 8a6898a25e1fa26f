// The working collections of the permission dialogs and what the dialogs do with them, apart
// from their windows: the folder's access list as the server gave it and as the user edited it
// (AclEntries), the edits waiting for OK (PendingAclChanges), the rows the lists show, the save
// of one edited entry and the apply that sends the edits through the back end.
//
// Identifiers are keys as listed: the server's own identifiers travel back to it unchanged (an
// identifier with an at sign is removed and set under the same text). Only the picker's text is
// cut at its first at sign, once, when it becomes a key (AclKeyFromPicked).
//
// Threading: the host's UI thread; the back-end calls wait for the server.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mapi/common/backend/acl_rights.h"
#include "mapi/common/backend/back_end.h"
#include "mapi/values/store_entry_id.h"

namespace sorvan {

// Identifier to rights text, in the server's text form of a pair. Ordered, so rows, the first
// entry and every apply are the same from run to run.
using AclEntries = std::map<std::u16string, std::u16string>;

enum class AclChange { kRemove = 0, kSet = 1 };
// Identifier to the change waiting for OK, ordered by UTF-16 code unit; a later change of an
// identifier replaces the earlier one.
using PendingAclChanges = std::map<std::u16string, AclChange>;

// The folder reference the access-list calls take: all zero but the type (folder), owner and
// folder number.
StoreEntryId AclFolderRef(ULONG ownerId, ULONG folderId);

// The back end's access list in the dialogs' form; identifiers and texts are US-ASCII.
AclEntries ToAclEntries(const AclMap& list);

// A picked user's text as a key: everything before its first at sign.
std::u16string AclKeyFromPicked(std::u16string_view picked);

// One row of a permission list: the entry's identifier and pair. Entries whose text does not
// split into two sets get no row; `index` counts every entry, so the rows after such an entry
// keep their positions.
struct AclRow {
    int index = 0;
    std::u16string identifier;
    RightsPair pair;
};
std::vector<AclRow> AclRows(const AclEntries& entries);

// What the whole-mailbox list shows in its preset column: only nothing granted with every
// standard right denied is `None` there, and the empty pair (b and n removed) has a text of its
// own (nullopt).
std::optional<RightsPreset> MailboxListPreset(const RightsPair& pair);

// The save of an edited entry: the pair written as text under `key` in `entries` and a set
// recorded in `pending`. False, nothing changed, when the pair cannot be written.
bool SaveAclEntry(const std::u16string& key, const RightsPair& pair, AclEntries* entries,
                  PendingAclChanges* pending);

// A removal: recorded in `pending`, the entry gone from `entries`.
void RemoveAclEntry(const std::u16string& identifier, AclEntries* entries, PendingAclChanges* pending);

struct AclApplyResult {
    std::vector<std::u16string> failedRemovals;  // each one reported on its own
    std::vector<std::u16string> removalRefusals;  // the server's text of each (may be empty)
    std::vector<std::u16string> failedSets;       // reported once, together
    std::u16string setRefusal;                    // the server's text of the first refused set
    bool SetsFailed() const { return !failedSets.empty(); }
};

// A failure box's text: the language string `id`, then, on a line of its own after a blank one,
// the server's words `refusal` when there are any.
std::u16string RefusalBoxText(UINT id, const std::u16string& refusal);

// Sends `pending` in its order: removals with DeleteAcl, sets with SetAcl (the `recursive` flag
// and the entry's text); a set whose identifier is empty or has no entry fails unsent. `afterSet`
// (may be empty) runs after every set of a listed entry, whatever its result: the cached mode's step that
// makes the synchroniser read the folder again. A null back end fails every step. The changes that went
// through leave `pending`; the failed ones stay, so that a further OK sends them again.
AclApplyResult ApplyAclChanges(CBackEnd* backEnd, const StoreEntryId& folder, ULONG recursive,
                               const AclEntries& entries, PendingAclChanges* pending,
                               const std::function<void()>& afterSet);

}  // namespace sorvan

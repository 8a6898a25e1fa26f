// What the `folders` and `list` verbs read of a logged-on store: the folder tree below the
// mailbox's top folder (names, paths, counts) and a folder's messages, newest first. The rows
// come from the store's hierarchy and contents tables, as a MAPI client reads them, through
// IMsgStore alone: the store MAPI hands the client for the profile (the server store, or a
// cached profile's local store behind the same wrapper), whose entry identifiers are of any
// length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan::cli {

// An entry identifier as the store handed it out.
using EntryIdBytes = std::vector<BYTE>;

struct FolderRow {
    std::string name;      // UTF-8
    std::string path;      // the names from the top down, joined by "/"
    int depth = 1;         // 1 for the top folder's children
    bool counted = false;  // the server reported the counts
    std::uint32_t count = 0;
    std::uint32_t unread = 0;
    EntryIdBytes entryId;
};

struct MessageRow {
    std::string subject;         // UTF-8
    std::string from;            // the author's name (From), else the sender's
    std::int64_t delivered = 0;  // FILETIME ticks; 0 when unknown
    bool unread = false;
    bool submitted = false;  // submitted, waiting to be sent (MSGFLAG_SUBMIT)
    EntryIdBytes entryId;    // empty when the row has none
};

// The store's top folder of the user's tree (PR_IPM_SUBTREE_ENTRYID) and its entry identifier.
[[nodiscard]] HRESULT ReadTopFolderId(IMsgStore* store, EntryIdBytes* id);

// The entry identifier of a special folder the store names in `tag` (PR_IPM_DRAFTS_ENTRYID,
// PR_IPM_WASTEBASKET_ENTRYID ...), for the Inbox's kinds (Drafts, Calendar ...) else the one its
// Inbox names (a local store's place for them); MAPI_E_NOT_FOUND when neither names one.
[[nodiscard]] HRESULT ReadSpecialFolderId(IMsgStore* store, ULONG tag, EntryIdBytes* id);

// Whether two entry identifiers of the store name the same object (CompareEntryIDs; a store that
// cannot compare them: their bytes after the flags).
bool SameEntry(IMsgStore* store, const EntryIdBytes& first, const EntryIdBytes& second);

// Every folder below the top folder in tree order (a parent before its children, siblings in
// the store's order), without the store's hidden folders (the one holding the root folder of
// OpenEntry without an identifier, and that root). A row whose parents lead round in a circle or
// out of the tree is left out. With `keptTop`, the top folder stays open on success and is handed
// over there (the caller releases it): the folders its tree lists stay watched by the store
// meanwhile.
[[nodiscard]] HRESULT ReadFolderTree(IMsgStore* store, std::vector<FolderRow>* rows,
                                     LPUNKNOWN* keptTop = nullptr);

// The folder of `path` ("A/B"; each name compared without regard to ASCII case); null when none.
const FolderRow* FindFolder(const std::vector<FolderRow>& rows, const std::string& path);

// The paths of the folders nearest to `path` that is none, for "no folder Inbx; the nearest:
// INBOX": at most `most`, the nearest first, each within an edit distance (ASCII case ignored,
// over the whole path or its last name) of a third of the longer text, at least 2.
std::vector<std::string> NearestFolders(const std::vector<FolderRow>& rows, const std::string& path,
                                        std::size_t most = 3);

// The folder's messages, newest first: by delivery time, then (for the server's identifiers) by
// UID, the order of arrival; otherwise in the table's order.
[[nodiscard]] HRESULT ReadMessages(IMsgStore* store, const FolderRow& folder, std::vector<MessageRow>* rows);

// Opens the object of `id` in `store` (`flags` as OpenEntry takes them); the opening's result.
[[nodiscard]] HRESULT OpenById(IMsgStore* store, const EntryIdBytes& id, LPCIID type, ULONG flags,
                               ULONG* objectType, LPUNKNOWN* object);

// What a text shows in place of a character that a terminal would act on.
enum class TextLayout {
    kOneLine,  // a name, a subject, a path: every control character is made visible
    kLines,    // a body: its line feeds and tabs stay
};

// The one rule for every text a verb prints from a server or a message: the control characters
// (C0 below U+0020, DEL, the C1 controls U+0080-U+009F) and the bidirectional embeddings,
// overrides and isolates (U+202A-U+202E, U+2066-U+2069), and any byte that is no part of UTF-8,
// each shown as `mark`; so that a text cannot move the cursor, clear the screen, set the
// terminal's title, forge a line of its own or turn round what follows it.
std::string Printable(const std::string& text, TextLayout layout = TextLayout::kOneLine, char mark = '?');

// "YYYY-MM-DD HH:MM" (UTC) of FILETIME ticks; "" for 0 or a time out of range.
std::string FormatDelivery(std::int64_t ticks);

}  // namespace sorvan::cli

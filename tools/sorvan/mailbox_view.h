// What the `folders` and `list` verbs read of a logged-on server store: the folder tree below the
// mailbox's top folder (names, paths, counts) and a folder's messages, newest first. The rows
// come from the store's hierarchy and contents tables, as a MAPI client reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mapi/protocol/runtime/connection_settings.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {
class CMsgStore;
class ProfileContext;
}  // namespace sorvan

namespace sorvan::cli {

// The server store of one run, opened over its own connection with a support object of the
// MAPI host; logged off and released at the end.
class StoreSession {
public:
    StoreSession();
    StoreSession(const StoreSession&) = delete;
    StoreSession& operator=(const StoreSession&) = delete;
    ~StoreSession();

    // Logs on (`server`, `user` and the profile's display name and address go to the store's
    // service values; an empty name or address is left out); the failing step's result.
    [[nodiscard]] HRESULT Open(ProfileContext& context, const ConnectionSettings& settings,
                               const std::u16string& server, const std::u16string& user,
                               const std::u16string& displayName = {}, const std::u16string& address = {});
    CMsgStore* Store() const { return store_; }

private:
    mapi::host::MapiHost host_;
    mapi::host::CSupport* support_ = nullptr;
    CMsgStore* store_ = nullptr;
};

struct FolderRow {
    std::string name;      // UTF-8
    std::string path;      // the names from the top down, joined by "/"
    int depth = 1;         // 1 for the top folder's children
    bool counted = false;  // the server reported the counts
    std::uint32_t count = 0;
    std::uint32_t unread = 0;
    StoreEntryId entryId{};
};

struct MessageRow {
    std::string subject;  // UTF-8
    std::string from;     // the author's name (From), else the sender's
    std::int64_t delivered = 0;  // FILETIME ticks; 0 when unknown
    bool unread = false;
    StoreEntryId entryId{};  // zero when the row has none of 36 bytes
};

// Every folder below the top folder in tree order (a parent before its children, siblings in
// the server's order), without the store's hidden folders. A row whose parents lead round in a circle or out
// of the tree is left out. With `keptTop`, the top folder stays open on success and is handed over
// there (the caller releases it): the folders its tree lists stay watched by the store meanwhile.
[[nodiscard]] HRESULT ReadFolderTree(CMsgStore* store, ProfileContext& context, std::vector<FolderRow>* rows,
                                     LPUNKNOWN* keptTop = nullptr);

// The folder of `path` ("A/B"; each name compared without regard to ASCII case); null when none.
const FolderRow* FindFolder(const std::vector<FolderRow>& rows, const std::string& path);

// The paths of the folders nearest to `path` that is none, for "no folder Inbx; the nearest:
// INBOX": at most `most`, the nearest first, each within an edit distance (ASCII case ignored,
// over the whole path or its last name) of a third of the longer text, at least 2.
std::vector<std::string> NearestFolders(const std::vector<FolderRow>& rows, const std::string& path,
                                        std::size_t most = 3);

// The folder's messages, newest first: by delivery time, then by UID (the order of arrival).
[[nodiscard]] HRESULT ReadMessages(CMsgStore* store, const FolderRow& folder, std::vector<MessageRow>* rows);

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

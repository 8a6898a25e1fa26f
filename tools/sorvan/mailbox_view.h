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
    std::string from;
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

// The folder's messages, newest first (equal times in the server's order).
[[nodiscard]] HRESULT ReadMessages(CMsgStore* store, const FolderRow& folder, std::vector<MessageRow>* rows);

// A server's text made safe for a terminal: control characters (below 0x20, and 0x7F) as "?",
// so that a subject cannot move the cursor, clear the screen or forge a line of its own.
std::string Printable(const std::string& text);

// "YYYY-MM-DD HH:MM" (UTC) of FILETIME ticks; "" for 0 or a time out of range.
std::string FormatDelivery(std::int64_t ticks);

}  // namespace sorvan::cli

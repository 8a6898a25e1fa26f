// A folder's permissions and synchronisation through the add-in's folder properties command (the
// folder menu's ribbon button on PATH's folder), worked by the scripted user: the permissions
// page's rows and recursive box; a grant through Add, the address picker answered with USER and
// the change-permissions grid (a preset or single letters); a revoke through Remove; the
// synchronisation page's date, size, boxes and clean button; then OK (or Cancel for a look).
// The grid's part serves the whole mailbox's dialog too.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/window.h"

namespace outlook {
class StandIn;
}

namespace sorvan::cli {

// What to put into the change-permissions grid: a preset by its name ("none", "read",
// "read-insert", "modify", "full"), or exactly these granted and denied letters.
struct GridChoice {
    std::string preset;
    std::string allow;
    std::string deny;
};

// The letters a grid can take ("lrswikxtea", with b and n in mailbox mode): empty when all of
// `letters` are, else a usage problem.
std::string CheckGridLetters(const std::string& letters, bool mailboxMode);

// In an open change-permissions dialog with a new entry: the picker answered with `user`, the
// grid set to `choice`, then OK. kSaved once the dialog closed; kRefused when its OK was refused
// (no rights chosen: `box` holds the message); kFailed else (`box` holds a message shown on the
// way, if any). The dialog is cancelled unless saved.
enum class GrantResult { kSaved, kRefused, kFailed };
GrantResult GrantInChangeDialog(HWND changeDialog, const std::string& user, const GridChoice& choice,
                                const std::atomic<bool>& finished, std::string* box);

struct FolderPermissionRow {
    std::string identifier;
    std::string preset;
    std::string rights;  // the granted letters as the entry's effective tab shows them
};

struct FolderPropertiesRequest {
    std::string action;  // "list", "grant", "revoke", "sync"
    std::string user;
    bool mine = false;  // list: the view form's two lists
    GridChoice grid;
    std::optional<bool> recursive;
    std::optional<bool> exclude;
    bool withSubfolders = false;
    bool clean = false;
};

struct FolderPropertiesOutcome {
    bool folder = false;  // PATH names a folder of the store
    bool dialog = false;  // the folder properties dialog opened
    bool permissionsPage = false;
    bool syncPage = false;
    std::vector<FolderPermissionRow> rows;
    bool recursive = false;
    std::vector<std::string> held, notHeld;  // --mine
    bool found = true;                       // revoke: USER had a row
    bool refusedByGrid = false;              // the change dialog refused its OK (no rights chosen)
    std::string date, size;                  // the synchronisation page's texts
    bool excluded = false;
    bool cleanEnabled = false;
    bool cleaned = false;
    bool done = false;  // OK closed the dialog
    std::string box;    // a message box the dialogs showed
};

FolderPropertiesOutcome RunFolderPropertiesCommand(outlook::StandIn& host, const std::u16string& folderHex,
                                                   const FolderPropertiesRequest& request);

}  // namespace sorvan::cli

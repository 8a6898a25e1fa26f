// The whole mailbox's permissions through the add-in's ribbon (the global permissions dialog),
// worked by the scripted user: "show" reads the rows and the public free/busy box, then Cancel;
// "on" and "off" set the box and press OK; "revoke USER" removes USER's row and presses OK;
// "grant USER" adds USER through the change-permissions dialog (its grid set to a GridChoice)
// and presses OK.
#pragma once

#include <string>
#include <vector>

#include "tools/sorvan/folder_properties_command.h"

namespace outlook {
class StandIn;
}

namespace sorvan::cli {

struct GlobalPermissionsRow {
    std::string identifier;
    std::string b;       // the b column's text
    std::string n;       // the n column's text
    std::string rights;  // the preset column's text
};

struct GlobalPermissionsOutcome {
    bool dialog = false;  // the dialog opened
    std::vector<GlobalPermissionsRow> rows;
    bool publicFreeBusy = false;  // the box as the dialog opened
    bool found = true;            // revoke: USER had a row
    bool refusedByGrid = false;   // grant: the change dialog refused its OK
    bool done = false;            // OK closed the dialog
    std::string box;              // a message box the dialog showed
};

// `action` is "show", "on", "off", "revoke" or "grant"; `user` is revoke's and grant's
// identifier, `grid` grant's rights.
GlobalPermissionsOutcome RunGlobalPermissionsCommand(outlook::StandIn& host, const std::string& action,
                                                     const std::string& user, const GridChoice& grid = {});

}  // namespace sorvan::cli

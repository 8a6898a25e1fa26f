// The account's blacklist through the rules editor, which no command of the add-in opens: the
// add-in's own member opens the rules list (the add-in's store wrapper and back end), its
// Blacklist button the blacklist dialog, worked by the scripted user. "list" reads the list box,
// then Cancel twice; "add" presses Add and answers the e-mail dialog with the address, "remove"
// selects the address's item and presses Remove; both then press OK in the blacklist dialog and
// OK in the rules list, which saves the script (a failed save's question answered No).
#pragma once

#include <string>
#include <vector>

namespace outlook {
class StandIn;
}

namespace sorvan::cli {

struct BlacklistOutcome {
    bool dialog = false;                 // the rules list opened
    std::vector<std::string> addresses;  // as the blacklist dialog listed them when it opened
    bool missing = false;                // "remove": no such item
    std::string box;                     // a message box the dialogs showed
    bool refused = false;                // the box was the invalid address's (15127)
    bool saved = false;                  // OK saved and closed the rules list
};

BlacklistOutcome RunBlacklistCommand(outlook::StandIn& host, const std::string& word,
                                     const std::string& address);

}  // namespace sorvan::cli

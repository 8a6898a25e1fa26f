// Other users' folders through the add-in's ribbon, answered by the scripted user: "open" the
// picker answered with a user (a refusal's message kept, the picker then cancelled), "list" the
// unsubscribe dialog's rows then Cancel, "close" that dialog's row of a name then OK.
#pragma once

#include <string>
#include <vector>

namespace outlook {
class StandIn;
}

namespace sorvan::cli {

struct SharedOutcome {
    bool dialog = false;             // the picker or the list opened
    std::vector<std::string> names;  // the list's rows as it opened
    bool found = true;               // close: the name was a row
    bool done = false;               // open: subscribed; close: the folder closed
    std::string box;                 // a message box the command showed
};

SharedOutcome RunSharedCommand(outlook::StandIn& host, const std::string& word, const std::string& argument);

}  // namespace sorvan::cli

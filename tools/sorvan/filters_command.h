// The account's filters through the add-in's filters dialog, worked by the scripted user: "list"
// reads the rows (display name, check box) and, selecting each, the description's sentences (links
// as plain text), then Cancel; "enable" and "disable" set a row's check box, "remove" selects a
// row and presses Delete, "order" moves rows with Move up until the named ones stand first in the
// order given; each then presses OK, which saves the set. "run" selects a row and presses Run now,
// the host's folder picker answered with the folder, and reads the balloon the run shows (or the
// message box), then Cancel.
#pragma once

#include <string>
#include <vector>

namespace outlook {
class StandIn;
}

namespace sorvan::cli {

struct FilterRowText {
    std::string name;
    bool enabled = false;
    std::vector<std::string> sentences;
};

struct FiltersOutcome {
    bool dialog = false;
    std::vector<FilterRowText> rows;  // as the dialog listed them when it opened
    int hidden = 0;                   // the server's own filters the list does not show
    std::vector<std::string> keptAsText;  // filters the dialog could not read, kept as they stand
    std::string missing;              // a NAME that is no row
    bool saved = false;               // OK saved and closed the dialog
    std::string box;                  // a message box the dialog showed
    bool balloon = false;             // "run": the tray showed the run's balloon
    std::string balloonTitle;
    std::string balloonText;
};

// `names`: the NAMEs; for "run", NAME and FOLDER (a path below the mailbox root, "Projects/Alpha").
FiltersOutcome RunFiltersCommand(outlook::StandIn& host, const std::string& word,
                                 const std::vector<std::string>& names);

}  // namespace sorvan::cli

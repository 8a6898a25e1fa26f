// The account's filters through the add-in's filters dialog, worked by the scripted user: "list"
// reads the rows (display name, check box) and, selecting each, the description's sentences (links
// as plain text), then Cancel; "enable" and "disable" set a row's check box, "remove" selects a
// row and presses Delete, "order" moves rows with Move up until the named ones stand first in the
// order given; each then presses OK, which saves the set. "run" selects a row and presses Run now,
// the host's folder picker answered with the folder, and reads the balloon the run shows (or the
// message box), then Cancel.
#pragma once

#include <cstdint>
#include <optional>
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

// A new filter as "filters add" reads it from its command line, in the order given.
struct NewFilterCondition {
    std::int32_t field = 0;
    std::uint32_t operatorText = 0;  // the dialog's entry; 0 keeps the one the dialog opens on
    std::string headerName;          // a custom header's name
    std::string value;               // the text or address; a size's number; a date
    std::uint32_t unitText = 0;      // a size's unit entry
};
struct NewFilterAction {
    int row = 0;         // the actions page's kind row
    std::string target;  // a folder, an address, a tag
    std::string text;    // a forward's text
    bool flag = false;   // redirect: keep a copy; forward: as an attachment; tag: at the end
    std::uint32_t markText = 0;
};
struct NewFilter {
    std::string name;
    bool any = false;
    bool disabled = false;
    std::string runNow;  // a folder below the mailbox root; empty: no run
    std::vector<NewFilterCondition> conditions;
    std::vector<NewFilterAction> actions;
};
// Reads the words after "filters add" (options among them, in order); false with `problem` set
// for an unknown word, a missing value or a value the dialogs cannot take.
bool ReadNewFilter(const std::vector<std::string>& words, NewFilter* filter, std::string* problem);

struct FilterAddOutcome {
    bool dialog = false;
    bool saved = false;
    bool refused = false;  // the wizard's check refused the filter (`box` says why)
    std::string box;
    std::string stuck;  // a step the wizard did not take, for the user
};
// The filters dialog's New, the wizard walked with `filter`, Finish, then OK.
FilterAddOutcome RunFilterAddCommand(outlook::StandIn& host, const NewFilter& filter);

// The vacation reply through the filters dialog.
struct VacationRequest {
    std::string state;                   // "on", "off", "" (show)
    std::optional<std::string> subject;  // none: the subject stays as it is
    std::string text;
    int days = 7;
};
struct VacationOutcome {
    bool dialog = false;
    bool present = false;  // the account has a vacation filter
    bool enabled = false;
    std::string subject;
    std::string text;
    int days = 0;
    bool saved = false;
    std::string box;
    std::string stuck;
};
VacationOutcome RunVacationCommand(outlook::StandIn& host, const VacationRequest& request);

}  // namespace sorvan::cli

// What the filters dialog holds and does, apart from its windows: the set last read from the
// server, one copy of each filter the user may see, the rows of the filter list (display name,
// check box, and the place of the copy the row stands for), the ids deleted since the last save,
// and the saving of the whole set back to the server. The dialog mirrors Rows() into its list
// control; the scripted user and the tests drive the same operations.
//
// Each row names its copy by the copy's place, and a deleted copy leaves its place empty, so a
// row always reaches the filter it shows, also after an edit renamed a filter to a hidden name.
//
// Results: the message a failure shows (a language text id), 0 for success. One thread (the
// dialog's) at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/filters/filter.h"
#include "lib/filters/filter_set.h"

namespace sorvan {

class CBackEnd;
struct FilterProgress;

// The dialog's texts.
enum FiltersDialogTextId : std::uint32_t {
    kTextFiltersCaption = 15115,
    kTextFiltersReadCaption = 15140,
    kTextFiltersReadFailed = 15141,
    kTextFiltersColumn = 32847,
    kTextFiltersNoConnection = 32927,
    kTextFiltersRunRefused = 32928,
    kTextFiltersRunStarting = 32929,
    kTextFiltersRunTitle = 32930,
    kTextFiltersRunOtherFolder = 32931,
    kTextFiltersRunDone = 32932,
    kTextFiltersSaveFailed = 32956,
    kTextVacationFilterName = 32982,
};

// The name a filter is listed under: the vacation filter's own text for "ASYNC_WM_VACATION" (any
// case), the name itself otherwise; none for a missing or empty name.
std::optional<std::string> FilterDisplayName(const char* name);
bool IsVacationFilterName(const char* name);
// Whether a display name is one of the server's own filters, which the list never shows.
bool IsHiddenFilterName(const std::string& displayName);

// The name a filter kept as text gives on its comment line ("##Filter id=7 name="A \"b\""
// enabled=1" names A "b"); the whole first line when it names none.
std::string KeptFilterName(std::string_view text);

class FilterListModel {
public:
    struct Row {
        std::string name;  // the display name
        bool enabled = false;
        std::size_t copy = 0;  // the copy's place
    };

    FilterListModel() = default;
    FilterListModel(const FilterListModel&) = delete;
    FilterListModel& operator=(const FilterListModel&) = delete;

    // Reads the set from the server and lists it. 0; kTextFiltersReadFailed when the server or
    // the script fails (the set is then gone until the next good load); -1 without a back end
    // (nothing shown).
    std::int64_t Load(CBackEnd* backEnd);
    // The rows again from the copies (after an edit), without the server.
    void RebuildRows();

    const std::vector<Row>& Rows() const { return rows_; }
    // The copy row `row` stands for; null for a row outside the list.
    WMFilters::Filter* CopyAt(int row) const;
    // The row listed under `displayName`; -1 when none is.
    int FindRow(const std::string& displayName) const;
    const WMFilters::FilterSet* LoadedSet() const { return loaded_.get(); }
    // Filters of the loaded set that the list does not show, and the names of those the reader
    // kept as text (a comment line without a name given whole).
    int HiddenCount() const;
    std::vector<std::string> KeptAsTextNames() const;
    bool Modified() const { return modified_; }
    // A copy was edited in place (a description link).
    void MarkModified() { modified_ = true; }

    // The check box of a row; false for a row outside the list.
    bool SetEnabled(int row, bool enabled);
    // The row and its copy go; the copy's id is remembered for the save.
    bool Delete(int row);
    // Swaps the row with the one above (-1) or below (+1), copies and rows alike.
    bool Move(int row, int direction);
    // Replaces the row's copy by an edited filter (it keeps the copy's place) and lists again.
    bool Replace(int row, std::unique_ptr<WMFilters::Filter> filter);
    // Whether a shown copy is the vacation filter.
    bool HasVacationFilter() const;
    // A new filter: a copy joins the list (keeping its id), the set is saved with it and read
    // back. The id the server gave the last shown copy of that name; -1 when the save or the
    // reading fails (the copy is gone again) or no copy of that name came back.
    std::int32_t AddAndSave(CBackEnd* backEnd, const WMFilters::Filter& filter);

    // Writes the set (the loaded one's other filters, the shown copies in row order, the
    // blacklist, its trash flag, its account line and the filters kept as text) to the server:
    // true on success, when the deleted ids are forgotten.
    bool Save(CBackEnd* backEnd);
    // Save, then the list read again from the server: 0, or kTextFiltersSaveFailed (the edits
    // stay).
    std::uint32_t Apply(CBackEnd* backEnd);

private:
    void AddFilterRow(const WMFilters::Filter& filter);
    bool IsDeleted(std::int32_t id) const;

    std::unique_ptr<WMFilters::FilterSet> loaded_;
    std::vector<std::unique_ptr<WMFilters::Filter>> copies_;  // a deleted copy leaves null
    std::vector<Row> rows_;
    std::vector<std::int32_t> deleted_;
    bool modified_ = false;
};

// The filters `loaded` kept as text put into `saved`, each before the first filter that followed
// it when the set was read and is still in `saved` (at the end when none is).
void KeepRefusedFilters(const WMFilters::FilterSet& loaded, WMFilters::FilterSet* saved);
// Writes the whole script of `set` to the server; false when writing or the server fails.
bool WriteFilterSet(CBackEnd* backEnd, const WMFilters::FilterSet& set);

// A balloon the run shows.
struct RunBalloon {
    std::string title;
    std::string text;
    int icon = 0;  // kBalloonIconInformation or kBalloonIconWarning
};
// The outcome of a run: the balloon, or the message shown instead.
struct RunOutcome {
    std::optional<RunBalloon> balloon;
    std::uint32_t message = 0;
};
// The balloon of a run's reply for the filter `name` over the folder asked for.
RunBalloon RunFilterBalloon(const std::string& name, const std::u16string& folder,
                            const FilterProgress& progress);
// Runs filter `id` over `folder` (a path from the mailbox root, "/Inbox"): kTextFiltersNoConnection
// without a back end, kTextFiltersRunRefused when the server refuses or its reply cannot be read;
// the balloon otherwise. The caller shows it.
RunOutcome RunFilterNow(CBackEnd* backEnd, std::int32_t id, const std::string& name,
                        const std::u16string& folder);

}  // namespace sorvan

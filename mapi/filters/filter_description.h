// A filter described as sentences for the filter lists of the filters dialog and the wizard: a
// heading, one sentence per test and one per action, built from the language library's format
// texts with links around the parts a click edits (check_list_markup.h). Link identifiers: "1" a
// custom header's name, "2" a test's operator, "3" its value, "4" or "5" followed by the action's
// number a parameter of that action. Values are inserted escaped, so a value holding markup
// characters is shown whole and as typed.
//
// Also the size and date values between their stored and shown forms and the completeness check
// with its messages. Texts are UTF-8. Pure functions over the language texts; no lock of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvan::WMFilters {
class Action;
class Filter;
}  // namespace sorvan::WMFilters

namespace sorvan {

// The language texts of the descriptions.
enum FilterTextId : std::uint32_t {
    kTextFilterHeading = 32848,
    kTextConnectorAny = 32863,
    kTextConnectorAll = 32864,
    kTextSizeBytes = 32896,
    kTextSizeKilobytes = 32897,
    kTextSizeMegabytes = 32898,
    kTextSizeGigabytes = 32899,
    kTextHeaderNamePlaceholder = 32981,
    kTextNoAction = 32958,
    kTextNoOperator = 32959,
    kTextNoFolder = 32969,
    kTextNoAddress = 32970,
};

// Item data of the description's rows: 0 the heading, the field number a test, this plus the
// action's number an action.
inline constexpr std::int64_t kActionRowBase = 14;

// Marks every test row or every action row gets.
struct DescriptionMarks {
    bool greyTests = false;
    bool greyActions = false;
    bool menuLessTests = false;
    bool menuLessActions = false;
};

struct DescriptionRow {
    std::string text;  // with link markup
    std::int64_t itemData = 0;
    bool greyed = false;
    bool menuLess = false;
};

// The rows of `filter`'s description; none without a filter. Entries of the test list that are
// groups are passed over, as are actions without a sentence (their number still counts).
std::vector<DescriptionRow> DescribeFilterRows(const WMFilters::Filter* filter,
                                               const DescriptionMarks& marks = {});

// The format text of a test's field; none for a field without one (4, 10, 11, 12 and others).
std::optional<std::string> ConditionFieldText(std::int32_t field);
// The operator's text for the field (negated form where the field has one); none for a pair
// without a text. The body's operators other than "contains" have an empty text.
std::optional<std::string> ConditionOperatorText(std::int32_t negation, std::int32_t op, std::int32_t field);
// The sentence of action number `index`; none for a kind without one.
std::optional<std::string> DescribeAction(const WMFilters::Action& action, std::int32_t index);

// A stored size ("1536", "10K") as a number and a unit text. A final K, M or G counts; the unit is
// the largest that divides the size exactly, so that joining the two again gives the same size.
// A size too large for 63 bits keeps its digits and the unit it was written with.
struct SizeParts {
    std::string number;
    std::string unit;
};
SizeParts SplitSizeValue(std::string_view stored);
// The stored size (bytes) of a number text and one of the four unit texts; none for a number
// that is not digits, a size beyond 63 bits or a missing unit text.
std::optional<std::string> JoinSizeValue(std::string_view number, std::string_view unit);

// A shown date "5 Jan 2014" or "Sun, 5 Jan 2014" (month names as written here, case counts).
struct DateParts {
    int day = 0;
    int month = 0;
    int year = 0;
    std::string Text() const;  // "day-month-year", no leading zeros
};
std::optional<DateParts> ParseDateText(std::string_view shown);

// Whether the filter is complete; `message` gets the language text id of the refusal when it
// has one (0 when it has none).
bool ValidateFilter(const WMFilters::Filter* filter, bool tests, bool actions, std::uint32_t* message);

}  // namespace sorvan

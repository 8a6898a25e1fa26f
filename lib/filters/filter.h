// One filter: its comment line's id, name and enabled flag, the mode that combines its tests, its
// tests and its actions. A filter owns its tests and actions; adding one hands it over, also when
// the add is refused (it is freed then). Results: 0 for success, -1 for a refusal that changes
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/base/text/owned_string.h"
#include "lib/filters/action.h"
#include "lib/filters/expression.h"
#include "lib/filters/filter_list.h"

namespace sorvan {
class Stream;
}

namespace sorvan::WMFilters {

// The most actions a filter holds.
inline constexpr std::int32_t kMostActions = 4096;
// A name read from a script keeps at most this many characters.
inline constexpr std::size_t kMostReadNameLength = 255;

class Filter {
public:
    // Enabled, mode 0, no name, no tests, no actions.
    explicit Filter(std::int32_t id = 0) : id_(id) {}
    // A deep copy of `source` (enabled flag, name, mode, tests with their groups, actions with
    // their addresses), with the source's id when `keepId` is set, else with `id`.
    Filter(const Filter& source, bool keepId, std::int32_t id);
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    bool IsEnabled() const { return enabled_; }
    void SetEnabled(bool enabled) { enabled_ = enabled; }
    std::int32_t GetId() const { return id_; }
    // Sets the id and releases the auxiliary text.
    void SetId(std::int32_t id);
    const char* GetAuxiliaryText() const { return auxiliary_.Get(); }
    void SetAuxiliaryText(const char* text) { AssignText(auxiliary_, text); }
    const char* GetName() const { return name_.Get(); }
    // Copies the name unchanged; null clears it.
    void SetName(const char* name) { AssignText(name_, name); }
    // The reader's form: cut to 255 characters, every byte a name may not hold replaced by '_'.
    void SetSanitizedName(const char* name);
    std::int32_t GetMode() const { return mode_; }
    void SetMode(std::int32_t mode) { mode_ = mode; }

    // The tests of the filter's own list (groups count as one entry here).
    std::int32_t TestCount() const { return tests_.Count(); }
    ExpressionBase* Test(std::int32_t i) const { return tests_.At(i); }
    // The tests with every group counted by its tests.
    std::int32_t ConditionCount() const;
    std::int32_t ActionCount() const { return actions_.Count(); }
    Action* ActionAt(std::int32_t i) const { return actions_.At(i); }
    // Free every test (groups with their children) or every action.
    void ClearTests() { tests_.Clear(); }
    void ClearActions() { actions_.Clear(); }
    // Frees entry `i` of the test list (a group with its children) or action `i`; false outside.
    bool RemoveTest(std::int32_t i);
    bool RemoveAction(std::int32_t i);

    // A name of allowed bytes, valid tests, at least one action, all actions valid.
    bool IsValid() const;

    // A new test into `group` (one of this filter's groups), or into the filter's own list without
    // one. Refused when the filter holds kMostTests tests, for a field above 13, a directive above
    // 9, an operator outside 0 to 18, no value or a pair the table does not allow.
    int AddCondition(std::int32_t field, std::int32_t directive, std::int64_t notAndOperator,
                     const char* value, AllofAnyofExpression* group = nullptr);
    // The same for a custom-header test (directive "header").
    int AddHeaderCondition(const char* headerName, std::int64_t notAndOperator, const char* value,
                           AllofAnyofExpression* group = nullptr);
    // Takes `test` (a test or a group) into `group` or the own list; refused (and freed) when it is
    // missing or the filter holds kMostTests tests.
    int AddExpression(ExpressionBase* test, AllofAnyofExpression* group = nullptr);

    // Kinds 1 to 5 and 9 with a target (none needed for 3 and 9); the kind is stored as given.
    int AddAction(std::int32_t kind, const char* target, bool copy);
    int AddRedirectAction(const char* address);
    int AddForwardAction(const char* address, const char* text, bool attachment);
    // Days 0 become 7, below 0 become 1, above 70 become 70.
    int AddVacationAction(std::int32_t days, const char* subject, const char* text);
    int AddRejectAction(const char* text);
    int AddReplaceAction(const char* text);
    int AddTagSubjectAction(bool before, const char* text);
    int AddAddToAddressbookAction();
    int AddRestoreMessageAction(const char* folder);
    // The state named "read", "unread", "flagged", "completed" or "none" (any case); another name
    // is refused.
    int AddMarkMessageAction(const char* stateName);
    int AddIConfirmationAction(const char* subject, const char* text);
    int AddStopAction();
    // Takes `action` and appends it; refused (and freed) when missing or the filter is full.
    int AppendAction(Action* action);

    // The filter's script text; -1 for an invalid filter or a failed write (the stream then holds
    // part of it).
    int Write(Stream& stream) const;
    int WriteHeader(Stream& stream) const;
    int WriteTests(Stream& stream, const char* prefix) const;
    int WriteActions(Stream& stream, const char* prefix) const;

private:
    // The reader appends tests itself, keeping its own count (ConditionCount walks every test).
    friend class Lexer;

    bool enabled_ = true;
    std::int32_t id_;
    OwnedString auxiliary_;
    OwnedString name_;
    std::int32_t mode_ = 0;
    OwningList<ExpressionBase> tests_;
    OwningList<Action> actions_;
};

}  // namespace sorvan::WMFilters

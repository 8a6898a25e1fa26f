// What the rules list dialog does to its rules and blacklist, apart from the windows: the rules
// made from a loaded filter set, the default names of new rules, the set a save writes, and the
// blacklist dialog's add and remove.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/filters/filter_set.h"
#include "mapi/serverrules/server_rule.h"

namespace sorvan {

enum RulesListText : std::uint32_t {
    kTextDefaultRuleName = 15142,  // "%d": the counter
    kTextBlacklistRepeated = 15126,
    kTextBlacklistInvalid = 15127,
};

using RuleList = std::vector<std::unique_ptr<ServerRule>>;

// One rule per filter of `set`, numbered by position, and the set's blacklist.
void LoadRules(const WMFilters::FilterSet& set, RuleList& rules, std::vector<std::u16string>& blacklist);

// Rewrites every rule's number text to its position.
void RenumberRules(RuleList& rules);

// The next default name: the process-wide counter counts on until the name differs from every
// rule's name.
std::u16string NextDefaultRuleName(const RuleList& rules);

// The set a save writes: the loaded set's trash flag and account line, each rule in order (a
// locked or untouched rule as a copy of its loaded filter, left out when that filter is gone;
// others converted), then the blacklist. Null with the failing step's result in `result`.
std::unique_ptr<WMFilters::FilterSet> BuildSavedSet(const WMFilters::FilterSet* loaded, const RuleList& rules,
                                                    const std::vector<std::u16string>& blacklist,
                                                    int* result);

// The blacklist dialog's Add with the e-mail dialog's text: the address between the first "<"
// and the first ">" when there is one; an empty text is ignored; an address the blacklist check
// refuses, or one equal without regard to case to a listed one, is refused.
enum class BlacklistAdd { kAdded, kIgnored, kInvalid, kRepeated };
BlacklistAdd AddBlacklistEntry(std::vector<std::u16string>& list, std::u16string_view typed);

// The language text a refusal shows (0 for none).
std::uint32_t BlacklistAddMessage(BlacklistAdd outcome);

// Removes the entries at `selected` (ascending indexes into the list as it was).
void RemoveBlacklistEntries(std::vector<std::u16string>& list, const std::vector<int>& selected);

}  // namespace sorvan

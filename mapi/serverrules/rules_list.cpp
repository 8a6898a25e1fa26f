/*
 * Turns a loaded filter set into editable rules and blacklist texts, changes those lists in
 * memory, and builds a fresh set from them for saving. LoadRules gives each rule its filter's id
 * through RuleFromFilter, and BuildSavedSet later uses that id to find the filter again, so it has
 * to be given the same loaded set. The only state kept between calls is the counter behind the
 * default names. The lists hold UTF-16, while the filter set works with narrow UTF-8 strings.
 */
#include "mapi/serverrules/rules_list.h"

#include <atomic>
#include <map>
#include <string>

#include "mapi/runtime/language_strings.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

namespace wm = WMFilters;

std::u16string Number(std::size_t i) {
    return win32::Utf8ToUtf16(std::to_string(i));
}

char16_t Lower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Folds only A to Z, so other letters must match exactly. The size test comes first so that b[i]
// is valid for each i.
bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

void LoadRules(const wm::FilterSet& set, RuleList& rules, std::vector<std::u16string>& blacklist) {
    rules.clear();
    blacklist.clear();
    for (std::int32_t i = 0; i < set.FilterCount(); ++i) {
        rules.push_back(RuleFromFilter(*set.FilterAt(i)));
        // RuleFromFilter leaves the number empty, so it is set here from the position, counted
        // from zero: the first filter gets "0".
        rules.back()->SetNumber(Number(static_cast<std::size_t>(i)));
    }
    for (std::int32_t i = 0; i < set.BlacklistCount(); ++i) {
        blacklist.push_back(win32::Utf8ToUtf16(set.BlacklistAddress(i)));
    }
}

// Restores the zero-based numbers after rules were inserted, moved or removed. Only the number
// text changes; the edited flag stays as it was.
void RenumberRules(RuleList& rules) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
        rules[i]->SetNumber(Number(i));
    }
}

std::u16string NextDefaultRuleName(const RuleList& rules) {
    // Never reset: names count on over every opening of the dialog in the process.
    static std::atomic<std::uint32_t> counter{0};
    const char* format = LoadLanguageString(kTextDefaultRuleName);
    for (;;) {
        // The increment comes first, so the first value tried is 1. With rules named "Rule 1" and
        // "Rule 2" and the fallback format, a first call returns "Rule 3" and the next one starts
        // at 4.
        const std::uint32_t value = ++counter;
        std::u16string name = win32::Utf8ToUtf16(format != nullptr ? format : "Rule %d");
        if (const auto at = name.find(u"%d"); at != std::u16string::npos) {
            name.replace(at, 2, Number(value));
        }
        bool taken = false;
        for (const auto& rule : rules) {
            taken = taken || rule->Name() == name;
        }
        if (!taken) {
            return name;
        }
    }
}

std::unique_ptr<wm::FilterSet> BuildSavedSet(const wm::FilterSet* loaded, const RuleList& rules,
                                             const std::vector<std::u16string>& blacklist, int* result) {
    *result = 0;
    std::unique_ptr<wm::FilterSet> set;
    if (loaded != nullptr && loaded->GetAccountName() != nullptr) {
        // The account name is kept as the loaded set holds it, domain part included.
        set = wm::FilterSet::Create(loaded->GetAccountName(), nullptr);
    } else {
        set = wm::FilterSet::Create();
    }
    if (loaded != nullptr) {
        set->SetTrash(loaded->GetTrash());
    }
    for (const auto& rule : rules) {
        std::unique_ptr<wm::Filter> filter;
        // A rule with id 7 that is locked or unedited is copied from its loaded filter; unlocked
        // and edited, it is converted and keeps id 7. A rule with id 0 is converted in either
        // case. The lock wins over the edited flag because a locked rule's model may lack parts of
        // its filter.
        const bool fromLoaded = rule->FilterId() > 0 && (rule->IsLocked() || !rule->IsEdited());
        if (fromLoaded) {
            const wm::Filter* original = loaded != nullptr ? loaded->FindFilter(rule->FilterId()) : nullptr;
            if (original == nullptr) {
                continue;
            }
            filter = std::make_unique<wm::Filter>(*original, true, 0);
            // The list's check box is the one change made without the editor.
            filter->SetEnabled(rule->IsEnabled());
        } else {
            filter = std::make_unique<wm::Filter>(rule->IsEdited() ? rule->FilterId() : 0);
            // A failure here or in the steps below drops the partly built set, so the caller gets
            // either all that was added or null.
            if (const int converted = RuleToFilter(*rule, *filter); converted != 0) {
                *result = converted;
                return nullptr;
            }
        }
        if (const int added = set->AddFilter(filter, false); added != 0) {
            *result = added;
            return nullptr;
        }
    }
    // An address the dialog left as loaded keeps its bytes: one that is not UTF-8 would not
    // survive the way through UTF-16.
    std::map<std::u16string, std::string> loadedBytes;
    for (std::int32_t i = 0; loaded != nullptr && i < loaded->BlacklistCount(); ++i) {
        loadedBytes.emplace(win32::Utf8ToUtf16(loaded->BlacklistAddress(i)), loaded->BlacklistAddress(i));
    }
    for (const auto& address : blacklist) {
        const auto found = loadedBytes.find(address);
        const std::string narrow = found != loadedBytes.end() ? found->second : win32::Utf16ToUtf8(address);
        if (const int added = set->AddToBlacklist(narrow.c_str()); added != 0) {
            *result = added;
            return nullptr;
        }
    }
    return set;
}

BlacklistAdd AddBlacklistEntry(std::vector<std::u16string>& list, std::u16string_view typed) {
    std::u16string address(typed);
    const auto open = address.find(u'<');
    if (open != std::u16string::npos) {
        const auto close = address.find(u'>', open);
        if (close != std::u16string::npos && close > open + 1) {
            // For "X <abc>" `open` is 2 and `close` is 6, so 3 characters from index 3 remain:
            // "abc". With nothing between the brackets the text stays whole and goes to the
            // address check as typed.
            address = address.substr(open + 1, close - open - 1);
        }
    }
    if (address.empty()) {
        return BlacklistAdd::kIgnored;
    }
    if (!wm::IsBlacklistAddress(win32::Utf16ToUtf8(address).c_str())) {
        return BlacklistAdd::kInvalid;
    }
    for (const auto& listed : list) {
        if (EqualNoCase(listed, address)) {
            return BlacklistAdd::kRepeated;
        }
    }
    list.push_back(std::move(address));
    return BlacklistAdd::kAdded;
}

std::uint32_t BlacklistAddMessage(BlacklistAdd outcome) {
    switch (outcome) {
        case BlacklistAdd::kInvalid:
            return kTextBlacklistInvalid;
        case BlacklistAdd::kRepeated:
            return kTextBlacklistRepeated;
        default:
            return 0;
    }
}

void RemoveBlacklistEntries(std::vector<std::u16string>& list, const std::vector<int>& selected) {
    int removed = 0;
    for (const int index : selected) {
        // Each erase moves the later entries down by one. For indexes 1 and 3 the second erase
        // happens at 3 - 1 = 2, where the old entry 3 now sits. This holds only for ascending
        // input; an index out of range is skipped and not counted.
        const int at = index - removed;
        if (at >= 0 && static_cast<std::size_t>(at) < list.size()) {
            list.erase(list.begin() + at);
            ++removed;
        }
    }
}

}  // namespace sorvan

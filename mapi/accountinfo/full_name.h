// The account holder's name in its five parts, the one-line form shown in the full-name box and
// the split of a typed line into parts that the full name dialog proposes.
#pragma once

#include <string>
#include <string_view>

namespace sorvan {

struct NameParts {
    std::u16string title, first, middle, last, suffix;
    bool operator==(const NameParts&) const = default;
    bool Empty() const {
        return title.empty() && first.empty() && middle.empty() && last.empty() && suffix.empty();
    }
};

// Title, first, middle and last name each followed by one blank when not empty, then the suffix
// (so a name without a suffix ends in a blank).
std::u16string JoinNameParts(const NameParts& parts);

struct NameSplit {
    NameParts parts;
    int titleItem = -1;   // position in the title list, -1 for none
    int suffixItem = -1;  // position in the suffix list, -1 for none
};

// Words are runs of characters other than U+0020. A first word that is one of the title words
// ("Dr.", "Dr", "Miss", "Mr.", "Mr", "Mrs.", "Mrs", "Ms.", "Ms", "Prof.", "Prof", exact case) is
// the title, a last remaining word that is a suffix word ("I", "II", "III", "Jr.", "Jr", "Sr.",
// "Sr") the suffix; of the rest, one word is the first name, two are the first and last name,
// and with more the words between are the middle name, joined by one blank.
NameSplit SplitFullName(std::u16string_view fullName);

}  // namespace sorvan

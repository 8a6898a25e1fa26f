/*
 * Turns a typed name into its parts and parts back into one line. The split cuts the line into a
 * word list, takes a known title off the front and a known suffix off the back, and shares out
 * what remains. Because both steps shrink the same list, they must run before first, last and
 * middle are assigned.
 */
#include "mapi/accountinfo/full_name.h"

#include <vector>

#include "mapi/values/common_text.h"

namespace sorvan {

namespace {

struct ListWord {
    const char16_t* word;
    int item;
};

constexpr ListWord kTitleWords[] = {{u"Dr.", 0}, {u"Dr", 0},    {u"Miss", 1}, {u"Mr.", 2},
                                    {u"Mr", 2},  {u"Mrs.", 3},  {u"Mrs", 3},  {u"Ms.", 4},
                                    {u"Ms", 4},  {u"Prof.", 5}, {u"Prof", 5}};
constexpr ListWord kSuffixWords[] = {{u"I", 0},  {u"II", 1},  {u"III", 2}, {u"Jr.", 3},
                                     {u"Jr", 3}, {u"Sr.", 4}, {u"Sr", 4}};

// The array is taken by reference so that N follows the table's length. Spellings with and without
// the period give the same item, so "Dr" and "Dr." both yield 0.
template <std::size_t N>
int ItemOf(const std::u16string& word, const ListWord (&list)[N]) {
    for (const ListWord& entry : list) {
        if (word == entry.word) {
            return entry.item;
        }
    }
    return -1;
}

}  // namespace

std::u16string JoinNameParts(const NameParts& parts) {
    std::u16string line;
    for (const std::u16string* part : {&parts.title, &parts.first, &parts.middle, &parts.last}) {
        if (!part->empty()) {
            line += *part;
            line += u' ';
        }
    }
    line += parts.suffix;
    return line;
}

NameSplit SplitFullName(std::u16string_view fullName) {
    NameSplit split;
    std::vector<std::u16string> words;
    (void)SplitString(std::u16string(fullName).c_str(), u" ", &words);
    if (!words.empty()) {
        if (const int item = ItemOf(words.front(), kTitleWords); item >= 0) {
            split.titleItem = item;
            split.parts.title = words.front();
            words.erase(words.begin());
        }
    }
    // Checked again because the title may have been the only word: "Dr." alone leaves nothing
    // here.
    if (!words.empty()) {
        if (const int item = ItemOf(words.back(), kSuffixWords); item >= 0) {
            split.suffixItem = item;
            split.parts.suffix = words.back();
            words.pop_back();
        }
    }
    if (!words.empty()) {
        split.parts.first = words.front();
    }
    if (words.size() >= 2) {
        split.parts.last = words.back();
    }
    // Written as i + 1 < size because size() - 1 would wrap around on an empty list.
    for (std::size_t i = 1; i + 1 < words.size(); ++i) {
        if (!split.parts.middle.empty()) {
            split.parts.middle += u' ';
        }
        split.parts.middle += words[i];
    }
    return split;
}

}  // namespace sorvan

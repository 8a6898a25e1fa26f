// The account information editor's texts: each numbered text of the language library is looked
// up once per process, on its first use, and kept (with its pointer) until the process ends.
//
// A text is UTF-16, at most 4096 characters (a longer one is cut), or null when the library has
// no text for the id or its text is empty; an absent text is never looked up again. Lookups take
// a lock, so any thread may ask; the pointer stays valid and unchanged for the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sorvan {

enum EditorTextId : std::uint32_t {
    kTextMobilePhoneTitle = 10000,
    kTextHomePhoneTitle = 10001,
    kTextWorkPhoneTitle = 10002,
    kTextHomeAddressTitle = 10003,
    kTextWorkAddressTitle = 10004,
    kTextBusinessFaxTitle = 10005,
    kTextAccountInfoDenied = 15000,
    kTextAccountInfoNotStored = 15001,
    kTextAccountInfoNotFetched = 15002,
    kTextFirstCountry = 15229,
    kTextLastCountry = 15486,
    kTextChoosePicture = 15487,
    kTextRemovePicture = 15488,
    kTextAccountInfoTitle = 32790,
    kTextAccountInfoReadOnlyTitle = 32834,
    kTextFirstNameTitle = 32836,   // six titles, 32836 to 32841
    kTextFirstNameSuffix = 32842,  // five suffixes, 32842 to 32846
};

inline constexpr std::size_t kMaxEditorTextChars = 4096;

// Text `id`, loaded on first use; null when absent.
const char16_t* EditorText(std::uint32_t id);
// The same text in UTF-8, "" when absent.
std::string EditorTextUtf8(std::uint32_t id);

namespace testing {
using EditorTextLoader = std::optional<std::u16string> (*)(std::uint32_t id);
// Replaces the lookup of texts not loaded yet (null: the language library, else the built-in
// English text); loaded texts stay. The count of lookups made since.
void SetEditorTextLoader(EditorTextLoader loader);
int EditorTextLookups();
}  // namespace testing

}  // namespace sorvan

#include "mapi/accountinfo/phone_number.h"

#include <gtest/gtest.h>

#include "mapi/accountinfo/country_tables.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

std::u16string NameOf(std::int64_t row) {
    const auto table = CallingCodeTable();
    return row >= 0 && table[static_cast<std::size_t>(row)].name != nullptr
               ? std::u16string(table[static_cast<std::size_t>(row)].name)
               : std::u16string();
}

std::int32_t CodeOf(std::int64_t row) {
    return row >= 0 ? CallingCodeTable()[static_cast<std::size_t>(row)].callingCode : -1;
}

// Each stored text parsed, then composed again from what the dialog would show: the parts, and
// the text OK stores.
TEST(PhoneNumberTest, ParseAndComposeAgain) {
    struct Case {
        const char16_t* stored;
        std::int32_t code;
        const char16_t* area;
        const char16_t* number;
        const char16_t* extension;
        const char16_t* composed;
    };
    const Case cases[] = {
        {u"", -1, u"", u"", u"", u""},
        {u"+40 21 123 456", 40, u"", u"21 123 456", u"", u"+40 21 123 456"},
        {u"+40(21) 123 456 x 12", 40, u"21", u"123 456", u"12", u"+40(21) 123 456 x 12"},
        {u"+1 212 555 123", 1, u"212", u"555 123", u"", u"+1(212) 555 123"},
        // No row carries 999: the text stays whole, "+" included.
        {u"+999 12", -1, u"", u"+999 12", u"", u"+999 12"},
        // An area code without its end.
        {u"+40(21 123", -1, u"", u"+40(21 123", u"", u"+40(21 123"},
        {u"0711 123", -1, u"", u"0711 123", u"", u"0711 123"},
        {u"+881 234", 881, u"", u"234", u"", u"+881 234"},
        // A calling code alone is stored alone, with no blank after it.
        {u"+40", 40, u"", u"", u"", u"+40"},
        {u"+40 x 12", 40, u"", u"", u"12", u"+40 x 12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(win32::Utf16ToUtf8(c.stored));
        const PhoneParts parts = ParsePhoneNumber(c.stored);
        EXPECT_EQ(CodeOf(parts.row), c.code);
        EXPECT_EQ(parts.areaCode, c.area);
        EXPECT_EQ(parts.number, c.number);
        EXPECT_EQ(parts.extension, c.extension);
        EXPECT_EQ(ComposePhoneNumber(NameOf(parts.row), parts.row, parts), c.composed);
        EXPECT_EQ(ParsePhoneNumber(ComposePhoneNumber(NameOf(parts.row), parts.row, parts)).number,
                  parts.number)
            << "what OK stores reads back the same";
    }
}

TEST(PhoneNumberTest, TheChosenRowGivesTheCodeAndAnEmptyCountryGivesNone) {
    const auto table = CallingCodeTable();
    // Two rows of one name with different codes: the second one chosen is the one stored.
    std::int64_t second = -1;
    for (std::size_t i = 1; i < table.size() && second < 0; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (table[i].name != nullptr && table[j].name != nullptr &&
                std::u16string_view(table[i].name) == table[j].name &&
                table[i].callingCode != table[j].callingCode) {
                second = static_cast<std::int64_t>(i);
                break;
            }
        }
    }
    ASSERT_GE(second, 0) << "the table has names on two rows";
    PhoneParts parts;
    parts.number = u"123";
    const std::u16string code = win32::Utf8ToUtf16("+" + std::to_string(table[second].callingCode) + " 123");
    EXPECT_EQ(ComposePhoneNumber(table[second].name, second, parts), code);
    EXPECT_EQ(ComposePhoneNumber(u"", -1, parts), u"123");
    EXPECT_EQ(ComposePhoneNumber(u"no such country", -1, parts), u"123");
}

}  // namespace
}  // namespace sorvan

// The editor's texts, country tables, address text and name split.
#include "mapi/accountinfo/country_tables.h"

#include <gtest/gtest.h>

#include <clocale>
#include <map>
#include <set>

#include "mapi/accountinfo/address_text.h"
#include "mapi/accountinfo/editor_texts.h"
#include "mapi/accountinfo/full_name.h"
#include "mapi/runtime/language_strings.h"
#include "platform/win32/utf.h"

namespace sorvan {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of AddressParts, outside the anonymous one. The bars keep empty parts visible in a failure
// message.
void PrintTo(const AddressParts& p, std::ostream* out) {
    *out << "{" << win32::Utf16ToUtf8(p.street) << "|" << win32::Utf16ToUtf8(p.city) << "|"
         << win32::Utf16ToUtf8(p.state) << "|" << win32::Utf16ToUtf8(p.postalCode) << "|"
         << win32::Utf16ToUtf8(p.country) << "}";
}
// Same arrangement for NameParts; the order is title, first, middle, last, suffix, as in the
// expected values of FullNameTest.
void PrintTo(const NameParts& p, std::ostream* out) {
    *out << "{" << win32::Utf16ToUtf8(p.title) << "|" << win32::Utf16ToUtf8(p.first) << "|"
         << win32::Utf16ToUtf8(p.middle) << "|" << win32::Utf16ToUtf8(p.last) << "|"
         << win32::Utf16ToUtf8(p.suffix) << "}";
}

namespace {

// towlower and the comparisons of names depend on the locale: the tests pin one.
class PinnedLocale : public ::testing::Environment {
public:
    // setlocale returns null when the system lacks the locale; the assertion then reports that,
    // instead of leaving name comparisons to fail for no visible reason.
    void SetUp() override { ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr); }
};
// Registration happens while globals are initialised, so it is in place before the tests run.
// GoogleTest takes ownership of the environment, which is why nothing deletes it.
[[maybe_unused]] ::testing::Environment* const kLocale =
    ::testing::AddGlobalTestEnvironment(new PinnedLocale);

std::u16string U(const char* text) {
    return win32::Utf8ToUtf16(text);
}

// Stands in for the language library with the boundary cases: a text of exactly 4096 characters,
// one a character longer, an empty one, a plain one, and no text for other ids.
std::optional<std::u16string> FakeTexts(std::uint32_t id) {
    if (id == 1) {
        return std::u16string(4096, u'a');
    }
    if (id == 2) {
        return std::u16string(4097, u'b');
    }
    if (id == 3) {
        return std::u16string();  // an empty text is absent too
    }
    if (id == 4) {
        return u"four";
    }
    return std::nullopt;
}

TEST(EditorTextsTest, EachIdIsLookedUpOnceAndLongTextsAreCut) {
    // Ids the editor does not use, so no other test's text changes.
    testing::SetEditorTextLoader(&FakeTexts);
    // The first call asks the loader and the second must be answered from memory, absence
    // included; the lookup count below proves it.
    EXPECT_EQ(EditorText(99), nullptr);
    EXPECT_EQ(EditorText(99), nullptr) << "an absent text stays absent";
    EXPECT_EQ(EditorText(3), nullptr);
    ASSERT_NE(EditorText(1), nullptr);
    EXPECT_EQ(std::u16string(EditorText(1)).size(), 4096u);
    // The loader returns 4097 characters, so exactly one is cut off. Id 1, at 4096, passes whole.
    EXPECT_EQ(std::u16string(EditorText(2)), std::u16string(4096, u'b'));
    const char16_t* four = EditorText(4);
    EXPECT_EQ(EditorText(4), four) << "the same pointer for every user";
    // Eight calls of EditorText above touch five ids (99, 3, 1, 2 and 4), so five lookups mean
    // that repeated calls never reached the loader.
    EXPECT_EQ(testing::EditorTextLookups(), 5);
    // Ends the use of FakeTexts, because later tests read the real country names through the same
    // EditorText.
    testing::SetEditorTextLoader(nullptr);
}

// Checks 280 ids: 11 listed singly, 258 country names from 15229 to 15486, and 11 more from 32836
// to 32846. An id added to the editor has to be added here to be covered.
TEST(EditorTextsTest, TheEnglishTableHoldsEveryTextOfTheEditor) {
    std::vector<std::uint32_t> ids = {10000, 10001, 10002, 10003, 10004, 10005,
                                      15000, 15001, 15002, 32790, 32834};
    for (std::uint32_t id = 15229; id <= 15486; ++id) {
        ids.push_back(id);
    }
    for (std::uint32_t id = 32836; id <= 32846; ++id) {
        ids.push_back(id);
    }
    std::set<std::u16string> countries;
    for (const std::uint32_t id : ids) {
        SCOPED_TRACE(id);
        // Stops the test on a null text, since the conversion below needs a real string.
        ASSERT_NE(BuiltInEnglishText(id), nullptr);
        if (id >= 15229 && id <= 15486) {
            countries.insert(U(BuiltInEnglishText(id)));
        }
    }
    // The set drops duplicates, so its size equals the 258 ids only when no two names match. A
    // lookup by name returns the first matching row, so a repeated name would hide the later
    // country.
    EXPECT_EQ(countries.size(), 258u) << "every country name differs from the others";
}

// Pins the table contents by totals, so an added, dropped or altered row shows up as a changed
// number. The second half compares the two row lists with each other.
TEST(CountryTablesTest, TheTablesHoldTheirRows) {
    const auto rows = CallingCodeRows();
    ASSERT_EQ(rows.size(), 262u);
    ASSERT_EQ(CountryRows().size(), 247u);
    ASSERT_EQ(CallingCodeTable().size(), 262u);
    ASSERT_EQ(CountryTable().size(), 247u);
    std::map<std::uint32_t, int> idCount;
    std::set<std::int32_t> codes;
    int codeOne = 0, codeOneWithAreas = 0, withAreas = 0;
    for (const CountryRow& row : rows) {
        ++idCount[row.textId];
        codes.insert(row.callingCode);
        const bool areas = row.areaCodes[0] != '\0';
        withAreas += areas ? 1 : 0;
        if (row.callingCode == 1) {
            ++codeOne;
            codeOneWithAreas += areas ? 1 : 0;
        }
    }
    // 262 rows share 258 ids, so four rows are second entries for a name. The map is ordered by
    // id; with 258 distinct ids, a first key of 15229 and a last of 15486 also prove that none in
    // between is missing.
    EXPECT_EQ(idCount.size(), 258u);
    EXPECT_EQ(idCount.begin()->first, 15229u);
    EXPECT_EQ(idCount.rbegin()->first, 15486u);
    std::vector<std::uint32_t> doubled;
    for (const auto& [id, count] : idCount) {
        if (count > 1) {
            doubled.push_back(id);
        }
    }
    // Four ids account for the four surplus rows, so each of them occurs exactly twice. They come
    // out ascending because the map is.
    EXPECT_EQ(doubled, (std::vector<std::uint32_t>{15300, 15320, 15335, 15349}));
    EXPECT_EQ(codes.size(), 224u);
    EXPECT_EQ(codeOne, 27);
    EXPECT_EQ(codeOneWithAreas, 25);
    // 25 of these rows have calling code 1, which leaves 18 with area codes under other calling
    // codes.
    EXPECT_EQ(withAreas, 43);

    std::set<std::int32_t> countryCodes;
    std::set<std::uint32_t> countryIds;
    int countryAreas = 0;
    std::size_t next = 0;
    std::vector<std::size_t> leftOut;
    // Walks both lists in step. `next` only moves forward, so the country rows must appear among
    // the calling-code rows in the same order; positions passed over are collected as left out. Id
    // and code are both compared, because a name with two codes has two rows.
    for (const CountryRow& row : CountryRows()) {
        while (rows[next].textId != row.textId || rows[next].callingCode != row.callingCode) {
            leftOut.push_back(next++);
        }
        ++next;
        countryCodes.insert(row.callingCode);
        countryIds.insert(row.textId);
        countryAreas += row.areaCodes[0] != '\0' ? 1 : 0;
    }
    // Rows behind the last match were not reached by the walk above and count as left out too.
    for (; next < rows.size(); ++next) {
        leftOut.push_back(next);
    }
    // Fifteen positions, the difference between 262 and 247.
    EXPECT_EQ(leftOut,
              (std::vector<std::size_t>{13, 70, 71, 72, 91, 92, 93, 109, 110, 118, 119, 123, 124, 233, 248}));
    // As many ids as rows, so no name occurs twice in the address dialog's list.
    EXPECT_EQ(countryIds.size(), 247u);
    EXPECT_EQ(countryCodes.size(), 211u);
    // One less than the 43 above: exactly one of the rows left out carries area codes.
    EXPECT_EQ(countryAreas, 42);

    // Each name is its row's text; the first row is text 15235 with code 93.
    EXPECT_EQ(rows[0].textId, 15235u);
    EXPECT_EQ(CallingCodeTable()[0].callingCode, 93);
    EXPECT_EQ(std::u16string(CallingCodeTable()[0].name), u"Afghanistan");
    // Both sides are pointers, so this compares addresses and not characters. A table that copied
    // its texts would fail here.
    EXPECT_EQ(CallingCodeTable()[0].name, EditorText(15235)) << "the table keeps the text's own pointer";
}

// The id must have a text, since a string cannot be built from a null pointer.
std::u16string NameOf(std::uint32_t id) {
    return EditorText(id);
}

// Chains the two lookups and turns the row position into a text id, so the expectations below do
// not depend on where a row stands. A miss stays -1.
std::int64_t Pick(const char16_t* code, const char16_t* area) {
    const auto rows = RowsOfCallingCode(code);
    const std::int64_t row = RowByAreaCode(rows, area);
    return row < 0 ? -1 : static_cast<std::int64_t>(CallingCodeRows()[static_cast<std::size_t>(row)].textId);
}

TEST(CountryTablesTest, ReadsByNameCodeAndAreaCode) {
    struct ByName {
        std::u16string name;
        std::int32_t code;
    };
    // Takes its text by value and returns the changed copy; used to show that the lookup ignores
    // case.
    auto upper = [](std::u16string text) {
        for (char16_t& c : text) {
            c = static_cast<char16_t>(std::towupper(c));
        }
        return text;
    };
    // The first four names have two rows each, and the code expected is that of the earlier row.
    // The leading space shows that names are not trimmed before the comparison.
    const ByName byName[] = {
        {NameOf(15300), 8812}, {NameOf(15320), 8818},      {NameOf(15335), 8810},
        {NameOf(15349), 8816}, {upper(NameOf(15472)), 44}, {NameOf(15474), 878},
        {NameOf(15242), 672},  {u" " + NameOf(15309), -1}, {u"", -1},
        {u"Atlantis", -1},
    };
    for (const ByName& c : byName) {
        SCOPED_TRACE(win32::Utf16ToUtf8(c.name));
        EXPECT_EQ(CallingCodeForCountry(c.name), c.code);
    }
    struct ByArea {
        const char16_t* code;
        const char16_t* area;
        std::int64_t textId;
    };
    // The area code matches as a prefix: under 61, "8" stops at the earlier row 15241, while "89"
    // and "891" go on to 15276. An empty area code matches the first row that has any area codes,
    // hence 15229 for code 1. "26 4" fails because the space is compared as well.
    const ByArea byArea[] = {
        {u"1", u"268", 15236},  {u"1", u"869", 15400}, {u"39", u"06", 15351}, {u"56", u"32", 15273},
        {u"64", u"3", 15272},   {u"1", u"2", 15229},   {u"61", u"8", 15241},  {u"61", u"89", 15276},
        {u"61", u"891", 15276}, {u"1", u"26 4", -1},   {u"1", u"", 15229},    {u"1", u"999", -1},
        {u"5399", u"", -1},     {u"0", u"", -1},       {u"7", u"499", 15424}, {u"685", u"684", 15427},
    };
    for (const ByArea& c : byArea) {
        SCOPED_TRACE(win32::Utf16ToUtf8(std::u16string(c.code) + u"/" + c.area));
        EXPECT_EQ(Pick(c.code, c.area), c.textId);
    }
    EXPECT_EQ(RowsOfCallingCode(u"8810").size(), 1u);
    EXPECT_EQ(RowsOfCallingCode(u"1").size(), 27u);
    // Code 93 exists, but the digits are compared with its decimal form, so a leading zero finds
    // nothing.
    EXPECT_TRUE(RowsOfCallingCode(u"093").empty());
    EXPECT_TRUE(RowsOfCallingCode(u"").empty());
}

// Each case composes its parts and then splits the resulting text. The expected split is a
// separate value because the text does not hold enough to recover all parts: in "street and
// country" the last line left is "Road 1", which reads as city "Road" and postal code "1".
TEST(AddressTextTest, ComposeAndSplit) {
    struct Case {
        const char* name;
        AddressParts parts;
        std::u16string text;
        AddressParts split;  // what the text splits into
    };
    const std::u16string usa = NameOf(15473);
    const std::u16string upt = NameOf(15474);  // a name the address dialog's list leaves out
    const Case cases[] = {
        {"three lines",
         {u"1 Main St", u"Springfield", u"IL", u"62701", usa},
         u"1 Main St\r\nSpringfield,IL,62701\r\n" + usa,
         {u"1 Main St", u"Springfield", u"IL", u"62701", usa}},
        {"short postal code",
         {u"", u"Town", u"", u"12", u"Chad"},
         u"Town,12Chad",
         {u"Town,12Chad", u"", u"", u"", u""}},
        {"no postal code",
         {u"", u"Town", u"OH", u"", u"Chad"},
         u"Town,OH,Chad",
         {u"Town,,", u"", u"OH", u"", u"Chad"}},
        {"street and country",
         {u"Road 1", u"", u"", u"", u"Chad"},
         u"Road 1\r\nChad",
         {u"", u"Road", u"", u"1", u"Chad"}},
        {"empty", {}, u"", {}},
        {"two-word city",
         {u"5 Av", u"New York", u"NY", u"10001", u""},
         u"5 Av\r\nNew York,NY,10001\r\n",
         {u"5 Av\r\nNew ,,", u"York", u"NY", u"10001", u""}},
        {"multi-line street",
         {u"Flat 2\r\n3 High St", u"Leeds", u"", u"LS1", u"United Kingdom"},
         u"Flat 2\r\n3 High St\r\nLeeds,LS1\r\nUnited Kingdom",
         {u"Flat 2\r\n3 High St\r\nLeeds,", u"LS1", u"", u"", u"United Kingdom"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ComposeAddressText(c.parts), c.text);
        EXPECT_EQ(SplitAddressText(c.text), c.split);
    }
    struct Split {
        const char* name;
        std::u16string text;
        AddressParts parts;
    };
    // Texts as a user might type them, split only. In "postal code with a hyphen" the last word is
    // not all digits, so it is taken as the city, and "TX" in front of it is not examined as a
    // state because that step has already passed.
    const Split splits[] = {
        {"one line with a postal code", u"Springfield IL 62701", {u"", u"Springfield", u"IL", u"62701", u""}},
        {"one line without one", u"Springfield IL", {u"Springfield ", u"", u"IL", u"", u""}},
        {"state by name is one word only",
         u"Road\r\nRaleigh North Carolina",
         {u"Road\r\nRaleigh North ", u"Carolina", u"", u"", u""}},
        {"postal code with a hyphen",
         u"Road\r\nAustin TX 78701-1234",
         {u"Road\r\nAustin TX ", u"78701-1234", u"", u"", u""}},
        {"state codes in any case", u"x\r\nTown ny 1", {u"x", u"Town", u"ny", u"1", u""}},
        {"one letter is no state", u"x\r\nTown I", {u"x\r\nTown ", u"I", u"", u"", u""}},
        {"country with separators", u"Road\r\n ;Chad, ", {u"", u"Road", u"", u"", u"Chad"}},
        {"country word in the last line",
         u"Road\r\nParis 75001 France",
         {u"Road", u"Paris", u"", u"75001", u"France"}},
        {"one word city line", u"Road\r\nLeeds", {u"Road", u"Leeds", u"", u"", u""}},
        {"runs of breaks and separators", u"\r\n\r\nA\r\n\r\n,,;\r\n", {u"A", u"", u"", u"", u""}},
        {"separator line inside the street", u"A\r\n, ;\r\nB 1", {u"A\r\n, ;", u"B", u"", u"1", u""}},
        {"a name only the calling-code table has", u"Road\r\n" + upt, {u"", u"Road", u"", u"", upt}},
    };
    for (const Split& c : splits) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SplitAddressText(c.text), c.parts);
    }
}

// "N", "Y" and "NYC" are not two characters long, so they are compared with the full names and
// fail. "DC" and "Puerto Rico" are outside the fifty.
TEST(AddressTextTest, UsStates) {
    struct Case {
        const char16_t* text;
        bool state;
    };
    const Case cases[] = {
        {u"NY", true},      {u"ny", true},  {u"Ny", true}, {u"New York", true}, {u"new york", true},
        {u"Wyoming", true}, {u"DC", false}, {u"N", false}, {u"Y", false},       {u"NYC", false},
        {u"Ohio ", false},  {u"", false},   {u"AL", true}, {u"Alabama", true},  {u"Puerto Rico", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(win32::Utf16ToUtf8(c.text));
        EXPECT_EQ(IsUsState(c.text), c.state);
    }
}

// The item numbers are positions in the title and suffix lists, -1 for no match. The match is
// case-sensitive ("dr." stays a first name), and a lone "I" is a suffix, not a name. A single
// other word is the first name, and whatever stands between first and last goes to the middle.
// Only spaces separate words, so a tab stays inside one.
TEST(FullNameTest, SplitAndJoin) {
    struct Case {
        const char16_t* typed;
        NameParts parts;
        int title, suffix;
    };
    const Case cases[] = {
        {u"Dr. John Smith Jr.", {u"Dr.", u"John", u"", u"Smith", u"Jr."}, 0, 3},
        {u"dr. John", {u"", u"dr.", u"", u"John", u""}, -1, -1},
        {u"DR John", {u"", u"DR", u"", u"John", u""}, -1, -1},
        {u"Sir John", {u"", u"Sir", u"", u"John", u""}, -1, -1},
        {u"Prof", {u"Prof", u"", u"", u"", u""}, 5, -1},
        {u"I", {u"", u"", u"", u"", u"I"}, -1, 0},
        {u"Mr. II", {u"Mr.", u"", u"", u"", u"II"}, 2, 1},
        {u"Cher", {u"", u"Cher", u"", u"", u""}, -1, -1},
        {u"Anna Maria Luisa Rossi", {u"", u"Anna", u"Maria Luisa", u"Rossi", u""}, -1, -1},
        {u"  Ann   Lee  ", {u"", u"Ann", u"", u"Lee", u""}, -1, -1},
        {u"Ann\tLee", {u"", u"Ann\tLee", u"", u"", u""}, -1, -1},
        {u"Ms Ann Sr", {u"Ms", u"Ann", u"", u"", u"Sr"}, 4, 4},
        {u"Miss III", {u"Miss", u"", u"", u"", u"III"}, 1, 2},
        {u"", {}, -1, -1},
        {u"   ", {}, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(win32::Utf16ToUtf8(c.typed));
        const NameSplit split = SplitFullName(c.typed);
        EXPECT_EQ(split.parts, c.parts);
        EXPECT_EQ(split.titleItem, c.title);
        EXPECT_EQ(split.suffixItem, c.suffix);
    }
    struct Join {
        NameParts parts;
        const char16_t* line;
    };
    // Title, first, middle and last are each followed by a space when not empty, the suffix by
    // none, so a name without suffix ends in a space.
    const Join joins[] = {
        {{u"", u"Ann", u"", u"Lee", u""}, u"Ann Lee "},
        {{}, u""},
        {{u"Dr.", u"Ann", u"B", u"Lee", u"Jr."}, u"Dr. Ann B Lee Jr."},
        {{u"", u"", u"", u"Lee", u""}, u"Lee "},
        {{u"", u"", u"", u"", u"III"}, u"III"},
    };
    for (const Join& c : joins) {
        EXPECT_EQ(JoinNameParts(c.parts), c.line);
    }
}

}  // namespace
}  // namespace sorvan

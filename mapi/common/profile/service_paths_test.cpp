/*
 * Checks the name and path helpers with literal inputs and exact expected strings. The two
 * sanitiser tests loop over case tables, with a trace label that tells which row failed; the path
 * tests compare single calls. The expected paths use '/' and the library name uses "lib" and
 * ".so", so they hold where the platform constants have those values.
 */
#include "mapi/common/profile/service_paths.h"

#include <gtest/gtest.h>

namespace sorvan {
namespace {

TEST(SanitiseProfileNameTest, KeepsLettersDigitsAndThreeMarks) {
    struct Case {
        std::u16string name;
        std::u16string expected;
    };
    // The rows with an explicit length need it: without one the string would end at the embedded
    // NUL. The literal after \xD800 is split because 'b' would otherwise be read as a further hex
    // digit.
    const Case cases[] = {
        {u"lab", u"lab"},
        {u"my profile!", u"myprofile"},
        {u"a-b.c_d", u"a-b.c_d"},
        {u"alice@example.com", u"aliceexample.com"},
        {u"x/y\\z:*?", u"xyz"},
        {u"Müller Ω 7", u"MüllerΩ7"},
        {u"\U0001D400x", u"\U0001D400x"},      // a letter outside the basic plane keeps both halves
        {std::u16string(u"a\xD800" u"b", 3), u"ab"},  // a lone surrogate is dropped
        {std::u16string(u"a\0b", 3), u"ab"},
        {u"", u""},
    };
    for (const Case& c : cases) {
        // The label narrows each UTF-16 unit to a char, so it is exact only for ASCII names; the
        // comparison below uses the full text.
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        EXPECT_EQ(SanitiseProfileName(c.name), c.expected);
    }
}

TEST(SanitiseNamePartTest, ReplacesReservedCharacters) {
    struct Case {
        std::u16string part;
        NamePartKind kind;
        std::u16string expected;
    };
    const Case cases[] = {
        {u"alice", NamePartKind::kManual, u"alice"},
        {u"a<b>c:d\"e/f\\g|h?i*j", NamePartKind::kManual, u"a_b_c_d_e_f_g_h_i_j"},
        {u"alice@example.com", NamePartKind::kManual, u"alice@example.com"},
        {u"alice@example.com", NamePartKind::kDiscovered, u"alice_example_com"},
        {u"a/b@c", NamePartKind::kDiscovered, u"a_b_c"},
        {std::u16string(u"a\0b\nc", 5), NamePartKind::kManual, u"a_b_c"},
        {u"Jörg", NamePartKind::kDiscovered, u"Jörg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.expected.begin(), c.expected.end()));
        EXPECT_EQ(SanitiseNamePart(c.part, c.kind), c.expected);
    }
}

TEST(DefaultPstPathTest, JoinsFolderStemAndParts) {
    EXPECT_EQ(DefaultPstPath(u"/home/a/Documents", u"Tarnid", {u"lab"}),
              u"/home/a/Documents/Microsoft/Outlook/Tarnid-lab.pst");
    // Covers two edge cases at once: the folder's own trailing separator is not doubled, and an
    // empty part adds no '-'.
    EXPECT_EQ(DefaultPstPath(u"/home/a/Documents/", u"Tarnid", {u""}), u"/home/a/Documents/Microsoft/Outlook/Tarnid.pst");
    EXPECT_EQ(DefaultPstPath(u"/d", u"S", {u"alice", u"lab"}), u"/d/Microsoft/Outlook/S-alice-lab.pst");
    EXPECT_EQ(DefaultPstPath(u"/d", u"S", {u"", u"lab"}), u"/d/Microsoft/Outlook/S-lab.pst");
    EXPECT_EQ(DefaultPstFolder(u"/d/"), u"/d/Microsoft/Outlook");
}

TEST(AutodiscoveryLibraryPathTest, OneSeparatorWhateverTheFolderEndsWith) {
    EXPECT_EQ(AutodiscoveryLibraryPath("/opt/tarnid"), "/opt/tarnid/libzadHelper32.so");
    EXPECT_EQ(AutodiscoveryLibraryPath("/opt/tarnid/"), "/opt/tarnid/libzadHelper32.so");
    EXPECT_EQ(AutodiscoveryLibraryPath(""), "");
}

}  // namespace
}  // namespace sorvan

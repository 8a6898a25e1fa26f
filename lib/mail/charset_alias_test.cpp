/*
 * Checks the alias table through its two public functions: sample names in both directions, then
 * the total number of keys and the names that must not be found. The samples mix upper and lower
 * case, so they also cover the comparison that ignores case.
 */
#include "lib/mail/charset_alias.h"

#include <gtest/gtest.h>

namespace sorvan {
namespace {

// A charset's expected value is the first row of its group, so reordering a group in the table
// breaks these cases.
TEST(CharsetAliasTest, AliasesMapToTheirCharsetAndCharsetsToTheirFirstAlias) {
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"5601", "EUC-KR"},
        {"KSC5601", "EUC-KR"},
        {"EUC-KR", "5601"},
        {"ascii", "us-ascii"},
        {"US-ASCII", "646"},
        {"cp-866", "IBM866"},
        {"ansi-1251", "windows-1251"},
        {"x-cp1251", "windows-1251"},
        {"windows-1251", "ansi-1251"},
        {"windows-1250", "cp1250"},
        {"windows-1258", "cp1258"},
        {"Latin1", "ISO-8859-1"},
        {"iso-8859-1", "cp819"},
        {"csiso88596i", "ISO-8859-6-I"},
        {"greek8", "ISO-8859-7"},
        {"ISO-8859-7", "csisolatingreek"},
        {"zh_cn.euc", "GB2312"},
        {"gb2312", "chinese"},
        {"windows-31j", "Shift_JIS"},
        {"iso-2022-jp-2", "ISO-2022-JP"},
        {"ISO-2022-JP", "csiso2022jp2"},
        {"ks_c_5601-1987", "x-windows-949"},
        {"utf-16be", "csunicode11"},
        {"x-iso-10646-ucs-4-le", "UTF-32LE"},
        {"UTF-8", "unicode-1-1-utf-8"},
        {"csviscii", "VISCII"},
    };
    for (const auto& c : cases) {
        const char* found = CharsetAliasLookup(c.name);
        // Ends the whole test at the first name not found, so the cases after it are not run.
        ASSERT_NE(found, nullptr) << c.name;
        EXPECT_STREQ(found, c.expected) << c.name;
    }
}

// The total is a fixed number and has to change with each row added; a duplicate alias would leave
// it lower than expected.
TEST(CharsetAliasTest, TableHoldsEveryAliasAndCharsetOnce) {
    // 158 aliases and the 55 charsets they stand for.
    EXPECT_EQ(CharsetAliasKeyCount(), 213u);
    EXPECT_EQ(CharsetAliasLookup("x-unknown"), nullptr);
    EXPECT_EQ(CharsetAliasLookup(""), nullptr);
    EXPECT_EQ(CharsetAliasLookup(nullptr), nullptr);
}

}  // namespace
}  // namespace sorvan

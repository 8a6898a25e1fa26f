#include "lib/mail/charset_converter.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/mail/charset_alias.h"

namespace sorvan {
namespace {

// The converter ICU itself opens for a name, by its canonical name; empty when it opens none.
std::string IcuOpens(const char* name, UErrorCode* error) {
    *error = U_ZERO_ERROR;
    ConverterPtr converter(ucnv_open(name, error));
    if (U_FAILURE(*error)) {
        return {};
    }
    UErrorCode ignored = U_ZERO_ERROR;
    return ucnv_getName(converter.get(), &ignored);
}

std::string Opened(const ConverterPtr& converter) {
    UErrorCode ignored = U_ZERO_ERROR;
    return converter ? ucnv_getName(converter.get(), &ignored) : "";
}

TEST(CharsetConverterTest, NamesIcuLacksAreRetriedUnderTheirAlias) {
    const char* names[] = {"utf-8",       "ISO-8859-2",        "csiso88598e",   "csiso88596e",
                           "zh_tw-euc",   "x-euc-tw",          "ecma-cyrillic", "T.61-8bit",
                           "VIQR",        "csviscii",          "IBM864i",       "864i",
                           "x-cp1250",    "ansi-1251",         "x-windows-949", "ks_c_5601-1987",
                           "x-mac-roman", "unicode-1-1-utf-8", "x-unknown",     "windows-1258"};
    int throughAlias = 0;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        UErrorCode direct;
        const std::string icu = IcuOpens(name, &direct);
        UErrorCode error;
        const ConverterPtr converter = OpenCharsetConverter(name, &error);
        if (!icu.empty()) {
            EXPECT_EQ(Opened(converter), icu);
            continue;
        }
        ASSERT_EQ(direct, U_FILE_ACCESS_ERROR);
        const char* alias = CharsetAliasLookup(name);
        if (alias == nullptr) {
            EXPECT_EQ(converter, nullptr);
            EXPECT_EQ(error, U_FILE_ACCESS_ERROR);
            continue;
        }
        UErrorCode viaAlias;
        const std::string expected = IcuOpens(alias, &viaAlias);
        EXPECT_EQ(Opened(converter), expected) << "alias " << alias;
        if (!expected.empty()) {
            ++throughAlias;
            EXPECT_TRUE(U_SUCCESS(error));
        } else {
            EXPECT_EQ(error, viaAlias);
        }
    }
    EXPECT_GT(throughAlias, 0) << "no name of the sample took the alias path";
}

TEST(CharsetConverterTest, Gb2312IsAlwaysOpenedAsGb18030) {
    UErrorCode expectedError;
    const std::string gb18030 = IcuOpens("GB18030", &expectedError);
    ASSERT_FALSE(gb18030.empty());
    for (const char* name : {"GB2312", "gb2312", "Gb2312"}) {
        UErrorCode error;
        EXPECT_EQ(Opened(OpenCharsetConverter(name, &error)), gb18030) << name;
    }
}

TEST(CharsetConverterTest, MalformedNamesNeverReachTheLibrary) {
    // ICU would open its default converter for the first two and read options or a package path
    // out of the others.
    const char* names[] = {nullptr,          "",      "utf-8,version=1", "../../tmp/x",
                           "icudt72l/utf-8", "utf 8", "utf-8\r\n",       "utf-8*en"};
    for (const char* name : names) {
        UErrorCode error;
        EXPECT_EQ(OpenCharsetConverter(name, &error), nullptr) << (name != nullptr ? name : "(null)");
        EXPECT_EQ(error, U_ILLEGAL_ARGUMENT_ERROR);
    }
}

}  // namespace
}  // namespace sorvan

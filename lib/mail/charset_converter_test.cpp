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
    // Under every name of GB 2312, some of which would open the library's double-byte table that
    // reads no ASCII.
    for (const char* name : {"GB2312", "gb2312", "Gb2312", "chinese", "csISO58GB231280", "gb_2312-80", "iso-ir-58",
                             "EUC-CN", "gb2312-1980"}) {
        UErrorCode error;
        EXPECT_EQ(Opened(OpenCharsetConverter(name, &error)), gb18030) << name;
        EXPECT_EQ(CharsetConverterName(name), gb18030) << name;
    }
    EXPECT_EQ(CharsetConverterName("x-unknown"), "");
}

// Text by its charset: the converter of the name, U+FFFD for what the charset does not define; no
// charset, US-ASCII or an unknown one read as undeclared text, UTF-8 when it is, else Windows-1252.
TEST(CharsetConverterTest, TextIsReadByItsCharsetOrAsUndeclared) {
    struct Case {
        const char* charset;
        std::string bytes;
        std::u16string text;
    };
    const Case cases[] = {
        {"gb2312", "\xD5\xE2\xCA\xC7", u"\u8FD9\u662F"},
        {"chinese", "a\xD5\xE2", u"a\u8FD9"},
        {"euc-kr", "\xC7\xD1", u"\uD55C"},
        {"iso-2022-jp", "\x1B$B$3\x1B(B", u"\u3053"},
        {"utf-16", std::string("\xFF\xFE" "a\0", 4), u"a"},
        {"iso-8859-1", "\x80", u"\u0080"},
        {"windows-1252", "\x80", u"\u20AC"},
        {"iso-8859-6", "\xA1", u"\uFFFD"},  // undefined in the charset, as Python replaces it
        {"utf-8", "a\xFF" "b", u"a\uFFFDb"},
        {"", "Gr\xC3\xBC\xC3\x9F" "e", u"Gr\u00FC\u00DF" "e"},
        {"US-ASCII", "\x93q\x94", u"\u201Cq\u201D"},
        {"x-unknown", "caf\xC3\xA9", u"caf\u00E9"},
        {"x-unknown", "caf\xE9", u"caf\u00E9"},
        {"", "", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.charset) + ": " + c.bytes);
        EXPECT_EQ(CharsetTextToUtf16(c.bytes, c.charset), c.text);
    }
    EXPECT_EQ(UndeclaredTextToUtf8("\x93q\x94"), "\xE2\x80\x9Cq\xE2\x80\x9D");
    EXPECT_EQ(UndeclaredTextToUtf8("K\xC3\xB6ln"), "K\xC3\xB6ln");
    EXPECT_EQ(FallbackTextToUtf16("\xC3\xB6"), u"\u00C3\u00B6");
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

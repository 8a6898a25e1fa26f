/*
 * Checks pairs of texts that must convert into each other, an embedded NUL among them, and then
 * malformed input in each direction.
 */
#include "platform/win32/utf.h"

#include <gtest/gtest.h>

namespace win32 {
namespace {

TEST(UtfTest, ConvertsBothWaysAndReplacesMalformedSequences) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {"\xC3\xA9\xE4\xB8\xAD", u"\u00e9\u4e2d"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
        EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
    }
    // A bad sequence costs only its lead byte, so the bytes after it are decoded alone and fail as
    // well: three bytes give three U+FFFD.
    const struct {
        std::string input;
        std::u16string expected;
    } malformed[] = {
        {"\xC3", u"\ufffd"},                 // truncated
        {"\xC0\xAF", u"\ufffd\ufffd"},       // overlong
        {"\xED\xA0\x80", u"\ufffd\ufffd\ufffd"},  // a surrogate in UTF-8
        {"\xF4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},  // past U+10FFFF
        {"a\xFFz", u"a\ufffdz"},
    };
    for (const auto& c : malformed) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Utf8ToUtf16(c.input), c.expected);
    }
    // A high surrogate at the end has no partner to look at; a low one in front must leave the `x`
    // after it alone.
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, static_cast<char16_t>(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(Utf16ToUtf8(std::u16string{static_cast<char16_t>(0xDC00), u'x'}), "\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace win32

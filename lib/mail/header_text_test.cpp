/*
 * Checks the header text helpers with tables of inputs and exact results, null and empty inputs
 * included.
 */
#include "lib/mail/header_text.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvan {
namespace {

TEST(HeaderTextTest, TrimTrailingBlanks) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {{"a b \t ", "a b"}, {" \t", ""}, {"", ""}, {"x", "x"}, {"x\r\n ", "x\r\n"}};
    for (const auto& c : cases) {
        std::string text = c.text;
        // The helper writes a zero into the string's own buffer and leaves its size as it was, so
        // the result is compared as a zero-terminated text.
        TrimTrailingBlanks(text.data());
        EXPECT_STREQ(text.c_str(), c.expected) << c.text;
    }
    TrimTrailingBlanks(nullptr);
}

TEST(HeaderTextTest, JoinStringsTakesUpToTenMoreTexts) {
    std::unique_ptr<char[]> joined;
    EXPECT_EQ(JoinStrings(&joined, "a", "b", "c", nullptr), 0);
    EXPECT_STREQ(joined.get(), "abc");
    EXPECT_EQ(JoinStrings(&joined, nullptr, "x", nullptr), 0);
    EXPECT_STREQ(joined.get(), "x");
    EXPECT_EQ(JoinStrings(&joined, "a", nullptr, "ignored", nullptr), 0);
    EXPECT_STREQ(joined.get(), "a");
    // "0" is the first text and "1" to "10" are the ten after it, so "11" is left out.
    EXPECT_EQ(JoinStrings(&joined, "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", nullptr), 0);
    EXPECT_STREQ(joined.get(), "012345678910");
}

// The cases pair each special character with the state that disarms it. In "a (\\) still comment)
// b" the escaped parenthesis does not close the comment, so removal goes on to the next one and
// leaves "a b".
TEST(HeaderTextTest, StripHeaderComments) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"a (note) b", "a b"},
        {"\"(x)\" y", "\"(x)\" y"},
        {"a (outer (inner) still) b", "a b"},
        {"a \\(no comment\\) b", "a \\(no comment\\) b"},
        {"a (\\) still comment) b", "a b"},
        {"x  \t  y", "x y"},
        {"\"keep   blanks\"", "\"keep   blanks\""},
        {"a \\  b", "a \\  b"},
        {"(lead)text", "text"},
        {"a ) b", "a ) b"},
        {"a (\"q\" in comment) b", "a b"},
        {"a (open", "a "},
        // Line breaks neither open nor close a quoted string, whether CR LF or a lone LF.
        {"\"q\"\n(c) x", "\"q\"\n x"},
        {"\"q\r\n\" (c) x", "\"q\r\n\" x"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::unique_ptr<char[]> stripped = StripHeaderComments(c.text);
        // Null is the answer to a null input only; an empty text must give an empty text, as the
        // last case asks.
        ASSERT_NE(stripped, nullptr);
        EXPECT_STREQ(stripped.get(), c.expected) << c.text;
    }
    EXPECT_EQ(StripHeaderComments(nullptr), nullptr);
}

}  // namespace
}  // namespace sorvan

#include "mapi/protocol/session/imap_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvan {
namespace {

struct ScanCase {
    const char* text;
    const char* pattern;
    int read;
    std::vector<std::uint32_t> numbers;
};

TEST(ImapTextTest, PatternsReadUnsignedNumbersOnly) {
    const ScanCase cases[] = {
        {"* VYNVERSION 8.1.3.0", "* VYNVERSION %u.%u.%u.%u", 4, {8, 1, 3, 0}},
        {"* VYNVERSION 8.1", "* VYNVERSION %u.%u.%u.%u", 2, {8, 1, 0, 0}},
        {"* VYNVERSION  8.1.3", "* VYNVERSION %u.%u.%u.%u", 3, {8, 1, 3, 0}},
        {"* VYNVERSION -8.1.3", "* VYNVERSION %u.%u.%u.%u", 0, {0, 0, 0, 0}},
        {"* USERID 4294967295", "* USERID %u", 1, {4294967295u}},
        {"* USERID 4294967296", "* USERID %u", 0, {0}},
        {"* USERID 12 and more", "* USERID %u", 1, {12}},
        {"* USERIDS 12", "* USERID %u", 0, {0}},
        {"", "* USERID %u", 0, {0}},
        {"* QUOTA \"\" (STORAGE 10 1000 MESSAGE 1 0)",
         "* QUOTA \"\" (STORAGE %u %u MESSAGE %u %u)",
         4,
         {10, 1000, 1, 0}},
        {"* QUOTA \"\" (STORAGE 10 1000)", "* QUOTA \"\" (STORAGE %u %u MESSAGE %u %u)", 2, {10, 1000, 0, 0}},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::uint32_t> numbers(c.numbers.size(), 0);
        EXPECT_EQ(ScanReplyNumbers(c.text, c.pattern, numbers), c.read);
        EXPECT_EQ(numbers, c.numbers);
    }
    // More conversions than outputs: the scan stops, nothing is written past them.
    std::uint32_t one[1] = {};
    EXPECT_EQ(ScanReplyNumbers("1 2", "%u %u", one), 1);
    EXPECT_EQ(one[0], 1u);
}

TEST(ImapTextTest, LeadingNumbers) {
    std::uint32_t value = 7;
    EXPECT_EQ(ReadReplyNumber("123abc", &value), 3u);
    EXPECT_EQ(value, 123u);
    value = 7;
    EXPECT_EQ(ReadReplyNumber("abc", &value), 0u);
    EXPECT_EQ(ReadReplyNumber("99999999999", &value), 0u);
    EXPECT_EQ(value, 7u);
}

TEST(ImapTextTest, QuotedStrings) {
    const struct {
        std::string_view text;
        bool quoted;
        const char* out;
    } cases[] = {
        {"Inbox", true, "\"Inbox\""},
        {"", true, "\"\""},
        {"a \"b\" \\c", true, "\"a \\\"b\\\" \\\\c\""},
        {"Entw\xc3\xbcrfe", true, "\"Entw\xc3\xbcrfe\""},
        {"a\r\nb", false, "x"},
        {"a\nb", false, "x"},
        {std::string_view("a\0b", 3), false, "x"},
    };
    for (const auto& c : cases) {
        std::string out = c.quoted ? "" : "x";
        EXPECT_EQ(AppendQuotedString(&out, c.text), c.quoted) << c.out;
        EXPECT_EQ(out, c.out);
    }
}

}  // namespace
}  // namespace sorvan

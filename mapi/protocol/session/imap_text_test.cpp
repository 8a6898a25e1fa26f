/*
 * Pins down the reply readers and command writers with tables of inputs and exact results, many of
 * them malformed replies or text that needs quoting. Output values are set beforehand to known
 * fillers, so the tests also notice a write that should not have happened. The argument and UID
 * set tests build a fresh CommandBuffer for each case, call Init before appending, and compare the
 * complete text.
 */
#include "mapi/protocol/session/imap_text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "mapi/protocol/command/command_buffer.h"

namespace sorvan {
namespace {

// `numbers` has two uses: its size sets how many outputs the scan gets, and its values are what
// they must hold afterwards. A 0 past the first `read` entries means the output was not written.
struct ScanCase {
    const char* text;
    const char* pattern;
    int read;
    std::vector<std::uint32_t> numbers;
};

// The version rows show partial reads: "8.1" stops at the missing second dot and returns 2. The
// USERID rows sit on both sides of the 32-bit limit, 4294967295 being read and 4294967296 refused.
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
        // Outputs start at zero, so a refused number shows up as a 0 left in place.
        std::vector<std::uint32_t> numbers(c.numbers.size(), 0);
        EXPECT_EQ(ScanReplyNumbers(c.text, c.pattern, numbers), c.read);
        EXPECT_EQ(numbers, c.numbers);
    }
    // More conversions than outputs: the scan stops, nothing is written past them.
    std::uint32_t one[1] = {};
    // The single output takes the 1; the second conversion finds no room and ends the scan with a
    // count of 1.
    EXPECT_EQ(ScanReplyNumbers("1 2", "%u %u", one), 1);
    EXPECT_EQ(one[0], 1u);
}

TEST(ImapTextTest, LeadingNumbers) {
    std::uint32_t value = 7;
    EXPECT_EQ(ReadReplyNumber("123abc", &value), 3u);
    EXPECT_EQ(value, 123u);
    // Reset to 7 so that the last check proves neither failed call wrote to it, whether for lack
    // of a digit or for a value too large.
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
        // Rejected texts start from "x" and must still hold exactly "x", which shows that not even
        // the opening quote was appended.
        std::string out = c.quoted ? "" : "x";
        EXPECT_EQ(AppendQuotedString(&out, c.text), c.quoted) << c.out;
        EXPECT_EQ(out, c.out);
    }
}

// A caller's text stays one argument: an atom as it is, anything else quoted, or as a literal when
// a byte needs one.
TEST(ImapTextTest, ArgumentsAreAtomsOnlyWhenTheyAreAtoms) {
    const struct {
        std::string_view text;
        std::string_view sent;
    } cases[] = {
        {"IPF.Note", "IPF.Note"},
        {"bob@example.com", "bob@example.com"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"x)", "\"x)\""},
        {"50%", "\"50%\""},
        {"{5}", "\"{5}\""},
        {"a\"b", "{3+}\r\na\"b"},
        {"a\\b", "{3+}\r\na\\b"},
        {"a\r\nB LOGOUT", "{11+}\r\na\r\nB LOGOUT"},
        {std::string_view("a\0b", 3), std::string_view("{3+}\r\na\0b", 9)},
        {"p\xc3\xa4ss", "{5+}\r\np\xc3\xa4ss"},
        {"\x7f", "\"\x7f\""},
        {"a\tb", "\"a\tb\""},
    };
    // The rows cover the three forms an argument can take. A blank, a parenthesis, '%', a tab or
    // 0x7F leads to quotes, while a quote, a backslash, CR, LF, NUL or a byte from 0x80 up leads
    // to a literal. "a\r\nB LOGOUT" goes out with the length 11 in front, so its line break counts
    // as data and starts no new command.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sent));
        CommandBuffer command;
        command.Init();
        AppendArgument(&command, c.text);
        EXPECT_EQ(command.Text(), c.sent);
        // Only an atom is sent unchanged, so comparing the input with the sent text gives the
        // expected IsImapAtom result without another column.
        EXPECT_EQ(IsImapAtom(c.text), c.text == c.sent);
    }
}

TEST(ImapTextTest, UidSetsWriteRunsAsRanges) {
    const struct {
        std::vector<std::uint32_t> uids;
        std::string_view sent;
    } cases[] = {
        {{}, ""},
        {{7}, "7"},
        {{7, 8}, "7:8"},
        {{1, 2, 3, 5, 7, 8, 9, 20}, "1:3,5,7:9,20"},
        {{2, 4, 6}, "2,4,6"},
        // The largest UID ends a run; no wrap to 0 joins it to anything.
        {{0xFFFFFFFEu, 0xFFFFFFFFu}, "4294967294:4294967295"},
        {{1, 0xFFFFFFFFu}, "1,4294967295"},
    };
    // An empty list must append nothing, and a lone UID must appear without a colon. Two
    // neighbours already form a range, "7:8".
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sent));
        CommandBuffer command;
        command.Init();
        AppendUidSet(&command, c.uids);
        EXPECT_EQ(command.Text(), c.sent);
    }
}

// `found` is the sum of the resource flags: 1 for storage, 2 for messages, 3 for both. Rows
// expecting 0 cover a wrong root, a malformed list and an empty one; where the root's first line
// is unusable, a valid second line must not rescue it. In the row with X-FOO, its 8 and 9 are read
// and dropped, so MESSAGE still gets 3 and 4.
TEST(ImapTextTest, QuotaLinesOfTheRootAsked) {
    const struct {
        const char* name;
        std::string_view response;
        std::string_view root;
        int found;
        std::array<std::uint32_t, 4> numbers;
    } cases[] = {
        {"root \"\"", "* QUOTA \"\" (STORAGE 10 1000 MESSAGE 1 0)\r\nA1 OK\r\n", "", 3, {10, 1000, 1, 0}},
        {"named, quoted",
         "* QUOTA \"User quota\" (STORAGE 1 2 MESSAGE 3 4)\r\n",
         "User quota",
         3,
         {1, 2, 3, 4}},
        {"named, escaped", "* QUOTA \"a\\\"b\" (STORAGE 1 2 MESSAGE 3 4)\r\n", "a\"b", 3, {1, 2, 3, 4}},
        {"lower-case resources, other order",
         "* QUOTA q (message 3 4 storage 1 2)\r\n",
         "q",
         3,
         {1, 2, 3, 4}},
        {"another resource between",
         "* QUOTA q (STORAGE 1 2 X-FOO 8 9 MESSAGE 3 4)\r\n",
         "q",
         3,
         {1, 2, 3, 4}},
        {"storage only", "* QUOTA q (STORAGE 1 2)\r\n", "q", 1, {1, 2, 9, 9}},
        {"another root", "* QUOTA r (STORAGE 1 2 MESSAGE 3 4)\r\n", "q", 0, {9, 9, 9, 9}},
        {"after another line",
         "* QUOTAROOT INBOX q\r\n* QUOTA q (STORAGE 1 2 MESSAGE 3 4)\r\n",
         "q",
         3,
         {1, 2, 3, 4}},
        {"not at a line start", "* OK * QUOTA q (STORAGE 1 2 MESSAGE 3 4)\r\n", "q", 0, {9, 9, 9, 9}},
        {"list across lines", "* QUOTA q (STORAGE 1 2\r\n MESSAGE 3 4)\r\n", "q", 0, {9, 9, 9, 9}},
        {"number past 32 bits", "* QUOTA q (STORAGE 1 4294967296 MESSAGE 3 4)\r\n", "q", 0, {9, 9, 9, 9}},
        {"literal past the response", "* QUOTA {40}\r\nq (STORAGE 1 2)\r\n", "q", 0, {9, 9, 9, 9}},
        {"number followed by a letter", "* QUOTA \"\" (STORAGE 1 2x MESSAGE 3 4)\r\n", "", 0, {9, 9, 9, 9}},
        {"usage followed by a letter", "* QUOTA q (STORAGE 1x 2 MESSAGE 3 4)\r\n", "q", 0, {9, 9, 9, 9}},
        {"resource without its limit", "* QUOTA q (STORAGE 1 2 MESSAGE 3)\r\n", "q", 0, {9, 9, 9, 9}},
        {"several blanks between", "* QUOTA q ( STORAGE  1 2  MESSAGE 3  4 )\r\n", "q", 3, {1, 2, 3, 4}},
        {"empty list", "* QUOTA q ()\r\n* QUOTA q (STORAGE 1 2)\r\n", "q", 0, {9, 9, 9, 9}},
        {"the first line of the root decides",
         "* QUOTA q (STORAGE 1 2x)\r\n* QUOTA q (STORAGE 5 6 MESSAGE 7 8)\r\n",
         "q",
         0,
         {9, 9, 9, 9}},
        {"first line of the root without its list",
         "* QUOTA q\r\n* QUOTA q (STORAGE 5 6 MESSAGE 7 8)\r\n",
         "q",
         0,
         {9, 9, 9, 9}},
        {"a later line of the root is not read",
         "* QUOTA r (STORAGE 1 2)\r\n* QUOTA q (MESSAGE 3 4)\r\n* QUOTA q (STORAGE 5 6 MESSAGE 7 8)\r\n",
         "q",
         2,
         {9, 9, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 9s mark slots that must stay untouched: a storage-only line ends as 1, 2, 9, 9, and
        // a refused line leaves all four.
        std::array<std::uint32_t, 4> numbers = {9, 9, 9, 9};
        EXPECT_EQ(ReadQuotaReply(c.response, c.root, numbers), c.found);
        EXPECT_EQ(numbers, c.numbers);
    }
}

}  // namespace
}  // namespace sorvan

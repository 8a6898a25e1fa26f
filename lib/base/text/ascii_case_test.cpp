/*
 * Checks the ASCII case helpers against the C library and against fixed tables. The byte and
 * comparison tests take their expected values from tolower, toupper, isupper, islower, strcasecmp
 * and strncasecmp, while the searches and in-place folds have theirs written out. Bytes above 0x7F
 * recur throughout, because folding must leave them alone.
 */
#include "lib/base/text/ascii_case.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <cctype>
#include <string>
#include <string_view>

namespace sorvan {
namespace {

// The C library in the "C" locale folds exactly the ASCII letters: it is the reference for
// every byte value.
TEST(AsciiCaseTest, FoldsEveryByteAsTheCLibrary) {
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        // The cast to unsigned char matters where char is signed: byte 0xC4 would otherwise be -60
        // and not the 196 that tolower returns.
        EXPECT_EQ(static_cast<unsigned char>(AsciiLower(c)), std::tolower(b)) << b;
        EXPECT_EQ(static_cast<unsigned char>(AsciiUpper(c)), std::toupper(b)) << b;
        EXPECT_EQ(IsAsciiUpper(c), std::isupper(b) != 0) << b;
        EXPECT_EQ(IsAsciiLower(c), std::islower(b) != 0) << b;
    }
}

// strcasecmp promises only the sign of its result, so both sides are reduced to -1, 0 or 1 before
// they are compared.
int Sign(int value) {
    return (value > 0) - (value < 0);
}

TEST(AsciiCaseTest, ComparesAsStrcasecmp) {
    // "[", "_" and "`" lie between 'Z' and 'a', so their order against letters shows which way the
    // comparison folds: "_" (0x5F) sorts before "a" (0x61) but after "A" (0x41). 0xC4 and 0xE4
    // differ by 0x20 as a letter pair does, yet must stay different.
    const char* const texts[] = {"",       "a",   "A",   "b",   "ab",      "AB",       "aB\xC4",
                                 "ab\xE4", "Z",   "[",   "_",   "`",       "{",        "\x80",
                                 "\xFF",   "abc", "ABD", "ab ", "Content", "CONTENT-", "content-type"};
    for (const char* a : texts) {
        for (const char* b : texts) {
            SCOPED_TRACE(std::string(a) + " / " + b);
            EXPECT_EQ(Sign(AsciiCompareIgnoreCase(a, b)), Sign(::strcasecmp(a, b)));
            EXPECT_EQ(AsciiEqualIgnoreCase(a, b), ::strcasecmp(a, b) == 0);
            EXPECT_EQ(AsciiLessIgnoreCase()(a, b), ::strcasecmp(a, b) < 0);
            const std::size_t n = std::string_view(b).size();
            // For an empty b, n is 0 and strncasecmp gives 0, so every text starts with the empty
            // one.
            EXPECT_EQ(AsciiStartsWithIgnoreCase(a, b),
                      ::strncasecmp(a, b, n) == 0 && std::string_view(a).size() >= n);
        }
    }
}

TEST(AsciiCaseTest, FindsPartsAndEnds) {
    struct Case {
        std::string_view text;
        std::string_view part;
        bool contains;
        bool endsWith;
    };
    // The last row holds a UTF-8 letter in both cases; its second bytes, 0xA9 and 0x89, are not
    // ASCII and so do not match.
    const Case cases[] = {
        {"* CAPABILITY IMAP4rev1 auth=gssapi", "AUTH=GSSAPI", true, true},
        {"* CAPABILITY IMAP4rev1 AUTH=GSSAPI ACL", " acl", true, true},
        {"C:\\WINDOWS\\Explorer.EXE", "explorer.exe", true, true},
        {"explorer.exe.bak", "EXPLORER.EXE", true, false},
        {"ab", "abc", false, false},
        {"", "", true, true},
        {"x", "", true, true},
        {"caf\xC3\xA9", "CAF\xC3\x89", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.part));
        EXPECT_EQ(AsciiContainsIgnoreCase(c.text, c.part), c.contains);
        EXPECT_EQ(AsciiEndsWithIgnoreCase(c.text, c.part), c.endsWith);
    }
}

TEST(AsciiCaseTest, FoldsTextsInPlace) {
    // '@', '[', '`' and '{' are the direct neighbours of the two letter ranges and catch a bound
    // that is off by one.
    std::string text("Hello, W\xC3\x96RLD \x7F@[`{");
    AsciiLowerInPlace(text.data(), text.size());
    EXPECT_EQ(text, "hello, w\xC3\x96rld \x7F@[`{");
    AsciiUpperInPlace(text.data(), text.size());
    EXPECT_EQ(text, "HELLO, W\xC3\x96RLD \x7F@[`{");
}

static_assert(AsciiEqualIgnoreCase("Content-Type", "CONTENT-TYPE"));
// '[' (0x5B) and '{' (0x7B) differ only in the bit that separates the letter cases, so a fold that
// set this bit blindly would make them equal.
static_assert(!AsciiEqualIgnoreCase("[", "{"));

}  // namespace
}  // namespace sorvan

/*
 * Tests the code-page conversions in both directions, their error reports, the handling of
 * terminated input and the settable ANSI code page. Narrow and Wide wrap the usual pair of calls,
 * one for the length and one for the text, and the table-driven test runs its cases through them.
 * The other tests call the functions directly, because they look at return values, last errors or
 * buffer contents. The ANSI code page is shared by the whole process, so the test that changes it
 * has to put 1252 back.
 */
#include "platform/mapi/code_page.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/error.h"

namespace {

// The text must not be empty, since a length of 0 is refused. For UTF-8 the flag pointer has to be
// null or the call fails, so `used` then stays FALSE. The second call must return exactly the
// length the first one promised.
std::string Narrow(UINT codePage, const std::u16string& text, bool* usedDefault = nullptr) {
    BOOL used = FALSE;
    BOOL* usedArgument = codePage == CP_UTF8 ? nullptr : &used;
    const int length = static_cast<int>(text.size());
    const int needed =
        WideCharToMultiByte(codePage, 0, text.data(), length, nullptr, 0, nullptr, usedArgument);
    std::string out(static_cast<std::size_t>(needed), '\0');
    EXPECT_EQ(
        WideCharToMultiByte(codePage, 0, text.data(), length, out.data(), needed, nullptr, usedArgument),
        needed);
    if (usedDefault != nullptr) {
        *usedDefault = used != FALSE;
    }
    return out;
}

// The reverse of Narrow, without flags, so undefined bytes would show up as U+FFFD and not as a
// failure.
std::u16string Wide(UINT codePage, const std::string& bytes) {
    const int length = static_cast<int>(bytes.size());
    const int needed = MultiByteToWideChar(codePage, 0, bytes.data(), length, nullptr, 0);
    std::u16string out(static_cast<std::size_t>(needed), u'\0');
    EXPECT_EQ(MultiByteToWideChar(codePage, 0, bytes.data(), length, out.data(), needed), needed);
    return out;
}

TEST(CodePageTest, ConvertsBothWaysInTheCommonCodePages) {
    struct Case {
        UINT codePage;
        std::u16string text;
        std::string bytes;
        bool lossy;
    };
    // The cases cover single-byte, double-byte and UTF-8 pages. In the last one, 4 UTF-16 units
    // become 2 + 3 + 4 = 9 bytes, the surrogate pair giving the final four.
    const Case cases[] = {
        {20127, u"Hello", "Hello", false},
        {20127, u"caf\u00E9", "caf?", true},
        {1252, u"caf\u00E9 \u20AC", "caf\xE9 \x80", false},
        {1252, u"\u0416", "?", true},
        {1251, u"\u0416", "\xC6", false},
        {28591, u"\u00FF", "\xFF", false},
        {932, u"\u65E5", "\x93\xFA", false},
        {51949, u"\uD55C\uAD6D", "\xC7\xD1\xB1\xB9", false},
        {CP_UTF8, u"\u00E9\u20AC\U0001F600", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePage);
        bool used = false;
        EXPECT_EQ(Narrow(c.codePage, c.text, &used), c.bytes);
        EXPECT_EQ(used, c.lossy);
        // A lossy case cannot be read back: its '?' would return as a question mark and not as the
        // original character.
        if (!c.lossy) {
            EXPECT_EQ(Wide(c.codePage, c.bytes), c.text);
        }
    }
}

TEST(CodePageTest, TerminatedInputCountsTheTerminator) {
    char out[8];
    // Two letters and the terminator make 3.
    EXPECT_EQ(WideCharToMultiByte(20127, 0, u"ab", -1, out, sizeof out, nullptr, nullptr), 3);
    EXPECT_STREQ(out, "ab");
    WCHAR wide[8];
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "xyz", -1, wide, 8), 4);
    EXPECT_EQ(std::u16string(wide), u"xyz");
}

// A terminated text ends in a terminator whatever state a stateful code page is left in: texts of
// ISO-2022-JP whose two-byte run is never closed, one of them with an odd byte the NUL would pair
// with, and an escape the code page does not know.
TEST(CodePageTest, TerminatedInputEndsTerminatedInAStatefulCodePage) {
    struct Case {
        const char* text;
        std::u16string wide;
    };
    // ESC $ B starts the two-byte run, in which the bytes "0!" are U+4E9C; a single "0" left over
    // at the end becomes U+FFFD. The last case closes the run with ESC ( B, so its 'z' is plain
    // ASCII again.
    const Case cases[] = {
        {"\x1B$B0!", u"\u4E9C"},
        {"\x1B$B0", u"\uFFFD"},
        {"a\x1B$B0!0", u"a\u4E9C\uFFFD"},
        {"\x1B$B0!\x1B(Bz", u"\u4E9Cz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const int needed = MultiByteToWideChar(50220, 0, c.text, -1, nullptr, 0);
        ASSERT_EQ(needed, static_cast<int>(c.wide.size()) + 1);
        // Filled with 'x' so that a terminator the conversion failed to write would be noticed.
        std::u16string out(static_cast<std::size_t>(needed), u'x');
        ASSERT_EQ(MultiByteToWideChar(50220, 0, c.text, -1, out.data(), needed), needed);
        EXPECT_EQ(out, c.wide + u'\0');
    }
    // Whatever an unknown escape reads as, the text ends at its terminator.
    WCHAR wide[16];
    const int written = MultiByteToWideChar(50220, 0, "d\x1B(Ide", -1, wide, 16);
    ASSERT_GT(written, 0);
    // The last unit written is the terminator, and the size check shows that no other NUL comes
    // before it.
    EXPECT_EQ(wide[written - 1], 0);
    EXPECT_EQ(std::u16string(wide).size(), static_cast<std::size_t>(written - 1));
}

TEST(CodePageTest, ReportsFailuresThePlatformWay) {
    char out[2];
    // Cleared so that an error left over from earlier code cannot satisfy the first check.
    SetLastError(0);
    // Three bytes are needed and two are offered.
    EXPECT_EQ(WideCharToMultiByte(20127, 0, u"abc", 3, out, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(WideCharToMultiByte(20127, 0, u"abc", 0, out, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // 12345 has neither a DOS table nor an ICU name here.
    EXPECT_EQ(WideCharToMultiByte(12345, 0, u"abc", 3, out, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    BOOL used = FALSE;
    // UTF-8 refuses the flag pointer even though the text itself would convert.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, out, 2, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    WCHAR wide[4];
    // 0xC3 opens a two-byte sequence that never ends: an error under the flag, one U+FFFD without
    // it.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xC3", 1, wide, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC3", 1, wide, 4), 1);
    EXPECT_EQ(wide[0], 0xFFFD);

    // A high surrogate followed by 'a' is no pair. Without the flag it becomes the three bytes of
    // U+FFFD, which with the 'a' makes 4.
    const char16_t lone[] = {0xD800, u'a'};
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 2, out, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    char replaced[8];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 2, replaced, 8, nullptr, nullptr), 4);
    EXPECT_EQ(std::string(replaced, 4),
              "\xEF\xBF\xBD"
              "a");
}

TEST(CodePageTest, AnsiCodePageIsSettable) {
    EXPECT_EQ(GetACP(), 1252u);
    // A page that is not served is refused.
    EXPECT_FALSE(mapi::SetAnsiCodePage(4242));
    ASSERT_TRUE(mapi::SetAnsiCodePage(1251));
    char out[2];
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u0416", 1, out, 2, nullptr, nullptr), 1);
    EXPECT_EQ(out[0], '\xC6');
    // The thread's code page follows the process's.
    EXPECT_EQ(WideCharToMultiByte(CP_THREAD_ACP, 0, u"\u0416", 1, out, 2, nullptr, nullptr), 1);
    EXPECT_EQ(out[0], '\xC6');
    // Restores the default for the tests that follow in this process, and shows that CP_THREAD_ACP
    // follows this change too.
    ASSERT_TRUE(mapi::SetAnsiCodePage(1252));
    EXPECT_EQ(WideCharToMultiByte(CP_THREAD_ACP, 0, u"\u00E9", 1, out, 2, nullptr, nullptr), 1);
    EXPECT_EQ(out[0], '\xE9');
    WCHAR back[2];
    EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, "\xE9", 1, back, 2), 1);
    EXPECT_EQ(back[0], u'\u00E9');
    EXPECT_TRUE(IsValidCodePage(20127));
    EXPECT_EQ(mapi::CodePageOfCharset("EUC-KR"), 51949u);
    // The pseudo pages are accepted by the conversions but do not count as code pages themselves.
    EXPECT_FALSE(IsValidCodePage(CP_ACP));
    EXPECT_FALSE(IsValidCodePage(CP_THREAD_ACP));
}

TEST(CodePageTest, UserDefaultCharacterReplacesTheMissingOnes) {
    char out[4];
    BOOL used = FALSE;
    // One byte for the 'a' and one '#' for the character US-ASCII lacks.
    EXPECT_EQ(WideCharToMultiByte(20127, 0, u"a\u00E9", 2, out, 4, "#", &used), 2);
    EXPECT_EQ(std::string(out, 2), "a#");
    EXPECT_TRUE(used);
}

}  // namespace

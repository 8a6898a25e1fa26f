/*
 * Runs the formatter through FormatToString, which returns the text, and FormatText, which fills a
 * bounded buffer and returns a length, or -1 on failure. Well-formed formats are passed as
 * literals, so their argument types must also satisfy the compile-time check. Malformed ones go
 * through RuntimeFormat, which skips that check and lets the formatter itself refuse them. The
 * tests share no state and can run in any order.
 */
#include "lib/base/text/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace sorvan {
namespace {

TEST(FormatTest, PlatformDialectIntegers) {
    const std::uint64_t big = 18446744073709551615ULL;
    const std::int64_t negative = -9000000000LL;
    const std::uint32_t dword = 0xFFFFFFFF;
    // Larger than 32 bits can hold, so a conversion that read just the low half would print a
    // different number.
    const std::size_t pointerSized = 123456789012ULL;
    struct Case {
        std::string got;
        const char* expected;
    };
    // The h and hh cases keep the low bits of the argument: 70000 - 65536 = 4464 and 300 - 256 =
    // 44. A width taken from * precedes its value, so 4, 7 gives "   7". A precision of -1 taken
    // from * counts as no precision, which is why "abc" comes out whole.
    const Case cases[] = {
        {FormatToString("%I64u", big), "18446744073709551615"},
        {FormatToString("%I64d", negative), "-9000000000"},
        {FormatToString("%I64X", big), "FFFFFFFFFFFFFFFF"},
        {FormatToString("%5I64u|", std::uint64_t{42}), "   42|"},
        {FormatToString("%-5I64u|", std::uint64_t{42}), "42   |"},
        {FormatToString("%Iu", pointerSized), "123456789012"},
        {FormatToString("%zu", pointerSized), "123456789012"},
        {FormatToString("%I32u", dword), "4294967295"},
        // long is 32 bits in this dialect: %lu and %ld take a 32-bit argument.
        {FormatToString("%lu %ld", dword, -5), "4294967295 -5"},
        {FormatToString("%lX", 0xDEADBEEFu), "DEADBEEF"},
        {FormatToString("%08X (%s)", 0x80040111u, "MAPI_E_LOGON_FAILED"), "80040111 (MAPI_E_LOGON_FAILED)"},
        {FormatToString("%hd %hu", 70000, 70000), "4464 4464"},
        {FormatToString("%hhd", 300), "44"},
        {FormatToString("%lld %llu", -1LL, 2ULL), "-1 2"},
        {FormatToString("%*d|%-*d|", 4, 7, 3, 8), "   7|8  |"},
        {FormatToString("%.*s|", 3, "abcdef"), "abc|"},
        {FormatToString("%.*s|", -1, "abc"), "abc|"},
        {FormatToString("100%%"), "100%"},
        {FormatToString("%c%c", 'o', 'k'), "ok"},
        {FormatToString("%5.2f", 3.14159), " 3.14"},
        {FormatToString("%s", static_cast<const char*>(nullptr)), "(null)"},
        {FormatToString("%02d:%02d:%02d.%03d", 4, 5, 6, 7), "04:05:06.007"},
        {FormatToString("{%5d, %5I64u - %-16s}", 42, std::uint64_t{7}, "mainThread"),
         "{   42,     7 - mainThread      }"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(FormatTest, WideTextAndPointers) {
    // The last character takes two UTF-16 units, so the conversion has to join a surrogate pair
    // into one UTF-8 sequence.
    const char16_t wide[] = u"Gr\u00fc\u00dfe \U0001F600";
    EXPECT_EQ(FormatToString("%S", wide), "Gr\u00fc\u00dfe \U0001F600");
    EXPECT_EQ(FormatToString("%ls", wide), "Gr\u00fc\u00dfe \U0001F600");
    EXPECT_EQ(FormatToString("%ws", wide), "Gr\u00fc\u00dfe \U0001F600");
    EXPECT_EQ(FormatToString("[%8S]", u"ab"), "[      ab]");
    EXPECT_EQ(FormatToString("%.3S", u"abcdef"), "abc") << "the precision counts UTF-16 units";
    // 0xD800 is the first half of a pair with no second half after it. It becomes U+FFFD, and the
    // 'b' behind it must not be swallowed.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(FormatToString("%S", lone), "a\uFFFDb");
    EXPECT_EQ(FormatToString("%C", static_cast<int>(u'\u00e9')), "\u00e9");
    EXPECT_EQ(FormatToString("%S", static_cast<const char16_t*>(nullptr)), "(null)");
    EXPECT_EQ(FormatToString("%p", reinterpret_cast<void*>(std::uintptr_t{0x12FF7C})), "000000000012FF7C");
}

TEST(FormatTest, BoundedBufferAndLengths) {
    char buffer[8];
    // The result is the length of the whole text, 12, while the 8 bytes hold the first 7
    // characters and the terminator. A caller detects a cut by comparing the result with the size.
    EXPECT_EQ(FormatText(buffer, sizeof buffer, "%s-%d", "abcdef", 12345), 12);
    EXPECT_STREQ(buffer, "abcdef-");
    // One byte has room for the terminator alone.
    EXPECT_EQ(FormatText(buffer, 1, "%d", 5), 1);
    EXPECT_STREQ(buffer, "");
    // With size 0 nothing is written, so a null buffer serves to measure a text.
    EXPECT_EQ(FormatText(nullptr, 0, "%d", 12345), 5);
    const std::string longText(1000, 'z');
    EXPECT_EQ(FormatToString("<%s>", longText.c_str()), "<" + longText + ">");
}

TEST(FormatTest, WritesNothingThroughArgumentsAndRejectsMalformedSpecs) {
    int target = 7;
    // %n uses up its argument but stores no count through it, so target keeps its 7.
    EXPECT_EQ(FormatToString("ab%ncd", &target), "abcd");
    EXPECT_EQ(target, 7);
    char buffer[32];
    // The text before the fault stays in the buffer, terminated, although the call fails.
    EXPECT_EQ(FormatText(buffer, sizeof buffer, RuntimeFormat("ok %"), 1), -1);
    EXPECT_STREQ(buffer, "ok ");
    EXPECT_EQ(FormatText(buffer, sizeof buffer, RuntimeFormat("x%yz"), 1), -1);
    // Unlike the buffer form, the string form drops the "x" formatted before the fault.
    EXPECT_EQ(FormatToString(RuntimeFormat("x%k")), "");
}

TEST(FormatTest, ShortLengthMakesTextNarrow) {
    const char16_t wide[] = u"wide";
    // The h prefix overrides the wide default of %S, while the plain %S beside it still reads
    // UTF-16.
    EXPECT_EQ(FormatToString("%hs|%hS|%S", "ab", "cd", wide), "ab|cd|wide");
    EXPECT_EQ(FormatToString("%hC%hc%C", 'x', 'y', static_cast<int>(u'\u00e9')), "xy\u00e9");
}

TEST(FormatTest, NullFormatGivesEmptyTextAndFails) {
    // Filled beforehand so that the empty text shows the failing call wrote a terminator.
    char buffer[8] = "old";
    EXPECT_EQ(FormatText(buffer, sizeof buffer, nullptr), -1);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(FormatToString(nullptr), "");
}

}  // namespace
}  // namespace sorvan

/*
 * Tests the buffer formatters and decimal writers at the sizes where a text just fits, is one
 * character too long or has no room at all. The table tests write into a GuardedBuffer with a size
 * smaller than the real array, then check the result, the text and the bytes beyond that size.
 * Where the last error is checked after a success or a cut, it is cleared first, so that the value
 * read belongs to the call under test.
 */
#include "lib/base/text/buffer_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/win32/error.h"

namespace sorvan {
namespace {

// A buffer whose bytes past the size handed out must stay untouched.
struct GuardedBuffer {
    // Larger than every size the tables hand out, so a write past the end lands in bytes that are
    // checked.
    static constexpr std::size_t kTotal = 80;
    char bytes[kTotal];
    GuardedBuffer() { std::memset(bytes, '#', sizeof bytes); }
    // The offset is the size given to the function under test; 0 demands that nothing was written.
    bool UntouchedFrom(std::size_t offset) const {
        for (std::size_t i = offset; i < kTotal; ++i) {
            if (bytes[i] != '#') {
                return false;
            }
        }
        return true;
    }
};

TEST(FormatToBufferTest, CutsAtTheSizeAndReturnsTheWholeLength) {
    struct Case {
        std::size_t size;
        const char* format;
        const char* argument;
        int result;
        const char* text;
    };
    // Six characters need size 7. At size 6 the text loses its last letter, yet the result stays
    // 6, which is how a caller notices the cut.
    const Case cases[] = {
        {4, "%s", "abcdef", 6, "abc"}, {7, "%s", "abcdef", 6, "abcdef"}, {6, "%s", "abcdef", 6, "abcde"},
        {1, "%s", "abcdef", 6, ""},    {16, "<%s>", "", 2, "<>"},        {16, "%-5s|", "ab", 6, "ab   |"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        GuardedBuffer buffer;
        // The format comes from the table at run time, so it cannot go through the compile-time
        // check that a literal gets.
        EXPECT_EQ(FormatToBuffer(buffer.bytes, c.size, RuntimeFormat(c.format), c.argument), c.result);
        EXPECT_STREQ(buffer.bytes, c.text);
        EXPECT_TRUE(buffer.UntouchedFrom(c.size));
    }
}

TEST(FormatToBufferTest, SpeaksThePlatformDialectAndCutsNumbersToTheirLeadingDigits) {
    char buffer[32];
    // 20 digits, the slash and "-5" make 23 characters.
    EXPECT_EQ(FormatToBuffer(buffer, sizeof buffer, "%I64u/%I64d", std::uint64_t{18446744073709551615ULL},
                             std::int64_t{-5}),
              23);
    EXPECT_STREQ(buffer, "18446744073709551615/-5");
    // A four-digit counter in a five-byte field: 10000 keeps its first four digits.
    char field[5];
    EXPECT_EQ(FormatToBuffer(field, sizeof field, "%04u", 10000u), 5);
    EXPECT_STREQ(field, "1000");
    // The padded "0007" and its terminator fill the five bytes exactly.
    EXPECT_EQ(FormatToBuffer(field, sizeof field, "%04u", 7u), 4);
    EXPECT_STREQ(field, "0007");
}

TEST(FormatToBufferTest, MeasuresWithoutABufferAndFailsOnBadFormats) {
    EXPECT_EQ(FormatToBuffer(nullptr, 0, "%d-%d", 123, 45), 6);
    // The size of 100 must be ignored for a null buffer; only the length of "123" comes back.
    EXPECT_EQ(FormatToBuffer(nullptr, 100, "%d", 123), 3);
    char buffer[16] = "old";
    SetLastError(0);
    // 'k' is no conversion letter. The text before the '%' stays in the buffer, but the result is
    // 0 and not 2.
    EXPECT_EQ(FormatToBuffer(buffer, sizeof buffer, RuntimeFormat("ab%k"), 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_STREQ(buffer, "ab");
    SetLastError(0);
    // A null format reads no arguments, so it passes the compile-time check without RuntimeFormat.
    EXPECT_EQ(FormatToBuffer(buffer, sizeof buffer, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_STREQ(buffer, "");
}

TEST(SprintfToBufferTest, NeverWritesPastTheBufferAndFailsWhenTheTextIsCut) {
    struct Case {
        std::size_t size;
        int number;
        int result;
        const char* text;
    };
    // "value: " takes 7 characters, so 42 gives a length of 9 and needs size 10. Size 12 keeps 11
    // characters, which leaves four digits of 123456789.
    const Case cases[] = {
        {16, 42, 9, "value: 42"},
        {10, 42, 9, "value: 42"},  // exactly fits with its terminator
        {9, 42, -1, "value: 4"},   // one short: cut, and said so
        {12, 123456789, -1, "value: 1234"},
        {1, 1, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        GuardedBuffer buffer;
        SetLastError(0);
        EXPECT_EQ(SprintfToBuffer(buffer.bytes, c.size, "value: %d", c.number), c.result);
        EXPECT_STREQ(buffer.bytes, c.text);
        EXPECT_TRUE(buffer.UntouchedFrom(c.size));
        // A success must leave the last error as it was, here 0.
        EXPECT_EQ(GetLastError(), c.result < 0 ? ERROR_INSUFFICIENT_BUFFER : 0u);
    }
    GuardedBuffer untouched;
    // Size 0 has no room even for the terminator, so the call fails and leaves the buffer alone.
    EXPECT_EQ(SprintfToBuffer(untouched.bytes, 0, "abc"), -1);
    EXPECT_TRUE(untouched.UntouchedFrom(0));
    EXPECT_EQ(SprintfToBuffer(nullptr, 10, "abc"), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    char buffer[8];
    // A format that ends right after its '%' has no conversion letter and is malformed.
    EXPECT_EQ(SprintfToBuffer(buffer, sizeof buffer, RuntimeFormat("%")), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

TEST(FormatName64Test, KeepsAtMost63Characters) {
    char name[64];
    // 63 characters and the terminator fill the 64 bytes exactly.
    const std::string fits(63, 'n');
    EXPECT_EQ(FormatName64(name, "%s", fits.c_str()), 63);
    EXPECT_EQ(std::string(name), fits);
    SetLastError(0);
    // The '!' would be the 64th character. It alone is cut, so the buffer holds the same text as
    // before but the result is -1.
    EXPECT_EQ(FormatName64(name, "%s!", fits.c_str()), -1);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(name), fits);
    // "thread[" is 7 characters, the pointer always 16 and "]" one: 24 in all.
    EXPECT_EQ(FormatName64(name, "thread[%p]", reinterpret_cast<void*>(std::uintptr_t{0xABC})), 24);
    EXPECT_STREQ(name, "thread[0000000000000ABC]");
    EXPECT_EQ(FormatName64(name, "%sScheduler", "mainCron"), 17);
    EXPECT_STREQ(name, "mainCronScheduler");
}

TEST(UIntToTextTest, WritesDigitsOrTheLeadingOnesThatFit) {
    struct Case {
        std::size_t size;
        std::uint64_t value;
        int result;
        const char* text;
    };
    // Size 2 is the least that holds "0", and size 21 the least that holds the 20 digits of the
    // largest value. Size 1 leaves room for the terminator only.
    const Case cases[] = {
        {10, 0, 1, "0"},
        {2, 0, 1, "0"},
        {6, 12345, 5, "12345"},
        {5, 12345, -1, "1234"},
        {4, 12345, -1, "123"},
        {1, 7, -1, ""},
        {11, 4294967295u, 10, "4294967295"},
        {21, 18446744073709551615ULL, 20, "18446744073709551615"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        GuardedBuffer buffer;
        SetLastError(0);
        EXPECT_EQ(UIntToText(buffer.bytes, c.size, c.value), c.result);
        EXPECT_STREQ(buffer.bytes, c.text);
        EXPECT_TRUE(buffer.UntouchedFrom(c.size));
        EXPECT_EQ(GetLastError(), c.result < 0 ? ERROR_INSUFFICIENT_BUFFER : 0u);
    }
    GuardedBuffer buffer;
    // With size 0 the function returns before its first write, so not even a terminator appears.
    EXPECT_EQ(UIntToText(buffer.bytes, 0, 5), -1);
    EXPECT_TRUE(buffer.UntouchedFrom(0));
}

TEST(AppendDecimalTest, AppendsDigits) {
    std::string text = "n=";
    // The digits follow directly on what is there, with no separator: "n=" becomes "n=0" and then
    // "n=04294967295".
    AppendDecimal(text, 0);
    AppendDecimal(text, 4294967295u);
    text += ',';
    AppendDecimal(text, 18446744073709551615ULL);
    EXPECT_EQ(text, "n=04294967295,18446744073709551615");
}

}  // namespace
}  // namespace sorvan

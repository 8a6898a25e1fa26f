/*
 * Runs the listing against the converter library itself and compares the output with counts taken
 * from the same library, so the tests do not depend on which charsets it was built with. The
 * standard output is captured to compare it with the stream version.
 */
#include "lib/mail/charset_listing.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <string>

#include "lib/base/stream/string_stream.h"

namespace sorvan {
namespace {

// Advances by one character, so overlapping matches count too: "aa" occurs twice in "aaa".
int CountOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(CharsetListingTest, ListsEveryConverterWithItsAliases) {
    StringStream stream;
    EXPECT_GT(ListCharsets(stream), 0);
    const std::string text(stream.Text());
    EXPECT_TRUE(text.starts_with("\nConverter name:                     | Aliases:            \n" +
                                 std::string(71, '=') + "\n"));
    const std::int32_t converters = ucnv_countAvailable();
    // The line feed in the searched text ties each match to the end of a rule, giving one match
    // per converter.
    EXPECT_EQ(CountOf(text, std::string(71, '-') + "\n"), converters);
    std::uint32_t aliases = 0;
    for (std::int32_t i = 0; i < converters; ++i) {
        UErrorCode error = U_ZERO_ERROR;
        aliases += ucnv_countAliases(ucnv_getAvailableName(i), &error);
    }
    EXPECT_TRUE(text.ends_with("Number of supported charsets: " + std::to_string(converters) +
                               "\nTotal number of charset aliases: " + std::to_string(aliases) + "\n"));
    EXPECT_NE(text.find(".UTF-8                          |"), std::string::npos);
}

TEST(CharsetListingTest, PrintAndDumpGoToStandardOutput) {
    ::testing::internal::CaptureStdout();
    PrintCharsets();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    StringStream stream;
    ListCharsets(stream);
    // The capture is ended before the stream listing is made, so both texts are complete.
    EXPECT_EQ(printed, std::string(stream.Text()));

    const char bytes[] = "ab\n";
    ::testing::internal::CaptureStdout();
    DumpBytes(bytes, 3);
    const std::string dump = ::testing::internal::GetCapturedStdout();
    // The address differs from run to run, so the exact comparison starts after it. The length 3
    // leaves out the array's terminating NUL.
    EXPECT_EQ(dump.substr(dump.find(" L=")), " L=3\n<[ab\n]>\n");
    EXPECT_TRUE(dump.starts_with("A=0x")) << dump;
}

}  // namespace
}  // namespace sorvan

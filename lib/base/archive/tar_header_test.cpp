/*
 * Checks the numeric fields of tar headers in both directions. One test formats a row of boundary
 * values, compares the bytes with those of Python's tarfile and parses them back; the other feeds
 * the parser hand-written fields, good and bad, and gives the formatter a field too small for some
 * values.
 */
#include "lib/base/archive/tar_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib/base/testing/python_peer.h"
#include "lib/base/testing/run_tool.h"

namespace sorvan {
namespace {

using testing::PeerHex;

// Numeric fields of twelve bytes, written as Python's tarfile writes them in the GNU format and
// read back both ways.
TEST(TarHeaderTest, NumbersMatchPythonsTarfile) {
    // kTarOctalSizeLimit fills all 11 octal digits; one more no longer fits, so from there on the
    // base-256 form is tested.
    const std::int64_t values[] = {0,
                                   1,
                                   0755,
                                   kTarOctalSizeLimit,
                                   kTarOctalSizeLimit + 1,
                                   (std::int64_t{1} << 40) + 3,
                                   std::int64_t{0x7FFFFFFFFFFFFFFF}};
    std::string script = "import tarfile\n";
    for (const std::int64_t value : values) {
        script += "print(tarfile.itn(" + std::to_string(value) + ", 12, tarfile.GNU_FORMAT).hex())\n";
    }
    const auto result = testing::RunTool(SORVAN_PYTHON3, {"-c", script});
    ASSERT_TRUE(result.Succeeded()) << result.err;
    std::string expected;
    for (const std::int64_t value : values) {
        char field[12];
        ASSERT_TRUE(FormatTarNumber(field, value));
        // One hex line per value in the order of the script's print calls, so a single comparison
        // at the end covers them all.
        expected += PeerHex(field, sizeof field) + "\n";
        std::int64_t back = -1;
        EXPECT_TRUE(ParseTarNumber(std::span<const char>(field, sizeof field), &back));
        EXPECT_EQ(back, value);
    }
    EXPECT_EQ(result.out, expected);
}

TEST(TarHeaderTest, ParsingTakesWhatWritersWriteAndNothingElse) {
    struct Case {
        std::string field;
        bool ok;
        std::int64_t value;
    };
    // Fields are given with their length, since a plain literal would stop at its first zero byte.
    // Digits are octal: "12" is 1 * 8 + 2 = 10.
    const Case cases[] = {
        {std::string("00000000012\0", 12), true, 10},
        {std::string("     12 \0\0\0\0", 12), true, 10},  // leading spaces, a space terminator
        {std::string("000000000012", 12), true, 10},      // digits to the end of the field
        {std::string(12, '\0'), true, 0},
        {std::string("0000000001x\0", 12), false, 0},
        {std::string("000000008\0\0\0", 12), false, 0},
        {std::string("12 3\0\0\0\0\0\0\0\0", 12), false, 0},
        {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12), false,
         0},                                                          // base-256, negative
        {std::string("\x80\0\0\x80\0\0\0\0\0\0\0\0", 12), false, 0},  // base-256, beyond INT64_MAX
        {std::string("77777777777777777777777", 23), false, 0},       // octal beyond INT64_MAX
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(PeerHex(c.field));
        std::int64_t value = -1;
        EXPECT_EQ(ParseTarNumber(c.field, &value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
    char small[4];
    EXPECT_TRUE(FormatTarNumber(small, 0777));
    EXPECT_EQ(std::string(small, 4), std::string("777\0", 4));
    // The value is 2^25. Three octal digits end at 511, and the three bytes after the base-256
    // marker hold 24 bits.
    EXPECT_FALSE(FormatTarNumber(small, 01000 * 256 * 256)) << "fits neither form";
    EXPECT_FALSE(FormatTarNumber(small, -1));
}

}  // namespace
}  // namespace sorvan

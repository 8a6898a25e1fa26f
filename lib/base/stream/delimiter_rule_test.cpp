#include "lib/base/stream/delimiter_rule.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "lib/base/stream/line_end.h"
#include "lib/base/stream/tokenizer.h"

namespace sorvan {
namespace {

// The rule read straight from its definition, one byte at a time.
std::int32_t ReferenceFind(const std::string& data, std::uint32_t flags, std::int32_t* length) {
    const bool nulPair = (flags & 0x0F) == 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const char byte = data[i];
        const bool hasNext = i + 1 < data.size();
        const char next = hasNext ? data[i + 1] : 'x';
        const bool pair = hasNext && ((byte == '\r' && next == '\n' && (flags & kLineEndCrLf) != 0) ||
                                      (byte == '\n' && next == '\r' && (flags & kLineEndLfCr) != 0) ||
                                      (byte == '\0' && next == '\0' && nulPair));
        if (pair) {
            *length = 2;
            return static_cast<std::int32_t>(i + 2);
        }
        const bool single = (byte == '\r' && (flags & kLineEndCr) != 0) ||
                            (byte == '\n' && (flags & kLineEndLf) != 0) ||
                            (byte == '\0' && (flags & kTokenNulIsText) == 0);
        if (single) {
            *length = 1;
            return static_cast<std::int32_t>(i + 1);
        }
    }
    *length = 0;
    return -1;
}

struct FindCase {
    std::uint32_t flags;
    std::string data;
    std::int32_t end;
    std::int32_t length;
};

TEST(DelimiterRuleTest, FindsTheFirstDelimiterOfTheMode) {
    using namespace std::string_literals;
    const FindCase cases[] = {
        {0x04, "A1 OK\r\nA2", 7, 2}, {0x04, "a\rb\r\n", 5, 2},  // a lone CR is no delimiter
        {0x04, "ab\r", -1, 0},                                  // the LF has not arrived
        {0x04, "a\0b\r\n"s, 2, 1},                              // NUL ends tokens unless 0x10
        {0x14, "a\0b\r\n"s, 5, 2},   {0x05, "x\r\n", 3, 2},     // the pair wins over the lone CR
        {0x05, "x\r", 2, 1},                                    // a lone CR at the end is taken at once
        {0x06, "a\nb\r\nc", 2, 1},   {0x06, "b\r\nc", 3, 2},     {0x0C, "a\0b\r\n"s, 2, 1},
        {0x0C, "ab\n\rc", 4, 2},     {0x0E, "a\n\r\n", 3, 2},  // LF CR begins first
        {0x00, "ab\0\0c"s, 4, 2},                              // mode 0: NUL, a double NUL as one delimiter
        {0x00, "ab\0c"s, 3, 1},      {0x10, "ab\0c\0\0"s, 6, 2},  // mode 0x10: only a double NUL
        {0x10, "ab\0"s, -1, 0},      {0x1F, "ab\0\r"s, 4, 1},    {0x04, "", -1, 0},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "flags " << std::hex << c.flags << " data " << ::testing::PrintToString(c.data));
        std::int32_t length = -5;
        EXPECT_EQ(
            DelimiterRule(c.flags).Find(c.data.data(), static_cast<std::int32_t>(c.data.size()), &length),
            c.end);
        EXPECT_EQ(length, c.length);
    }
}

TEST(DelimiterRuleTest, BeginsPairFollowsTheMode) {
    EXPECT_TRUE(DelimiterRule(0x04).BeginsPair('\r'));
    EXPECT_FALSE(DelimiterRule(0x04).BeginsPair('\n'));
    EXPECT_TRUE(DelimiterRule(0x08).BeginsPair('\n'));
    EXPECT_FALSE(DelimiterRule(0x03).BeginsPair('\r'));
    EXPECT_TRUE(DelimiterRule(0x10).BeginsPair('\0'));
    EXPECT_FALSE(DelimiterRule(0x01).BeginsPair('\0'));
    EXPECT_FALSE(DelimiterRule(0x00).BeginsPair('a'));
}

// Every mode, at every alignment and length around the 16-, 32- and 64-byte steps of the search.
TEST(DelimiterRuleTest, AgreesWithTheDefinitionOnRandomData) {
    const std::uint32_t seed = 0x5EED0142;
    std::mt19937 random(seed);
    static constexpr char kAlphabet[] = {'\r', '\n', '\0', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', ' '};
    for (int round = 0; round < 20000; ++round) {
        const std::uint32_t flags = random() & kTokenModeBits;
        // Past 128 bytes, so that the 64-byte steps of the wide search run several times.
        const std::size_t size = random() % 200;
        // Mostly text, with delimiter bytes now and then, so that many ranges run long before one.
        const unsigned density = 1 + random() % 40;
        std::string buffer(size + 16, 'z');
        const std::size_t offset = random() % 16;
        for (std::size_t i = 0; i < size; ++i) {
            buffer[offset + i] =
                random() % density == 0 ? kAlphabet[random() % 3] : kAlphabet[3 + random() % 9];
        }
        const std::string data = buffer.substr(offset, size);
        std::int32_t expectedLength;
        const std::int32_t expected = ReferenceFind(data, flags, &expectedLength);
        // Both widths of the search, each against the definition.
        for (const auto width : {DelimiterRule::ScanWidth::k16, DelimiterRule::ScanWidth::k32}) {
            std::int32_t length;
            const std::int32_t found =
                DelimiterRule(flags, width)
                    .Find(buffer.data() + offset, static_cast<std::int32_t>(size), &length);
            ASSERT_EQ(found, expected)
                << "seed " << seed << " round " << round << " flags " << flags << " width "
                << static_cast<int>(width) << " data " << ::testing::PrintToString(data);
            ASSERT_EQ(length, expectedLength) << "seed " << seed << " round " << round;
        }
    }
}

// The search reads only its range: here the range ends at the end of a read-only page followed by
// an inaccessible one, and starts right after an inaccessible page, at every alignment.
TEST(DelimiterRuleTest, StaysInsideItsRangeOnReadOnlyMemory) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* mapping = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    char* guardBefore = static_cast<char*>(mapping);
    char* block = guardBefore + page;
    std::memset(block, 'a', page);
    block[page / 2] = '\r';
    ASSERT_EQ(mprotect(guardBefore, page, PROT_NONE), 0);
    ASSERT_EQ(mprotect(block, page, PROT_READ), 0);
    ASSERT_EQ(mprotect(block + page, page, PROT_NONE), 0);
    for (std::uint32_t mode = 0; mode < 64; ++mode) {
        const std::uint32_t flags = mode & 31;
        const DelimiterRule rule(flags,
                                 mode < 32 ? DelimiterRule::ScanWidth::k16 : DelimiterRule::ScanWidth::k32);
        for (std::size_t size = 0; size < 140; ++size) {
            std::int32_t length;
            // Ending at the page's end, and starting at its beginning.
            EXPECT_EQ(rule.Find(block + page - size, static_cast<std::int32_t>(size), &length), -1);
            EXPECT_EQ(rule.Find(block, static_cast<std::int32_t>(size), &length), -1);
        }
        std::int32_t length;
        const std::int32_t found = rule.Find(block, static_cast<std::int32_t>(page), &length);
        if ((flags & kLineEndCr) != 0) {
            EXPECT_EQ(found, static_cast<std::int32_t>(page / 2 + 1));
        } else {
            EXPECT_EQ(found, -1);
        }
    }
    munmap(mapping, 3 * page);
}

}  // namespace
}  // namespace sorvan

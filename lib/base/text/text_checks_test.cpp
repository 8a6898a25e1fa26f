/*
 * Tests the checks with fixed tables, random input and a sweep of the byte range. The random UTF-8
 * test builds text from whole sequences, which must pass, then damages it in two ways that must
 * fail. The ASCII test compares the word-wise scan with a plain loop over the same bytes. Seeds
 * are fixed and printed with a failure, so a failing round can be repeated.
 */
#include "lib/base/text/text_checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace sorvan {
namespace {

TEST(IsValidUtf8Test, Table) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9t\xC3\xA9", true},         // two-byte forms
        {"\xE2\x82\xAC", true},              // three bytes
        {"\xF0\x9F\x98\x80", true},          // four bytes
        {"\xF8\x88\x80\x80\x80", true},      // five bytes, an older form
        {"\xFC\x84\x80\x80\x80\x80", true},  // six bytes
        {"\xC0\x80", true},                  // overlong: not looked at
        {"\xED\xA0\x80", true},              // a surrogate: not looked at
        {"\xC3", false},                     // cut by the terminator
        {"\xE2\x82", false},
        {"\xFC\x84\x80\x80\x80", false},
        {"\x80", false},  // a stray continuation byte
        {"a\xBF"
         "b",
         false},
        {"\xFE", false},
        {"\xFF", false},
        {"\xC3"
         "A",
         false},  // a lead byte without its continuation
        {"\xE2\x82"
         "A",
         false},
    };
    for (const Case& c : cases) {
        // PrintToString escapes the bytes that are not printable, so a failing case can be read in
        // the log.
        EXPECT_EQ(IsValidUtf8(c.text), c.valid) << testing::PrintToString(std::string(c.text));
    }
    EXPECT_FALSE(IsValidUtf8(nullptr));
}

// One sequence of `length` bytes, lead byte then continuation bytes, with random payload bits.
std::string RandomSequence(std::mt19937& random, int length) {
    // Both tables are indexed by length, so entry 0 is filler. For length 3 the lead is 0xE0 with
    // four random bits, 0xE0 to 0xEF.
    static constexpr unsigned char kLeadMarks[] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    static constexpr unsigned char kLeadPayload[] = {0x7F, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
    std::string sequence;
    unsigned char lead = static_cast<unsigned char>(kLeadMarks[length] | (random() & kLeadPayload[length]));
    // A zero byte would end the text early and leave later boundaries past the end of what is
    // checked.
    if (length == 1 && lead == 0) {
        lead = 'x';
    }
    sequence += static_cast<char>(lead);
    for (int i = 1; i < length; ++i) {
        sequence += static_cast<char>(0x80 | (random() & 0x3F));
    }
    return sequence;
}

TEST(IsValidUtf8Test, RandomSequencesAndTheirCorruptions) {
    const unsigned seed = 20240611;
    std::mt19937 random(seed);
    for (int round = 0; round < 2000; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        std::vector<std::string> units;
        const int count = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < count; ++i) {
            units.push_back(RandomSequence(random, 1 + static_cast<int>(random() % 6)));
        }
        std::string text;
        // Holds the start of each sequence and the end of the text, so its last but one entry is
        // where the last sequence starts.
        std::vector<std::size_t> boundaries = {0};
        for (const std::string& unit : units) {
            text += unit;
            boundaries.push_back(text.size());
        }
        ASSERT_TRUE(IsValidUtf8(text.c_str())) << testing::PrintToString(text);

        // Cut inside the last multi-byte sequence: the terminator lands inside it.
        const std::string& last = units.back();
        if (last.size() > 1) {
            // Keeps at least the lead byte and drops at least one byte. If the last sequence
            // starts at 5 and has 3 bytes, the cut is 5 + 1 + (0 or 1), so 6 or 7.
            const std::size_t cut = boundaries[boundaries.size() - 2] + 1 + random() % (last.size() - 1);
            EXPECT_FALSE(IsValidUtf8(text.substr(0, cut).c_str()))
                << testing::PrintToString(text.substr(0, cut));
        }
        // A byte that can never start a sequence, put between two sequences.
        static constexpr char kNeverLead[] = {'\x80', '\xBF', '\xFE', '\xFF'};
        std::string broken = text;
        // At a boundary the sequence before is already complete, so even 0x80 and 0xBF cannot be
        // taken as its continuation.
        broken.insert(boundaries[random() % boundaries.size()], 1, kNeverLead[random() % 4]);
        EXPECT_FALSE(IsValidUtf8(broken.c_str())) << testing::PrintToString(broken);
    }
}

// The lead bytes of RFC 3629's table of well-formed sequences, at the edges of each range.
TEST(Utf8SequenceLengthTest, LeadBytesOfWellFormedSequences) {
    const std::pair<unsigned char, int> cases[] = {
        {0x00, 1}, {0x7F, 1}, {0x80, 0}, {0xBF, 0}, {0xC0, 0}, {0xC1, 0}, {0xC2, 2}, {0xDF, 2},
        {0xE0, 3}, {0xED, 3}, {0xEF, 3}, {0xF0, 4}, {0xF4, 4}, {0xF5, 0}, {0xFE, 0}, {0xFF, 0},
    };
    for (const auto& [lead, length] : cases) {
        EXPECT_EQ(Utf8SequenceLength(lead), length) << int{lead};
    }
}

TEST(IsAsciiTest, AgreesWithAByteByByteCheckAtEveryAlignment) {
    const unsigned seed = 7;
    std::mt19937 random(seed);
    unsigned char block[64];
    for (int round = 0; round < 4000; ++round) {
        for (unsigned char& b : block) {
            b = static_cast<unsigned char>(random() & 0x7F);
        }
        const std::size_t offset = random() % 8;
        // The + 1 lets the range reach the end of the block: with offset 7 the length is 0 to 57.
        const std::size_t length = random() % (sizeof block - offset + 1);
        // About half of the non-empty rounds get one high byte inside the range, so both answers
        // come up.
        if (length > 0 && random() % 2 == 0) {
            block[offset + random() % length] |= 0x80;
        }
        // A high byte just outside the range must not count.
        if (offset + length < sizeof block) {
            // This catches a word read that runs over the end, as when a length of 5 is scanned as
            // two words.
            block[offset + length] |= 0x80;
        }
        if (offset > 0) {
            block[offset - 1] |= 0x80;
        }
        bool expected = true;
        for (std::size_t i = 0; i < length; ++i) {
            expected = expected && block[offset + i] < 0x80;
        }
        ASSERT_EQ(IsAscii(block + offset, length), expected)
            << "seed " << seed << " round " << round << " offset " << offset << " length " << length;
    }
    EXPECT_TRUE(IsAscii(nullptr, 0));
    EXPECT_FALSE(IsAscii(nullptr, 1));
}

TEST(IsIntegerTest, Table) {
    struct Case {
        const char* text;
        std::size_t maximumLength;
        bool integer;
    };
    // The maximum length decides several cases: "-5x" passes with 2, where the scan stops after
    // the digit, and fails with 3, where 'x' is looked at.
    const Case cases[] = {
        {"0", SIZE_MAX, true},    {"12345", SIZE_MAX, true}, {"+7", SIZE_MAX, true},
        {"-42", SIZE_MAX, true},  {"", SIZE_MAX, false},     {"+", SIZE_MAX, false},
        {"-", SIZE_MAX, false},   {"12a", SIZE_MAX, false},  {" 12", SIZE_MAX, false},
        {"12 ", SIZE_MAX, false}, {"1-2", SIZE_MAX, false},  {"12a", 2, true},  // ends at the maximum length
        {"-5x", 2, true},         {"-5x", 3, false},         {"-5", 1, false},
        {"123", 0, false},        {"12", 5, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsInteger(c.text, c.maximumLength), c.integer) << c.text << " / " << c.maximumLength;
    }
    EXPECT_FALSE(IsInteger(nullptr));
}

TEST(HexDigitValueTest, EveryByte) {
    // An int counter can reach 256 and end the loop, which an 8-bit one could not.
    for (int c = 0; c < 256; ++c) {
        std::uint8_t expected = 255;
        if (c >= '0' && c <= '9') {
            expected = static_cast<std::uint8_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            expected = static_cast<std::uint8_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            expected = static_cast<std::uint8_t>(c - 'A' + 10);
        }
        // Where char is signed, bytes from 0x80 up become negative here; HexDigitValue turns them
        // back into indexes 128 to 255.
        EXPECT_EQ(HexDigitValue(static_cast<char>(c)), expected) << c;
    }
}

}  // namespace
}  // namespace sorvan

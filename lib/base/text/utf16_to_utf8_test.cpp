/*
 * Checks the conversion on fixed cases, on odd or refused lengths and on random units compared
 * with Python. A pair of helpers runs the converter, copies the result and frees it, so the cases
 * compare plain strings. The Python comparison gathers its requests and sends them in one run,
 * then matches the answers by position.
 */
#include "lib/base/text/utf16_to_utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "lib/base/thread/object_pool.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::PeerHex;
using testing::PeerUnhex;
using testing::RunPythonPeer;

std::string Converted(const std::u16string& units, std::int32_t byteLength) {
    std::int32_t length = byteLength;
    char* text = Utf16ToUtf8(units.data(), &length);
    if (text == nullptr) {
        // A marker that no case expects, so a refusal differs from an empty result.
        return "<null>";
    }
    std::string result(text, static_cast<std::size_t>(length));
    // length now holds the converter's byte count, so this index is the place right after the
    // text.
    EXPECT_EQ(text[length], '\0');
    MemFree(text);
    return result;
}

std::string Converted(const std::u16string& units) {
    return Converted(units, static_cast<std::int32_t>(units.size() * 2));
}

TEST(Utf16ToUtf8Test, Conversions) {
    struct Case {
        std::u16string units;
        std::string expected;
    };
    const Case cases[] = {
        {u"A", "A"},
        {u"\u00E9", "\xC3\xA9"},
        {u"\u07FF", "\xDF\xBF"},
        {u"\u0800", "\xE0\xA0\x80"},
        {u"\u20AC", "\xE2\x82\xAC"},
        {u"\uFFFF", "\xEF\xBF\xBF"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {std::u16string(1, u'\0'), std::string(1, '\0')},
        // A lone surrogate half has no UTF-8 form.
        {{0xD800, u'a'},
         "\xEF\xBF\xBD"
         "a"},
        {{0xDC00}, "\xEF\xBF\xBD"},
        {{u'a', 0xD83D}, "a\xEF\xBF\xBD"},
        {{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {{0xD800, 0xD800, 0xDC00}, "\xEF\xBF\xBD\xF0\x90\x80\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Converted(c.units), c.expected)
            << c.units.size() << " units, first " << std::hex << static_cast<int>(c.units[0]);
    }
}

TEST(Utf16ToUtf8Test, LengthIsInBytesAndAnOddLastByteIsIgnored) {
    // Five bytes are two units and a half, so 'c' is dropped.
    EXPECT_EQ(Converted(u"abc", 5), "ab");
    // One byte is a positive length, so it is accepted but holds no whole unit: the result is an
    // empty text, not null.
    EXPECT_EQ(Converted(u"abc", 1), "");
    EXPECT_EQ(Converted(u"\U0001F600", 2), "\xEF\xBF\xBD") << "a pair cut by the length";
}

TEST(Utf16ToUtf8Test, RefusesNullAndEmptyInput) {
    std::int32_t length = 4;
    // Clears the value so that the error checked below must come from this call.
    SetLastError(0);
    EXPECT_EQ(Utf16ToUtf8(nullptr, &length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    length = 0;
    EXPECT_EQ(Utf16ToUtf8(u"a", &length), nullptr);
    length = -2;
    EXPECT_EQ(Utf16ToUtf8(u"a", &length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(Utf16ToUtf8(u"a", nullptr), nullptr);
}

// Python's UTF-16 decoder with replacement, then its UTF-8 encoder, as the reference.
TEST(Utf16ToUtf8Test, AgreesWithPython) {
    const std::uint32_t seed = 3629;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    std::vector<std::u16string> inputs;
    std::string requests;
    for (int k = 0; k < 200; ++k) {
        std::u16string units(1 + rng() % 60, u'\0');
        for (char16_t& unit : units) {
            // Favour the edges of the ranges and the surrogates.
            const char16_t ranges[][2] = {{0x0001, 0x007F}, {0x0080, 0x07FF}, {0x0800, 0xD7FF},
                                          {0xD800, 0xDBFF}, {0xDC00, 0xDFFF}, {0xE000, 0xFFFF}};
            // Two of the six ranges are surrogates, so about a third of the units are, giving both
            // pairs and lone halves.
            const auto& range = ranges[rng() % 6];
            // The + 1u makes the upper end of the range reachable.
            unit = static_cast<char16_t>(range[0] + rng() % (range[1] - range[0] + 1u));
        }
        std::string bytes;
        for (const char16_t unit : units) {
            // Low byte first, as the utf16le request expects.
            bytes += static_cast<char>(unit & 0xFF);
            bytes += static_cast<char>(unit >> 8);
        }
        requests += "utf16le_to_utf8 " + PeerHex(bytes) + "\n";
        // The move comes after the bytes were taken, as it leaves units unspecified.
        inputs.push_back(std::move(units));
    }
    const std::vector<std::string> answers = RunPythonPeer(SORVAN_PYTHON3, SORVAN_CODEC_PEER, requests);
    // Must stop here on a mismatch, because the loop below indexes answers by input number.
    ASSERT_EQ(answers.size(), inputs.size());
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        EXPECT_EQ(Converted(inputs[k]), PeerUnhex(answers[k])) << "input " << k;
    }
}

}  // namespace
}  // namespace sorvan

/*
 * Checks the text conversions against fixed tables and against Python's codecs as an independent
 * reader. ToMultiByte and ToWide do the query-then-convert sequence and check the sizes on the
 * way, so the other tests can compare plain strings. For the Python comparisons, requests are
 * gathered into one text, sent in a single RunPythonPeer call and matched to the answers by
 * position. Two settings outlive a single call, the injected failure and the ANSI code page, so
 * the tests that change them also have to put them back or use them up.
 */
#include "mapi/values/text_conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "platform/mapi/code_page.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::PeerHex;
using testing::PeerUnhex;
using testing::RunPythonPeer;

constexpr HRESULT kInsufficientBuffer = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
// Filler for output buffers, so a byte the conversion did not touch can be told from one it wrote.
// Wide buffers use the unit 0x5555 in the same way.
constexpr char kSentinel = '\x55';

// Low byte first, the order Utf16FromBytes reads back: U+20AC becomes AC 20.
std::string Utf16Bytes(const std::u16string& text) {
    std::string bytes;
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

// The reverse of Utf16Bytes. An odd byte at the end has no partner and is dropped.
std::u16string Utf16FromBytes(const std::string& bytes) {
    std::u16string text;
    for (std::size_t k = 0; k + 1 < bytes.size(); k += 2) {
        // Through unsigned char, because a plain char of 0x80 or more may be negative, and its
        // sign bits would then overwrite the other half of the unit.
        text += static_cast<char16_t>(static_cast<unsigned char>(bytes[k]) |
                                      static_cast<unsigned char>(bytes[k + 1]) << 8);
    }
    return text;
}

// The whole text converted through a buffer of exactly the queried size; empty with a failure.
std::string ToMultiByte(const std::u16string& text, UINT codePage) {
    ULONG size = 0;
    EXPECT_EQ(ConvertToMultiByte(nullptr, &size, text.c_str(), codePage), S_OK);
    std::string out(size, kSentinel);
    // The queried size goes in as the capacity, so this call also proves that the query asked for
    // enough room, and the next line that it asked for no more.
    EXPECT_EQ(ConvertToMultiByte(out.data(), &size, text.c_str(), codePage), S_OK);
    EXPECT_EQ(size, out.size());
    // Even the empty text gives a size of 1, for its terminator, so back() has a character to read
    // once the query has succeeded.
    EXPECT_EQ(out.back(), '\0');
    out.pop_back();
    return out;
}

// The wide counterpart of ToMultiByte. Sizes are bytes, so the string gets half as many units, and
// the terminator is checked and then removed.
std::u16string ToWide(const std::string& text, UINT codePage) {
    ULONG size = 0;
    EXPECT_EQ(ConvertToWide(nullptr, &size, text.c_str(), codePage), S_OK);
    EXPECT_EQ(size % 2, 0u);
    std::u16string out(size / 2, u'\x5555');
    EXPECT_EQ(ConvertToWide(out.data(), &size, text.c_str(), codePage), S_OK);
    EXPECT_EQ(size, out.size() * 2);
    EXPECT_EQ(out.back(), u'\0');
    out.pop_back();
    return out;
}

// One text in both forms, without terminators. The tests convert it in both directions, so only a
// text that survives the round trip in its code page belongs in the table.
struct Case {
    const char* name;
    std::u16string wide;
    std::string bytes;
    UINT codePage;
};

// Some byte strings are split in two because a hex escape takes every hex digit that follows:
// "\x9Fe" would be read as one escape, not as 9F and the letter e.
const Case kCases[] = {
    {"utf8 latin", u"Gr\u00FC\u00DFe",
     "Gr\xC3\xBC\xC3\x9F"
     "e",
     CP_UTF8},
    {"utf8 supplementary", u"a\U0001F600z", "a\xF0\x9F\x98\x80z", CP_UTF8},
    {"utf8 cjk", u"\u65E5\u672C", "\xE6\x97\xA5\xE6\x9C\xAC", CP_UTF8},
    {"utf8 empty", u"", "", CP_UTF8},
    {"1252 latin", u"Gr\u00FC\u00DFe",
     "Gr\xFC\xDF"
     "e",
     1252},
    {"1252 euro and quotes", u"\u20AC\u201A\u0192\u2122", "\x80\x82\x83\x99", 1252},
    {"ansi is 1252", u"caf\u00E9", "caf\xE9", CP_ACP},
};

// GoogleTest finds this by argument lookup and prints the case's name in failure messages in place
// of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class TextConversionCaseTest : public ::testing::TestWithParam<Case> {};

TEST_P(TextConversionCaseTest, QueriesAndConvertsBothWays) {
    const Case& c = GetParam();
    // The query counts the terminator, in bytes.
    ULONG size = 0;
    ASSERT_EQ(ConvertToMultiByte(nullptr, &size, c.wide.c_str(), c.codePage), S_OK);
    // The first case has 5 UTF-16 units and 7 UTF-8 bytes, since two letters take two bytes each:
    // this query gives 8, and the wide one below gives (5 + 1) * 2 = 12.
    EXPECT_EQ(size, c.bytes.size() + 1);
    size = 0;
    ASSERT_EQ(ConvertToWide(nullptr, &size, c.bytes.c_str(), c.codePage), S_OK);
    EXPECT_EQ(size, (c.wide.size() + 1) * 2);

    EXPECT_EQ(ToMultiByte(c.wide, c.codePage), c.bytes);
    EXPECT_EQ(ToWide(c.bytes, c.codePage), c.wide);
}

TEST_P(TextConversionCaseTest, ABufferOneByteShortFailsAndHoldsNoCutText) {
    const Case& c = GetParam();
    const ULONG bytesSize = static_cast<ULONG>(c.bytes.size() + 1);
    // For the empty text one byte short is size 0, which asks for a query and succeeds, so there
    // is no short buffer to test.
    if (bytesSize > 1) {
        std::string out(bytesSize - 1, kSentinel);
        ULONG size = bytesSize - 1;
        EXPECT_EQ(ConvertToMultiByte(out.data(), &size, c.wide.c_str(), c.codePage), kInsufficientBuffer);
        // A failed call must leave *size alone, so that a caller does not take it for a count of
        // bytes written.
        EXPECT_EQ(size, bytesSize - 1);
        EXPECT_EQ(out, std::string(bytesSize - 1, kSentinel));
    }
    // Short by one byte (an odd size) and by one whole character.
    const ULONG wideSize = static_cast<ULONG>((c.wide.size() + 1) * 2);
    // For a wide size of 6, both 5 and 4 bytes leave room for 2 units. For the empty text, 1 byte
    // leaves room for none, which takes the branch where ConvertToWide sets the error itself.
    for (ULONG shortSize : {wideSize - 1, wideSize - 2}) {
        // Size 0 is a query again, reached by the empty text with wideSize 2.
        if (shortSize == 0) {
            continue;
        }
        SCOPED_TRACE(shortSize);
        // The string has the full size though the call is told less, so a write past the stated
        // capacity lands inside it and shows up in the comparison.
        std::u16string out(wideSize / 2, u'\x5555');
        ULONG size = shortSize;
        EXPECT_EQ(ConvertToWide(out.data(), &size, c.bytes.c_str(), c.codePage), kInsufficientBuffer);
        EXPECT_EQ(size, shortSize);
        EXPECT_EQ(out, std::u16string(wideSize / 2, u'\x5555'));
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, TextConversionCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.name;
                             // GoogleTest allows only letters, digits and underscores in a test
                             // name. Names in the table must still differ after the spaces are
                             // replaced.
                             for (char& ch : name) {
                                 if (ch == ' ') {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

TEST(TextConversionTest, ANonNullBufferWithSizeZeroOnlyQueries) {
    char out[8];
    std::memset(out, kSentinel, sizeof out);
    ULONG size = 0;
    EXPECT_EQ(ConvertToMultiByte(out, &size, u"abc", CP_UTF8), S_OK);
    EXPECT_EQ(size, 4u);
    // The size decides, not the pointer: the buffer is there, but with *size 0 nothing may be
    // written to it.
    EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, kSentinel));

    char16_t wide[8] = {};
    size = 0;
    EXPECT_EQ(ConvertToWide(wide, &size, "abc", CP_UTF8), S_OK);
    // Three letters and the terminator make 4 units of 2 bytes.
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(wide[0], u'\0');
}

TEST(TextConversionTest, ALargerBufferReportsTheBytesWritten) {
    char out[32];
    ULONG size = sizeof out;
    ASSERT_EQ(ConvertToMultiByte(out, &size, u"\u00E9t\u00E9", CP_UTF8), S_OK);
    // Two bytes for each accented letter, one for the t and one for the terminator; the capacity
    // of 32 that went in is replaced.
    EXPECT_EQ(size, 6u);
    EXPECT_STREQ(out, "\xC3\xA9t\xC3\xA9");

    char16_t wide[32];
    size = sizeof wide;
    ASSERT_EQ(ConvertToWide(wide, &size, "\xE9t\xE9", 1252), S_OK);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::u16string(wide), u"\u00E9t\u00E9");
}

TEST(TextConversionTest, UnmappableAndUndefinedCharactersAreReplaced) {
    // Windows-1252 has no place for U+65E5, and in the second check 0xFF is a byte that occurs
    // nowhere in valid UTF-8.
    EXPECT_EQ(ToMultiByte(u"a\u65E5b", 1252), "a?b");
    EXPECT_EQ(ToWide("a\xFF"
                     "b",
                     CP_UTF8),
              u"a\uFFFDb");
}

// Whole texts into a string: NULs inside are kept, and an exact conversion refuses a character
// the code page lacks instead of writing '?'.
TEST(TextConversionTest, WholeTextsConvertIntoAString) {
    // `bytes` is what *out must hold afterwards, which is the empty string in the cases that fail.
    struct Case {
        std::u16string text;
        UINT codePage;
        bool exact;
        HRESULT result;
        std::string bytes;
    };
    const Case cases[] = {
        {u"", 1252, true, S_OK, ""},
        {u"p\u00E4ss", 1252, true, S_OK, "p\xE4ss"},
        {std::u16string(u"a\0b", 3), 1252, true, S_OK, std::string("a\0b", 3)},
        {u"a\u65E5b", 1252, false, S_OK, "a?b"},
        {u"a\u65E5b", 1252, true, HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION), ""},
        {u"a\u65E5b", CP_UTF8, true, S_OK,
         "a\xE6\x97\xA5"
         "b"},
        {u"abc", 12345, false, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), ""},
    };
    for (const Case& c : cases) {
        // Starts with old content, so a failure that forgot to clear the output would be seen, as
        // would a result appended to it.
        std::string out = "stale";
        EXPECT_EQ(ConvertToMultiByteText(c.text, c.codePage, c.exact, &out), c.result) << PeerHex(c.bytes);
        EXPECT_EQ(out, c.bytes);
    }
}

// An exact conversion into UTF-8 refuses a lone surrogate, as Python's strict UTF-8 codec does;
// without `exact` it becomes U+FFFD as the platform writes it.
TEST(TextConversionTest, ExactUtf8RefusesLoneSurrogates) {
    constexpr HRESULT kNoTranslation = HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
    struct Case {
        std::u16string text;
        HRESULT exactResult;
        std::string exactBytes;
        std::string replaced;
    };
    // The third text is a surrogate pair in the wrong order, so each half stands alone and is
    // replaced by its own U+FFFD. In the right order, as in the last case, the two make one
    // character of 4 bytes.
    const Case cases[] = {
        {u"a\xD800"
         u"z",
         kNoTranslation, "", "a\xEF\xBF\xBDz"},
        {u"a\xDC00", kNoTranslation, "", "a\xEF\xBF\xBD"},
        {u"\xDE00\xD83D", kNoTranslation, "", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {u"\xD83D\xDE00", S_OK, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    std::string requests;
    for (const Case& c : cases) {
        // One line for each case, in table order, so answer k belongs to case k.
        requests += "encode_strict utf-8 " + PeerHex(Utf16Bytes(c.text)) + "\n";
    }
    const std::vector<std::string> answers = RunPythonPeer(SORVAN_PYTHON3, SORVAN_TEXT_PEER, requests);
    ASSERT_EQ(answers.size(), std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        std::string out = "stale";
        EXPECT_EQ(ConvertToMultiByteText(c.text, CP_UTF8, true, &out), c.exactResult) << k;
        EXPECT_EQ(out, c.exactBytes) << k;
        // The peer answers "!" when the strict codec refuses the text, so a refusal by Python has
        // to coincide with a failing exact conversion.
        EXPECT_EQ(answers[k] == "!" ? "!" : PeerUnhex(answers[k]), c.exactResult == S_OK ? c.exactBytes : "!")
            << "Python's reading of case " << k;
        EXPECT_EQ(ConvertToMultiByteText(c.text, CP_UTF8, false, &out), S_OK) << k;
        EXPECT_EQ(out, c.replaced) << k;
    }
}

TEST(TextConversionTest, FailuresCarryTheLastError) {
    ULONG size = 0;
    // 12345 is a code page the platform does not know, and its own error has to come through
    // unchanged.
    EXPECT_EQ(ConvertToMultiByte(nullptr, &size, u"abc", 12345), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ConvertToWide(nullptr, &size, "abc", 12345), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    // Neither failed query above stored anything, so the 0 it started with remains.
    EXPECT_EQ(size, 0u);
    // Null arguments are refused before the platform is called, so these results do not depend on
    // the last error.
    EXPECT_EQ(ConvertToMultiByte(nullptr, &size, nullptr, CP_UTF8), E_INVALIDARG);
    EXPECT_EQ(ConvertToWide(nullptr, &size, nullptr, CP_UTF8), E_INVALIDARG);
    EXPECT_EQ(ConvertToMultiByte(nullptr, nullptr, u"abc", CP_UTF8), E_INVALIDARG);
    EXPECT_EQ(ConvertToWide(nullptr, nullptr, "abc", CP_UTF8), E_INVALIDARG);
    // Spells out how the result is built: the failure bit, facility 7 for Win32, and error 122,
    // which is 0x7A.
    EXPECT_EQ(static_cast<std::uint32_t>(kInsufficientBuffer), 0x8007007Au);
}

TEST(TextConversionTest, AnInjectedFailureHitsTheNthCallOnly) {
    // The size query is call 1 and succeeds, the conversion after it is call 2 and fails, and the
    // same conversion repeated succeeds because the failure is used up.
    testing::FailNthConversion(2);
    ULONG size = 0;
    EXPECT_EQ(ConvertToMultiByte(nullptr, &size, u"abc", CP_UTF8), S_OK);
    char out[8];
    ULONG outSize = sizeof out;
    // 0x459 is 1113, ERROR_NO_UNICODE_TRANSLATION, in the Win32 facility.
    EXPECT_EQ(ConvertToMultiByte(out, &outSize, u"abc", CP_UTF8), static_cast<HRESULT>(0x80070459));
    EXPECT_EQ(outSize, sizeof out);
    EXPECT_EQ(ConvertToMultiByte(out, &outSize, u"abc", CP_UTF8), S_OK);
    testing::FailNthConversion(1);
    // Arming 1 and then 0 has to leave nothing armed, or the next conversion would fail.
    testing::FailNthConversion(0);
    EXPECT_EQ(ConvertToWide(nullptr, &size, "abc", CP_UTF8), S_OK);
}

// A string property's text in UTF-16: the wide form as it is, the 8-bit form read in the ANSI code
// page of the moment; a null text or a failed conversion leaves the output as it was.
TEST(TextConversionTest, StringValuesReadInTheAnsiCodePage) {
    // Read before the loop changes the ANSI code page, so that the last line can restore it for
    // the tests that run later.
    const UINT previous = GetACP();
    // Only the pointer that matches the tag is used. `text` is the expected output, and "kept"
    // there means that the call must not have touched it.
    struct Case {
        const char* name;
        ULONG tag;
        const char* narrow;
        const char16_t* wide;
        UINT codePage;
        HRESULT expected;
        std::u16string text;
    };
    const Case cases[] = {
        {"wide", 0x3001001F, nullptr, u"Caf\u00e9 & \U0001F600", 1252, S_OK, u"Caf\u00e9 & \U0001F600"},
        {"8-bit in 1252", 0x3001001E, "Caf\xe9 \x80", nullptr, 1252, S_OK, u"Caf\u00e9 \u20AC"},
        {"8-bit in 1251", 0x3001001E, "\xc4\xe0", nullptr, 1251, S_OK, u"\u0414\u0430"},
        {"empty", 0x3001001E, "", nullptr, 1252, S_OK, u""},
        {"null wide", 0x3001001F, nullptr, nullptr, 1252, E_INVALIDARG, u"kept"},
        {"null 8-bit", 0x3001001E, nullptr, nullptr, 1252, E_INVALIDARG, u"kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(mapi::SetAnsiCodePage(c.codePage));
        SPropValue value{};
        value.ulPropTag = c.tag;
        // The low 16 bits of the tag are the type, 0x001F for UTF-16 and 0x001E for 8-bit text.
        // Value is a union, so just the member for that type is set.
        if (PROP_TYPE(c.tag) == PT_UNICODE) {
            value.Value.lpszW = const_cast<char16_t*>(c.wide);
        } else {
            value.Value.lpszA = const_cast<char*>(c.narrow);
        }
        std::u16string out = u"kept";
        EXPECT_EQ(StringValueToWide(value, &out), c.expected);
        EXPECT_EQ(out, c.text);
    }
    SPropValue value{};
    value.ulPropTag = 0x3001001E;
    value.Value.lpszA = const_cast<char*>("abc");
    // An 8-bit value takes two conversions, the size query and the conversion itself. Failing each
    // in turn shows that the output survives both.
    for (int failing = 1; failing <= 2; ++failing) {
        testing::FailNthConversion(failing);
        std::u16string out = u"kept";
        EXPECT_EQ(StringValueToWide(value, &out), static_cast<HRESULT>(0x80070459)) << failing;
        EXPECT_EQ(out, u"kept");
    }
    ASSERT_TRUE(mapi::SetAnsiCodePage(previous));
}

// ---------------------------------------------------------------------------------------------
// Python's codecs as the peer

// Random UTF-16 text: ASCII, Latin-1, Greek, CJK and characters beyond the BMP (surrogate pairs).
std::u16string RandomUnicodeText(std::mt19937& rng) {
    // Both ends of a range are included. None of them touches D800 to DFFF, so a text never holds
    // a lone surrogate, which would not survive the round trip through UTF-8.
    static const char32_t kRanges[][2] = {
        {0x20, 0x7E}, {0xA0, 0xFF}, {0x391, 0x3C9}, {0x4E00, 0x9FFF}, {0x10000, 0x10FFFF}};
    std::u16string text;
    const std::size_t length = 1 + rng() % 40;
    for (std::size_t k = 0; k < length; ++k) {
        const auto& range = kRanges[rng() % std::size(kRanges)];
        // The + 1 makes the upper end reachable: 0x20 to 0x7E has 95 values, and the remainder
        // runs from 0 to 94.
        const char32_t point = range[0] + rng() % (range[1] - range[0] + 1);
        if (point >= 0x10000) {
            // The offset above 0x10000 is split into two halves of 10 bits. For U+1F600 the offset
            // is 0xF600, which gives D800 + 3D = D83D and DC00 + 200 = DE00.
            text += static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10));
            text += static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            text += static_cast<char16_t>(point);
        }
    }
    return text;
}

// Random Windows-1252 bytes, from the values the code page defines (no NUL: it ends the text).
std::string RandomWindows1252Bytes(std::mt19937& rng) {
    std::string bytes;
    const std::size_t length = 1 + rng() % 40;
    // Loops on the size reached and not on the number of draws, so a skipped byte is drawn again
    // and the text keeps its chosen length.
    while (bytes.size() < length) {
        const unsigned byte = 1 + rng() % 255;
        // Python's cp1252 codec has no character for these five bytes and refuses them, so there
        // would be no answer to compare with.
        if (byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 || byte == 0x9D) {
            continue;
        }
        bytes += static_cast<char>(byte);
    }
    return bytes;
}

TEST(TextConversionTest, AgreesWithPythonCodecs) {
    // A fixed seed gives the same texts on every run, and the trace below names it in a failure.
    const std::uint32_t seed = 1252;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    std::vector<std::u16string> texts;
    std::vector<std::string> ansi;
    std::string requests;
    // Each round adds two requests, so answer 2k is the UTF-8 of text k and answer 2k + 1 is the
    // decoded form of byte string k.
    for (int k = 0; k < 150; ++k) {
        texts.push_back(RandomUnicodeText(rng));
        requests += "encode utf-8 " + PeerHex(Utf16Bytes(texts.back())) + "\n";
        ansi.push_back(RandomWindows1252Bytes(rng));
        requests += "decode cp1252 " + PeerHex(ansi.back()) + "\n";
    }
    const std::vector<std::string> answers = RunPythonPeer(SORVAN_PYTHON3, SORVAN_TEXT_PEER, requests);
    ASSERT_EQ(answers.size(), texts.size() * 2);
    for (std::size_t k = 0; k < texts.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "case " << k);
        const std::string utf8 = PeerUnhex(answers[2 * k]);
        EXPECT_EQ(ToMultiByte(texts[k], CP_UTF8), utf8);
        EXPECT_EQ(ToWide(utf8, CP_UTF8), texts[k]);
        const std::u16string decoded = Utf16FromBytes(PeerUnhex(answers[2 * k + 1]));
        EXPECT_EQ(ToWide(ansi[k], 1252), decoded);
        // Works backwards as well because each byte used here has a character of its own in the
        // code page.
        EXPECT_EQ(ToMultiByte(decoded, 1252), ansi[k]);
    }
}

// The DOS code pages as Python's codecs (which match the platform's own tables) read and write
// them: every byte but NUL one way, every character of the page and some it lacks the other.
TEST(TextConversionTest, DosCodePagesAgreeWithPythonCodecs) {
    // A byte and the UTF-16 unit it must read as, checked in both directions.
    struct Known {
        UINT codePage;
        unsigned char byte;
        char16_t unit;
    };
    // Where the IBM tables differ: control bytes read as controls, and a few letters.
    const Known known[] = {
        {437, 0x1A, u'\x1A'}, {437, 0x1C, u'\x1C'}, {437, 0x7F, u'\x7F'}, {437, 0xE6, u'\xB5'},
        {850, 0x7F, u'\x7F'}, {852, 0xAA, u'\xAC'}, {852, 0x1A, u'\x1A'}, {866, 0x7F, u'\x7F'},
    };
    for (const Known& k : known) {
        const std::string byte(1, static_cast<char>(k.byte));
        EXPECT_EQ(ToWide(byte, k.codePage), std::u16string(1, k.unit)) << k.codePage << " " << int{k.byte};
        EXPECT_EQ(ToMultiByte(std::u16string(1, k.unit), k.codePage), byte)
            << k.codePage << " " << int{k.byte};
    }

    const UINT pages[] = {437, 850, 852, 866};
    std::string allBytes;
    // Starts at 1 because a NUL would end the text for ConvertToWide.
    for (int byte = 1; byte < 256; ++byte) {
        allBytes += static_cast<char>(byte);
    }
    // The a and the z exist in all four pages and the three characters between them in none, so
    // the replacements stand between letters that must come through unchanged.
    const std::u16string lacking = u"a\u65E5\u20AC\U0001F600z";
    std::string requests;
    for (const UINT page : pages) {
        // Two requests for each page, decode first; the loop below picks them up as answers 2k and
        // 2k + 1.
        requests += "decode cp" + std::to_string(page) + " " + PeerHex(allBytes) + "\n";
        requests += "encode cp" + std::to_string(page) + " " + PeerHex(Utf16Bytes(lacking)) + "\n";
    }
    const std::vector<std::string> answers = RunPythonPeer(SORVAN_PYTHON3, SORVAN_TEXT_PEER, requests);
    ASSERT_EQ(answers.size(), 2 * std::size(pages));
    for (std::size_t k = 0; k < std::size(pages); ++k) {
        SCOPED_TRACE(::testing::Message() << "code page " << pages[k]);
        const std::u16string decoded = Utf16FromBytes(PeerUnhex(answers[2 * k]));
        EXPECT_EQ(ToWide(allBytes, pages[k]), decoded);
        // All 255 bytes have to come back, which also proves that no two of them share a
        // character.
        EXPECT_EQ(ToMultiByte(decoded, pages[k]), allBytes);
        EXPECT_EQ(ToMultiByte(lacking, pages[k]), PeerUnhex(answers[2 * k + 1]));
        std::string out;
        // The same text that converts with replacements above has to be refused once `exact` is
        // set.
        EXPECT_EQ(ConvertToMultiByteText(lacking, pages[k], true, &out),
                  HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION));
    }
}

}  // namespace
}  // namespace sorvan

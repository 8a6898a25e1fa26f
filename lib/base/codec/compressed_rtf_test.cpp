#include "lib/base/codec/compressed_rtf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/base/codec/base64.h"
#include "lib/base/testing/ytnef_peer.h"
#include "lib/base/thread/object_pool.h"

namespace sorvan {
namespace {

using testing::YtnefDecompress;

std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int v : values) {
        bytes += static_cast<char>(v);
    }
    return bytes;
}

std::string Compress(const std::string& rtf, bool base64 = false) {
    char* out = nullptr;
    std::int32_t length = 0;
    EXPECT_EQ(CompressRtf(&out, &length, rtf.data(), static_cast<std::uint32_t>(rtf.size()), base64), 0);
    std::string block(out == nullptr ? "" : std::string(out, static_cast<std::size_t>(length)));
    MemFree(out);
    return block;
}

// The RTF of a block through CompressedRtf, or "<fail>".
std::string Rtf(const std::string& block) {
    CompressedRtf reader(block.data(), static_cast<std::int32_t>(block.size()), false);
    const std::int32_t size = reader.GetRtfSize();
    if (size == 0) {
        return "<fail>";
    }
    std::string rtf(static_cast<std::size_t>(size), '\0');
    if (reader.GetRtf(rtf.data(), &size) != 0) {
        return "<fail>";
    }
    EXPECT_EQ(rtf.back(), '\0');
    rtf.pop_back();
    return rtf;
}

std::string ToRtf(const std::string& text) {
    char* out = nullptr;
    std::int32_t length = 0;
    if (TextToRtf(&out, &length, text.data(), static_cast<std::uint32_t>(text.size())) != 0) {
        return "<fail>";
    }
    std::string rtf(out, static_cast<std::size_t>(length));
    MemFree(out);
    return rtf;
}

std::string ToText(const std::string& rtf, std::int32_t capacity = 0) {
    if (capacity == 0) {
        capacity = static_cast<std::int32_t>(rtf.size()) + 1;
    }
    std::string text(static_cast<std::size_t>(capacity), 'x');
    std::int32_t size = capacity;
    if (RtfToText(text.data(), &size, rtf.data(), static_cast<std::uint32_t>(rtf.size())) != 0) {
        EXPECT_EQ(text, std::string(static_cast<std::size_t>(capacity), '\0'));
        return "<fail>";
    }
    EXPECT_EQ(text[static_cast<std::size_t>(size - 1)], '\0');
    text.resize(static_cast<std::size_t>(size - 1));
    return text;
}

const char kPrologueEnd[] = "\\f0 \\fs16 \\f0 ";

// The two examples of the published format's description decode. libytnef's copy of the initial
// dictionary ends its line with LF CR, so it reads the first, which refers to that line end, with
// the two swapped; our compressor never refers to line ends, so that does not touch our blocks.
TEST(CompressedRtfTest, ThePublishedExamplesDecompress) {
    struct Case {
        std::string rtf;
        std::string block;
        std::string libytnef;
    };
    const Case cases[] = {
        {"{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n",
         Bytes({0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1,
                0xc5, 0xc7, 0xa7, 0x03, 0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32,
                0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20, 0x68, 0x65, 0x6c, 0x09, 0x00, 0x20, 0x62,
                0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f, 0xa0}),
         "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\n\r"},
        {"{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}",
         Bytes({0x1a, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xe2, 0xd4, 0x4b,
                0x51, 0x41, 0x00, 0x04, 0x20, 0x57, 0x58, 0x59, 0x5a, 0x0d, 0x6e, 0x7d, 0x01, 0x0e, 0xb0}),
         "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Rtf(c.block), c.rtf);
        EXPECT_EQ(YtnefDecompress(c.block), c.libytnef);
        // Our compressor finds other matches (it never takes line ends) but reads back the same.
        EXPECT_EQ(Rtf(Compress(c.rtf)), c.rtf);
    }
}

TEST(CompressedRtfTest, EdgeCasesOfTheCompressor) {
    // An empty text: the header, one control byte and the end reference to offset 207.
    const std::string empty = Compress("");
    ASSERT_EQ(empty.size(), 19U);
    EXPECT_EQ(empty.substr(0, 12), Bytes({15, 0, 0, 0, 0, 0, 0, 0, 'L', 'Z', 'F', 'u'}));
    EXPECT_EQ(empty.substr(16), Bytes({0x01, 0x0C, 0xF0}));
    EXPECT_EQ(Rtf(empty), "");
    CompressedRtf emptyReader(empty.data(), static_cast<std::int32_t>(empty.size()), false);
    char emptyText[4] = {'x', 'x', 'x', 'x'};
    const std::int32_t textSize = 4;
    EXPECT_EQ(emptyReader.GetText(emptyText, &textSize), 0);
    EXPECT_EQ(emptyText[0], '\0');

    // Twenty x: two literals, then references to the dictionary's last byte of 3, 6 and 9.
    const std::string xs(20, 'x');
    const std::string block = Compress(xs);
    EXPECT_EQ(block.substr(16), Bytes({0x3C, 'x', 'x', 0x0C, 0xE1, 0x0C, 0xE4, 0x0C, 0xE7, 0x0E, 0x30}));
    EXPECT_EQ(Rtf(block), xs);

    // CR LF pairs never join a reference.
    const std::string lines = "ab\r\nab\r\nab\r\nab\r\n";
    const std::string lineBlock = Compress(lines);
    EXPECT_NE(lineBlock.find("\r\n"), std::string::npos);
    EXPECT_EQ(Rtf(lineBlock), lines);

    // The base64 form is the text of the same block.
    const std::string text = Compress(lines, true);
    std::string decoded(text.size(), '\0');
    std::int32_t size = static_cast<std::int32_t>(decoded.size());
    ASSERT_EQ(Base64Decode(text.data(), static_cast<std::int32_t>(text.size()), decoded.data(), &size, true),
              0);
    EXPECT_EQ(decoded.substr(0, static_cast<std::size_t>(size)), lineBlock);
    CompressedRtf fromText(text.c_str(), static_cast<std::int32_t>(text.size()), true);
    ASSERT_TRUE(fromText.IsValid());
    const std::int32_t rtfSize = fromText.GetRtfSize();
    std::string rtf(static_cast<std::size_t>(rtfSize), '\0');
    ASSERT_EQ(fromText.GetRtf(rtf.data(), &rtfSize), 0);
    EXPECT_EQ(rtf.substr(0, lines.size()), lines);
}

TEST(CompressedRtfTest, FindLongestMatchScansAsTheCompressorDoes) {
    struct Case {
        std::string window;
        std::string pattern;
        std::int32_t length;
        std::int32_t position;  // -1: none
    };
    const Case cases[] = {
        {"abcabcd", "abcd", 4, 3},
        {"xyz", "abc", 0, -1},
        {"ab\r\nab", "b\r\n", 1, 1},  // CR and LF never match
        {"aaab", "aab", 2, 0},        // the scan resumes on the mismatching byte
        {"abab", "ababab", 4, 0},     // a match stops at the window's end
        {"", "a", 0, -1},
        {"\nab", "\nab", 0, -1},
    };
    for (const Case& c : cases) {
        const char* at = nullptr;
        EXPECT_EQ(FindLongestMatch(c.window.data(), static_cast<std::int32_t>(c.window.size()),
                                   c.pattern.data(), static_cast<std::int32_t>(c.pattern.size()), &at),
                  c.length)
            << c.window << " / " << c.pattern;
        EXPECT_EQ(at == nullptr ? -1 : static_cast<std::int32_t>(at - c.window.data()), c.position)
            << c.window;
    }
}

TEST(CompressedRtfTest, StoredBlocksAndTypeChecks) {
    std::string stored = Bytes({21, 0, 0, 0, 5, 0, 0, 0, 'M', 'E', 'L', 'A', 0, 0, 0, 0}) + "{\\rtf";
    CompressedRtf reader(stored.data(), static_cast<std::int32_t>(stored.size()), false);
    ASSERT_EQ(reader.GetRtfSize(), 6);
    char rtf[6];
    std::int32_t size = 6;
    ASSERT_EQ(reader.GetRtf(rtf, &size), 0);
    EXPECT_EQ(std::string(rtf), "{\\rtf");
    size = 5;
    EXPECT_EQ(reader.GetRtf(rtf, &size), -1);

    // A stored block claiming more than it carries is refused, not read past.
    std::string cut = stored.substr(0, 18);
    CompressedRtf shortReader(cut.data(), static_cast<std::int32_t>(cut.size()), false);
    EXPECT_TRUE(shortReader.IsValid());
    EXPECT_EQ(shortReader.GetRtfSize(), 0);
    size = 6;
    EXPECT_EQ(shortReader.GetRtf(rtf, &size), -1);

    EXPECT_FALSE(CompressedRtf::IsCompressedRtf(stored.data(), 11));
    EXPECT_TRUE(CompressedRtf::IsCompressedRtf(stored.data(), 12));
    std::string other = stored;
    other.replace(8, 4, "ABCD");
    EXPECT_FALSE(CompressedRtf::IsCompressedRtf(other.data(), static_cast<std::int32_t>(other.size())));
    EXPECT_FALSE(CompressedRtf(other.data(), 21, false).IsValid());
    EXPECT_FALSE(CompressedRtf(nullptr, 21, false).IsValid());
    EXPECT_FALSE(CompressedRtf("!!!!", 4, true).IsValid());
}

// Text of more than 16,231 bytes without a 3-byte match (every third byte is a line end) is all
// literals: the block is sized for that.
TEST(CompressedRtfTest, IncompressibleTextFitsTheBlock) {
    std::string text;
    while (text.size() < 30000) {
        text += "ab\r";
    }
    const std::string block = Compress(text);
    ASSERT_GT(block.size(), text.size() + 2048);
    EXPECT_EQ(Rtf(block), text);
    EXPECT_EQ(YtnefDecompress(block), text);
}

// Hostile headers and tokens: nothing is read or written outside the buffers (the sanitizers
// watch), and a block that cannot give its raw size is refused.
TEST(CompressedRtfTest, DecompressRefusesWhatTheBlockCannotHold) {
    const std::string good = Compress("{\\rtf1 hello hello hello world}");
    struct Case {
        const char* name;
        std::string block;
        std::int32_t outputSize;
    };
    const auto withRaw = [&](std::uint32_t raw) {
        std::string block = good;
        for (int k = 0; k < 4; ++k) {
            block[4 + static_cast<std::size_t>(k)] = static_cast<char>(raw >> (8 * k) & 0xFF);
        }
        return block;
    };
    const std::string header = good.substr(0, 16);
    const Case cases[] = {
        {"raw size of 4 GiB", withRaw(0xFFFFFFF0U), 64},
        {"raw size above the output", good, 10},
        {"raw size above what the tokens give", withRaw(40), 4096},
        {"content cut short", good.substr(0, good.size() - 6), 4096},
        {"header only", header, 4096},
        {"short of a header", good.substr(0, 15), 4096},
    };
    for (const Case& c : cases) {
        std::vector<char> output(static_cast<std::size_t>(c.outputSize), 'z');
        EXPECT_FALSE(CompressedRtf::Decompress(c.block.data(), static_cast<std::int32_t>(c.block.size()),
                                               output.data(), c.outputSize))
            << c.name;
        if (c.block.size() >= 16) {
            EXPECT_EQ(std::string(output.begin(), output.end()), std::string(output.size(), '\0')) << c.name;
        }
    }
    const std::string hugeBlock = withRaw(0xFFFFFFF0U);
    CompressedRtf huge(hugeBlock.data(), static_cast<std::int32_t>(hugeBlock.size()), false);
    EXPECT_EQ(huge.GetRtfSize(), 0);

    // References ahead of anything written, running past the raw size, and over the ring's wrap:
    // they read the ring (zeros where nothing was written) and stop at the raw size.
    std::string tokens = Bytes({0xFF, 0xFA, 0x0F, 0xFF, 0xFF, 0x00, 0x0F, 0x10, 0x0F, 0x00, 0xEF, 0x80, 0x0F,
                                0x90, 0x0F, 0xA0, 0x0F, 0xB0, 0x0F});
    std::string hostile = Bytes({0, 0, 0, 0, 100, 0, 0, 0, 'L', 'Z', 'F', 'u', 0, 0, 0, 0}) + tokens;
    std::vector<char> output(101, 'z');
    EXPECT_TRUE(CompressedRtf::Decompress(hostile.data(), static_cast<std::int32_t>(hostile.size()),
                                          output.data(), 100));
}

TEST(RtfTextTest, TextToRtfWritesTheDocument) {
    const std::string prologue = ToRtf("a").substr(0, ToRtf("a").size() - 2);
    ASSERT_EQ(prologue.size(), 517U);
    EXPECT_EQ(prologue.substr(prologue.size() - std::strlen(kPrologueEnd)), kPrologueEnd);
    struct Case {
        std::string text;
        std::string body;
    };
    const Case cases[] = {
        {"a\tb", "a\\tab b"},
        {"a\r\nb", "a\n\\par b"},
        {std::string(1, '\x05'), "\\'05"},
        {"{\\}", "\\{\\\\\\}"},
        {"\f\r\n", "\\page \n\\par "},
        {"\rx\n", "\\'0dx\\'0a"},
        {std::string(10, '\xE9'), "\\'e9\\'e9\\'e9\\'e9\\'e9\\'e9\\'e9\\'e9\\'e9\\'e9"},
        {"5 apples", "5 apples"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToRtf(c.text), prologue + c.body + "}") << c.text;
    }
    char* out = nullptr;
    std::int32_t length = 0;
    EXPECT_EQ(TextToRtf(&out, &length, static_cast<const char*>(nullptr), 4), -1);
    EXPECT_EQ(TextToRtf(&out, &length, "a", 0), -1);
    // Sizes are worked out in 64 bits: a text whose worst case passes 2 GiB is refused before a
    // byte of it is read (the short buffer is never touched).
    EXPECT_EQ(TextToRtf(&out, &length, "a", 0x20000000U), -1);
    EXPECT_EQ(CompressRtf(&out, &length, "a", 0x7FFFFF00U, false), -1);
    EXPECT_EQ(CompressRtf(&out, &length, "a", 0xFFFFFFFFU, true), -1);
}

// UTF-16 text keeps every character: Latin-1 letters as the code page's bytes, the rest (C1
// controls, whose 1252 bytes are other letters, and both halves of a surrogate pair) as \uN?.
TEST(RtfTextTest, TextToRtfOfUtf16KeepsEveryCharacter) {
    const std::string prologue = ToRtf("a").substr(0, ToRtf("a").size() - 2);
    struct Case {
        std::u16string text;
        std::string body;
    };
    const Case cases[] = {
        {u"a\tb\r\nc", "a\\tab b\n\\par c"},
        {u"{\\}\f", "\\{\\\\\\}\\page "},
        {u"\u00e9\u00a0\u00ff", "\\'e9\\'a0\\'ff"},
        {u"\u0080\u009f", "\\u128?\\u159?"},
        {u"\u0416\u20ac", "\\u1046?\\u8364?"},
        {u"\uffff\U0001F600", "\\u-1?\\u-10179?\\u-8704?"},
        {u"\r x\n\x01", "\\'0d x\\'0a\\'01"},
    };
    for (const Case& c : cases) {
        char* out = nullptr;
        std::int32_t length = 0;
        ASSERT_EQ(TextToRtf(&out, &length, c.text.data(), static_cast<std::uint32_t>(c.text.size())), 0);
        EXPECT_EQ(std::string(out, static_cast<std::size_t>(length)), prologue + c.body + "}") << c.body;
        MemFree(out);
    }
    char* out = nullptr;
    std::int32_t length = 0;
    EXPECT_EQ(TextToRtf(&out, &length, static_cast<const char16_t*>(nullptr), 1), -1);
    EXPECT_EQ(TextToRtf(&out, &length, u"a", 0), -1);
    // Nine bytes a unit at worst: a length whose worst case passes 2 GiB is refused unread.
    EXPECT_EQ(TextToRtf(&out, &length, u"a", 0x0E400000U), -1);
}

TEST(RtfTextTest, RtfToTextKeepsTheTextOutsideIgnoredGroups) {
    struct Case {
        std::string rtf;
        std::string text;
    };
    const Case cases[] = {
        {"a\\par b\\tab c\\'e9", "a\r\nb\tc\xE9"},
        {"\\fs20\\par", "\r\n"},
        {"{\\*\\generator Writer 1.0;}\\par", "\r\n"},
        {"\\par\\par", "\r\n\r\n"},
        {"\\\\ \\{ \\}", "\\ { }"},
        {"a\\page b", "a\fb"},
        {"a\r\nb\nc", "abc"},
        {"{\\rtf1{\\fonttbl{\\f0 Tahoma;}}{\\colortbl;\\red0\\green0\\blue0;}x}", "x"},
        {"{\\stylesheet{\\s0 Normal;}}{\\info{\\title T}{\\author A}}body", "body"},
        {"{\\pict\\pngblip 89504e47}z", "z"},
        {"\\'4A\\'4", "J\x04"},
        {"\\'zz", std::string(1, '\0')},
        {"\\f0 5", "5"},
        {"\\b bold\\b0  plain", "bold plain"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToText(c.rtf), c.text) << c.rtf;
    }
    // The text and its terminator must fit.
    EXPECT_EQ(ToText("abc", 4), "abc");
    EXPECT_EQ(ToText("abc", 3), "<fail>");
    std::int32_t size = 4;
    char buffer[4];
    EXPECT_EQ(RtfToText(buffer, &size, nullptr, 3), -1);
    EXPECT_EQ(RtfToText(nullptr, &size, "abc", 3), -1);
}

// Text through TextToRtf, compressed, decompressed by us and by libytnef, and back to text.
TEST(RtfTextTest, TextComesBackThroughRtfAndCompression) {
    std::mt19937 rng(1166);
    std::vector<std::string> texts = {
        "5 apples",
        " leading blank",
        "\tindented",
        "line one\r\nline two\r\n",
        "{braces} and \\backslash",
        "\f\f\f",
        std::string(1000, '\f'),
        std::string(10, '\xE9'),
        std::string(1, '\0'),
    };
    for (int k = 0; k < 30; ++k) {
        std::string text(rng() % (k < 20 ? 300 : 70000) + 1, '\0');
        for (char& c : text) {
            c = static_cast<char>(k % 2 == 0 ? rng() : "ab \r\n\t{}\\\xE9xyz"[rng() % 13]);
        }
        texts.push_back(std::move(text));
    }
    for (const std::string& text : texts) {
        const std::string rtf = ToRtf(text);
        ASSERT_NE(rtf, "<fail>") << text.size();
        ASSERT_EQ(ToText(rtf), text) << text.size();
        const std::string block = Compress(rtf);
        ASSERT_EQ(YtnefDecompress(block), rtf);
        CompressedRtf reader(block.data(), static_cast<std::int32_t>(block.size()), false);
        const std::int32_t size = static_cast<std::int32_t>(text.size()) + 1;
        std::string back(static_cast<std::size_t>(size), '\0');
        ASSERT_EQ(reader.GetText(back.data(), &size), 0);
        back.pop_back();
        ASSERT_EQ(back, text);
    }
}

// Our blocks of random, incompressible and repetitive data up to 1 MiB decode with libytnef.
TEST(CompressedRtfTest, LibytnefReadsOurBlocks) {
    std::mt19937 rng(4096);
    for (const std::size_t size : {1U, 2U, 3U, 17U, 18U, 4095U, 4096U, 4097U, 70000U, 1U << 20}) {
        for (int kind = 0; kind < 3; ++kind) {
            std::string data(size, '\0');
            for (std::size_t k = 0; k < size; ++k) {
                data[k] = kind == 0   ? static_cast<char>(rng())
                          : kind == 1 ? "{\\rtf1 par}\r\n"[rng() % 13]
                                      : "abcdefgh"[k % 8];
            }
            const std::string block = Compress(data);
            ASSERT_EQ(YtnefDecompress(block), data) << size << " kind " << kind;
            ASSERT_EQ(Rtf(block), data) << size << " kind " << kind;
        }
    }
}

}  // namespace
}  // namespace sorvan

#include "lib/mail/encoded_word_encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "lib/mail/encoded_word_decoder.h"

namespace sorvan {
namespace {

using testing::PeerHex;
using testing::PeerUnhex;

std::string Encode(const std::string& text) {
    const std::unique_ptr<char[]> encoded = MimeEncodeHeader(text.c_str());
    return encoded == nullptr ? "(null)" : encoded.get();
}

TEST(EncodedWordEncoderTest, PrintableAsciiStaysAsItIs) {
    for (const char* text : {"", "Hello, World!", "=?utf-8?Q?x?=", "a\tb  c ", "\"Quoted\" <x@y>"}) {
        EXPECT_EQ(Encode(text), text);
    }
    EXPECT_EQ(MimeEncodeHeader(nullptr), nullptr);
}

TEST(EncodedWordEncoderTest, WordsCarryOnlyWhatIsSafeInAPhrase) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"\xc3\xa9", "=?utf-8?Q?=C3=A9?="},
        {"Gr\xc3\xbc\xc3\x9f"
         "e an alle",
         "=?utf-8?Q?Gr=C3=BC=C3=9Fe_an_alle?="},
        {"a\r\nBcc: x", "=?utf-8?Q?a=0D=0ABcc=3A_x?="},
        {"line\nbreak", "=?utf-8?Q?line=0Abreak?="},
        {"\xc3\xa9 \"q\" (c) <a@b>, _=?", "=?utf-8?Q?=C3=A9_=22q=22_=28c=29_=3Ca=40b=3E=2C_=5F=3D=3F?="},
        {"!*+-/ ok\xc3\xa9", "=?utf-8?Q?!*+-/_ok=C3=A9?="},
        {"trailing \xc3\xa9 ", "=?utf-8?Q?trailing_=C3=A9_?="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(c.text), c.expected) << c.text;
    }
}

// Random text of whole characters: ASCII with the characters words must escape, Latin, Greek,
// CJK and characters outside the basic plane, so that soft breaks fall among 1- to 4-byte
// sequences.
std::string RandomText(std::mt19937& random) {
    static const std::vector<std::pair<char32_t, char32_t>> ranges = {
        {0x20, 0x7E}, {0x20, 0x7E}, {0xA0, 0x17F}, {0x391, 0x3C9}, {0x4E00, 0x4FFF}, {0x1F600, 0x1F64F}};
    std::string text;
    const int length = std::uniform_int_distribution<int>(1, 120)(random);
    for (int i = 0; i < length; ++i) {
        const auto& range = ranges[std::uniform_int_distribution<std::size_t>(0, ranges.size() - 1)(random)];
        const char32_t c = std::uniform_int_distribution<char32_t>(range.first, range.second)(random);
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (c >> 18));
            text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    text += "\xc3\xa9";  // never plain ASCII
    return text;
}

TEST(EncodedWordEncoderTest, PythonDecodesEveryWordWholeToTheOriginal) {
    const std::uint32_t seed = 0xC0FFEE;
    std::mt19937 random(seed);
    std::vector<std::string> texts;
    std::vector<std::string> encoded;
    std::string requests;
    static const std::regex words(
        "=\\?utf-8\\?Q\\?([A-Za-z0-9!*+/_=-]*)\\?=( =\\?utf-8\\?Q\\?[A-Za-z0-9!*+/_=-]*\\?=)*");
    for (int i = 0; i < 500; ++i) {
        texts.push_back(RandomText(random));
        encoded.push_back(Encode(texts.back()));
        requests += "words " + PeerHex(encoded.back()) + "\n";
    }
    const std::vector<std::string> answers =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_MAIL_PEER, requests);
    ASSERT_EQ(answers.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", text " + std::to_string(i) + ": " + texts[i]);
        const std::string& text = encoded[i];
        EXPECT_TRUE(std::regex_match(text, words)) << text;
        EXPECT_NE(text.back(), ' ');
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find(' ', start);
            end = end == std::string::npos ? text.size() : end;
            EXPECT_LE(end - start, static_cast<std::size_t>(kEncodedWordLimit));
            start = end + 1;
        }
        EXPECT_EQ(answers[i], "ok " + PeerHex(texts[i]));
        std::int32_t length = 0;
        const std::unique_ptr<char[]> decoded = MimeDecodeWords(text.c_str(), &length);
        EXPECT_EQ(std::string(decoded.get(), static_cast<std::size_t>(length)), texts[i]);
    }
}

}  // namespace
}  // namespace sorvan

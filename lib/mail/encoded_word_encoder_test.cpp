/*
 * Checks the encoder against exact expected words, then by round trips through MimeDecodeWords and
 * a Python peer. Encode is the common way in. Each peer test collects one request line per text,
 * with the data in hex, runs the peer once and matches answers to texts by index, so requests must
 * be added in the order of the texts. The random texts come from fixed seeds, which the failure
 * traces print.
 */
#include "lib/mail/encoded_word_encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "lib/mail/encoded_word_decoder.h"
#include "lib/mail/header_line_writer.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::PeerHex;
using testing::PeerUnhex;

// Null becomes "(null)", because a std::string must not be built from a null pointer. The text is
// passed as a C string, so it ends at its first NUL.
std::string Encode(const std::string& text) {
    const std::unique_ptr<char[]> encoded = MimeEncodeHeader(text.c_str());
    return encoded == nullptr ? "(null)" : encoded.get();
}

TEST(EncodedWordEncoderTest, PrintableAsciiStaysAsItIs) {
    // The last three are near misses: "=?" with no "?=" after it, or "?=" with no "=?" before it.
    // The tab shows that not every control character forces encoding.
    for (const char* text : {"", "Hello, World!", "a\tb  c ", "\"Quoted\" <x@y>", "a =? b", "?= =", "x=?y"}) {
        EXPECT_EQ(Encode(text), text);
    }
    // Called directly, since Encode cannot pass a null.
    EXPECT_EQ(MimeEncodeHeader(nullptr), nullptr);
}

TEST(EncodedWordEncoderTest, WordsCarryOnlyWhatIsSafeInAPhrase) {
    // The literal with \x9f is split because the "e" after it is a hex digit and would be read as
    // part of the escape. The last case ends in "_", so the trailing space survives without
    // leaving a blank at the end.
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
    // The ASCII range stands twice, so that about a third of the characters are ASCII. No range
    // touches the surrogates, which have no valid UTF-8 form.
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
            // U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // U+1F600 gives F0 9F 98 80, which takes 12 characters once escaped.
            text += static_cast<char>(0xF0 | (c >> 18));
            text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    text += "\xc3\xa9";  // never plain ASCII
    return text;
}

// ASCII that reads as an encoded word would come back decoded: it is encoded itself, and every
// reader (ours, and Python's email) gives back the text as written.
TEST(EncodedWordEncoderTest, TextThatReadsAsAWordIsEncoded) {
    // The last text has no charset or encoding and is no valid word, but the encoder looks only
    // for the two delimiters and escapes it too.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"=?utf-8?Q?hi?=", "=?utf-8?Q?=3D=3Futf-8=3FQ=3Fhi=3F=3D?="},
        {"Re: =?x?B?y?= z", "=?utf-8?Q?Re=3A_=3D=3Fx=3FB=3Fy=3F=3D_z?="},
        {"a=?b?=", "=?utf-8?Q?a=3D=3Fb=3F=3D?="},
    };
    std::string requests;
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(c.text), c.expected) << c.text;
        std::int32_t length = 0;
        const std::unique_ptr<char[]> decoded = MimeDecodeWords(Encode(c.text).c_str(), &length);
        EXPECT_EQ(std::string(decoded.get(), static_cast<std::size_t>(length)), c.text);
        // The empty line after the field ends the header block for the parser.
        requests += "subject " + PeerHex("Subject: " + Encode(c.text) + "\r\n\r\n") + "\n";
    }
    const std::vector<std::string> answers =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_MAIL_PEER, requests);
    // An assertion that stops the test, because the loop below indexes the answers by case.
    ASSERT_EQ(answers.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(PeerUnhex(answers[i]), cases[i].text) << "Python's reading";
    }
}

TEST(EncodedWordEncoderTest, PythonDecodesEveryWordWholeToTheOriginal) {
    const std::uint32_t seed = 0xC0FFEE;
    std::mt19937 random(seed);
    std::vector<std::string> texts;
    std::vector<std::string> encoded;
    std::string requests;
    // Matches only if the whole result is words with a single space between them. This relies on
    // RandomText ending in a non-ASCII character; a plain text would come back without any word.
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
            // A space inside a word is written "_", so each space found here separates two words
            // and the distance is the length of one whole word.
            std::size_t end = text.find(' ', start);
            end = end == std::string::npos ? text.size() : end;
            EXPECT_LE(end - start, static_cast<std::size_t>(kEncodedWordLimit));
            start = end + 1;
        }
        // The expected answer is "ok " and the text in hex, so any other reply fails here and is
        // shown in full.
        EXPECT_EQ(answers[i], "ok " + PeerHex(texts[i]));
        std::int32_t length = 0;
        const std::unique_ptr<char[]> decoded = MimeDecodeWords(text.c_str(), &length);
        EXPECT_EQ(std::string(decoded.get(), static_cast<std::size_t>(length)), texts[i]);
    }
}

// Subjects written as the MIME writer writes them (the word encoder, then the folding writer),
// over a generated corpus: every line is short, none holds blanks alone, and both our reader and
// Python's current email parser give back the text that was written.
TEST(EncodedWordEncoderTest, WrittenSubjectsReadBackInPython) {
    const std::uint32_t seed = 2822;
    std::mt19937 random(seed);
    std::vector<std::string> texts;
    std::vector<std::string> fields;
    std::string requests;
    // The first and third hold "=?" with a later "?=" and are encoded; the other two reach the
    // folding writer as plain text.
    static const char* const kAsciiTexts[] = {"Re: =?utf-8?Q?x?= and more", "plain ascii subject",
                                              "a =?b?= c", "tab\there"};
    for (int i = 0; i < 400; ++i) {
        // Trimming the leading blanks below cannot empty the text: the fixed ones hold letters and
        // the random ones end in U+00E9.
        std::string text = i < 4 ? kAsciiTexts[i] : RandomText(random);
        // Python drops the blanks a value begins with.
        text.erase(0, text.find_first_not_of(" \t"));
        std::string field;
        ComposeHeaderField("Subject", ": ", Encode(text), true, &field);
        requests += "subject " + PeerHex(field + "\r\n") + "\n";
        texts.push_back(std::move(text));
        fields.push_back(std::move(field));
    }
    const std::vector<std::string> answers =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_MAIL_PEER, requests);
    ASSERT_EQ(answers.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", text " + std::to_string(i) + ": " + fields[i]);
        std::string unfolded;
        std::size_t start = 0;
        // Only the CR LF is taken out. The blank that begins a continuation line stays, as
        // unfolding requires, and separates the words on both sides of the fold.
        for (std::size_t end; (end = fields[i].find("\r\n", start)) != std::string::npos; start = end + 2) {
            const std::string line = fields[i].substr(start, end - start);
            EXPECT_NE(line.find_first_not_of(" \t"), std::string::npos) << "a line of blanks alone";
            // Lines are cut at the fold width; only the first, which cannot be cut before its
            // first word, may hold the name, the separator and a word of 75 characters.
            EXPECT_LE(line.size(), start == 0 ? 9u + kEncodedWordLimit : kHeaderFoldWidth);
            unfolded += line;
        }
        std::int32_t length = 0;
        // "Subject: " is 9 characters long; the decoder gets the value alone.
        const std::unique_ptr<char[]> ours = MimeDecodeWords(unfolded.substr(9).c_str(), &length);
        EXPECT_EQ(std::string(ours.get(), static_cast<std::size_t>(length)), texts[i]);
        EXPECT_EQ(PeerUnhex(answers[i]), texts[i]) << "Python's reading";
    }
}

}  // namespace
}  // namespace sorvan

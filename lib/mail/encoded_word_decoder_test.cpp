/*
 * Tests the decoder against three references: expected text written in tables, a Python peer that
 * decodes the same headers, and the decoder's own results on a fresh thread. Small helpers wrap
 * the pointer-and-length results as strings and turn expected UTF-8 into UTF-16, so one expected
 * value can serve both widths. Requests go to the peer as lines of hex in one batch, and its
 * answers are matched to the cases by position, which is why their number is checked first.
 */
#include "lib/mail/encoded_word_decoder.h"

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/codec/base64.h"
#include "lib/base/testing/python_peer.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using namespace std::string_literals;
using testing::PeerHex;
using testing::PeerUnhex;

// A null result becomes "(null)", so a refused text shows as a mismatch while an empty decoding
// stays "". The text goes in as a C string and therefore ends at its first NUL; a NUL in the
// result can only come from a word's encoded bytes.
std::string Decode(const std::string& text) {
    std::int32_t length = 0;
    const std::unique_ptr<char[]> decoded = MimeDecodeWords(text.c_str(), &length);
    if (decoded == nullptr) {
        return "(null)";
    }
    // Built from the reported length, not up to the terminator: "=?utf-8?Q?a=00b?=" gives three
    // bytes with a NUL in the middle, which would otherwise be cut to "a".
    return std::string(decoded.get(), static_cast<std::size_t>(length));
}

std::u16string DecodeWide(const std::string& text) {
    std::int32_t length = 0;
    const std::unique_ptr<char16_t[]> decoded = MimeDecodeWordsWide(text.c_str(), &length);
    if (decoded == nullptr) {
        return u"(null)";
    }
    // The length leaves out the terminator, so the buffer must hold one unit more than it reports.
    EXPECT_EQ(decoded[static_cast<std::size_t>(length)], u'\0');
    return std::u16string(decoded.get(), static_cast<std::size_t>(length));
}

// The input must be valid UTF-8, because ICU reports an error on anything else and the check below
// then fails.
std::u16string Utf16Of(const std::string& utf8) {
    // The byte count is always room enough in UTF-16: sequences of one to three bytes become one
    // unit and four bytes become two. "\xc3\xa9 X" has 4 bytes and needs 3 units.
    std::u16string out(utf8.size(), u'\0');
    std::int32_t length = 0;
    UErrorCode error = U_ZERO_ERROR;
    // When the text is pure ASCII it fills the buffer exactly and ICU only warns that no
    // terminator fitted, which U_SUCCESS accepts. The string keeps its own terminator.
    u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<std::int32_t>(out.size()), &length,
                  utf8.data(), static_cast<std::int32_t>(utf8.size()), &error);
    EXPECT_TRUE(U_SUCCESS(error));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string Base64Of(const std::string& bytes) {
    std::string text(static_cast<std::size_t>(Base64EncodedLength(static_cast<std::int32_t>(bytes.size()))),
                     '\0');
    // Passed in as the room available and read back as the number of characters written, to which
    // the text is then trimmed.
    std::int32_t length = static_cast<std::int32_t>(text.size());
    EXPECT_EQ(
        Base64Encode(bytes.data(), static_cast<std::int32_t>(bytes.size()), text.data(), &length, false), 0);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// Python's decoding of each text, as UTF-8, or "error ..." where Python fails.
std::vector<std::string> PythonDecodes(const std::vector<std::string>& texts) {
    std::string requests;
    for (const std::string& text : texts) {
        // Hex keeps a request on one line even when the header holds a CR LF fold or raw 8-bit
        // bytes.
        requests += "decode " + PeerHex(text) + "\n";
    }
    std::vector<std::string> answers = testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_MAIL_PEER, requests);
    for (std::string& answer : answers) {
        // Error answers are not hex and pass through unchanged, so a caller can test for the
        // "error" prefix. A lone "-" is the peer's way of writing an empty result.
        if (!answer.starts_with("error")) {
            answer = answer == "-" ? "" : PeerUnhex(answer);
        }
    }
    EXPECT_EQ(answers.size(), texts.size());
    // EXPECT_EQ does not stop the test, so the list is forced to the expected size and callers can
    // index it by case even after a short answer.
    answers.resize(texts.size());
    return answers;
}

// One character over the limit for a charset name. Dropping the first with substr(1) gives 99,
// which passes the length limit but is still no known charset, so both sides of the limit are
// covered.
const std::string kCharset100(100, 'c');

// Only the UTF-8 form is compared here, since the row with a raw \xe9 expects bytes that are not
// valid UTF-8 and Utf16Of would reject them.
TEST(EncodedWordDecoderTest, DecodesWordsAndKeepsTheRest) {
    const struct {
        const char* what;
        std::string text;
        // The row with a NUL needs the s suffix; a plain literal would end at the NUL when turned
        // into a std::string.
        std::string expected;
    } cases[] = {
        {"blanks between words dropped", "=?iso-8859-1?Q?Andr=E9?= =?iso-8859-1?Q?_X?=", "Andr\xc3\xa9 X"},
        {"lower-case q", "=?utf-8?q?a?=", "a"},
        {"unknown charset", "=?x-unknown?Q?abc?= tail", "=?x-unknown?Q?abc?= tail"},
        {"charset of 100 characters", "=?" + kCharset100 + "?Q?abc?=", "=?" + kCharset100 + "?Q?abc?="},
        {"charset of 99 characters stays unknown",
         "=?" + kCharset100.substr(1) + "?Q?a?=", "=?" + kCharset100.substr(1) + "?Q?a?="},
        {"converter options in the name", "=?utf-8,version=1?Q?a?=", "=?utf-8,version=1?Q?a?="},
        {"eight characters are copied", "=?a?Q?b?", "=?a?Q?b?"},
        {"base64 without padding", "=?utf-8?B?YWJjZA?=", "abcd"},
        {"an empty word",
         "x =?utf-8?Q?"
         "?= y",
         "x  y"},
        {"words glued to text", "a=?utf-8?Q?b?=c", "abc"},
        {"a fold between words", "=?utf-8?Q?a?=\r\n =?utf-8?Q?b?=", "ab"},
        {"a tab between words", "=?utf-8?Q?a?=\t=?utf-8?Q?b?=", "ab"},
        {"text between words kept", "=?utf-8?Q?a?= x =?utf-8?Q?b?=", "a x b"},
        {"a word begins inside another", "=?utf-8?Q?a=?utf-8?Q?b?=", "=?utf-8?Q?ab"},
        {"\"=?=\" is text of the word", "=?utf-8?Q?a=?=b", "a=b"},
        {"no end", "=?utf-8?Q?abc and more", "=?utf-8?Q?abc and more"},
        {"raw 8-bit text copied as it is", "caf\xe9 =?utf-8?Q?x?=", "caf\xe9 x"},
        {"GB2312 words may carry GB18030", "=?gb2312?B?" + Base64Of("\x81\x30\x81\x30") + "?=", "\xc2\x80"},
        {"a NUL inside a word", "=?utf-8?Q?a=00b?=", "a\0b"s},
        {"an empty text", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Decode(c.text), c.expected) << c.what;
    }
    std::int32_t length = 0;
    EXPECT_EQ(MimeDecodeWords(nullptr, &length), nullptr);
    // A length of -1 marks the null text. The empty text in the table gives a non-null result of
    // length 0 instead.
    EXPECT_EQ(length, -1);
    EXPECT_EQ(MimeDecodeWordsWide(nullptr, &length), nullptr);
    EXPECT_EQ(MimeDecodeHeader(nullptr, true), nullptr);
}

TEST(EncodedWordDecoderTest, Rfc2047SectionEightExamples) {
    const struct {
        std::string text;
        // In the row ending in "_b" the blank between the words is dropped and the space in the
        // result comes from the underscore. The Hebrew row keeps the characters in the order of
        // their bytes, ED E5 EC F9 becoming U+05DD U+05D5 U+05DC U+05E9.
        std::string expected;
    } cases[] = {
        {"(=?ISO-8859-1?Q?a?=)", "(a)"},
        {"(=?ISO-8859-1?Q?a?= b)", "(a b)"},
        {"(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", "(ab)"},
        {"(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)", "(ab)"},
        {"(=?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?=)", "(ab)"},
        {"(=?ISO-8859-1?Q?a_b?=)", "(a b)"},
        {"(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", "(a b)"},
        {"=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "Keith Moore <moore@cs.utk.edu>"},
        {"=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?= <keld@dkuug.dk>",
         "Keld J\xc3\xb8rn Simonsen <keld@dkuug.dk>"},
        {"=?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>",
         "Andr\xc3\xa9 Pirard <PIRARD@vm1.ulg.ac.be>"},
        {"=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?=\r\n    "
         "=?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
         "If you can read this you understand the example."},
        {"=?ISO-8859-1?Q?Olle_J=E4rvinen?= <ojarvinen@example.org>",
         "Olle J\xc3\xa4rvinen <ojarvinen@example.org>"},
        {"Nathaniel Borenstein <nsb@thumper.bellcore.com> (=?iso-8859-8?b?7eXs+SDv4SDp7Oj08A==?=)",
         "Nathaniel Borenstein <nsb@thumper.bellcore.com> (\xd7\x9d\xd7\x95\xd7\x9c\xd7\xa9 \xd7\x9f\xd7\x91 "
         "\xd7\x99\xd7\x9c\xd7\x98\xd7\xa4\xd7\xa0)"},
    };
    std::vector<std::string> texts;
    for (const auto& c : cases) {
        texts.push_back(c.text);
    }
    const std::vector<std::string> python = PythonDecodes(texts);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        EXPECT_EQ(Decode(cases[i].text), cases[i].expected);
        // Python is held to the table and not to our result, so a failure tells which of the two
        // readings moved.
        EXPECT_EQ(python[i], cases[i].expected);
        EXPECT_EQ(DecodeWide(cases[i].text), Utf16Of(cases[i].expected));
    }
}

TEST(EncodedWordDecoderTest, GeneratedCorpusDecodesAsInPython) {
    // UTF-8, ISO-8859-x, Windows-125x, ISO-2022-JP and GB2312 words in B and Q, in any case,
    // folded or not, among plain words; the peer makes them and decodes them itself.
    const int seed = 2047;
    const std::vector<std::string> lines = testing::RunPythonPeer(
        SORVAN_PYTHON3, SORVAN_MAIL_PEER, "corpus " + std::to_string(seed) + " 1500\n");
    // Stops the test on a short answer, such as when the peer could not run; otherwise the loop
    // would pass over few or no cases unnoticed.
    ASSERT_EQ(lines.size(), 1500u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::istringstream words(lines[i]);
        std::string header;
        std::string expected;
        // A line holds two hex fields parted by a space, the header and its decoding, with "-"
        // again for an empty decoding.
        words >> header >> expected;
        header = PeerUnhex(header);
        expected = expected == "-" ? "" : PeerUnhex(expected);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", case " + std::to_string(i) + ": " + header);
        EXPECT_EQ(Decode(header), expected);
        EXPECT_EQ(DecodeWide(header), Utf16Of(expected));
    }
}

TEST(EncodedWordDecoderTest, KeptCasesWherePythonDiffers) {
    // Words that stay as they are here: Python fails on the first two and decodes the third.
    const std::string longWord = "=?utf-8?B?" + Base64Of(std::string(501, 'a')) + "?=";
    const std::vector<std::string> texts = {"=?x-unknown?Q?abc?= tail",
                                            "=?" + kCharset100 + "?Q?abc?=", longWord};
    const std::vector<std::string> python = PythonDecodes(texts);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(Decode(texts[i]), texts[i]);
        // Guards the claim that the readings differ: should Python come to keep a word as we do,
        // this fails and the case no longer belongs here.
        EXPECT_NE(python[i], texts[i]);
    }
    EXPECT_TRUE(python[0].starts_with("error"));
    // Shows that the long word is well formed, so only its size keeps it undecoded here.
    EXPECT_EQ(python[2], std::string(501, 'a'));
    // Exactly 500 bytes still decode, while the 501 of longWord do not.
    EXPECT_EQ(Decode("=?utf-8?B?" + Base64Of(std::string(500, 'a')) + "?="), std::string(500, 'a'));
    // One unit over the UTF-16 limit of 250. The limits belong to the two forms separately: these
    // 251 bytes would fit the 500 of the UTF-8 form.
    EXPECT_EQ(DecodeWide("=?utf-8?B?" + Base64Of(std::string(251, 'a')) + "?="),
              Utf16Of("=?utf-8?B?" + Base64Of(std::string(251, 'a')) + "?="));
}

// What broken senders write, read as Python's current email parser (policy.default) reads it.
TEST(EncodedWordDecoderTest, BrokenWordsReadAsPythonReadsThem) {
    const struct {
        const char* what;
        std::string text;
        // The "e" after \x9f stands in a literal of its own because a hex escape takes in all hex
        // digits that follow. In the three-way split the middle word adds only 98 to F0 9F, so the
        // unfinished character has to pass through it to reach the 80 in the third.
        std::string expected;
        bool asPython;  // false where we read it otherwise on purpose, with the reason beside
    } cases[] = {
        {"raw UTF-8 inside a Q word", "=?utf-8?Q?caf\xc3\xa9?=", "caf\xc3\xa9", true},
        {"raw UTF-8 beside escapes", "=?utf-8?Q?=C3=A9t\xc3\xa9_x?= y", "\xc3\xa9t\xc3\xa9 x y", true},
        {"raw Latin-1 inside a Q word", "=?iso-8859-1?Q?caf\xe9?=", "caf\xc3\xa9", true},
        {"an RFC 2231 language", "=?utf-8*en?Q?x?=", "x", true},
        {"a language with a region", "=?ISO-8859-1*de-DE?Q?Gr=FC=DFe?=",
         "Gr\xc3\xbc\xc3\x9f"
         "e",
         true},
        {"a language on a B word", "=?utf-8*en-us?B?eA==?= y", "x y", true},
        {"a character split across words", "=?utf-8?Q?caf=C3?= =?utf-8?Q?=A9?=", "caf\xc3\xa9", true},
        {"split across folded B words", "=?UTF-8?B?4oI=?=\r\n =?utf-8?b?rA==?= x", "\xe2\x82\xac x", true},
        {"split three ways", "=?utf-8?Q?=F0=9F?= =?utf-8?Q?=98?= =?utf-8?Q?=80!?=", "\xf0\x9f\x98\x80!",
         true},
        // Python joins the bytes of split UTF-8 words only (this reads as two U+FFFD there).
        {"split in a double-byte charset", "=?shift_jis?B?gg==?= =?shift_jis?B?oA==?=", "\xe3\x81\x82",
         false},
        // A cut character that no word completes reads as U+FFFD: Python fails on these.
        {"text between the halves", "=?utf-8?Q?caf=C3?= x =?utf-8?Q?=A9?=", "caf\xef\xbf\xbd x \xef\xbf\xbd",
         false},
        {"another charset after the cut",
         "=?utf-8?Q?caf=C3?= =?iso-8859-1?Q?=A9?=", "caf\xef\xbf\xbd\xc2\xa9", false},
        {"a cut at the end", "=?utf-8?Q?caf=C3?=", "caf\xef\xbf\xbd", false},
    };
    std::string requests;
    for (const auto& c : cases) {
        // The peer gets a whole message here, header line and closing blank line, so the text goes
        // through Python's message parser and not just its word decoder.
        requests += "subject " + PeerHex("Subject: " + c.text + "\r\n\r\n") + "\n";
    }
    const std::vector<std::string> answers =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_MAIL_PEER, requests);
    ASSERT_EQ(answers.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(Decode(c.text), c.expected) << c.what;
        EXPECT_EQ(DecodeWide(c.text), Utf16Of(c.expected)) << c.what;
        if (c.asPython) {
            // The answer is unhexed only for rows that claim agreement, since Python fails on some
            // of the others.
            EXPECT_EQ(PeerUnhex(answers[i]), c.expected) << c.what << ": Python's reading";
        }
    }
}

TEST(EncodedWordDecoderTest, RawBytesAroundWordsKeepTheirCharacters) {
    EXPECT_EQ(DecodeWide("caf\xc3\xa9 =?utf-8?Q?=E2=82=AC?="), u"caf\u00e9 \u20ac") << "UTF-8 text";
    // A single \xe9 followed by a blank is not UTF-8, so all text outside the words is read from
    // the fallback code page. The word still follows its own charset.
    EXPECT_EQ(DecodeWide("caf\xe9 =?utf-8?Q?=E2=82=AC?="), u"caf\u00e9 \u20ac") << "Windows-1252 text";
    // The bytes are read one at a time as Windows-1252: F8 is U+00F8, 88 is U+02C6 and 80 is the
    // euro sign.
    EXPECT_EQ(DecodeWide("\xf8\x88\x80\x80\x80 x"), u"\u00f8\u02c6\u20ac\u20ac\u20ac x")
        << "a five-byte form is no UTF-8 the converters take";
    // Text that is not UTF-8 reads as the fallback code page, Windows-1252, not as ISO-8859-1:
    // its typographic characters, never C1 controls.
    EXPECT_EQ(DecodeWide("\x93quoted\x94 \x96 5\x80 =?utf-8?Q?x?="), u"\u201cquoted\u201d \u2013 5\u20ac x");
    const std::unique_ptr<char[]> typographic = MimeDecodeHeader("\x93q\x94", true);
    EXPECT_STREQ(typographic.get(), "\xe2\x80\x9cq\xe2\x80\x9d");

    // The raw \xe9 sends the outside text to the fallback code page. Had the word's C3 A9 gone
    // through it too, it would have come out as two characters, U+00C3 and U+00A9.
    const std::unique_ptr<char[]> mixed = MimeDecodeHeader("=?utf-8?Q?=C3=A9?= caf\xe9", true);
    EXPECT_STREQ(mixed.get(), "\xc3\xa9 caf\xc3\xa9") << "the decoded word is not converted again";
    const std::unique_ptr<char[]> valid = MimeDecodeHeader("caf\xc3\xa9 =?iso-8859-1?Q?=E9?=", false);
    EXPECT_STREQ(valid.get(), "caf\xc3\xa9 \xc3\xa9");
    const std::string longLatin1 = std::string(5000, '\xe9');
    const std::unique_ptr<char[]> repaired = MimeDecodeHeader(longLatin1.c_str(), true);
    ASSERT_NE(repaired, nullptr) << "no length limit on the repair";
    // Each \xe9 becomes the two bytes C3 A9, so 5000 bytes grow to 10000.
    EXPECT_EQ(std::string(repaired.get()).size(), 10000u);
}

// The converters are kept by the thread from one text to the next: whatever state a text leaves
// them in (a shift into a double-byte set without the shift back, a character cut at the end or
// before a word that fails, more charsets than are kept), the next text reads as on a fresh thread.
TEST(EncodedWordDecoderTest, KeptConvertersCarryNothingFromOneTextToTheNext) {
    // Neighbours are paired so that leftover state would show. After the open shift, "$K" would
    // read as a Japanese character and not as two ASCII ones; after E2 82, a lone AC would
    // complete a euro sign; after 81, the bytes 30 81 30 would complete a GB18030 code.
    const std::vector<std::string> texts = {
        "=?ISO-2022-JP?B?" + Base64Of("\x1b$B$K") + "?=",  // shifted, never shifted back
        "=?iso-2022-jp?B?" + Base64Of("$K") + "?=",
        "=?utf-8?B?" + Base64Of("\xe2\x82") + "?=",  // a cut character at the end
        "=?UTF-8?B?" + Base64Of("\xac") + "?= x",
        "=?utf-8?B?" + Base64Of("a\xe2\x82") + "?= =?utf-8?B?!!!?= =?utf-8?Q?=AC?=",
        "=?utf-8?Q?=AC?=",
        "=?gb18030?B?" + Base64Of("\x81") + "?=",
        "=?GB18030?B?" + Base64Of("\x30\x81\x30") + "?=",
    };
    std::vector<std::u16string> alone;
    for (const std::string& text : texts) {
        // A new thread starts without kept converters, which makes its result the reference.
        // Joining before the next one starts keeps the results in the order of the texts and lets
        // only one thread touch the vector at a time.
        std::thread([&] { alone.push_back(DecodeWide(text)); }).join();
    }
    std::string charsets;
    // Ten different charsets, two more than a thread keeps and none of them used by the texts
    // above, so reading them pushes out the converters those texts left.
    for (const char* charset : {"iso-8859-1", "iso-8859-2", "iso-8859-5", "koi8-r", "windows-1250",
                                "windows-1251", "windows-1253", "shift_jis", "euc-kr", "big5"}) {
        charsets += "=?"s + charset + "?Q?a?= ";
    }
    // The second round reads the same texts after that turnover, so reopened converters are
    // checked as well as reused ones.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t k = 0; k < texts.size(); ++k) {
            EXPECT_EQ(DecodeWide(texts[k]), alone[k]) << "round " << round << ", text " << k;
        }
        // More charsets than the thread keeps: the ones above give way and are opened afresh.
        EXPECT_EQ(DecodeWide(charsets), u"aaaaaaaaaa ");
    }
}

}  // namespace
}  // namespace sorvan

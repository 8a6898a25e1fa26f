#include "lib/base/codec/quoted_printable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/base/testing/codec_texts.h"
#include "lib/base/testing/python_peer.h"
#include "lib/base/thread/object_pool.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::PeerHex;
using testing::PeerUnhex;
using testing::RunPythonPeer;

struct Mode {
    bool strict = false;
    bool binary = false;
    bool header = false;

    unsigned Options() const {
        return (strict ? kQPStrict : kQPStandard) | (binary ? kQPBinary : kQPStandard) |
               (header ? kQPHeader : kQPStandard);
    }
};

std::string TakeResult(char* out, std::int32_t length) {
    std::string text(out, static_cast<std::size_t>(length));
    EXPECT_EQ(out[length], '\0');
    MemFree(out);
    return text;
}

std::string Encode(const std::string& data, Mode mode = {}, const char* escaped = nullptr) {
    QPEncoder encoder;
    encoder.SetEscapedChars(escaped);
    char* out = nullptr;
    std::int32_t length = -1;
    if (encoder.Encode(data.data(), static_cast<std::int32_t>(data.size()), &out, &length, mode.Options()) !=
        0) {
        EXPECT_EQ(out, nullptr);
        return "<fail>";
    }
    return TakeResult(out, length);
}

// The same input cut into random blocks for the streaming encoder.
std::string EncodeInBlocks(const std::string& data, Mode mode, std::mt19937& rng) {
    QPEncoder encoder;
    encoder.Start(mode.Options());
    std::string text;
    std::size_t done = 0;
    bool last = false;
    while (!last) {
        const std::size_t block = std::min(data.size() - done, static_cast<std::size_t>(rng() % 12));
        last = done + block == data.size() && rng() % 3 != 0;
        char* out = nullptr;
        std::int32_t length = 0;
        EXPECT_EQ(
            encoder.EncodeBlock(data.data() + done, static_cast<std::int32_t>(block), last, &out, &length),
            0);
        text += TakeResult(out, length);
        done += block;
    }
    return text;
}

using testing::WithCrLf;

struct DecodeResult {
    int result;
    std::string text;
    bool operator==(const DecodeResult&) const = default;
};

std::ostream& operator<<(std::ostream& out, const DecodeResult& r) {
    return out << "{" << r.result << ", \"" << r.text << "\"}";
}

// Decodes into a caller's buffer of exactly the required size, and into one of its own.
DecodeResult Decode(const std::string& text, bool strict, bool header = false) {
    std::vector<char> buffer(text.size() + 1, '\x55');
    char* given = buffer.data();
    std::int32_t length = static_cast<std::int32_t>(buffer.size());
    const int result =
        QPDecode(text.data(), static_cast<std::int32_t>(text.size()), &given, &length, strict, header);
    EXPECT_EQ(given, buffer.data());
    EXPECT_EQ(buffer[static_cast<std::size_t>(length)], '\0');
    const DecodeResult viaCaller{result, std::string(buffer.data(), static_cast<std::size_t>(length))};

    char* own = nullptr;
    std::int32_t ownLength = 0;
    const int ownResult =
        QPDecode(text.data(), static_cast<std::int32_t>(text.size()), &own, &ownLength, strict, header);
    DecodeResult viaOwn{ownResult, ""};
    if (ownResult == 0) {
        viaOwn.text = TakeResult(own, ownLength);
    } else {
        EXPECT_EQ(own, nullptr);
    }
    EXPECT_EQ(viaCaller, viaOwn) << "the caller's buffer and the decoder's own differ";
    return viaCaller;
}

// ---------------------------------------------------------------------------------------------
// Encoding

TEST(QPEncoderTest, EncodesByCharacterClass) {
    struct Case {
        std::string data;
        Mode mode;
        std::string expected;
    };
    const Mode body, strict{true, false, false}, binary{false, true, false}, header{false, false, true};
    const Case cases[] = {
        {"abc XYZ 0189 %&'()*+-./:;<>", body, "abc XYZ 0189 %&'()*+-./:;<>"},
        {"a=b", body, "a=3Db"},
        {"!\"#$@[\\]^`{|}~", body, "!\"#$@[\\]^`{|}~"},
        {"!\"#$@[\\]^`{|}~", strict, "=21=22=23=24=40=5B=5C=5D=5E=60=7B=7C=7D=7E"},
        {",?_", body, ",?_"},
        {",?_", header, "=2C=3F=5F"},
        {std::string("\0\x01\x7F\x80\xFF", 5), body, "=00=01=7F=80=FF"},
        {"a b \r\n", body, "a b=20\r\n"},
        {"a b \r\n", header, "a_b_\r\n"},
        {"a\tb\t\n", header, "a=09b=09\r\n"},
        {"a\t\r\nb", body, "a=09\r\nb"},
        {"a  \nb", body, "a =20\r\nb"},
        {"a\rb\nc\r\nd\n\re", body, "a\r\nb\r\nc\r\nd\r\n\r\ne"},
        {"a\r\nb", binary, "a=0D=0Ab"},
        {"a \r\nb", binary, "a=20=0D=0Ab"},
        {"abc ", body, "abc=20"},
        {"abc\t", body, "abc=09"},
        {"abc  ", body, "abc =20"},
        {"", body, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Encode(c.data, c.mode), c.expected)
            << '"' << c.data << "\" strict " << c.mode.strict << " binary " << c.mode.binary << " header "
            << c.mode.header;
    }
}

TEST(QPEncoderTest, SoftLineBreaks) {
    struct Case {
        std::string data;
        Mode mode;
        std::string expected;
    };
    const std::string letters72(72, 'a');
    const std::string letters73(73, 'a');
    const Case cases[] = {
        // 75 characters and '=' make 76.
        {std::string(100, 'x'), {}, std::string(75, 'x') + "=\r\n" + std::string(25, 'x')},
        {std::string(75, 'x'), {}, std::string(75, 'x')},
        {std::string(76, 'x'), {}, std::string(75, 'x') + "=\r\nx"},
        // An escape needs three columns.
        {letters72 + "==", {}, letters72 + "=3D=\r\n=3D"},
        {letters73 + "=", {}, letters73 + "=\r\n=3D"},
        // A UTF-8 character that would not fit moves whole to the next line; no line passes 76.
        {letters72 + "\xC3\xA9z", {}, letters72 + "=\r\n=C3=A9z"},
        {std::string(69, 'a') + "\xC3\xA9z", {}, std::string(69, 'a') + "=C3=A9=\r\nz"},
        {letters73 + "\xC3\xA9", {}, letters73 + "=\r\n=C3=A9"},
        {letters72 + "\xF0\x9F\x98\x80y", {}, letters72 + "=\r\n=F0=9F=98=80y"},
        {std::string(63, 'a') + "\xF0\x9F\x98\x80y", {}, std::string(63, 'a') + "=F0=9F=98=80=\r\ny"},
        // Continuation bytes no lead byte announced break like any escape.
        {letters72 + "\xA9\xA9", {}, letters72 + "=A9=\r\n=A9"},
        {std::string(70, 'a') + "\xC3\xA9\xA9", {}, std::string(70, 'a') + "=\r\n=C3=A9=A9"},
        {std::string(67, 'a') + "\xC3\xA9\xA9", {}, std::string(67, 'a') + "=C3=A9=\r\n=A9"},
        // A lead byte whose character never comes still stays within the line.
        {letters72 + "\xE2z", {}, letters72 + "=\r\n=E2z"},
        // Header words break at 64.
        {std::string(70, 'h'), {false, false, true}, std::string(63, 'h') + "=\r\n" + std::string(7, 'h')},
        // A hard line break restarts the column.
        {std::string(70, 'x') + "\n" + std::string(70, 'y'),
         {},
         std::string(70, 'x') + "\r\n" + std::string(70, 'y')},
    };
    // binascii reads each text back to its input, and no line passes the length.
    std::string requests;
    for (const Case& c : cases) {
        EXPECT_EQ(Encode(c.data, c.mode), c.expected) << c.data.size() << " bytes";
        requests += (c.mode.header ? "a2b_qp_header " : "a2b_qp ") + PeerHex(c.expected) + "\n";
        const std::size_t limit = c.mode.header ? kQPHeaderLineLength : kQPLineLength;
        for (std::size_t start = 0, end; start < c.expected.size(); start = end + 2) {
            end = std::min(c.expected.find("\r\n", start), c.expected.size());
            EXPECT_LE(end - start, limit) << c.expected;
        }
    }
    const std::vector<std::string> decoded = RunPythonPeer(SORVAN_PYTHON3, SORVAN_CODEC_PEER, requests);
    ASSERT_EQ(decoded.size(), std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        EXPECT_EQ(PeerUnhex(decoded[k]), WithCrLf(cases[k].data)) << cases[k].expected;
    }
}

TEST(QPEncoderTest, ARunOfContinuationBytesBreaksWithinTheLineLength) {
    const std::string text = Encode(std::string(200, '\x80'));
    std::size_t start = 0;
    int lines = 0;
    for (std::size_t end; start < text.size(); start = end + 2, ++lines) {
        end = text.find("\r\n", start);
        if (end == std::string::npos) {
            end = text.size();
        }
        EXPECT_LE(end - start, 76u) << "line " << lines;
    }
    EXPECT_GT(lines, 7);
}

TEST(QPEncoderTest, SetEscapedChars) {
    EXPECT_EQ(Encode("banana", {}, "a"), "b=61n=61n=61");
    EXPECT_EQ(Encode("banana", {}, ""), "banana");
    EXPECT_EQ(Encode("banana", {}, nullptr), "banana");

    // Each call starts from the built-in rules.
    QPEncoder encoder;
    encoder.SetEscapedChars("a");
    encoder.SetEscapedChars("n");
    char* out = nullptr;
    std::int32_t length = 0;
    ASSERT_EQ(encoder.Encode("banana", 6, &out, &length, kQPStandard), 0);
    EXPECT_EQ(TakeResult(out, length), "ba=6Ea=6Ea");
}

TEST(QPEncoderTest, RefusesMissingArguments) {
    QPEncoder encoder;
    char* out = reinterpret_cast<char*>(1);
    std::int32_t length = 5;
    SetLastError(0);
    EXPECT_EQ(encoder.Encode(nullptr, 3, &out, &length, kQPStandard), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(encoder.Encode("abc", -1, &out, &length, kQPStandard), -1);
    EXPECT_EQ(encoder.Encode("abc", 3, nullptr, &length, kQPStandard), -1);
    EXPECT_EQ(encoder.Encode("abc", 3, &out, nullptr, kQPStandard), -1);
    // Nothing to encode is no error.
    ASSERT_EQ(encoder.Encode(nullptr, 0, &out, &length, kQPStandard), 0);
    EXPECT_EQ(TakeResult(out, length), "");
}

// A stream gives the same text however its input was cut into blocks: white space at the end of
// a block waits for the next byte, a CR at the end of a block pairs with an LF opening the next,
// and the column carries over.
TEST(QPEncoderTest, BlocksGiveTheTextOfTheWholeInput) {
    const std::uint32_t seed = 1521;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    const std::vector<std::string> pieces = {
        "a",    "Z",    " ",          "\t", "\r", "\n", "\r\n", "=", "_", "!", "\xC3\xA9", "\xF0\x9F\x98\x80",
        "\x80", "\x00", "wordy text "};
    const Mode modes[] = {{}, {true, false, false}, {false, true, false}, {false, false, true}};
    for (int round = 0; round < 1500; ++round) {
        std::string data;
        const std::size_t count = rng() % 120;
        for (std::size_t k = 0; k < count; ++k) {
            data += pieces[rng() % pieces.size()];
        }
        const Mode mode = modes[round % 4];
        const std::string whole = Encode(data, mode);
        ASSERT_EQ(EncodeInBlocks(data, mode, rng), whole) << "round " << round << " mode " << round % 4;
    }
}

TEST(QPEncoderTest, BlockBoundaryCases) {
    struct Case {
        std::vector<std::string> blocks;
        std::string expected;
    };
    const Case cases[] = {
        {{"a ", "\r\nb"}, "a=20\r\nb"},
        {{"a ", "b"}, "a b"},
        {{"a ", ""}, "a=20"},
        {{"a\r", "\nb"}, "a\r\nb"},
        {{"a\r", "\rb"}, "a\r\n\r\nb"},
        {{std::string(50, 'x'), std::string(50, 'y')},
         std::string(50, 'x') + std::string(25, 'y') + "=\r\n" + std::string(25, 'y')},
    };
    for (const Case& c : cases) {
        QPEncoder encoder;
        encoder.Start(kQPStandard);
        std::string text;
        for (std::size_t k = 0; k < c.blocks.size(); ++k) {
            char* out = nullptr;
            std::int32_t length = 0;
            ASSERT_EQ(encoder.EncodeBlock(c.blocks[k].data(), static_cast<std::int32_t>(c.blocks[k].size()),
                                          k + 1 == c.blocks.size(), &out, &length),
                      0);
            text += TakeResult(out, length);
        }
        EXPECT_EQ(text, c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Decoding

TEST(QPDecodeTest, DecodeCases) {
    struct Case {
        std::string text;
        bool strict;
        bool header;
        DecodeResult expected;
    };
    const Case cases[] = {
        {"=3D", true, false, {0, "="}},
        {"=3d", false, false, {0, "="}},
        {"=3d", true, false, {-1, ""}},
        {"=C3=A9", true, false, {0, "\xC3\xA9"}},
        {"=\r\nX", true, false, {0, "X"}},
        {"a_b", false, true, {0, "a b"}},
        {"a_b", false, false, {0, "a_b"}},
        {"=\rX", false, false, {0, "X"}},
        {"=\rX", true, false, {-1, ""}},
        {"=\nX", false, false, {0, "X"}},
        {"=\nX", true, false, {-1, ""}},
        {"=ZZ", false, false, {0, "=ZZ"}},
        {"=4Z", false, false, {0, "=4Z"}},
        {"=ZZ", true, false, {-1, ""}},
        {"a=\x80"
         "b",
         false,
         false,
         {0, "ab"}},
        {"a=\x80"
         "b",
         true,
         false,
         {-1, ""}},
        {"a\rb", false, false, {0, "ab"}},
        {"a\rb", true, false, {-1, ""}},
        {"a\r\nb\nc\td", true, false, {0, "a\r\nb\nc\td"}},
        {std::string("a\x01\x7F\xFF"
                     "b",
                     5),
         false,
         false,
         {0, "ab"}},
        {"a\x01"
         "b",
         true,
         false,
         {-1, ""}},
        {"abc=", true, false, {0, "abc"}},
        {"abc=4", false, false, {0, "abc=4"}},
        {"abc=4", true, false, {-1, ""}},
        {"abc=\r", false, false, {0, "abc"}},
        {"", true, false, {0, ""}},
        // RFC 2045's own example of soft line breaks.
        {"Now's the time =\r\nfor all folk to come=\r\n to the aid of their country.",
         true,
         false,
         {0, "Now's the time for all folk to come to the aid of their country."}},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(Decode(c.text, c.strict, c.header), c.expected)
            << '"' << c.text << "\" strict " << c.strict << " header " << c.header;
        if (c.expected.result != 0) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << c.text;
        }
    }
}

// RFC 2045 has decoders drop the blanks a transport adds at line ends: after "=" they leave the
// break soft. quopri's own line reader does the same (binascii's keeps "= " as text).
TEST(QPDecodeTest, BlanksAfterASoftBreakAreTransportPadding) {
    struct Case {
        std::string text;
        bool strict;
        DecodeResult expected;
        bool asPython;  // false where our reading differs from quopri's, with the reason beside
    };
    const Case cases[] = {
        {"ab=  \r\nX", false, {0, "abX"}, true},
        {"ab=  \r\nX", true, {0, "abX"}, true},
        {"ab= \t\nX", false, {0, "abX"}, true},
        {"ab= \t\nX", true, {-1, ""}, false},  // strict takes no bare LF, as for "=" LF
        {"ab=\t\r\ncd=\r\nef", true, {0, "abcdef"}, true},
        // Blanks after "=" before other text are no line end: lenient keeps them as they are.
        {"a= b", false, {0, "a= b"}, true},
        {"a= b", true, {-1, ""}, false},
        // "=" that ends the text is a soft break with its blanks too; quopri keeps a last line
        // without a line end as it is.
        {"abc= ", false, {0, "abc"}, false},
        {"abc= \t\r", false, {0, "abc"}, false},
        // More blanks than a line holds are no padding: lenient keeps them as text.
        {"a=" + std::string(77, ' ') + "\r\nb", false, {0, "a=" + std::string(77, ' ') + "\r\nb"}, false},
        // Other trailing blanks stay: nothing tells them from text.
        {"ab  \r\ncd", false, {0, "ab  \r\ncd"}, false},
    };
    std::string requests;
    for (const Case& c : cases) {
        requests += "quopri_pure_decode " + PeerHex(c.text) + "\n";
    }
    const std::vector<std::string> answers = RunPythonPeer(SORVAN_PYTHON3, SORVAN_CODEC_PEER, requests);
    ASSERT_EQ(answers.size(), std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        const DecodeResult ours = Decode(c.text, c.strict);
        EXPECT_EQ(ours, c.expected) << '"' << c.text << "\" strict " << c.strict;
        if (c.asPython) {
            // quopri writes LF line ends.
            std::string python = PeerUnhex(answers[k]);
            std::string mine = ours.text;
            for (std::string* text : {&python, &mine}) {
                for (std::size_t at; (at = text->find("\r\n")) != std::string::npos;) {
                    text->erase(at, 1);
                }
            }
            EXPECT_EQ(mine, python) << '"' << c.text << '"';
        }
    }
}

// The decoded text is never longer than the input, but the terminator needs one byte more.
TEST(QPDecodeTest, CallersBufferMustHoldTheInputAndATerminator) {
    const std::string text = "abcd";
    std::vector<char> buffer(5, '\x55');
    char* given = buffer.data();
    std::int32_t length = 4;
    SetLastError(0);
    EXPECT_EQ(QPDecode(text.data(), 4, &given, &length, false, false), -1);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(buffer[0], '\x55') << "nothing written";

    length = 5;
    ASSERT_EQ(QPDecode(text.data(), 4, &given, &length, false, false), 0);
    EXPECT_EQ(length, 4);
    EXPECT_STREQ(buffer.data(), "abcd");

    length = 0;
    EXPECT_EQ(QPDecode(text.data(), 0, &given, &length, false, false), -1) << "no room for the terminator";
    length = 1;
    EXPECT_EQ(QPDecode(text.data(), 0, &given, &length, false, false), 0);
    EXPECT_EQ(buffer[0], '\0');
}

TEST(QPDecodeTest, FailureLeavesTheCallersBufferAndFreesItsOwn) {
    std::vector<char> buffer(8, '\x55');
    char* given = buffer.data();
    std::int32_t length = 8;
    EXPECT_EQ(QPDecode("ab=3d", 5, &given, &length, true, false), -1);
    EXPECT_EQ(given, buffer.data());
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buffer[0], '\0');

    char* own = nullptr;
    EXPECT_EQ(QPDecode("ab=3d", 5, &own, &length, true, false), -1);
    EXPECT_EQ(own, nullptr);  // and LeakSanitizer sees nothing left behind

    EXPECT_EQ(QPDecode(nullptr, 5, &own, &length, false, false), -1);
    EXPECT_EQ(QPDecode("ab", -1, &own, &length, false, false), -1);
    EXPECT_EQ(QPDecode("ab", 2, nullptr, &length, false, false), -1);
    EXPECT_EQ(QPDecode("ab", 2, &own, nullptr, false, false), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

// ---------------------------------------------------------------------------------------------
// Incremental decoding of header words

struct IncrementalStep {
    std::int32_t written;
    std::string text;
    std::ptrdiff_t consumed;
    bool operator==(const IncrementalStep&) const = default;
};

std::ostream& operator<<(std::ostream& out, const IncrementalStep& s) {
    return out << "{" << s.written << ", \"" << s.text << "\", " << s.consumed << "}";
}

IncrementalStep DecodeStep(const std::string& text, std::size_t room) {
    std::vector<char> output(room + 1, '\x55');
    char* out = output.data();
    const char* cursor = text.data();
    const std::int32_t written =
        QPDecodeIncremental(&out, output.data() + room, &cursor, text.data() + text.size());
    EXPECT_EQ(out - output.data(), written);
    EXPECT_EQ(output[room], '\x55') << "wrote past the room";
    return {written, std::string(output.data(), static_cast<std::size_t>(written)), cursor - text.data()};
}

TEST(QPDecodeTest, IncrementalCases) {
    struct Case {
        std::string text;
        std::size_t room;
        IncrementalStep expected;
    };
    const Case cases[] = {
        {"a=4", 10, {1, "a", 1}},
        {"=41b", 10, {2, "Ab", 4}},
        {"a=", 10, {1, "a", 1}},
        {"a_b", 10, {3, "a b", 3}},
        {"a=\r\nb", 10, {2, "ab", 5}},
        {"a=\nb", 10, {2, "ab", 4}},
        {"a\r\n\x01\x7F\xC3"
         "b",
         10,
         {2, "ab", 7}},
        {"\tx", 10, {2, "\tx", 2}},
        {"=ZZb", 10, {1, "b", 4}},
        {"=4Zb",
         10,
         {2,
          "\x04"
          "b",
          4}},
        {"abcdef", 3, {3, "abc", 3}},
        {"ab=41cd", 3, {3, "abA", 5}},
        {"", 10, {0, "", 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeStep(c.text, c.room), c.expected) << '"' << c.text << "\" room " << c.room;
    }
}

TEST(QPDecodeTest, IncrementalResumesAcrossPieces) {
    const std::string text = "Caf=C3=A9_au_lait=\r\n, s'il_vous_pla=C3=AEt";
    const std::string expected = "Caf\xC3\xA9 au lait, s'il vous pla\xC3\xAEt";
    const std::uint32_t seed = 2047;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    for (int round = 0; round < 100; ++round) {
        std::string decoded;
        const char* cursor = text.data();
        std::size_t available = 0;
        for (int calls = 0; calls < 1000 && cursor != text.data() + text.size(); ++calls) {
            available = std::min(text.size(), available + rng() % 5);
            char room[4];
            char* out = room;
            const std::int32_t written =
                QPDecodeIncremental(&out, room + 1 + rng() % 3, &cursor, text.data() + available);
            decoded.append(room, static_cast<std::size_t>(written));
        }
        ASSERT_EQ(decoded, expected) << "round " << round;
    }
}

// ---------------------------------------------------------------------------------------------
// Character tests and helpers

TEST(QPHelpersTest, CharacterTests) {
    for (int c = 0; c < 256; ++c) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_EQ(IsNotUtf8Continuation(byte), c < 0x80 || c >= 0xC0) << c;
        EXPECT_EQ(IsQPHeaderLiteral(byte), c == '\t' || (c >= 0x20 && c <= 0x7E && c != '_' && c != '='))
            << c;
    }
}

TEST(QPHelpersTest, HexPairValueReadsLeadingDigits) {
    struct Case {
        char first;
        char second;
        int expected;
    };
    const Case cases[] = {{'4', '1', 0x41}, {'f', 'F', 0xFF}, {'0', '0', 0}, {'4', 'Z', 4},
                          {'Z', '1', 0},    {'=', '=', 0},    {' ', '5', 5}};
    for (const Case& c : cases) {
        EXPECT_EQ(HexPairValue(c.first, c.second), c.expected) << c.first << c.second;
    }
}

TEST(QPHelpersTest, SoftBreakRule) {
    struct Case {
        int column;
        int width;
        int expectedColumn;
        std::string expectedOutput;
    };
    const Case cases[] = {
        {72, 3, 75, "x"}, {73, 3, 3, "x=\r\n"}, {75, 1, 1, "x=\r\n"}, {74, 1, 75, "x"}, {75, 3, 3, "x=\r\n"},
    };
    for (const Case& c : cases) {
        char output[8] = "x";
        std::int32_t length = 1;
        int column = c.column;
        QPSoftBreak(kQPLineLength, output, &length, &column, c.width);
        EXPECT_EQ(column, c.expectedColumn) << c.column << " + " << c.width;
        EXPECT_EQ(std::string(output, static_cast<std::size_t>(length)), c.expectedOutput) << c.column;
    }
}

// ---------------------------------------------------------------------------------------------
// Python's quopri and binascii as the peer

std::string RandomText(std::mt19937& rng, const char* lineEnd, bool loneCr) {
    static const std::vector<std::string> kPieces = {"word", "Z",        " ",    "  ", "\t",
                                                     "=",    "_",        "?",    "!",  std::string(1, '\0'),
                                                     "\x7F", "\xC3\xA9", "\xFF", ".",  "\xF0\x9F\x98\x80",
                                                     "\x80", "\xE2\x82"};
    std::string text;
    const std::size_t count = rng() % 150;
    for (std::size_t k = 0; k < count; ++k) {
        const unsigned pick = rng() % (kPieces.size() + 2);
        if (pick == kPieces.size()) {
            text += lineEnd;
        } else if (pick == kPieces.size() + 1) {
            text += loneCr ? "\r" : "";
        } else {
            text += kPieces[pick];
        }
    }
    return text;
}

TEST(QPDecodeTest, ReadsWhatPythonWrites) {
    const std::uint32_t seed = 1049;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    struct Request {
        std::string operation;
        std::string data;
        bool strict;
        bool header;
    };
    std::vector<Request> requests;
    for (int k = 0; k < 100; ++k) {
        const std::string lf = RandomText(rng, "\n", false);
        // Python writes CR LF soft breaks when the text's first line ends in CR LF.
        const std::string crlf = "first\r\n" + RandomText(rng, "\r\n", false);
        // LF line ends give LF soft breaks, which only the lenient decoder takes.
        requests.push_back({"quopri", lf, false, false});
        requests.push_back({"quopri_tabs", lf, false, false});
        requests.push_back({"quopri_header", lf, false, true});
        requests.push_back({"b2a_qp", crlf, true, false});
        requests.push_back({"b2a_qp", crlf, false, false});
        requests.push_back({"b2a_qp_binary", RandomText(rng, "\r\n", true), false, false});
    }
    std::string input;
    for (const Request& r : requests) {
        input += r.operation + " " + PeerHex(r.data) + "\n";
    }
    const std::vector<std::string> encoded = RunPythonPeer(SORVAN_PYTHON3, SORVAN_CODEC_PEER, input);
    ASSERT_EQ(encoded.size(), requests.size());
    // Python's own decoding of what it wrote is the expected result.
    input.clear();
    for (std::size_t k = 0; k < requests.size(); ++k) {
        input += (requests[k].header ? "a2b_qp_header " : "a2b_qp ") +
                 (encoded[k].empty() ? "-" : encoded[k]) + "\n";
    }
    const std::vector<std::string> decoded = RunPythonPeer(SORVAN_PYTHON3, SORVAN_CODEC_PEER, input);
    ASSERT_EQ(decoded.size(), requests.size());
    for (std::size_t k = 0; k < requests.size(); ++k) {
        const Request& r = requests[k];
        const std::string text = PeerUnhex(encoded[k]);
        EXPECT_EQ(Decode(text, r.strict, r.header), (DecodeResult{0, PeerUnhex(decoded[k])}))
            << "request " << k << ": " << r.operation << " of \"" << r.data << "\" gave \"" << text << '"';
    }
}

TEST(QPEncoderTest, PythonReadsWhatWeWrite) {
    const std::uint32_t seed = 8859;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    const Mode modes[] = {{}, {true, false, false}, {false, true, false}, {false, false, true}};
    struct Request {
        std::string data;
        Mode mode;
        std::string encoded;
    };
    std::vector<Request> requests;
    std::string input;
    for (int k = 0; k < 400; ++k) {
        Request r{RandomText(rng, k % 2 == 0 ? "\r\n" : "\n", true), modes[k % 4], ""};
        r.encoded = Encode(r.data, r.mode);
        input += (r.mode.header ? "a2b_qp_header " : "a2b_qp ") + PeerHex(r.encoded) + "\n";
        requests.push_back(std::move(r));
    }
    const std::vector<std::string> decoded = RunPythonPeer(SORVAN_PYTHON3, SORVAN_CODEC_PEER, input);
    ASSERT_EQ(decoded.size(), requests.size());
    for (std::size_t k = 0; k < requests.size(); ++k) {
        const Request& r = requests[k];
        const std::string expected = r.mode.binary ? r.data : WithCrLf(r.data);
        EXPECT_EQ(PeerUnhex(decoded[k]), expected) << "request " << k << " gave \"" << r.encoded << '"';
        // No line ends in white space or passes the line length.
        const int lineLength = r.mode.header ? kQPHeaderLineLength : kQPLineLength;
        std::size_t start = 0;
        for (std::size_t end; start <= r.encoded.size(); start = end + 2) {
            end = r.encoded.find("\r\n", start);
            if (end == std::string::npos) {
                end = r.encoded.size();
            }
            const std::string line = r.encoded.substr(start, end - start);
            EXPECT_TRUE(line.empty() || (line.back() != ' ' && line.back() != '\t')) << "request " << k;
            EXPECT_LE(static_cast<int>(line.size()), lineLength)
                << "request " << k << " line \"" << line << '"';
        }
    }
}

}  // namespace
}  // namespace sorvan

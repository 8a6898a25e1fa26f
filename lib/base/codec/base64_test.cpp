/*
 * The tests drive the one-shot encoders and decoders, the incremental decoder, the streaming
 * encoder and the two group-encoding paths. Encoded, Decoded and DecodeStep size the buffers, make
 * one call and check the terminator or a guard byte, so the cases can be plain tables of text and
 * result. Fixed vectors pin the exact rules. Seeded random data then compares piecewise work with
 * whole work, the wide path with the table, and the results with Python's, and the seeds make a
 * failing run repeatable.
 */
#include "lib/base/codec/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/codec/base64_paths.h"
#include "lib/base/codec/base64_tables.h"
#include "lib/base/testing/python_peer.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::PeerHex;
using testing::PeerUnhex;
using testing::RunPythonPeer;

// Selects the encoding call that Encoded makes. kLines and kUnpadded both break the text into
// lines, while kSingleLine keeps padding and has no breaks.
enum class Form { kLines, kSingleLine, kUrlSafe, kUnpadded };

// The encoded text, or "<fail>" and the reported length.
std::string Encoded(const std::string& data, Form form) {
    // The extra byte keeps the buffer non-empty when the computed length is 0, so empty data
    // reaches the encoder with a real output pointer.
    std::vector<char> output(
        static_cast<std::size_t>(Base64EncodedLength(static_cast<std::int32_t>(data.size()))) + 1);
    // In and out parameter: the room on entry, the number of characters without the terminator
    // after success.
    std::int32_t length = static_cast<std::int32_t>(output.size());
    const auto count = static_cast<std::int32_t>(data.size());
    // Stays a failure if no case below assigns it.
    int result = -1;
    switch (form) {
        case Form::kLines:
            result = Base64Encode(data.data(), count, output.data(), &length, true);
            break;
        case Form::kSingleLine:
            result = Base64Encode(data.data(), count, output.data(), &length, false);
            break;
        case Form::kUrlSafe:
            result = Base64EncodeUrlSafe(data.data(), count, output.data(), &length);
            break;
        case Form::kUnpadded:
            result = Base64EncodeUnpadded(data.data(), count, output.data(), &length);
            break;
    }
    if (result != 0) {
        return "<fail>";
    }
    // The reported length excludes the terminator, so the zero must stand exactly at that index.
    EXPECT_EQ(output[static_cast<std::size_t>(length)], '\0');
    return std::string(output.data(), static_cast<std::size_t>(length));
}

// Return code and bytes travel together, so one comparison also checks that a failed decode
// reports no bytes.
struct DecodeResult {
    int result;
    std::string bytes;
    bool operator==(const DecodeResult&) const = default;
};

// Lets the test framework print both parts of a mismatch in readable form.
std::ostream& operator<<(std::ostream& out, const DecodeResult& r) {
    return out << "{" << r.result << ", \"" << r.bytes << "\"}";
}

DecodeResult Decoded(const std::string& text, bool strict, bool padded = true) {
    const auto length = static_cast<std::int32_t>(text.size());
    // This is the room the decoder asks for: three quarters of the text and a terminator, so 8
    // characters need 7 bytes. The filler is not zero, which makes a missing terminator visible.
    std::vector<char> output(text.size() * 3 / 4 + 1, '\x55');
    std::int32_t outLength = static_cast<std::int32_t>(output.size());
    const int result = padded ? Base64Decode(text.data(), length, output.data(), &outLength, strict)
                              : Base64DecodeUnpadded(text.data(), length, output.data(), &outLength, strict);
    // Checked after failures too: even then the length must be a valid index with a zero byte at
    // it.
    EXPECT_EQ(output[static_cast<std::size_t>(outLength)], '\0') << "terminator";
    return {result, std::string(output.data(), static_cast<std::size_t>(outLength))};
}

// ---------------------------------------------------------------------------------------------
// Encoding

TEST(Base64Test, EncodedLengthCountsLineBreaksAndTerminator) {
    struct Case {
        std::int32_t n;
        std::int32_t expected;
    };
    // The length assumes line breaks between lines and counts the terminator. 58 bytes are 20
    // groups, so 80 + 2 + 1 = 83. 5700 bytes fill 100 lines with 99 breaks between them, so 7600 +
    // 198 + 1 = 7799. Counts of zero or less give 0, and a result too large for the type gives -1.
    const Case cases[] = {{-5, 0},  {0, 0},   {1, 5},     {2, 5},       {3, 5},          {4, 9},
                          {57, 77}, {58, 83}, {114, 155}, {5700, 7799}, {0x7FFFFFFF, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(Base64EncodedLength(c.n), c.expected) << c.n;
    }
}

TEST(Base64Test, Rfc4648Vectors) {
    struct Case {
        std::string data;
        std::string padded;
        std::string unpadded;
    };
    const Case cases[] = {
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    // Each vector fits on one line and uses neither '+' nor '/', so the line-broken form equals
    // the single line and the URL-safe form equals the unpadded one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(Encoded(c.data, Form::kSingleLine), c.padded);
        EXPECT_EQ(Encoded(c.data, Form::kLines), c.padded);
        EXPECT_EQ(Encoded(c.data, Form::kUnpadded), c.unpadded);
        EXPECT_EQ(Encoded(c.data, Form::kUrlSafe), c.unpadded);
        EXPECT_EQ(Decoded(c.padded, true), (DecodeResult{0, c.data}));
        EXPECT_EQ(Decoded(c.unpadded, true, false), (DecodeResult{0, c.data}));
    }
}

TEST(Base64Test, EncodeForms) {
    struct Case {
        std::string data;
        Form form;
        std::string expected;
    };
    // 114 bytes of 0xFF are 38 groups of "////", which is 152 characters or exactly two full
    // lines.
    const std::string bytes114(114, '\xFF');
    const std::string line76(76, '/');
    // A break stands between lines and is not added after a full last line: 57 bytes give 76 bare
    // characters, and the 115th byte brings "\r\n" with its own group. The bytes FB FF split into
    // the indices 62, 63 and 60, which are "+/8" in the standard alphabet and "-_8" in the
    // URL-safe one.
    const Case cases[] = {
        {std::string(1, '\0'), Form::kSingleLine, "AA=="},
        {std::string(1, '\0'), Form::kUrlSafe, "AA"},
        {std::string(1, '\0'), Form::kUnpadded, "AA"},
        {"\xFB\xFF", Form::kUrlSafe, "-_8"},
        {"\xFB\xFF", Form::kSingleLine, "+/8="},
        {bytes114, Form::kLines, line76 + "\r\n" + line76},
        {bytes114, Form::kSingleLine, line76 + line76},
        {bytes114 + "\xFF", Form::kLines, line76 + "\r\n" + line76 + "\r\n/w=="},
        {bytes114 + "\xFF", Form::kUnpadded, line76 + "\r\n" + line76 + "\r\n/w"},
        {std::string(57, '\xFF'), Form::kLines, line76},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Encoded(c.data, c.form), c.expected)
            << "form " << static_cast<int>(c.form) << ", " << c.data.size() << " bytes";
    }
}

TEST(Base64Test, EncodeRefusesASmallBufferAndReportsTheNeededSize) {
    const std::string data(58, 'x');
    std::vector<char> output(83, '\x55');
    // One less than the 83 that 58 bytes need with their break and terminator.
    std::int32_t length = 82;
    SetLastError(0);
    EXPECT_EQ(Base64Encode(data.data(), 58, output.data(), &length, true), -1);
    EXPECT_EQ(length, 83);
    // A refused call leaves an empty string, so a caller that overlooks the result does not read
    // old buffer contents as text.
    EXPECT_EQ(output[0], '\0');
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    // The two meanings of the length differ by one: a refusal reports the room needed with the
    // terminator, 83, and success reports the characters without it, 82.
    length = 83;
    EXPECT_EQ(Base64Encode(data.data(), 58, output.data(), &length, true), 0);
    EXPECT_EQ(length, 82);  // 76 characters, CR LF, one padded group
}

TEST(Base64Test, EncodeRefusesMissingArguments) {
    char output[16];
    std::int32_t length = sizeof output;
    EXPECT_EQ(Base64Encode(nullptr, 3, output, &length, false), -1);
    EXPECT_EQ(length, 0);
    // The refusal above set the length to 0, so the room has to be restored; otherwise the next
    // call could fail for lack of room instead of for its empty input.
    length = sizeof output;
    EXPECT_EQ(Base64Encode("abc", 0, output, &length, false), -1);
    EXPECT_EQ(length, 0);
    length = sizeof output;
    EXPECT_EQ(Base64Encode("abc", 3, nullptr, &length, false), -1);
    EXPECT_EQ(Base64Encode("abc", 3, output, nullptr, false), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

// ---------------------------------------------------------------------------------------------
// Decoding

TEST(Base64Test, DecodeCases) {
    struct Case {
        std::string text;
        bool strict;
        bool padded;
        DecodeResult expected;
    };
    // Lenient decoding skips foreign bytes, stops at the padding and drops an unfinished last
    // group, but still fails if it met no complete group: "QQ" fails while "Zm9vYg" gives "foo".
    // "====" counts as a group and succeeds with no bytes. Strict decoding refuses all of these.
    // In the unpadded form two or three leftover characters give one or two bytes; a single one
    // holds 6 bits, too few for a byte, so strict refuses "QUJDQ" and lenient drops the "Q".
    const Case cases[] = {
        {"QQ==", true, true, {0, "A"}},
        {"Zm9v\r\nYmFy", true, true, {0, "foobar"}},
        {"Zm\n9vY\rmFy\r\n", true, true, {0, "foobar"}},
        {"Zm9v*YmFy", true, true, {-1, ""}},
        {"Zm9v*YmFy", false, true, {0, "foobar"}},
        {"====", false, true, {0, ""}},
        {"====", true, true, {-1, ""}},
        {"Zm9vQ===Zm9v", false, true, {0, "foo"}},
        {"\r\n\r\n", false, true, {-1, ""}},
        {"\r\n\r\n", true, true, {-1, ""}},
        {"**!!", false, true, {-1, ""}},
        {"QQ", false, true, {-1, ""}},
        {"QQ", true, true, {-1, ""}},
        {"Zm9vYg", false, true, {0, "foo"}},
        {"Zm9vYg", true, true, {-1, ""}},
        {"QQ=A", true, true, {-1, ""}},
        {"QQ=A", false, true, {0, "A"}},
        {"QUI=Zm9v", true, true, {-1, ""}},
        {"QUI=Zm9v", false, true, {0, "AB"}},
        {"////", true, true, {0, "\xFF\xFF\xFF"}},
        {"QQ", true, false, {0, "A"}},
        {"QUI", true, false, {0, "AB"}},
        {"QUJDQ", false, false, {0, "ABC"}},
        {"QUJDQ", true, false, {-1, ""}},
        {"Q", false, false, {-1, ""}},
        {"QQ==", true, false, {-1, ""}},
        {"QQ==", false, false, {0, "A"}},
        {"Zm9v\r\nYg", true, false, {0, "foob"}},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so the code checked below cannot be left over from an earlier
        // failure.
        SetLastError(0);
        EXPECT_EQ(Decoded(c.text, c.strict, c.padded), c.expected)
            << '"' << c.text << "\" strict " << c.strict << " padded " << c.padded;
        if (c.expected.result != 0) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << c.text;
        }
    }
}

// Strict decoding against binascii's strict mode: data after the padding, or an alphabet
// character between two "=", is refused rather than dropped. Line breaks are the one difference:
// we skip them anywhere (MIME bodies are broken into lines), binascii refuses them.
TEST(Base64Test, StrictDecodeRefusesWhatFollowsThePadding) {
    struct Case {
        std::string text;
        DecodeResult expected;
        bool asPython;
    };
    // The last field tells whether Python must agree. It is false just for the text that ends in
    // CR LF after valid padding, which is accepted here. "QQ==\r\nQQ==" is refused by both, since
    // a second group follows the padding.
    const Case cases[] = {
        {"QQ==QkI=", {-1, ""}, true},     {"QQ=A", {-1, ""}, true},          {"QUI=Zm9v", {-1, ""}, true},
        {"QUI==", {-1, ""}, true},        {"QQ===", {-1, ""}, true},         {"QQ==", {0, "A"}, true},
        {"QUI=", {0, "AB"}, true},        {"Zm9vYmFy", {0, "foobar"}, true}, {"QQ==\r\n", {0, "A"}, false},
        {"QQ==\r\nQQ==", {-1, ""}, true},
    };
    // All requests go to one Python run, and the answers are matched to the cases by position.
    std::string requests;
    for (const Case& c : cases) {
        requests += "a2b_base64_strict " + PeerHex(c.text) + "\n";
    }
    const std::vector<std::string> answers = RunPythonPeer(SORVAN_PYTHON3, SORVAN_CODEC_PEER, requests);
    ASSERT_EQ(answers.size(), std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        const DecodeResult ours = Decoded(c.text, true);
        EXPECT_EQ(ours, c.expected) << '"' << c.text << '"';
        if (c.asPython) {
            // The peer answers "!" where Python refused the text, which maps to the result a
            // failed decode gives here.
            const DecodeResult python =
                answers[k] == "!" ? DecodeResult{-1, ""} : DecodeResult{0, PeerUnhex(answers[k])};
            EXPECT_EQ(ours, python) << '"' << c.text << '"';
        }
    }
}

TEST(Base64Test, DecodeNeedsThreeQuartersOfTheTextAndATerminator) {
    const std::string text = "Zm9vYmFy";  // 8 characters: 6 bytes and the terminator
    std::vector<char> output(7, '\x55');
    std::int32_t length = 6;
    SetLastError(0);
    EXPECT_EQ(Base64Decode(text.data(), 8, output.data(), &length, true), -1);
    EXPECT_EQ(length, 7);
    EXPECT_EQ(output[0], '\0');
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    length = 7;
    EXPECT_EQ(Base64Decode(text.data(), 8, output.data(), &length, true), 0);
    EXPECT_EQ(std::string(output.data(), 6), "foobar");
    EXPECT_EQ(output[6], '\0');

    // Text of length zero counts as a missing argument, just like a null pointer, and not as text
    // that decodes to nothing.
    EXPECT_EQ(Base64Decode(nullptr, 8, output.data(), &length, true), -1);
    EXPECT_EQ(Base64Decode(text.data(), 0, output.data(), &length, true), -1);
    EXPECT_EQ(Base64Decode(text.data(), 8, nullptr, &length, true), -1);
    EXPECT_EQ(Base64Decode(text.data(), 8, output.data(), nullptr, true), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

// The padding added in place gives what the padding appended to a copy gives: short texts of the
// characters that matter (digits, '=', line ends, other bytes), so every state of the last group
// meets one to three added '='.
TEST(Base64Test, PaddingAddedReadsAsPaddingAppended) {
    const std::uint32_t seed = 2047;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    const std::string kChars = "QUJD+/=\r\n*";
    for (int round = 0; round < 3000; ++round) {
        // 1 to 11 characters make at most three groups, short enough for 3000 rounds to meet many
        // mixes of digits, padding and skipped bytes.
        std::string text(1 + rng() % 11, '\0');
        for (char& c : text) {
            c = kChars[rng() % kChars.size()];
        }
        std::string padded = text;
        // Fills up to the next multiple of four: 5 characters get three '=', 8 get none. The count
        // includes line ends and foreign bytes, so the added padding need not complete the last
        // group of digits.
        padded.append((4 - padded.size() % 4) % 4, '=');
        const DecodeResult appended = Decoded(padded, false);
        // Room is computed from the padded length: 5 characters count as 8, so 2 * 3 + 1 = 7
        // bytes.
        std::vector<char> output((text.size() + 3) / 4 * 3 + 1, '\x55');
        auto outLength = static_cast<std::int32_t>(output.size());
        const int result = Base64DecodePaddingAdded(text.data(), static_cast<std::int32_t>(text.size()),
                                                    output.data(), &outLength);
        ASSERT_EQ((DecodeResult{result, std::string(output.data(), static_cast<std::size_t>(outLength))}),
                  appended)
            << "text \"" << text << "\"";
        EXPECT_EQ(output[static_cast<std::size_t>(outLength)], '\0');
    }
    // One character short of its padding needs the room of the padded text.
    char small[4];
    std::int32_t smallLength = 3;
    EXPECT_EQ(Base64DecodePaddingAdded("QUJ", 3, small, &smallLength), -1);
    // "QUJ" counts as four characters, so three bytes and a terminator are asked for although two
    // bytes come out.
    EXPECT_EQ(smallLength, 4);
    smallLength = 4;
    ASSERT_EQ(Base64DecodePaddingAdded("QUJ", 3, small, &smallLength), 0);
    EXPECT_EQ(std::string(small, static_cast<std::size_t>(smallLength)), "AB");
}

TEST(Base64Test, IsBase64Char) {
    int count = 0;
    for (int c = 0; c < 256; ++c) {
        count += IsBase64Char(static_cast<unsigned char>(c));
    }
    // The 64 digits of the standard alphabet and '='.
    EXPECT_EQ(count, 65);
    for (const char c : std::string("AZaz09+/=")) {
        EXPECT_EQ(IsBase64Char(static_cast<unsigned char>(c)), 1) << c;
    }
    // The length is given because the text holds a zero byte, at which the string would otherwise
    // end. The URL-safe digits '-' and '_' are not counted as base64 characters here.
    for (const char c : std::string("-_*\r\n \0", 7)) {
        EXPECT_EQ(IsBase64Char(static_cast<unsigned char>(c)), 0) << static_cast<int>(c);
    }
}

// ---------------------------------------------------------------------------------------------
// Incremental decoding

struct IncrementalStep {
    // The call's return value, which DecodeStep also holds against the distance the output pointer
    // moved.
    std::int32_t written;
    std::string bytes;
    // How far the cursor moved through the text, skipped line ends included.
    std::ptrdiff_t consumed;
};

IncrementalStep DecodeStep(const std::string& text, std::size_t room) {
    // One guard byte lies beyond the room the decoder is told of; if it changes, the decoder wrote
    // too far.
    std::vector<unsigned char> output(room + 1, 0x55);
    unsigned char* out = output.data();
    const char* cursor = text.data();
    const std::int32_t written =
        Base64DecodeIncremental(&out, output.data() + room, &cursor, text.data() + text.size());
    EXPECT_EQ(out - output.data(), written);
    EXPECT_EQ(output[room], 0x55) << "wrote past the room";
    return {written, std::string(reinterpret_cast<char*>(output.data()), static_cast<std::size_t>(written)),
            cursor - text.data()};
}

TEST(Base64Test, IncrementalDecodeTakesWholeGroupsThatFitTheRoom) {
    struct Case {
        std::string text;
        std::size_t room;
        std::int32_t written;
        std::string bytes;
        std::ptrdiff_t consumed;
    };
    // Output and cursor move together by whole groups, so a caller can resume from the cursor.
    // With six characters waiting, a room of three takes nothing and a room of four takes the
    // first group. In "QU\r\nJDRQ" that group spans six characters of text because the line end
    // lies inside it.
    const Case cases[] = {
        {"QUJDRQ", 4, 3, "ABC", 4},
        {"QUJDRQ", 3, 0, "", 0},
        {"QUJDRQ", 100, 3, "ABC", 4},    // the unfinished group waits for more text
        {"QU\r\nJDRQ", 4, 3, "ABC", 6},  // line ends do not count against the room
        {"QUJD\r\nREVG", 6, 6, "ABCDEF", 10},
        {"QUI=QUJD", 100, 2, "AB", 4},  // padding ends the call after its group
        {"QQ==QUJD", 100, 1, "A", 4},
        {"QUJD====QUJD", 100, 3, "ABC", 4},  // a bad group: the bytes before it, cursor on it
        {"====QUJD", 100, 0, "", 0},
        {"", 100, 0, "", 0},
    };
    for (const Case& c : cases) {
        const IncrementalStep step = DecodeStep(c.text, c.room);
        EXPECT_EQ(step.written, c.written) << c.text << " room " << c.room;
        EXPECT_EQ(step.bytes, c.bytes) << c.text << " room " << c.room;
        EXPECT_EQ(step.consumed, c.consumed) << c.text << " room " << c.room;
    }
}

TEST(Base64Test, IncrementalDecodeResumesAcrossPiecesOfTextAndRoom) {
    const std::uint32_t seed = 4648;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    for (int round = 0; round < 200; ++round) {
        // At least one byte, because the encoder refuses empty input and Encoded would then return
        // its failure marker.
        std::string data(1 + rng() % 400, '\0');
        for (char& c : data) {
            c = static_cast<char>(rng());
        }
        const std::string text = Encoded(data, Form::kLines);
        std::string decoded;
        std::size_t available = 0;  // the text arrives in pieces
        const char* cursor = text.data();
        // The limit on calls ends the loop if the decoder stops making progress; the comparison
        // after it then fails instead of the test hanging.
        for (int calls = 0; calls < 10000 && decoded.size() < data.size(); ++calls) {
            // Grows by 0 to 39 characters, so some calls see no new text and many end in the
            // middle of a group or a line end.
            available = std::min(text.size(), available + rng() % 40);
            // At least four bytes, so that a whole group can be taken; a smaller room could leave
            // the cursor where it is.
            std::vector<unsigned char> room(4 + rng() % 50);
            unsigned char* out = room.data();
            // The cursor carries over from call to call while the output is new each time.
            // Characters of an unfinished group are offered again once more text is available.
            const std::int32_t written =
                Base64DecodeIncremental(&out, room.data() + room.size(), &cursor, text.data() + available);
            decoded.append(reinterpret_cast<char*>(room.data()), static_cast<std::size_t>(written));
        }
        ASSERT_EQ(decoded, data) << "round " << round;
    }
}

TEST(Base64Test, IncrementalDecodeRefusesNullPointers) {
    unsigned char buffer[8];
    unsigned char* out = buffer;
    const char* text = "QUJD";
    const char* cursor = text;
    // Null pointers give 0 here, not the -1 of the one-shot calls: the return value is a count of
    // bytes. The cursor must stay where it was.
    EXPECT_EQ(Base64DecodeIncremental(nullptr, buffer + 8, &cursor, text + 4), 0);
    EXPECT_EQ(Base64DecodeIncremental(&out, buffer + 8, nullptr, text + 4), 0);
    EXPECT_EQ(Base64DecodeIncremental(&out, buffer + 8, &cursor, nullptr), 0);
    EXPECT_EQ(cursor, text);
}

// ---------------------------------------------------------------------------------------------
// The streaming encoder

TEST(Base64EncoderTest, PiecesGiveTheTextOfTheWholeAndNoPaddingBeforeTheEnd) {
    const std::uint32_t seed = 2045;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    for (int round = 0; round < 400; ++round) {
        // The two remainders are independent, so any six rounds in a row cover all four
        // combinations of line breaks and padding.
        const bool lineBreaks = round % 2 == 0;
        const bool padding = round % 3 != 0;
        std::string data(1 + rng() % 700, '\0');
        for (char& c : data) {
            c = static_cast<char>(rng());
        }
        Base64Encoder encoder(lineBreaks, Base64Alphabet::kStandard, padding);
        std::string text;
        for (std::size_t done = 0; done < data.size();) {
            // 0 to 129 bytes: a piece can be empty, too short to complete a group, or long enough
            // to cross two line ends.
            const std::size_t piece = std::min(data.size() - done, static_cast<std::size_t>(rng() % 130));
            const std::int32_t needed = encoder.UpdateLength(static_cast<std::int32_t>(piece));
            std::vector<char> output(static_cast<std::size_t>(needed));
            std::int32_t length = needed;
            ASSERT_EQ(
                encoder.Update(data.data() + done, static_cast<std::int32_t>(piece), output.data(), &length),
                0);
            ASSERT_EQ(length, needed) << "the room asked for is the room used";
            const std::string part(output.data(), static_cast<std::size_t>(length));
            // Padding inside the text would end decoding early, so it has to wait for Finish,
            // which alone knows that no more bytes follow.
            ASSERT_EQ(part.find('='), std::string::npos);
            text += part;
            done += piece;
        }
        // The most that can be left is a line break and one last group: 2 + 4 characters.
        char last[6];
        std::int32_t length = encoder.FinishLength();
        ASSERT_LE(length, 6);
        ASSERT_EQ(encoder.Finish(last, &length), 0);
        text.append(last, static_cast<std::size_t>(length));

        std::string whole;
        if (padding) {
            whole = Encoded(data, lineBreaks ? Form::kLines : Form::kSingleLine);
        } else if (lineBreaks) {
            whole = Encoded(data, Form::kUnpadded);
        } else {
            // No one-shot form gives unpadded text on a single line, since kUnpadded breaks lines,
            // so the padding is cut off the padded text.
            whole = Encoded(data, Form::kSingleLine);
            whole.erase(whole.find_last_not_of('=') + 1);
        }
        ASSERT_EQ(text, whole) << "round " << round;
    }
}

TEST(Base64EncoderTest, UpdateRefusesTooLittleRoomAndKeepsItsState) {
    Base64Encoder encoder(false);
    char output[8];
    // "abcd" completes one group of four characters and leaves 'd' waiting, so a room of three is
    // one short.
    std::int32_t length = 3;
    EXPECT_EQ(encoder.Update("abcd", 4, output, &length), -1);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    length = 4;
    // The same four bytes are passed again. Had the refused call kept some of them, the text would
    // not start with "YWJj" and Finish would not give "ZA==", the group of 'd' alone.
    ASSERT_EQ(encoder.Update("abcd", 4, output, &length), 0);
    EXPECT_EQ(std::string(output, 4), "YWJj");
    length = 8;
    ASSERT_EQ(encoder.Finish(output, &length), 0);
    EXPECT_EQ(std::string(output, static_cast<std::size_t>(length)), "ZA==");
    // Finished: the next text starts afresh.
    length = 8;
    ASSERT_EQ(encoder.Finish(output, &length), 0);
    EXPECT_EQ(length, 0);
}

// The wide encoder against the table over every group count up to 40 (each count of leftover
// groups after the eight-group steps), at every offset within 32 bytes, in both alphabets; the
// bytes right after the text stay untouched.
TEST(Base64EncoderTest, WidePathWritesTheTableText) {
    using base64_paths::EncodeWidth;
    // The wide path must not be requested on a CPU that lacks its instructions, so the test is
    // skipped there.
    if (base64_paths::BestEncode() == EncodeWidth::kTable) {
        GTEST_SKIP() << "no wide base64 path on this CPU";
    }
    const std::uint32_t seed = 4648;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    // 40 groups take 120 bytes, and the other 32 leave room for the largest offset, 31.
    std::vector<unsigned char> storage(40 * 3 + 32);
    for (unsigned char& b : storage) {
        b = static_cast<unsigned char>(rng());
    }
    for (const Base64Alphabet alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kUrlSafe}) {
        for (std::size_t offset = 0; offset < 32; ++offset) {
            for (std::size_t groups = 0; groups <= 40; ++groups) {
                // The four '#' after the text are guards. The whole strings are compared below, so
                // a wide path that writes beyond its last group differs from the table's result.
                std::string table(groups * 4 + 4, '#');
                std::string wide(groups * 4 + 4, '#');
                const unsigned char* data = storage.data() + offset;
                char* tableEnd =
                    base64_paths::EncodeGroups(data, groups, alphabet, table.data(), EncodeWidth::kTable);
                char* wideEnd =
                    base64_paths::EncodeGroups(data, groups, alphabet, wide.data(), EncodeWidth::kAvx2);
                ASSERT_EQ(tableEnd - table.data(), static_cast<std::ptrdiff_t>(groups * 4));
                ASSERT_EQ(wideEnd - wide.data(), static_cast<std::ptrdiff_t>(groups * 4));
                ASSERT_EQ(wide, table) << "offset " << offset << ", groups " << groups;
            }
        }
    }
    // Every index in every place of a group: the 64 values of each field.
    std::vector<unsigned char> all;
    for (unsigned value = 0; value < 64; ++value) {
        // Packs four 6-bit indices into one group of 24 bits. The offsets 21 and 42 give
        // neighbouring places different values, so swapped places show up: 50 gives 50, 7, 28 and
        // 50, the sums wrapping at 64.
        const unsigned group = value << 18 | ((value + 21) & 63) << 12 | ((value + 42) & 63) << 6 | value;
        all.push_back(static_cast<unsigned char>(group >> 16));
        all.push_back(static_cast<unsigned char>(group >> 8));
        all.push_back(static_cast<unsigned char>(group));
    }
    // Checked against the alphabet itself and not against the table path, so an error common to
    // both paths would still be found.
    for (const auto& [alphabet, digits] : {std::pair{Base64Alphabet::kStandard, kBase64Alphabet},
                                           std::pair{Base64Alphabet::kUrlSafe, kBase64UrlSafeAlphabet}}) {
        std::string text(64 * 4, '#');
        base64_paths::EncodeGroups(all.data(), 64, alphabet, text.data(), EncodeWidth::kAvx2);
        for (unsigned value = 0; value < 64; ++value) {
            EXPECT_EQ(text[4 * value], digits[value]) << value;
            EXPECT_EQ(text[4 * value + 1], digits[(value + 21) & 63]) << value;
            EXPECT_EQ(text[4 * value + 2], digits[(value + 42) & 63]) << value;
            EXPECT_EQ(text[4 * value + 3], digits[value]) << value;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Python's base64 and binascii as the peer

TEST(Base64Test, AgreesWithPython) {
    const std::uint32_t seed = 76;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    std::vector<std::string> inputs;
    for (int k = 0; k < 150; ++k) {
        // The first 60 inputs have the lengths 1 to 60, which covers every remainder modulo 3 and
        // the step over the first line end at 57 bytes. The others have random lengths up to 2000.
        std::string data(1 + (k < 60 ? k : rng() % 2000), '\0');
        for (char& c : data) {
            c = static_cast<char>(rng());
        }
        inputs.push_back(std::move(data));
    }
    // The order must match the requests below: the answer to operation j of input k stands at 5 *
    // k + j. The names serve as failure messages.
    const char* kOperations[] = {"b64encode", "encodebytes", "b2a_base64", "b64decode", "urlsafe_b64decode"};
    std::string requests;
    for (const std::string& data : inputs) {
        requests += "b64encode " + PeerHex(data) + "\n";
        requests += "encodebytes " + PeerHex(data) + "\n";
        requests += "b2a_base64 " + PeerHex(data) + "\n";
        requests += "b64decode " + PeerHex(Encoded(data, Form::kLines)) + "\n";
        requests += "urlsafe_b64decode " + PeerHex(Encoded(data, Form::kUrlSafe)) + "\n";
    }
    const std::vector<std::string> answers = RunPythonPeer(SORVAN_PYTHON3, SORVAN_CODEC_PEER, requests);
    // Guards the indexing below; a missing answer would shift all later ones to the wrong input.
    ASSERT_EQ(answers.size(), inputs.size() * 5);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const std::string& data = inputs[k];
        SCOPED_TRACE(::testing::Message() << "input " << k << " (" << data.size() << " bytes)");
        // Unbroken text is the same byte for byte.
        EXPECT_EQ(Encoded(data, Form::kSingleLine), PeerUnhex(answers[5 * k])) << kOperations[0];
        // Python's line-broken forms (LF line ends, a final LF) decode to the input, strictly too.
        for (int form = 1; form <= 2; ++form) {
            // encodebytes breaks its text into lines of 76 characters and b2a_base64 gives one
            // line with a final LF, so strict decoding has to skip a lone LF both inside and after
            // the text.
            const std::string text = PeerUnhex(answers[5 * k + static_cast<std::size_t>(form)]);
            EXPECT_EQ(Decoded(text, true), (DecodeResult{0, data})) << kOperations[form];
            EXPECT_EQ(Decoded(text, false), (DecodeResult{0, data})) << kOperations[form];
        }
        // And Python reads ours.
        EXPECT_EQ(PeerUnhex(answers[5 * k + 3]), data) << kOperations[3];
        EXPECT_EQ(PeerUnhex(answers[5 * k + 4]), data) << kOperations[4];
    }
}

}  // namespace
}  // namespace sorvan

// Unfolding as the reader reads: any text in any read sizes unfolds as a regular expression says
// it should, the stream is read no further than the card needs, and a stream that fails or runs
// past the input cap fails the parse.
#include "lib/mail/vcard/vcard_unfolder.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "lib/base/testing/scripted_stream.h"
#include "lib/mail/vcard/vcard_reader.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::ScriptedStream;

// The unfolded text read in pieces of at most `size` bytes; "<failed>" on a failure.
std::string ReadAll(VCardUnfolder& unfolder, std::int32_t size) {
    std::string out;
    std::string buffer(static_cast<std::size_t>(size), '\0');
    for (;;) {
        const std::int32_t count = unfolder.Read(buffer.data(), size);
        if (count < 0) {
            return "<failed>";
        }
        if (count == 0) {
            return out;
        }
        EXPECT_LE(count, size);
        out.append(buffer.data(), static_cast<std::size_t>(count));
    }
}

TEST(VCardUnfolder, AnyTextInAnyPiecesUnfoldsAsTheRuleSays) {
    // The rule on the whole text at once: a line break and one blank go.
    const std::regex fold("(\r\n|\r|\n)[ \t]");
    const char alphabet[] = {'a', '\r', '\n', ' ', '\t', ';'};
    const unsigned seed = 20261212;
    std::mt19937 rng(seed);
    for (int round = 0; round < 400; ++round) {
        std::string text(rng() % 40, 'a');
        for (char& c : text) {
            c = alphabet[rng() % sizeof alphabet];
        }
        const std::string expected = std::regex_replace(text, fold, "");
        const auto chunk = static_cast<std::int32_t>(1 + rng() % 5);
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " round " << round << " text "
                                          << ::testing::PrintToString(text) << " chunk " << chunk);
        VCardUnfolder memory(text.data(), static_cast<std::int32_t>(text.size()));
        EXPECT_EQ(ReadAll(memory, chunk), expected);
        ScriptedStream stream(text);
        stream.readChunk = static_cast<std::int32_t>(1 + rng() % 3);
        VCardUnfolder streamed(&stream);
        EXPECT_EQ(ReadAll(streamed, chunk), expected);
    }
}

TEST(VCardUnfolder, FailuresAndTheInputCap) {
    VCardUnfolder none(static_cast<Stream*>(nullptr));
    char buffer[16];
    EXPECT_EQ(none.Read(buffer, sizeof buffer), -1);
    VCardUnfolder noText(nullptr, 0);
    EXPECT_EQ(noText.Read(buffer, sizeof buffer), -1);
    const std::string big(VCardUnfolder::kMaxInput + 1, 'a');
    VCardUnfolder tooLong(big.data(), static_cast<std::int32_t>(big.size()));
    EXPECT_EQ(tooLong.Read(buffer, sizeof buffer), -1);
    VCardUnfolder atCap(big.data(), VCardUnfolder::kMaxInput);
    EXPECT_EQ(ReadAll(atCap, 8192).size(), static_cast<std::size_t>(VCardUnfolder::kMaxInput));
    ScriptedStream longStream(big);
    VCardUnfolder streamed(&longStream);
    EXPECT_EQ(ReadAll(streamed, 8192), "<failed>");
    // A failure stays a failure.
    EXPECT_EQ(streamed.Read(buffer, sizeof buffer), -1);
}

const std::string kCard = "BEGIN:VCARD\r\nFN:Ann\r\n Lee\r\nNOTE:n\r\nEND:VCARD\r\n";

TEST(VCardReaderStream, ReadsNoFurtherThanTheCardNeeds) {
    // A card followed by more than the cap of other text: the card ends, the rest is not read.
    ScriptedStream stream(kCard + std::string(VCardReader::kMaxInput + 4096, 'x'));
    stream.readChunk = 1000;
    VCardReader reader(&stream);
    ASSERT_EQ(reader.Parse(false), 0);
    ASSERT_EQ(reader.Card()->PropertyCount(), 2);
    EXPECT_STREQ(reader.FirstValue("FN", 0), "AnnLee");
    EXPECT_LE(stream.position, 64u * 1024);
    EXPECT_LE(stream.lastReadAsked, 8192);
}

TEST(VCardReaderStream, AValueOfManyMegabytesInSmallReads) {
    // Every read of the scanner rescans the token it has begun: small reads of a long value must
    // not add up to its length squared (the test's time limit stands for that).
    ScriptedStream stream("BEGIN:VCARD\r\nNOTE:" + std::string(VCardReader::kMaxInput - 64, 'n') +
                          "\r\nFN:x\r\nEND:VCARD\r\n");
    stream.readChunk = 512;
    VCardReader reader(&stream);
    ASSERT_EQ(reader.Parse(false), 0);
    EXPECT_EQ(reader.PropertyOf("NOTE", 0)->ValueAt(0).Length(), kVCardValueLimit);
    EXPECT_STREQ(reader.FirstValue("FN", 0), "x");
}

TEST(VCardReaderStream, AFailingStreamOrTextBeyondTheCapFails) {
    const struct {
        const char* what;
        std::size_t failAt;  // a read failure at this input position; npos for none
        DWORD endError;
        std::string input;
    } cases[] = {
        {"a read failure in the card", 20, 0, kCard},
        {"a failure where the card would go on", std::string::npos, ERROR_TIMEOUT,
         "BEGIN:VCARD\r\nFN:Ann\r\n"},
        {"a card that never ends before the cap", std::string::npos, 0,
         "BEGIN:VCARD\r\nNOTE:" + std::string(VCardReader::kMaxInput, 'n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedStream stream(c.input);
        stream.readChunk = 4096;
        if (c.failAt != std::string::npos) {
            stream.readFailures[c.failAt] = ERROR_GEN_FAILURE;
        }
        stream.endError = c.endError;
        VCardReader reader(&stream);
        EXPECT_EQ(reader.Parse(false), -1);
        EXPECT_EQ(reader.Card(), nullptr);
    }
    // The same texts whole and intact read.
    ScriptedStream intact(kCard);
    VCardReader reader(&intact);
    EXPECT_EQ(reader.Parse(false), 0);
    const std::string tooLong = "BEGIN:VCARD\r\nNOTE:" + std::string(VCardReader::kMaxInput, 'n');
    VCardReader memory(tooLong.data(), static_cast<std::int32_t>(tooLong.size()));
    EXPECT_EQ(memory.Parse(false), -1);
}

}  // namespace
}  // namespace sorvan

/*
 * These tests read a Base64EncoderReader to its end and compare the text with fixed strings or
 * with the answer of a Python process. Scripted and cut sources control how many bytes each source
 * read returns and where one fails. Expected text is computed from the whole input, so a byte
 * lost, doubled or broken into lines differently at a piece boundary shows as a mismatch.
 */
#include "lib/base/codec/base64_encoder_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lib/base/testing/chunked_io.h"
#include "lib/base/testing/python_peer.h"
#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::CutStream;
using testing::PeerHex;
using testing::PeerUnhex;
using testing::RandomCuts;
using testing::ReadToEnd;
using testing::RunPythonPeer;
using testing::ScriptedStream;

std::string Repeat(const std::string& piece, int times) {
    std::string text;
    for (int k = 0; k < times; ++k) {
        text += piece;
    }
    return text;
}

TEST(Base64EncoderReaderTest, ShortSourcesGiveWholeLinesEndingInCrLf) {
    struct Case {
        std::string source;
        std::string text;
    };
    // 57 bytes are 19 groups, which make exactly one line of 76 characters. The 58th byte opens a
    // second line, "eA==", and both lines carry their CR LF.
    const Case cases[] = {
        {"", ""},
        {"abc", "YWJj\r\n"},
        {std::string(57, 'x'), Repeat("eHh4", 19) + "\r\n"},
        {std::string(58, 'x'), Repeat("eHh4", 19) + "\r\neA==\r\n"},
    };
    for (const Case& c : cases) {
        ScriptedStream source(c.source);
        Base64EncoderReader reader(&source);
        const auto outcome = ReadToEnd(reader, 100);
        EXPECT_EQ(outcome.last, 0) << c.source.size();
        EXPECT_EQ(outcome.state, kStreamEnd) << c.source.size();
        EXPECT_EQ(outcome.bytes, c.text) << c.source.size();
    }
}

TEST(Base64EncoderReaderTest, ASourceFailureKeepsTheTextEncodedSoFar) {
    ScriptedStream source(std::string(9000, 'a'));
    // The first source read returns 8192 bytes and the next one, at that offset, fails. The reads
    // after it succeed, which lets the test resume.
    source.readFailures[8192] = ERROR_TIMEOUT;
    source.readChunk = 8192;
    Base64EncoderReader reader(&source);
    std::string text;
    char buffer[20000];
    std::int32_t n = reader.Read(buffer, sizeof buffer);
    // The first piece of 8192 bytes: the whole blocks of 5700 were encoded, the rest waits.
    ASSERT_GT(n, 0);
    text.append(buffer, static_cast<std::size_t>(n));
    // 5700 bytes are 100 lines of 57, or 7800 characters with their line ends. The buffer of 20000
    // took them all, so this call has to go to the source and meets the failure.
    n = reader.Read(buffer, sizeof buffer);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    for (n = reader.Read(buffer, sizeof buffer); n > 0; n = reader.Read(buffer, sizeof buffer)) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(n, 0);
    // The peer encodes all 9000 bytes at once, so equality shows that the 2492 bytes waiting in
    // the encoder survived the failed read.
    const auto encoded = RunPythonPeer(SORVAN_PYTHON3, SORVAN_CODEC_PEER,
                                       "encodebytes_crlf " + PeerHex(std::string(9000, 'a')) + "\n");
    ASSERT_EQ(encoded.size(), 1U);
    EXPECT_EQ(text, PeerUnhex(encoded[0]));
    EXPECT_EQ(reader.Write("x", 1), -1);
    EXPECT_EQ(reader.WriteState(), kStreamError);
    EXPECT_EQ(reader.GetStream(), &source);
}

// The text equals Python's base64.encodebytes with CR LF line ends, however the source hands its
// bytes out and however the text is read.
TEST(Base64EncoderReaderTest, AgreesWithPythonsEncodebytes) {
    std::mt19937 rng(5700);
    // The sizes sit on and beside the edges that matter: a group of 3 bytes, a line of 57, an
    // encoder block of 5700 and a source piece of 8192.
    const std::size_t sizes[] = {0, 1, 2, 3, 56, 57, 58, 5699, 5700, 5701, 8192, 8193, 11400, 1 << 20};
    std::vector<std::string> inputs;
    std::string requests;
    for (const std::size_t size : sizes) {
        std::string data(size, '\0');
        for (char& c : data) {
            c = static_cast<char>(rng());
        }
        requests += "encodebytes_crlf " + PeerHex(data) + "\n";
        inputs.push_back(std::move(data));
    }
    const auto encoded = RunPythonPeer(SORVAN_PYTHON3, SORVAN_CODEC_PEER, requests);
    ASSERT_EQ(encoded.size(), inputs.size());
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const std::string expected = PeerUnhex(encoded[k]);
        SCOPED_TRACE(::testing::Message() << inputs[k].size() << " bytes");
        // Pass 0 leaves the source uncut and reads with a fixed size. Pass 1 cuts it into pieces
        // of up to 100 bytes and pass 2 of up to 20000, which can exceed the reader's own piece;
        // both vary the read size.
        for (int pass = 0; pass < 3; ++pass) {
            std::vector<std::size_t> cuts;
            if (pass > 0) {
                cuts = RandomCuts(inputs[k].size(), pass == 1 ? 100 : 20000, rng);
            }
            CutStream source(inputs[k], cuts);
            Base64EncoderReader reader(&source);
            const auto outcome = ReadToEnd(reader, pass == 0 ? 65536 : 5000, pass == 0 ? nullptr : &rng);
            EXPECT_EQ(outcome.last, 0);
            ASSERT_EQ(outcome.bytes, expected) << "pass " << pass;
        }
    }
}

}  // namespace
}  // namespace sorvan

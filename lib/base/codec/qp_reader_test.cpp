#include "lib/base/codec/qp_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/testing/chunked_io.h"
#include "lib/base/testing/python_peer.h"
#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::PeerHex;
using testing::PeerUnhex;
using testing::RandomCuts;
using testing::ReadThroughCuts;
using testing::RunPythonPeer;

TEST(QPReaderTest, DecodesTheSameForEveryCutOfTheInput) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"A=41=\r\nB", "AAB"},
        {"a=\nb", "ab"},
        {"a=3d=3D=e9", "a==\xe9"},
        // Line breaks, underscores and bytes that an encoder would have escaped pass unchanged.
        {"x_y\r\nz\n\t \xff", "x_y\r\nz\n\t \xff"},
        // Broken escapes pass through as they came.
        {"=Z", "=Z"},
        {"=4Z", "=4Z"},
        {"=\rx", "=\rx"},
        {"= x", "= x"},
        {"= \t\rx", "= \t\rx"},
        // Blanks a transport added after "=" leave the break soft, as QPDecode reads them.
        {"a= \nb", "ab"},
        {"a=\t \r\nb", "ab"},
        {"a= =41", "a= A"},
        {"abc= \t", "abc"},
        {"abc= \r", "abc"},
        // An '=' that breaks an escape starts the next one.
        {"==41", "=A"},
        {"=4=41", "=4A"},
        {"=\r=41", "=\rA"},
        // The end of the input: "=" and "=" CR are soft breaks, "=" and a digit pass through.
        {"abc=", "abc"},
        {"abc=\r", "abc"},
        {"abc=4", "abc=4"},
        {"", ""},
    };
    for (const Case& c : cases) {
        testing::ExpectSameForEveryCut<QPReader>(c.text, c.expected);
    }
}

// A line's worth of blanks after "=" is still transport padding; more are text, as QPDecode
// reads them.
TEST(QPReaderTest, ALineOfBlanksAfterEqualsIsTheMostPadding) {
    std::mt19937 rng(2045);
    const std::string padded = "a=" + std::string(kQPMaxTransportBlanks, ' ') + "\r\nb";
    const std::string tooMany = "a=" + std::string(kQPMaxTransportBlanks + 1, '\t') + "\r\nb";
    for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(ReadThroughCuts<QPReader>(padded, RandomCuts(padded.size(), 9, rng), 64, &rng), "ab");
        EXPECT_EQ(ReadThroughCuts<QPReader>(tooMany, RandomCuts(tooMany.size(), 9, rng), 64, &rng), tooMany);
    }
}

TEST(QPReaderTest, ReadsAnEscapeOneByteAtATime) {
    testing::ScriptedStream source("=41=42");
    QPReader reader(&source);
    char byte = 0;
    ASSERT_EQ(reader.Read(&byte, 1), 1);
    EXPECT_EQ(byte, 'A');
    ASSERT_EQ(reader.Read(&byte, 1), 1);
    EXPECT_EQ(byte, 'B');
    EXPECT_EQ(reader.Read(&byte, 1), 0);
    EXPECT_EQ(reader.ReadState(), kStreamEnd);
}

// Text that Python's encoders wrote decodes as Python's own decoder reads it, and the binary form
// gives back the original bytes, for random cuts of the text and random read sizes.
TEST(QPReaderTest, DecodesWhatPythonEncodes) {
    const std::uint32_t seed = 1521;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    const char* const kAlphabet[] = {
        "abcXYZ019 ",                   // plain text and spaces
        "ab \t\r\n",                    // white space at line ends, CR LF
        "a \n=.",                       // LF line ends, '=' and a leading dot
        "\xc3\xa9\xe2\x82\xac xy\r\n",  // UTF-8 text
    };
    std::vector<std::string> inputs;
    for (int k = 0; k < 120; ++k) {
        std::string data(rng() % 600, '\0');
        const int kind = k % 5;
        for (char& c : data) {
            c = kind == 4 ? static_cast<char>(rng()) : kAlphabet[kind][rng() % std::strlen(kAlphabet[kind])];
        }
        inputs.push_back(data);
    }
    const char* const kEncoders[] = {"quopri", "quopri_tabs", "b2a_qp", "b2a_qp_binary"};
    std::string requests;
    for (const std::string& data : inputs) {
        for (const char* encoder : kEncoders) {
            requests += std::string(encoder) + " " + PeerHex(data) + "\n";
        }
    }
    const std::vector<std::string> encoded = RunPythonPeer(SORVAN_PYTHON3, SORVAN_CODEC_PEER, requests);
    ASSERT_EQ(encoded.size(), inputs.size() * std::size(kEncoders));
    std::string decodeRequests;
    for (const std::string& text : encoded) {
        decodeRequests += "a2b_qp " + text + "\n";
    }
    const std::vector<std::string> decoded = RunPythonPeer(SORVAN_PYTHON3, SORVAN_CODEC_PEER, decodeRequests);
    ASSERT_EQ(decoded.size(), encoded.size());
    for (std::size_t k = 0; k < encoded.size(); ++k) {
        const std::string text = PeerUnhex(encoded[k]);
        const std::string& data = inputs[k / std::size(kEncoders)];
        const char* encoder = kEncoders[k % std::size(kEncoders)];
        SCOPED_TRACE(::testing::Message()
                     << encoder << " of input " << k / std::size(kEncoders) << ": \"" << text << "\"");
        const std::string expected = PeerUnhex(decoded[k]);
        if (std::string(encoder) == "b2a_qp_binary") {
            ASSERT_EQ(expected, data) << "the peer does not read back its own binary form";
        }
        const std::size_t maxPiece = 1 + rng() % 40;
        ASSERT_EQ(ReadThroughCuts<QPReader>(text, RandomCuts(text.size(), maxPiece, rng), 64, &rng),
                  expected);
        ASSERT_EQ(ReadThroughCuts<QPReader>(text, {}, 8192), expected);
    }
}

TEST(QPReaderTest, WindowEndsTheDataAtItsEnd) {
    const std::string bytes = "A=41B";
    ReadOnlyMemoryStream source(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    QPReader reader(&source);
    ASSERT_EQ(reader.SetWindow(0, 4), 0);
    char out[16];
    ASSERT_EQ(reader.ReadWindow(out, sizeof out), 2);
    EXPECT_EQ(std::string(out, 2), "AA");
    EXPECT_EQ(reader.ReadWindow(out, sizeof out), 0);
    EXPECT_EQ(reader.ReadState(), kStreamEnd);
    EXPECT_EQ(source.Position(), 4) << "the byte behind the window was taken";
    // The plain Read goes on behind the window.
    ASSERT_EQ(reader.Read(out, sizeof out), 1);
    EXPECT_EQ(out[0], 'B');
}

TEST(QPReaderTest, WindowOverAStreamThatIsNotABufferedReader) {
    testing::ScriptedStream source("xx=41=4\r\n=42yy");
    source.readChunk = 3;
    source.position = 2;
    QPReader reader(&source);
    ASSERT_EQ(reader.SetWindow(2, 9), 0);
    const testing::ReadOutcome outcome = [&] {
        testing::ReadOutcome result;
        char out[4];
        std::int32_t got;
        while ((got = reader.ReadWindow(out, sizeof out)) > 0) {
            result.bytes.append(out, static_cast<std::size_t>(got));
        }
        result.last = got;
        return result;
    }();
    // The window ends in the middle of "=42": what it holds passes through.
    EXPECT_EQ(outcome.bytes, "A=4\r\n=4");
    EXPECT_EQ(outcome.last, 0);
    EXPECT_EQ(reader.GetStream()->Seek(0, kSeekCurrent), 11);
}

TEST(QPReaderTest, RejectsABadWindow) {
    testing::ScriptedStream source("x");
    QPReader reader(&source);
    for (const auto& [start, length] :
         std::vector<std::pair<std::int64_t, std::int64_t>>{{-1, 4}, {0, -1}, {INT64_MAX, 1}}) {
        SetLastError(0);
        EXPECT_EQ(reader.SetWindow(start, length), -1) << start << ", " << length;
        EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    }
}

TEST(QPReaderTest, AnswersAsItsOwnClassAndAsAComposableStream) {
    auto* source = new testing::ScriptedStream("=41");
    auto* reader = new QPReader(source);
    ACastable* object = reader;
    EXPECT_EQ(CastTo<QPReader>(object), reader);
    ComposableStream* composable = CastTo<ComposableStream>(object);
    ASSERT_NE(composable, nullptr);
    ASSERT_NE(composable->GetStream(), nullptr);
    EXPECT_EQ(CastTo<ComposableStream>(composable->GetStream())->GetStream(), source);
    EXPECT_EQ(CastTo<BufferedReader>(object), nullptr);
    // Deleting through the castable face runs the whole destructor: the source is given back.
    EXPECT_EQ(source->RefCount(), 2);
    delete object;
    EXPECT_EQ(source->RefCount(), 1);
    ReleaseStream(source);
}

}  // namespace
}  // namespace sorvan

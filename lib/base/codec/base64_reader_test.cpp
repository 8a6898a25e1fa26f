#include "lib/base/codec/base64_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lib/base/codec/qp_reader.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/testing/chunked_io.h"
#include "lib/base/testing/python_peer.h"
#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::PeerHex;
using testing::PeerUnhex;
using testing::RandomCuts;
using testing::ReadThroughCuts;
using testing::RunPythonPeer;

TEST(Base64ReaderTest, DecodesTheSameForEveryCutOfTheInput) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"QUJD", "ABC"},
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJD\r\nREVG\r\n", "ABCDEF"},
        {"Q*U!J D\x80", "ABC"},
        // Padding ends only its own group: what follows is not lost or cut short.
        {"QQ==QUJD", "AABC"},
        {"QUI=QUJDREVG", "ABABCDEF"},
        {"QQ==\r\nQQ==", "AA"},
        // '=' before the third place of a group cannot end one; it is skipped.
        {"=QUJD", "ABC"},
        {"Q=UJD", "ABC"},
        {"QUJD=QUJD", "ABCABC"},
        {"QQ=Q", "A"},
        // Text whose padding is missing at the end.
        {"QUJ", "AB"},
        {"QQ", "A"},
        {"QUJDQ", "ABC"},
        {"QQ=", "A"},
        {"", ""},
    };
    for (const Case& c : cases) {
        testing::ExpectSameForEveryCut<Base64Reader>(c.text, c.expected);
    }
}

// Text from Python's encoders (one line, lines ending in LF, MIME lines ending in CR LF) gives
// back the original bytes, for random cuts of the text and random read sizes.
TEST(Base64ReaderTest, DecodesWhatPythonEncodes) {
    const std::uint32_t seed = 4648;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    std::vector<std::string> inputs;
    for (int k = 0; k < 100; ++k) {
        std::string data(k < 12 ? k : rng() % 3000, '\0');
        for (char& c : data) {
            c = static_cast<char>(rng());
        }
        inputs.push_back(data);
    }
    const char* const kEncoders[] = {"b64encode", "encodebytes", "b2a_base64", "base64mime_crlf"};
    std::string requests;
    for (const std::string& data : inputs) {
        for (const char* encoder : kEncoders) {
            requests += std::string(encoder) + " " + PeerHex(data) + "\n";
        }
    }
    const std::vector<std::string> encoded = RunPythonPeer(SORVAN_PYTHON3, SORVAN_CODEC_PEER, requests);
    ASSERT_EQ(encoded.size(), inputs.size() * std::size(kEncoders));
    for (std::size_t k = 0; k < encoded.size(); ++k) {
        const std::string text = PeerUnhex(encoded[k]);
        const std::string& data = inputs[k / std::size(kEncoders)];
        SCOPED_TRACE(::testing::Message() << kEncoders[k % std::size(kEncoders)] << " of input "
                                          << k / std::size(kEncoders) << " (" << data.size() << " bytes)");
        const std::size_t maxPiece = 1 + rng() % 80;
        ASSERT_EQ(ReadThroughCuts<Base64Reader>(text, RandomCuts(text.size(), maxPiece, rng), 64, &rng),
                  data);
        ASSERT_EQ(ReadThroughCuts<Base64Reader>(text, {}, 8192), data);
    }
}

TEST(Base64ReaderTest, WindowEndsTheDataAtItsEnd) {
    const std::string text = "xxQUJDREVGQUJD";
    ReadOnlyMemoryStream source(text.data(), static_cast<std::int64_t>(text.size()));
    ASSERT_EQ(source.Seek(2, kSeekBegin), 2);
    Base64Reader reader(&source);
    // Six characters: a whole group and two characters of the next, which give one byte.
    ASSERT_EQ(reader.SetWindow(2, 6), 0);
    char out[16];
    ASSERT_EQ(reader.ReadWindow(out, sizeof out), 4);
    EXPECT_EQ(std::string(out, 4), "ABCD");
    EXPECT_EQ(reader.ReadWindow(out, sizeof out), 0);
    EXPECT_EQ(source.Position(), 8);
}

TEST(Base64ReaderTest, AnswersAsItsOwnClassAndAsAComposableStream) {
    auto* source = new testing::ScriptedStream("QUJD");
    auto* reader = new Base64Reader(source);
    ACastable* object = reader;
    EXPECT_EQ(CastTo<Base64Reader>(object), reader);
    EXPECT_EQ(CastTo<QPReader>(object), nullptr);
    ComposableStream* composable = CastTo<ComposableStream>(object);
    ASSERT_NE(composable, nullptr);
    EXPECT_EQ(CastTo<ComposableStream>(composable->GetStream())->GetStream(), source);
    EXPECT_EQ(source->RefCount(), 2);
    ReleaseStream(reader);
    EXPECT_EQ(source->RefCount(), 1);
    ReleaseStream(source);
}

}  // namespace
}  // namespace sorvan

#include "lib/base/codec/qp_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/chunked_io.h"
#include "lib/base/testing/codec_texts.h"
#include "lib/base/testing/python_peer.h"
#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::PeerHex;
using testing::PeerUnhex;
using testing::QPEncoded;
using testing::RunPythonPeer;
using testing::ScriptedStream;
using testing::WithCrLf;

// Random bytes drawn mostly from what makes quoted-printable interesting: white space before line
// breaks, CR and LF alone and in pairs, '=', UTF-8 letters, and long runs of plain letters.
std::string RandomText(std::size_t size, std::mt19937& rng) {
    static const std::string kPieces[] = {
        " ",        "\t",           "\r\n", "\r", "\n", "=",
        "\xc3\xa9", "\xe2\x82\xac", "a",    "Z",  ".",  "abcdefghijklmnopqrstuvwxyz",
    };
    std::string text;
    while (text.size() < size) {
        text +=
            rng() % 8 == 0 ? std::string(1, static_cast<char>(rng())) : kPieces[rng() % std::size(kPieces)];
    }
    text.resize(size);
    return text;
}

// Writes `data` in random pieces with random flushes between them and finishes; what the output
// received.
std::string WriteInRandomCuts(const std::string& data, std::mt19937& rng) {
    const std::size_t maxPiece = 1 + rng() % (rng() % 2 == 0 ? 16 : 9000);
    return testing::WriteThroughCuts<QPWriter>(data, maxPiece, rng, [](const std::string&) {});
}

// However the input is cut into writes and flushes, the output is the one-shot encoding: the
// column runs on across blocks, a CR LF pair cut by a flush stays one line break, and white space
// at a cut waits for the byte after it.
TEST(QPWriterTest, GivesTheOneShotEncodingForEveryCut) {
    const std::uint32_t seed = 2045;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    for (int round = 0; round < 300; ++round) {
        const std::size_t size = round < 20 ? static_cast<std::size_t>(round) : rng() % 14000;
        const std::string data = round % 7 == 6 ? std::string(size, 'x') : RandomText(size, rng);
        SCOPED_TRACE(::testing::Message() << "round " << round << " (" << size << " bytes)");
        ASSERT_EQ(WriteInRandomCuts(data, rng), QPEncoded(data));
    }
}

// Python's decoder reads the writer's output back as the input with its line breaks made CR LF.
TEST(QPWriterTest, PythonReadsTheOutputBack) {
    const std::uint32_t seed = 76;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::string requests;
    for (int k = 0; k < 40; ++k) {
        const std::string data = RandomText(rng() % 10000, rng);
        // Python keeps a lone CR or LF as it is, where the encoder writes CR LF.
        const std::string crlf = WithCrLf(data);
        outputs.push_back(WriteInRandomCuts(data, rng));
        inputs.push_back(crlf);
        requests += "a2b_qp " + PeerHex(outputs.back()) + "\n";
    }
    const std::vector<std::string> decoded = RunPythonPeer(SORVAN_PYTHON3, SORVAN_CODEC_PEER, requests);
    ASSERT_EQ(decoded.size(), inputs.size());
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "input " << k);
        EXPECT_EQ(PeerUnhex(decoded[k]), inputs[k]);
    }
}

// The output after each step of writes, flushes and the finish.
TEST(QPWriterTest, FlushWritesWhatIsSettledAndFinishTheRest) {
    struct Step {
        const char* write;  // null: Flush, or Finish when `finish`
        bool finish;
        std::string output;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::string line75(75, 'a');
    const Case cases[] = {
        {"space before a line break",
         {{"a ", false, ""}, {nullptr, false, "a"}, {"\r\n", false, "a"}, {nullptr, false, "a=20\r\n"}}},
        {"space before a letter",
         {{"a ", false, ""}, {nullptr, false, "a"}, {"b", false, "a"}, {nullptr, false, "a b"}}},
        {"space at the end", {{"a\t", false, ""}, {nullptr, false, "a"}, {nullptr, true, "a=09"}}},
        {"CR LF cut by a flush",
         {{"x\r", false, ""}, {nullptr, false, "x\r\n"}, {"\ny", false, "x\r\n"}, {nullptr, true, "x\r\ny"}}},
        {"column across flushes",
         {{line75.c_str(), false, ""},
          {nullptr, false, line75},
          {"bc", false, line75},
          {nullptr, true, line75 + "=\r\nbc"}}},
        {"a new text after the finish",
         {{"a ", false, ""}, {nullptr, true, "a=20"}, {"b ", false, "a=20"}, {nullptr, true, "a=20b=20"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StringStream output;
        QPWriter writer(&output);
        for (std::size_t k = 0; k < c.steps.size(); ++k) {
            const Step& step = c.steps[k];
            if (step.write != nullptr) {
                const auto length = static_cast<std::int32_t>(std::strlen(step.write));
                ASSERT_EQ(writer.Write(step.write, length), length);
            } else {
                ASSERT_EQ(step.finish ? writer.Finish() : writer.Flush(), 0);
            }
            EXPECT_EQ(output.Text(), step.output) << "after step " << k;
        }
    }
}

// A block takes the CR LF pair right behind its 4094 bytes, so the pair goes out with it as one
// line break.
TEST(QPWriterTest, ABlockKeepsACrLfPairWhole) {
    std::string data(5000, 'q');
    for (std::size_t k = 70; k < data.size(); k += 71) {
        data[k] = '\n';
    }
    data[4094] = '\r';
    data[4095] = '\n';
    StringStream output;
    QPWriter writer(&output);
    ASSERT_EQ(writer.Write(data.data(), static_cast<std::int32_t>(data.size())), 5000);
    EXPECT_EQ(output.Text(), QPEncoded(data.substr(0, 4096)));
    ASSERT_EQ(writer.Finish(), 0);
    EXPECT_EQ(output.Text(), QPEncoded(data));
}

// Releasing the writer finishes the text: held white space goes out escaped.
TEST(QPWriterTest, ReleasingTheWriterFinishesTheText) {
    auto* output = new StringStream();
    auto* writer = new QPWriter(output);
    EXPECT_EQ(output->RefCount(), 2);
    ASSERT_EQ(writer->Write("end ", 4), 4);
    ReleaseStream(writer);
    EXPECT_EQ(output->Text(), "end=20");
    EXPECT_EQ(output->RefCount(), 1);
    ReleaseStream(output);
}

}  // namespace
}  // namespace sorvan

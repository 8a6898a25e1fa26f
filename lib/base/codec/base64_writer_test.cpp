#include "lib/base/codec/base64_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/base/codec/base64_reader.h"
#include "lib/base/stream/read_only_memory_stream.h"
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
using testing::RunPythonPeer;
using testing::ScriptedStream;

// The one-shot encoding the writer must give: Base64Encode of the whole input, and with line
// breaks a CR LF that ends its last line. Nothing for no input.
std::string EncodeWhole(const std::string& data, bool lineBreaks) {
    const std::string text = testing::Base64Encoded(data, lineBreaks);
    return lineBreaks && !text.empty() ? text + "\r\n" : text;
}

std::string RandomBytes(std::size_t size, std::mt19937& rng) {
    std::string data(size, '\0');
    for (char& c : data) {
        c = static_cast<char>(rng());
    }
    return data;
}

// Writes `data` in random pieces with random flushes between them and finishes; what the output
// received.
std::string WriteInRandomCuts(const std::string& data, bool lineBreaks, std::mt19937& rng) {
    const std::string whole = EncodeWhole(data, lineBreaks);
    const std::size_t maxPiece = 1 + rng() % (rng() % 2 == 0 ? 8 : 12000);
    // What went out so far is where the whole text begins: a flush ends nothing.
    const auto isPrefix = [&](const std::string& output) {
        EXPECT_EQ(whole.compare(0, output.size(), output), 0)
            << "the output so far is not where the text begins";
    };
    return testing::WriteThroughCuts<Base64Writer>(data, maxPiece, rng, isPrefix, lineBreaks);
}

// However the input is cut into writes and flushes, the output is the one-shot encoding: a flush
// on a partial group writes no padding, and lines run on across blocks.
TEST(Base64WriterTest, GivesTheOneShotEncodingForEveryCut) {
    const std::uint32_t seed = 4648;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    for (int round = 0; round < 300; ++round) {
        const bool lineBreaks = round % 2 == 0;
        const std::size_t size = round < 20 ? static_cast<std::size_t>(round) : rng() % 20000;
        const std::string data = RandomBytes(size, rng);
        SCOPED_TRACE(::testing::Message()
                     << "round " << round << " (" << size << " bytes, line breaks " << lineBreaks << ")");
        ASSERT_EQ(WriteInRandomCuts(data, lineBreaks, rng), EncodeWhole(data, lineBreaks));
    }
}

// Python's decoder, and our reader, read the writer's output back as the input.
TEST(Base64WriterTest, PythonReadsTheOutputBack) {
    const std::uint32_t seed = 1341;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    std::vector<std::string> inputs;
    std::string requests;
    for (int k = 0; k < 40; ++k) {
        inputs.push_back(RandomBytes(1 + rng() % 12000, rng));
        const std::string text = WriteInRandomCuts(inputs.back(), k % 2 == 0, rng);
        requests += "b64decode " + PeerHex(text) + "\n";

        ReadOnlyMemoryStream source(text.data(), static_cast<std::int64_t>(text.size()));
        Base64Reader reader(&source);
        std::string back(inputs.back().size() + 1, '\0');
        EXPECT_EQ(reader.ReadFully(back.data(), static_cast<std::int32_t>(back.size())),
                  static_cast<std::int32_t>(inputs.back().size()));
        back.resize(inputs.back().size());
        EXPECT_EQ(back, inputs.back()) << "input " << k;
    }
    const std::vector<std::string> decoded = RunPythonPeer(SORVAN_PYTHON3, SORVAN_CODEC_PEER, requests);
    ASSERT_EQ(decoded.size(), inputs.size());
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        EXPECT_EQ(PeerUnhex(decoded[k]), inputs[k]) << "input " << k;
    }
}

TEST(Base64WriterTest, FlushWritesWholeGroupsAndFinishThePadding) {
    struct Step {
        const char* write;  // null: Flush, or Finish when `finish`
        bool finish;
        std::string output;
    };
    struct Case {
        bool lineBreaks;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {false,
         {{"A", false, ""},
          {nullptr, false, ""},
          {"BC", false, ""},
          {nullptr, false, "QUJD"},
          {"D", false, "QUJD"},
          {nullptr, false, "QUJD"},
          {nullptr, true, "QUJDRA=="},
          {"E", false, "QUJDRA=="},
          {nullptr, true, "QUJDRA==RQ=="}}},
        {true,
         {{"AB", false, ""}, {nullptr, false, ""}, {nullptr, true, "QUI=\r\n"}, {nullptr, true, "QUI=\r\n"}}},
        {true, {{nullptr, true, ""}}},
    };
    for (const Case& c : cases) {
        StringStream output;
        Base64Writer writer(&output, c.lineBreaks);
        for (std::size_t k = 0; k < c.steps.size(); ++k) {
            const Step& step = c.steps[k];
            if (step.write != nullptr) {
                const auto length = static_cast<std::int32_t>(std::strlen(step.write));
                ASSERT_EQ(writer.Write(step.write, length), length);
            } else {
                ASSERT_EQ(step.finish ? writer.Finish() : writer.Flush(), 0);
            }
            EXPECT_EQ(output.Text(), step.output) << "line breaks " << c.lineBreaks << ", after step " << k;
        }
    }
}

TEST(Base64WriterTest, FiftySevenBytesMakeOneLine) {
    const std::string data(57, 'Z');
    StringStream output;
    Base64Writer writer(&output, true);
    ASSERT_EQ(writer.Write(data.data(), 57), 57);
    ASSERT_EQ(writer.Finish(), 0);
    std::string line;
    for (int k = 0; k < 19; ++k) {
        line += "Wlpa";  // "ZZZ"
    }
    EXPECT_EQ(output.Text(), line + "\r\n");
}

// A full block of 5700 bytes goes out as soon as it is written: 100 lines, the line end of the
// last one following with the next text or the finish.
TEST(Base64WriterTest, AFullBlockGoesOutAtOnce) {
    std::mt19937 rng(5700);
    const std::string data = RandomBytes(Base64Writer::kBlockSize, rng);
    StringStream output;
    Base64Writer writer(&output, true);
    ASSERT_EQ(writer.Write(data.data(), static_cast<std::int32_t>(data.size())),
              static_cast<std::int32_t>(data.size()));
    EXPECT_EQ(output.Text().size(), 100u * 76 + 99 * 2);
    ASSERT_EQ(writer.Finish(), 0);
    EXPECT_EQ(output.Text(), EncodeWhole(data, true));
}

TEST(Base64WriterTest, ReleasingTheWriterFinishesTheText) {
    auto* output = new StringStream();
    auto* writer = new Base64Writer(output, false);
    EXPECT_EQ(output->RefCount(), 2);
    ASSERT_EQ(writer->Write("A", 1), 1);
    EXPECT_EQ(writer->Flush(), 0);
    EXPECT_EQ(output->Text(), "");
    ReleaseStream(writer);
    EXPECT_EQ(output->Text(), "QQ==");
    EXPECT_EQ(output->RefCount(), 1);
    ReleaseStream(output);
}

}  // namespace
}  // namespace sorvan

// What both encoding writers share: how a short write, a time-out or a failure of the output
// reaches the caller without losing or doubling text, and the stream face around the encoding.
#include "lib/base/codec/encoding_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "lib/base/codec/base64_writer.h"
#include "lib/base/codec/qp_writer.h"
#include "lib/base/stream/buffered_writer.h"
#include "lib/base/testing/codec_texts.h"
#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::ScriptedStream;

struct QPCodec {
    struct Writer : QPWriter {
        explicit Writer(Stream* output) : QPWriter(output) {}
    };
    static std::string EncodeWhole(const std::string& data) { return testing::QPEncoded(data); }
};

struct Base64Codec {
    struct Writer : Base64Writer {
        explicit Writer(Stream* output) : Base64Writer(output, true) {}
    };
    // With line breaks the last line ends in CR LF too.
    static std::string EncodeWhole(const std::string& data) {
        return data.empty() ? "" : testing::Base64Encoded(data, true) + "\r\n";
    }
};

template <class Codec>
class EncodingWriterTest : public ::testing::Test {};

using Codecs = ::testing::Types<QPCodec, Base64Codec>;
TYPED_TEST_SUITE(EncodingWriterTest, Codecs);

std::string RandomText(std::size_t size, std::mt19937& rng) {
    static const char kBytes[] = "ab= \t\r\n\xc3\xa9xyz";
    std::string text(size, '\0');
    for (char& c : text) {
        c = kBytes[rng() % (sizeof kBytes - 1)];
    }
    return text;
}

// An output that stops taking bytes at random places (a time-out, another failure, or no more
// room) and recovers when the caller tries again later: every failure is reported with the
// output's code and state, Write counts exactly the bytes it took, and once the output recovers
// the text is complete, with nothing lost or doubled.
TYPED_TEST(EncodingWriterTest, KeepsWhatTheOutputDidNotTake) {
    const std::uint32_t seed = 1460;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    struct Failure {
        DWORD code;  // 0: the output takes nothing more without failing
        StreamState state;
    };
    const Failure failures[] = {
        {ERROR_TIMEOUT, kStreamTimedOut}, {ERROR_ACCESS_DENIED, kStreamError}, {0, kStreamEnd}};
    int reported = 0;
    for (int round = 0; round < 90; ++round) {
        const Failure& failure = failures[round % 3];
        const std::string data = RandomText(rng() % 16000, rng);
        SCOPED_TRACE(::testing::Message() << "round " << round << " (" << data.size() << " bytes)");
        ScriptedStream output;
        output.writeError = failure.code;
        output.writeChunk = 1 + rng() % 3000;
        output.writeBudget = rng() % 200;
        typename TypeParam::Writer writer(&output);
        // Checks a failure and lets the output take some more.
        const auto failed = [&] {
            ++reported;
            if (failure.code != 0) {
                EXPECT_EQ(GetLastError(), failure.code);
            }
            EXPECT_EQ(writer.WriteState(), failure.state);
            output.writeBudget = rng() % 5000;
        };
        const std::size_t maxPiece = 1 + rng() % 9000;
        std::size_t done = 0;
        for (int calls = 0; done < data.size() && calls < 100000; ++calls) {
            const auto piece =
                static_cast<std::int32_t>(std::min<std::size_t>(data.size() - done, 1 + rng() % maxPiece));
            SetLastError(0);
            const std::int32_t taken = writer.Write(data.data() + done, piece);
            ASSERT_LE(taken, piece);
            if (taken < piece) {
                failed();
            }
            done += static_cast<std::size_t>(std::max(taken, 0));
            if (rng() % 4 == 0 && writer.Flush() != 0) {
                failed();
            }
        }
        ASSERT_EQ(done, data.size());
        for (int calls = 0; writer.Finish() != 0; ++calls) {
            ASSERT_LT(calls, 100000);
            failed();
        }
        ASSERT_EQ(output.output, TypeParam::EncodeWhole(data));
    }
    EXPECT_GT(reported, 90) << "the output hardly ever failed";
}

TYPED_TEST(EncodingWriterTest, HasTheStreamFaceOfAWriter) {
    ScriptedStream output;
    typename TypeParam::Writer writer(&output);
    char buffer[4];
    SetLastError(0);
    EXPECT_EQ(writer.Read(buffer, sizeof buffer), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(writer.ReadState(), kStreamError);
    output.writeState = kStreamTimedOut;
    EXPECT_EQ(writer.WriteState(), kStreamTimedOut);
    EXPECT_EQ(writer.SetWriteTimeout(300), 0);
    EXPECT_EQ(output.writeTimeout, 300);
    EXPECT_EQ(writer.GetWriteTimeout(), 300);
    EXPECT_EQ(writer.SetReadTimeout(300), -1);
    EXPECT_EQ(output.readTimeout, -1);
    EXPECT_EQ(writer.GetStream(), &output);
    EXPECT_NE(CastTo<ComposableStream>(static_cast<Stream*>(&writer)), nullptr);
    EXPECT_EQ(CastTo<BufferedWriter>(static_cast<Stream*>(&writer)), nullptr);
    // A flush passes the text on but does not flush the output.
    EXPECT_EQ(writer.Write("abc", 3), 3);
    EXPECT_EQ(writer.Flush(), 0);
    EXPECT_EQ(output.flushCalls, 0);
}

TYPED_TEST(EncodingWriterTest, RejectsBadWritesAndWritesWithoutAnOutput) {
    ScriptedStream output;
    typename TypeParam::Writer writer(&output);
    struct Case {
        const char* data;
        std::int32_t count;
    };
    for (const Case& c : {Case{"abc", -1}, Case{nullptr, 3}}) {
        SetLastError(0);
        EXPECT_EQ(writer.Write(c.data, c.count), -1);
        EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    }
    EXPECT_EQ(writer.Write("abc", 0), 0);
    EXPECT_EQ(writer.Finish(), 0);
    EXPECT_EQ(output.writeCalls, 0);

    typename TypeParam::Writer orphan(nullptr);
    SetLastError(0);
    EXPECT_EQ(orphan.Write("abc", 3), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(orphan.WriteState(), kStreamError);
    EXPECT_EQ(orphan.Flush(), 0) << "nothing was taken, so nothing is lost";
    EXPECT_EQ(orphan.GetStream(), nullptr);
}

}  // namespace
}  // namespace sorvan

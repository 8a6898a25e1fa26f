// What both decoding readers share: how the end, a time-out or a failure of the source reaches
// the caller, and the stream face around the decoding.
#include "lib/base/codec/decoding_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/codec/base64_reader.h"
#include "lib/base/codec/qp_reader.h"
#include "lib/base/testing/codec_texts.h"
#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::ScriptedStream;

// Bytes with escapes, line breaks and a trailing partial group in both encodings.
const std::string kData = std::string("Caf\xc3\xa9 = ok\r\nline two\tand \xff") + '\0' + " more!";

struct QPCodec {
    using Reader = QPReader;
    // The binary form, which gives back the data exactly.
    static std::string Encode(const std::string& data) { return testing::QPEncoded(data, true); }
};

struct Base64Codec {
    using Reader = Base64Reader;
    static std::string Encode(const std::string& data) { return testing::Base64Encoded(data, true); }
};

template <class Codec>
class DecodingReaderTest : public ::testing::Test {};

using Codecs = ::testing::Types<QPCodec, Base64Codec>;
TYPED_TEST_SUITE(DecodingReaderTest, Codecs);

// A failure of the source at any place (a time-out or another error) is reported once, with its
// code and state, after the bytes decoded before it; reading on gives the rest, and nothing is
// lost or doubled.
TYPED_TEST(DecodingReaderTest, PassesAOneShotFailureOfTheSourceThrough) {
    const std::string text = TypeParam::Encode(kData);
    struct Failure {
        DWORD code;
        StreamState state;
    };
    const Failure failures[] = {{ERROR_TIMEOUT, kStreamTimedOut}, {ERROR_ACCESS_DENIED, kStreamError}};
    for (const Failure& failure : failures) {
        for (std::size_t at = 0; at < text.size(); ++at) {
            for (const std::int32_t ask : {1, 7, 4096}) {
                SCOPED_TRACE(::testing::Message()
                             << "code " << failure.code << " at " << at << ", ask " << ask);
                ScriptedStream source(text);
                source.readChunk = 5;
                source.readFailures[at] = failure.code;
                typename TypeParam::Reader reader(&source);
                std::string decoded;
                int failed = 0;
                std::vector<char> buffer(static_cast<std::size_t>(ask));
                for (int calls = 0; calls < 10000; ++calls) {
                    SetLastError(0);
                    const std::int32_t got = reader.Read(buffer.data(), ask);
                    if (got > 0) {
                        ASSERT_LE(got, ask);
                        EXPECT_EQ(reader.ReadState(), kStreamOk);
                        decoded.append(buffer.data(), static_cast<std::size_t>(got));
                        continue;
                    }
                    if (got < 0) {
                        ++failed;
                        EXPECT_EQ(GetLastError(), failure.code);
                        EXPECT_EQ(reader.ReadState(), failure.state);
                        continue;
                    }
                    EXPECT_EQ(reader.ReadState(), kStreamEnd);
                    break;
                }
                EXPECT_EQ(failed, 1);
                ASSERT_EQ(decoded, kData);
            }
        }
    }
}

// A source that fails for good at its end: every byte comes first, then the failure, never the
// end of the data.
TYPED_TEST(DecodingReaderTest, ASourceThatFailsAtItsEndIsNeverTakenForTheEnd) {
    const std::string text = TypeParam::Encode(kData);
    for (const DWORD code : {ERROR_TIMEOUT, ERROR_ACCESS_DENIED}) {
        for (const std::int32_t ask : {1, 4096}) {
            SCOPED_TRACE(::testing::Message() << "code " << code << ", ask " << ask);
            ScriptedStream source(text);
            source.endError = code;
            typename TypeParam::Reader reader(&source);
            std::string decoded;
            std::vector<char> buffer(static_cast<std::size_t>(ask));
            std::int32_t got;
            while ((got = reader.Read(buffer.data(), ask)) > 0) {
                decoded.append(buffer.data(), static_cast<std::size_t>(got));
            }
            EXPECT_EQ(got, -1);
            EXPECT_EQ(GetLastError(), code);
            EXPECT_EQ(reader.ReadState(), code == ERROR_TIMEOUT ? kStreamTimedOut : kStreamError);
            EXPECT_EQ(reader.Read(buffer.data(), ask), -1) << "the failure lasts";
            EXPECT_EQ(decoded, kData);
        }
    }
}

TYPED_TEST(DecodingReaderTest, RejectsBadReadsAndWrites) {
    ScriptedStream source(TypeParam::Encode(kData));
    typename TypeParam::Reader reader(&source);
    char buffer[8];
    struct Case {
        void* buffer;
        std::int32_t count;
        DWORD error;
    };
    for (const Case& c : {Case{buffer, -1, ERROR_BAD_ARGUMENTS}, Case{nullptr, 4, ERROR_BAD_ARGUMENTS}}) {
        SetLastError(0);
        EXPECT_EQ(reader.Read(c.buffer, c.count), -1);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(reader.Read(buffer, 0), 0);
    SetLastError(0);
    EXPECT_EQ(reader.Write("x", 1), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(reader.WriteState(), kStreamError);
    EXPECT_EQ(source.readCalls, 0) << "a rejected read reached the source";
}

TYPED_TEST(DecodingReaderTest, WithoutASourceEveryReadFails) {
    typename TypeParam::Reader reader(nullptr);
    char buffer[8];
    SetLastError(0);
    EXPECT_EQ(reader.Read(buffer, sizeof buffer), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(reader.ReadState(), kStreamError);
    EXPECT_EQ(reader.GetStream(), nullptr);
    EXPECT_EQ(reader.GetReadTimeout(), -1);
    EXPECT_EQ(reader.SetReadTimeout(10), -1);
}

TYPED_TEST(DecodingReaderTest, ForwardsTheReadTimeoutToTheSource) {
    ScriptedStream source("");
    typename TypeParam::Reader reader(&source);
    EXPECT_EQ(reader.SetReadTimeout(250), 0);
    EXPECT_EQ(source.readTimeout, 250);
    EXPECT_EQ(reader.GetReadTimeout(), 250);
    // The write side keeps the defaults.
    EXPECT_EQ(reader.SetWriteTimeout(250), -1);
    EXPECT_EQ(source.writeTimeout, -1);
}

TYPED_TEST(DecodingReaderTest, AnEmptySourceEndsAtOnce) {
    ScriptedStream source("");
    typename TypeParam::Reader reader(&source);
    char buffer[8];
    EXPECT_EQ(reader.ReadState(), kStreamOk);
    EXPECT_EQ(reader.Read(buffer, sizeof buffer), 0);
    EXPECT_EQ(reader.ReadState(), kStreamEnd);
}

}  // namespace
}  // namespace sorvan

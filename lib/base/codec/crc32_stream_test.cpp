/*
 * Runs the checksumming stream over a scripted one that can be told to move data in small pieces,
 * stop early or fail. The tests compare the running CRC with that of the bytes that really passed,
 * and check that results, errors and states come through from the inner stream.
 */
#include "lib/base/codec/crc32_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib/base/codec/crc32.h"
#include "lib/base/testing/scripted_stream.h"
#include "lib/base/testing/stream_bytes.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::ScriptedStream;

std::uint32_t Crc32Of(const std::string& text) {
    return Crc32Update(text.data(), static_cast<std::int32_t>(text.size()), 0, kCrc32Mask);
}

TEST(Crc32StreamTest, ReadsGiveTheChecksumOfAllBytesWhateverTheirPieces) {
    // Sizes below and above the three-byte source; the checksum must not depend on how the data is
    // split.
    for (const std::int32_t chunk : {1, 2, 100}) {
        SCOPED_TRACE(chunk);
        ScriptedStream source("abc");
        source.readChunk = chunk;
        Crc32Stream crc(&source);
        EXPECT_EQ(crc.Crc(), 0u);
        std::string all;
        // An empty piece ends the loop; the state check below confirms that it was the end of the
        // data and not an error.
        for (std::string piece; !(piece = testing::ReadString(crc, 100)).empty();) {
            all += piece;
        }
        EXPECT_EQ(all, "abc");
        EXPECT_EQ(crc.Crc(), 0x352441C2u);
        EXPECT_EQ(crc.ReadState(), kStreamEnd);
    }
}

TEST(Crc32StreamTest, WritesCountWhatTheInnerStreamAccepted) {
    ScriptedStream sink;
    sink.writeChunk = 2;
    sink.writeBudget = 5;
    Crc32Stream crc(&sink);
    EXPECT_EQ(crc.Write("abcdefgh", 8), 2);
    // The budget of 5 has 3 bytes left after the first write, so only "cde" of these six gets
    // through.
    EXPECT_EQ(crc.WriteFully("cdefgh", 6), 3);
    EXPECT_EQ(sink.output, "abcde");
    EXPECT_EQ(crc.Crc(), Crc32Of("abcde"));
    // With the budget used up the next write fails, and the refused bytes must not enter the
    // checksum.
    sink.writeError = ERROR_TIMEOUT;
    EXPECT_EQ(crc.Write("fgh", 3), -1);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(crc.WriteState(), kStreamTimedOut);
    EXPECT_EQ(crc.Crc(), Crc32Of("abcde"));
    EXPECT_EQ(crc.GetStream(), &sink);
}

TEST(Crc32StreamTest, FailuresPassThroughAndLeaveTheChecksum) {
    ScriptedStream source("abcdef");
    // The failure is set at offset 3: the first read stops short there with "abc", the second
    // reports the error, and the third carries on with "def".
    source.readFailures[3] = ERROR_INVALID_HANDLE;
    Crc32Stream crc(&source);
    char buffer[10];
    EXPECT_EQ(crc.Read(buffer, 10), 3);
    SetLastError(0);
    EXPECT_EQ(crc.Read(buffer, 10), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(crc.Crc(), Crc32Of("abc"));
    EXPECT_EQ(crc.Read(buffer, 10), 3);
    EXPECT_EQ(crc.Crc(), Crc32Of("abcdef"));

    // Without an inner stream each transfer must fail by itself and leave the checksum at 0.
    Crc32Stream none(nullptr);
    SetLastError(0);
    EXPECT_EQ(none.Read(buffer, 10), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(none.Write("x", 1), -1);
    EXPECT_EQ(none.ReadState(), kStreamError);
    EXPECT_EQ(none.WriteState(), kStreamError);
    EXPECT_EQ(none.Crc(), 0u);
}

}  // namespace
}  // namespace sorvan

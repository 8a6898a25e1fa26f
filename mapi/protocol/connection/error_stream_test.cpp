/*
 * Drives the stream through the Stream interface, as a connection's user would, and checks the
 * return value, last error and state of each direction, then which casts it accepts.
 */
#include "mapi/protocol/connection/error_stream.h"

#include <gtest/gtest.h>

#include "lib/base/stream/stream_ptr.h"
#include "mapi/protocol/connection/connection_stream.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

TEST(ErrorStreamTest, ReadsAndWritesFailWithInvalidFunction) {
    StreamPtr stream(new ErrorStream());
    char buffer[16] = {};
    SetLastError(0);
    EXPECT_EQ(stream->Read(buffer, sizeof buffer), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    // Cleared again, because the error left by the failed read would otherwise satisfy the check
    // on the write.
    SetLastError(0);
    EXPECT_EQ(stream->Write("A0001 NOOP\r\n", 12), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(stream->ReadState(), kStreamError);
    EXPECT_EQ(stream->WriteState(), kStreamError);
    // The helpers built on Read and Write fail too, without looping.
    EXPECT_EQ(stream->WriteFully("abc", 3), 0);
    EXPECT_EQ(stream->ReadFully(buffer, 3), 0);
}

TEST(ErrorStreamTest, AnswersItsOwnIdentifierOnly) {
    StreamPtr stream(new ErrorStream());
    EXPECT_EQ(CastTo<ErrorStream>(stream.Get()), stream.Get());
    // A null here lets a caller tell this stream from a working connection by a cast alone.
    EXPECT_EQ(CastTo<ConnectionStream>(stream.Get()), nullptr);
    EXPECT_EQ(CastTo<BufferedReader>(stream.Get()), nullptr);
}

}  // namespace
}  // namespace sorvan

// Test support: memory IStreams made from bytes, and the bytes a stream holds. Failures are
// reported as test failures; the streams are the caller's to release.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "platform/mapi/com_streams.h"

namespace mapi::test {

// A memory IStream holding `bytes`, rewound.
inline IStream* MemoryStreamOf(const std::string& bytes) {
    IStream* stream = nullptr;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    ULONG written = 0;
    EXPECT_EQ(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written), S_OK);
    LARGE_INTEGER start{};
    EXPECT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
    return stream;
}

// The whole content of an IStream, whatever its position; it is left where the read ends.
inline std::string ContentOf(IStream* stream) {
    STATSTG stat{};
    EXPECT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    LARGE_INTEGER start{};
    EXPECT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
    std::string bytes(static_cast<std::size_t>(stat.cbSize.QuadPart), '\0');
    ULONG read = 0;
    EXPECT_EQ(stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read), S_OK);
    bytes.resize(read);
    return bytes;
}

}  // namespace mapi::test

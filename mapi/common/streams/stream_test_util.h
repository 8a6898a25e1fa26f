// What the stream tests share: a fresh memory IStream, its whole content, its size.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "mapi/common/streams/com_stream_base.h"

namespace sorvan::test {

inline IStream* NewMemory() {
    IStream* stream = nullptr;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    return stream;
}

// From the start to the end; the stream is left at its end.
inline std::string ReadAll(IStream* stream) {
    EXPECT_EQ(stream->Seek(Offset(0), STREAM_SEEK_SET, nullptr), S_OK);
    std::string all;
    char chunk[7000];
    for (;;) {
        ULONG got = 0;
        EXPECT_TRUE(SUCCEEDED(stream->Read(chunk, sizeof chunk, &got)));
        if (got == 0) {
            return all;
        }
        all.append(chunk, got);
    }
}

inline ULONGLONG SizeOf(IStream* stream) {
    STATSTG stat{};
    EXPECT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    return stat.cbSize.QuadPart;
}

}  // namespace sorvan::test

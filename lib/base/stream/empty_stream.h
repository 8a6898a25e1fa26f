// A stream that holds nothing: reads and writes move no byte and report end of data.
#pragma once

#include "lib/base/stream/stream.h"

namespace sorvan {

class EmptyStream : public Stream {
public:
    std::int32_t Read(void* buffer, std::int32_t count) override;
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    std::int32_t BytesRead(bool reset) override;
    std::int32_t BytesWritten(bool reset) override;
    // 0 for every origin; another whence fails with ERROR_BAD_ARGUMENTS.
    std::int64_t Seek(std::int64_t offset, int whence) override;
    std::int64_t Size() override;
    // 0 for a size of 0 or more; a negative size fails with ERROR_BAD_ARGUMENTS.
    [[nodiscard]] int Truncate(std::int64_t size) override;
    // Sets *count to 0 and succeeds.
    int CopyTo(Stream& target, std::int64_t* count) override;
    std::int32_t ReadFully(void* buffer, std::int32_t count) override;
    std::int32_t WriteFully(const void* data, std::int32_t count) override;
    StreamState ReadState() override;
    StreamState WriteState() override;
};

// A new EmptyStream whose one reference the caller owns.
EmptyStream* NewEmptyStream();

}  // namespace sorvan

// A stream without storage that counts: reads give zero bytes, writes are discarded, and the
// position and the highest position reached are kept as a file would keep them. Useful to measure
// what a writer produces without keeping it.
#pragma once

#include <cstdint>

#include "lib/base/stream/stream.h"

namespace sorvan {

class NullStream : public Stream {
public:
    // Fills `count` bytes with zeros (a negative count counts as 0) and returns count.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // Discards the bytes and returns count (a negative count counts as 0).
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    std::int32_t ReadFully(void* buffer, std::int32_t count) override;
    std::int32_t WriteFully(const void* data, std::int32_t count) override;
    // The counters of bytes read and written; `reset` restarts one at 0 after reading it.
    std::int32_t BytesRead(bool reset) override;
    std::int32_t BytesWritten(bool reset) override;
    // From 0, the position or the size; a negative target becomes 0, there is no upper bound. A
    // whence other than 0, 1, 2 fails with ERROR_BAD_ARGUMENTS.
    std::int64_t Seek(std::int64_t offset, int whence) override;
    // The highest position reached by a transfer, or set by Truncate.
    std::int64_t Size() override;
    // Sets the size and leaves the position; a negative length fails with ERROR_BAD_ARGUMENTS.
    [[nodiscard]] int Truncate(std::int64_t length) override;
    // The stream has no end: *count = 0 copies nothing and succeeds at once; a count is copied
    // the generic way.
    int CopyTo(Stream& target, std::int64_t* count) override;
    StreamState ReadState() override;
    StreamState WriteState() override;

    std::int64_t Position() const { return position_; }

private:
    std::int32_t Move(std::int32_t count);

    std::uint32_t bytesRead_ = 0;
    std::uint32_t bytesWritten_ = 0;
    std::int64_t position_ = 0;
    std::int64_t size_ = 0;
};

}  // namespace sorvan

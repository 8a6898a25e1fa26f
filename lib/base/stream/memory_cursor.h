// One fixed block of memory with a size and a position: the state and the operations shared by the
// memory streams (MemoryStream, ReadOnlyMemoryStream). The block never grows; reads and writes
// move the one position inside it, and everything is clamped to the size, so no operation
// reaches outside the block whatever counts and offsets it is given.
//
// The position lives in the stream's read window (next: the block at the position, end: the block's
// end), so that the bytes the window publishes and the bytes the cursor reads are always the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/base/stream/buffered_reader.h"
#include "lib/base/stream/stream.h"

namespace sorvan {

class MemoryCursor {
public:
    // A null block or a length of 0 or less gives an empty block. `window` is the stream's, which
    // outlives the cursor.
    MemoryCursor(ReadWindow& window, char* block, std::int64_t length);
    MemoryCursor(const MemoryCursor&) = delete;
    MemoryCursor& operator=(const MemoryCursor&) = delete;

    char* Block() const { return block_; }
    std::int64_t Size() const { return size_; }
    std::int64_t Position() const { return window_.next - block_; }

    // min(count, what is left) bytes (a negative count counts as 0); 0 at or past the size.
    std::int32_t Read(void* buffer, std::int32_t count);
    std::int32_t Write(const void* data, std::int32_t count);
    // size - position (negative after a Truncate below the position), clamped to 32 bits.
    std::int32_t Available() const;
    // The target is clamped to [0, size]; another whence fails with ERROR_BAD_ARGUMENTS.
    std::int64_t Seek(std::int64_t offset, int whence);
    // Shrinks the size; the position stays. Above the size fails with ERROR_NOT_ENOUGH_MEMORY,
    // negative with ERROR_BAD_ARGUMENTS.
    int Truncate(std::int64_t length);
    // Hands the bytes from the position (*count of them, 0 for all that are left) to the target's
    // WriteFully without copying, and advances by what the target took.
    int CopyTo(Stream& target, std::int64_t* count);
    // The block at the position, with *count clamped to [0, what is left].
    char* Peek(std::int32_t* count) const;
    char* Consume(std::int32_t* count);
    // Advances by min(count, what is left), never backwards; the number advanced.
    std::int32_t Advance(std::int32_t count);
    // kStreamEnd at or past the size, else kStreamOk.
    StreamState State() const;
    // The size, clamped to 32 bits.
    std::int32_t BufferSize() const;

    // The name set, else "MemoryStream[<block address>:<size>]" formatted into the buffer.
    const char* GetName(char* buffer, std::size_t length) const;
    // Keeps a private copy; null clears it.
    void SetName(const char* name);

private:
    // What is left from the position, never negative.
    std::int64_t Left() const {
        const std::int64_t position = Position();
        return position < size_ ? size_ - position : 0;
    }
    void SetPosition(std::int64_t position) { window_.next = block_ + position; }

    ReadWindow& window_;
    char* block_;
    std::int64_t size_;
    std::string name_;
    bool named_ = false;
};

}  // namespace sorvan

// A stream over one fixed block of memory, the caller's or its own. It never grows: its size is
// the block's length from the start, and reads and writes move one position inside it. As a
// BufferedReader and BufferedWriter it hands out the block itself, so tokenizers and producers
// work on the memory without a copy.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/base/stream/buffered_reader.h"
#include "lib/base/stream/buffered_writer.h"
#include "lib/base/stream/memory_cursor.h"

namespace sorvan {

class MemoryStream : public BufferedReader, public BufferedWriter {
public:
    // Works on the caller's block, which must outlive the stream and is never freed by it. A null
    // block or a length of 0 or less gives an empty stream.
    MemoryStream(void* block, std::int64_t length);
    // Allocates and owns a block of `capacity` bytes (none for 0 or less). Its size is the capacity
    // at once, so writers fill it from position 0. The block starts zeroed: reading back a part
    // nobody wrote must not hand out what the memory held before.
    explicit MemoryStream(std::int64_t capacity);
    ~MemoryStream() override;

    static ClassIdentifier ClassId() { return ClassIdOf<MemoryStream>(); }
    void* CastTo(ClassIdentifier id) override;

    // Stream face. Reads and writes stop at the size: a write never enlarges the block.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    std::int32_t ReadFully(void* buffer, std::int32_t count) override;
    std::int32_t WriteFully(const void* data, std::int32_t count) override;
    // size - position, for both directions.
    std::int32_t ReadAvailable() override;
    std::int32_t WriteAvailable() override;
    // The target is clamped to [0, size]; a whence other than 0, 1, 2 fails with
    // ERROR_BAD_ARGUMENTS.
    std::int64_t Seek(std::int64_t offset, int whence) override;
    std::int64_t Size() override;
    // Lowers the size and leaves the position: a length above the size fails with
    // ERROR_NOT_ENOUGH_MEMORY, a negative one with ERROR_BAD_ARGUMENTS.
    [[nodiscard]] int Truncate(std::int64_t length) override;
    // Hands the block from the position to the target's WriteFully without copying; *count = 0
    // means everything that is left, a larger count is lowered to it. The position advances by the
    // bytes the target took. 0 when all went, else -1 with the number taken in *count.
    int CopyTo(Stream& target, std::int64_t* count) override;
    // kStreamEnd at or past the size, else kStreamOk.
    StreamState ReadState() override;
    StreamState WriteState() override;
    // The name set, else "MemoryStream[<block address>:<size>]" formatted into the buffer.
    const char* GetName(char* buffer, std::size_t length) override;
    // Keeps a private copy; null clears it. Returns 0.
    int SetName(const char* name) override;

    // BufferedReader face: the block at the position, *count clamped to what is left.
    char* Consume(std::int32_t* count) override;
    char* Peek(std::int32_t* count) override;
    // BufferedWriter face: Reserve is Peek (the room is what is left of the block), Commit
    // advances by min(count, what is left).
    char* Reserve(std::int32_t* count) override;
    std::int32_t Commit(std::int32_t count) override;
    // Both faces: the size, and the whole block.
    std::int32_t GetBufferSize() override;
    char* GetBuffer(std::int32_t* size) override;
    // Not supported: ERROR_INVALID_FUNCTION.
    int SetBufferSize(std::int32_t size) override;
    std::int32_t GetPending() override;

    std::int64_t Position() const { return cursor_.Position(); }

protected:
    struct TakeOver {};
    // Takes over a block allocated with new[]. The tag keeps MemoryStream(nullptr, 0) unambiguous.
    MemoryStream(TakeOver, std::unique_ptr<char[]> block, std::int64_t length);

private:
    std::unique_ptr<char[]> owned_;
    MemoryCursor cursor_;
};

}  // namespace sorvan

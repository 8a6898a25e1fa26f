// A stream that reads a fixed block of memory the caller owns: a MemoryStream without the writing
// face. Writes fail with ERROR_INVALID_FUNCTION and WriteState answers kStreamError.
//
// Neither the stream nor the tokenizers write the block: the BufferedReader face hands out a
// writable pointer only because the interface has one, and zero-terminated tokens over this
// stream are copies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/base/stream/buffered_reader.h"
#include "lib/base/stream/memory_cursor.h"

namespace sorvan {

class ReadOnlyMemoryStream : public BufferedReader {
public:
    // The block must outlive the stream. A null block or a length of 0 or less gives an empty
    // stream.
    ReadOnlyMemoryStream(const void* block, std::int64_t length);

    static ClassIdentifier ClassId() { return ClassIdOf<ReadOnlyMemoryStream>(); }
    void* CastTo(ClassIdentifier id) override;

    // As MemoryStream's.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    std::int32_t ReadFully(void* buffer, std::int32_t count) override;
    std::int32_t ReadAvailable() override;
    std::int64_t Seek(std::int64_t offset, int whence) override;
    std::int64_t Size() override;
    [[nodiscard]] int Truncate(std::int64_t length) override;
    int CopyTo(Stream& target, std::int64_t* count) override;
    StreamState ReadState() override;
    const char* GetName(char* buffer, std::size_t length) override;
    int SetName(const char* name) override;

    char* Consume(std::int32_t* count) override;
    char* Peek(std::int32_t* count) override;
    std::int32_t GetBufferSize() override;
    char* GetBuffer(std::int32_t* size) override;

    std::int64_t Position() const { return cursor_.Position(); }

private:
    MemoryCursor cursor_;
};

}  // namespace sorvan

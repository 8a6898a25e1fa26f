// A stream over a growable byte string that starts empty. Writes append at the end or overwrite
// from the position on; reads consume from the same position. The finished text is taken out
// whole through the buffered-reader face (GetBuffer) or Text, without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/stream/buffered_reader.h"
#include "lib/base/stream/buffered_writer.h"

namespace sorvan {

class StringStream : public BufferedReader, public BufferedWriter {
public:
    StringStream() = default;

    static ClassIdentifier ClassId() { return ClassIdOf<StringStream>(); }
    void* CastTo(ClassIdentifier id) override;

    // Stream face. Read: min(count, length - position) bytes, 0 at the end.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // Appends at the end, or overwrites from the position on (bytes past the old end extend it);
    // takes all `count` bytes. 0 for a count of 0 or less.
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    std::int32_t ReadFully(void* buffer, std::int32_t count) override;
    std::int32_t WriteFully(const void* data, std::int32_t count) override;
    // length - position, for both directions.
    std::int32_t ReadAvailable() override;
    std::int32_t WriteAvailable() override;
    // A whence other than 0, 1, 2 or a negative target fails with ERROR_BAD_ARGUMENTS; the target
    // is lowered to the length.
    std::int64_t Seek(std::int64_t offset, int whence) override;
    std::int64_t Size() override;
    // 0 empties the text and rewinds; a longer length pads with zero bytes, a shorter one cuts and
    // lowers the position to it. A negative length gives -1 (no error code).
    [[nodiscard]] int Truncate(std::int64_t length) override;
    // kStreamEnd at or past the length, else kStreamOk.
    StreamState ReadState() override;
    // Always kStreamOk: the text takes every write.
    StreamState WriteState() override;

    // BufferedReader face: the text at the position, *count lowered to what is left.
    char* Consume(std::int32_t* count) override;
    char* Peek(std::int32_t* count) override;
    // BufferedWriter face: Reserve is Peek (room only inside the existing text; new text goes
    // through Write); Commit advances by min(count, what is left).
    char* Reserve(std::int32_t* count) override;
    std::int32_t Commit(std::int32_t count) override;
    // Both faces: the length, and the whole text.
    std::int32_t GetBufferSize() override;
    char* GetBuffer(std::int32_t* size) override;
    // Not supported: ERROR_INVALID_FUNCTION.
    int SetBufferSize(std::int32_t size) override;
    std::int32_t GetPending() override;

    std::string_view Text() const { return text_; }
    std::int64_t Position() const { return static_cast<std::int64_t>(position_); }

private:
    std::size_t Left() const { return position_ < text_.size() ? text_.size() - position_ : 0; }

    std::string text_;
    std::size_t position_ = 0;
};

}  // namespace sorvan

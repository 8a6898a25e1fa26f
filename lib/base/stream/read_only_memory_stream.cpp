/*
 * Gives reading access to a caller's block by passing the calls on to a MemoryCursor, which holds
 * the position and the size. The cursor is built with the window inherited from the reader base,
 * so reads through the window and reads through these methods advance the same position. Writing
 * calls aren't overridden here and keep the inherited behaviour.
 */
#include "lib/base/stream/read_only_memory_stream.h"

namespace sorvan {

// The cursor's writing operations are never called on this block.
ReadOnlyMemoryStream::ReadOnlyMemoryStream(const void* block, std::int64_t length)
    : cursor_(window_, const_cast<char*>(static_cast<const char*>(block)), length) {}

void* ReadOnlyMemoryStream::CastTo(ClassIdentifier id) {
    // The writer interface isn't in the list, so a caller that casts to it gets null and can tell
    // that the stream is read only.
    return CastAmong<ReadOnlyMemoryStream, BufferedReader>(this, id);
}

std::int32_t ReadOnlyMemoryStream::Read(void* buffer, std::int32_t count) {
    return cursor_.Read(buffer, count);
}

std::int32_t ReadOnlyMemoryStream::ReadFully(void* buffer, std::int32_t count) {
    // Memory gives all it has in one call, so no loop is needed to fill the buffer.
    return cursor_.Read(buffer, count);
}

std::int32_t ReadOnlyMemoryStream::ReadAvailable() {
    return cursor_.Available();
}

std::int64_t ReadOnlyMemoryStream::Seek(std::int64_t offset, int whence) {
    return cursor_.Seek(offset, whence);
}

std::int64_t ReadOnlyMemoryStream::Size() {
    return cursor_.Size();
}

int ReadOnlyMemoryStream::Truncate(std::int64_t length) {
    return cursor_.Truncate(length);
}

int ReadOnlyMemoryStream::CopyTo(Stream& target, std::int64_t* count) {
    // Replaces the generic copy of Stream, which would pass the bytes through a stack buffer.
    return cursor_.CopyTo(target, count);
}

StreamState ReadOnlyMemoryStream::ReadState() {
    return cursor_.State();
}

const char* ReadOnlyMemoryStream::GetName(char* buffer, std::size_t length) {
    return cursor_.GetName(buffer, length);
}

int ReadOnlyMemoryStream::SetName(const char* name) {
    cursor_.SetName(name);
    return 0;
}

char* ReadOnlyMemoryStream::Consume(std::int32_t* count) {
    return cursor_.Consume(count);
}

char* ReadOnlyMemoryStream::Peek(std::int32_t* count) {
    return cursor_.Peek(count);
}

std::int32_t ReadOnlyMemoryStream::GetBufferSize() {
    return cursor_.BufferSize();
}

char* ReadOnlyMemoryStream::GetBuffer(std::int32_t* size) {
    *size = cursor_.BufferSize();
    // The start of the block, wherever the position is; Peek gives the pointer at the position.
    return cursor_.Block();
}

}  // namespace sorvan

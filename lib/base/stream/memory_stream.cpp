/*
 * Gives one MemoryCursor the faces of a stream, a buffered reader and a buffered writer. Reading
 * and writing share the cursor's position, so a caller that fills the block must Seek back before
 * reading it. The constructors differ only in who owns the block: owned_ holds an allocated one
 * and stays empty for the caller's.
 */
#include "lib/base/stream/memory_stream.h"

#include "platform/win32/error.h"

namespace sorvan {

namespace {

// make_unique for an array zeroes its elements. A capacity of 0 or less gives null, which the
// cursor treats as an empty block.
std::unique_ptr<char[]> ZeroedBlock(std::int64_t capacity) {
    return capacity > 0 ? std::make_unique<char[]>(static_cast<std::size_t>(capacity)) : nullptr;
}

}  // namespace

MemoryStream::MemoryStream(void* block, std::int64_t length)
    : cursor_(window_, static_cast<char*>(block), length) {}

MemoryStream::MemoryStream(std::int64_t capacity)
    : MemoryStream(TakeOver{}, ZeroedBlock(capacity), capacity) {}

// Members are built in declaration order, so owned_ must stay declared before cursor_:
// owned_.get() is read while the cursor is being built.
MemoryStream::MemoryStream(TakeOver, std::unique_ptr<char[]> block, std::int64_t length)
    : owned_(std::move(block)), cursor_(window_, owned_.get(), length) {}

MemoryStream::~MemoryStream() = default;

void* MemoryStream::CastTo(ClassIdentifier id) {
    return CastAmong<MemoryStream, BufferedReader, BufferedWriter>(this, id);
}

std::int32_t MemoryStream::Read(void* buffer, std::int32_t count) {
    return cursor_.Read(buffer, count);
}

std::int32_t MemoryStream::Write(const void* data, std::int32_t count) {
    return cursor_.Write(data, count);
}

// One Read takes all there is: a second call could only return 0.
std::int32_t MemoryStream::ReadFully(void* buffer, std::int32_t count) {
    return cursor_.Read(buffer, count);
}

// A result below count means the block is full, so calling again with the rest can't succeed until
// the position moves back.
std::int32_t MemoryStream::WriteFully(const void* data, std::int32_t count) {
    return cursor_.Write(data, count);
}

std::int32_t MemoryStream::ReadAvailable() {
    return cursor_.Available();
}

// Same number as ReadAvailable: after 24 bytes are written to a new 64-byte stream, both give 40.
std::int32_t MemoryStream::WriteAvailable() {
    return cursor_.Available();
}

std::int64_t MemoryStream::Seek(std::int64_t offset, int whence) {
    return cursor_.Seek(offset, whence);
}

std::int64_t MemoryStream::Size() {
    return cursor_.Size();
}

int MemoryStream::Truncate(std::int64_t length) {
    return cursor_.Truncate(length);
}

int MemoryStream::CopyTo(Stream& target, std::int64_t* count) {
    return cursor_.CopyTo(target, count);
}

StreamState MemoryStream::ReadState() {
    return cursor_.State();
}

StreamState MemoryStream::WriteState() {
    return cursor_.State();
}

const char* MemoryStream::GetName(char* buffer, std::size_t length) {
    return cursor_.GetName(buffer, length);
}

int MemoryStream::SetName(const char* name) {
    cursor_.SetName(name);
    return 0;
}

char* MemoryStream::Consume(std::int32_t* count) {
    return cursor_.Consume(count);
}

char* MemoryStream::Peek(std::int32_t* count) {
    return cursor_.Peek(count);
}

// Nothing is recorded here, so a second Reserve before Commit returns the same address. Bytes put
// there are in the block at once; Commit only moves the position past them.
char* MemoryStream::Reserve(std::int32_t* count) {
    return cursor_.Peek(count);
}

std::int32_t MemoryStream::Commit(std::int32_t count) {
    return cursor_.Advance(count);
}

std::int32_t MemoryStream::GetBufferSize() {
    return cursor_.BufferSize();
}

// Starts at the block's first byte whatever the position is. The size is clamped to 32 bits, so
// for a larger block Size() has the full length.
char* MemoryStream::GetBuffer(std::int32_t* size) {
    *size = cursor_.BufferSize();
    return cursor_.Block();
}

int MemoryStream::SetBufferSize(std::int32_t) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

// The result is -1 and not 0, so a caller must check it before using it as a byte count.
std::int32_t MemoryStream::GetPending() {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

}  // namespace sorvan

/*
 * Forwards stream and buffer calls to a BufferedReader and gives line tokenizers the means to hand
 * out tokens from it. Three pieces of state must agree with the read position: the pending byte in
 * tokens_, the scan offset and delimiterLength_. Calls that consume or move input therefore reset
 * them before they reach the reader. BufferLimit and Take need the reader that UseReader sets; the
 * forwarding calls manage without one and return an error value or zero.
 */
#include "lib/base/stream/buffered_tokenizer.h"

#include <algorithm>

#include "platform/win32/error.h"

namespace sorvan {

namespace {

// The limit when the reader names no buffer size.
constexpr std::int32_t kDefaultLimit = 65536;

}  // namespace

BufferedTokenizer::BufferedTokenizer(std::uint32_t flags, std::int32_t delimiterLength)
    : flags_(flags), rule_(flags), delimiterLength_(delimiterLength) {}

BufferedTokenizer::~BufferedTokenizer() {
    // Members are destroyed in reverse order of declaration, so reader_ goes before tokens_. The
    // pending byte has to return here, while the reader is still held.
    tokens_.PutBack();
}

void* BufferedTokenizer::CastTo(ClassIdentifier id) {
    return CastAmong<BufferedTokenizer, Tokenizer, ComposableStream, BufferedReader>(this, id);
}

int BufferedTokenizer::Unsupported() {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

void BufferedTokenizer::UseReader(BufferedReader* reader) {
    // Attach comes first because assigning reader_ may free the old reader, into which a pending
    // byte still has to go.
    tokens_.Attach(reader);
    reader_.Assign(reader);
}

void BufferedTokenizer::SetTokenFlags(std::uint32_t flags) {
    flags_ = flags;
    // The rule is derived from the flags, so both are replaced together; otherwise Strips and
    // Terminates could disagree with the delimiters searched for.
    rule_ = DelimiterRule(flags);
}

std::int32_t BufferedTokenizer::BufferLimit() {
    // A reader without a size of its own answers -1 or 0, and both select the default. A reader
    // must be set.
    const std::int32_t size = reader_->GetBufferSize();
    return size < 1 ? kDefaultLimit : size;
}

std::int32_t BufferedTokenizer::LimitFor(std::int32_t asked, std::int32_t bufferSize) {
    // A limit beyond the buffer is never reached: a full buffer is cut as a full limit is, so that
    // a piece keeps a trailing CR for the LF that follows instead of splitting the pair.
    return asked < 1 ? bufferSize : std::min(asked, bufferSize);
}

void BufferedTokenizer::ForgetLine() {
    tokens_.PutBack();
    RestartScan();
    // With -1, HasDelimiter turns false and ReadState asks the reader again instead of reporting
    // the last token.
    delimiterLength_ = -1;
}

// Unlike ForgetLine, this keeps delimiterLength_, so HasDelimiter still describes the last token
// after a write.
void BufferedTokenizer::BeforeWrite() {
    tokens_.PutBack();
    RestartScan();
}

void BufferedTokenizer::BeforeReposition() {
    ForgetLine();
}

char* BufferedTokenizer::Fail(std::int32_t* count) {
    delimiterLength_ = -1;
    *count = 0;
    return nullptr;
}

// length counts what leaves the reader, tokenLength what the caller gets: "ab" with a stripped CR
// LF has 4 and 2. On success delimiterLength_ is left alone; on failure it becomes -1.
char* BufferedTokenizer::Take(char* data, std::int32_t length, std::int32_t tokenLength, bool copy,
                              std::int32_t* count) {
    char* copied = nullptr;
    if (copy) {
        copied = tokens_.Copy(data, tokenLength);
        if (copied == nullptr) {
            return Fail(count);
        }
    }
    // Bytes the reader publishes are taken without a call.
    if (data == reader_->WindowData() && length <= reader_->WindowSize()) {
        reader_->TakeFromWindow(length);
        *count = tokenLength;
        return copied != nullptr ? copied : data;
    }
    std::int32_t taken = length;
    // Consume may answer with another address than data, so an uncopied token is taken from its
    // result.
    char* token = reader_->Consume(&taken);
    if (token == nullptr || taken < length) {
        // Bytes that were there a moment ago: a reader that cannot deliver them is broken.
        if (token != nullptr) {
            SetLastError(ERROR_INVALID_FUNCTION);
        }
        return Fail(count);
    }
    *count = tokenLength;
    return copied != nullptr ? copied : token;
}

Stream* BufferedTokenizer::GetStream() {
    return reader_.Get();
}

std::int32_t BufferedTokenizer::Read(void* buffer, std::int32_t count) {
    ForgetLine();
    return reader_ ? reader_->Read(buffer, count) : Unsupported();
}

std::int32_t BufferedTokenizer::Write(const void* data, std::int32_t count) {
    BeforeWrite();
    return reader_ ? reader_->Write(data, count) : Unsupported();
}

int BufferedTokenizer::Flush() {
    tokens_.PutBack();
    return reader_ ? reader_->Flush() : Unsupported();
}

std::int32_t BufferedTokenizer::ReadAvailable() {
    return reader_ ? reader_->ReadAvailable() : 0;
}

std::int32_t BufferedTokenizer::WriteAvailable() {
    return 0;
}

std::int32_t BufferedTokenizer::BytesRead(bool reset) {
    return reader_ ? reader_->BytesRead(reset) : 0;
}

std::int32_t BufferedTokenizer::BytesWritten(bool reset) {
    return reader_ ? reader_->BytesWritten(reset) : 0;
}

std::int64_t BufferedTokenizer::Seek(std::int64_t offset, int whence) {
    // This must precede the move, since a pending byte belongs to the buffer as it stands at the
    // old position.
    BeforeReposition();
    return reader_ ? reader_->Seek(offset, whence) : Unsupported();
}

std::int64_t BufferedTokenizer::Size() {
    return reader_ ? reader_->Size() : Unsupported();
}

int BufferedTokenizer::Truncate(std::int64_t size) {
    BeforeReposition();
    return reader_ ? reader_->Truncate(size) : Unsupported();
}

int BufferedTokenizer::CopyTo(Stream& target, std::int64_t* count) {
    BeforeReposition();
    if (!reader_) {
        *count = 0;
        return Unsupported();
    }
    return reader_->CopyTo(target, count);
}

std::int32_t BufferedTokenizer::ReadFully(void* buffer, std::int32_t count) {
    ForgetLine();
    // Without a reader the result is 0 and the last error is not set, whereas Read gives -1 and
    // sets it.
    return reader_ ? reader_->ReadFully(buffer, count) : 0;
}

std::int32_t BufferedTokenizer::WriteFully(const void* data, std::int32_t count) {
    BeforeWrite();
    return reader_ ? reader_->WriteFully(data, count) : 0;
}

StreamState BufferedTokenizer::ReadState() {
    // A token that ended at a delimiter or at the limit counts as good even if the reader has
    // already reached its end. That end shows once a later call sets delimiterLength_ to -1.
    if (delimiterLength_ >= 0) {
        return kStreamOk;
    }
    return reader_ ? reader_->ReadState() : kStreamError;
}

StreamState BufferedTokenizer::WriteState() {
    return reader_ ? reader_->WriteState() : kStreamError;
}

std::int32_t BufferedTokenizer::GetReadTimeout() {
    return reader_ ? reader_->GetReadTimeout() : Unsupported();
}

std::int32_t BufferedTokenizer::GetWriteTimeout() {
    return reader_ ? reader_->GetWriteTimeout() : Unsupported();
}

int BufferedTokenizer::SetReadTimeout(std::int32_t milliseconds) {
    return reader_ ? reader_->SetReadTimeout(milliseconds) : Unsupported();
}

int BufferedTokenizer::SetWriteTimeout(std::int32_t milliseconds) {
    return reader_ ? reader_->SetWriteTimeout(milliseconds) : Unsupported();
}

const char* BufferedTokenizer::GetName(char*, std::size_t) {
    return "";
}

int BufferedTokenizer::SetName(const char*) {
    return Unsupported();
}

char* BufferedTokenizer::Consume(std::int32_t* count) {
    ForgetLine();
    if (!reader_) {
        *count = 0;
        // Called just for the last error; its -1 cannot be returned as a pointer.
        Unsupported();
        return nullptr;
    }
    return reader_->Consume(count);
}

char* BufferedTokenizer::Peek(std::int32_t* count) {
    ForgetLine();
    if (!reader_) {
        *count = 0;
        Unsupported();
        return nullptr;
    }
    return reader_->Peek(count);
}

std::int32_t BufferedTokenizer::GetBufferSize() {
    return reader_ ? reader_->GetBufferSize() : Unsupported();
}

int BufferedTokenizer::SetBufferSize(std::int32_t size) {
    // The reader may move its buffer: the pending byte must be back first.
    tokens_.PutBack();
    return reader_ ? reader_->SetBufferSize(size) : Unsupported();
}

char* BufferedTokenizer::GetBuffer(std::int32_t* size) {
    // The caller sees the raw buffer, so the pending byte goes back first.
    tokens_.PutBack();
    if (!reader_) {
        *size = 0;
        Unsupported();
        return nullptr;
    }
    return reader_->GetBuffer(size);
}

}  // namespace sorvan

// What the line tokenizers share: a BufferedReader they read through, the delimiter rule of their
// flags, the scan in progress, their own buffer for copies, and the faces through which they are
// also a Stream and a BufferedReader. Those faces go to the reader, after putting back a pending
// terminator; a direct read or move of the read position forgets the scan in progress, since it
// no longer matches what lies at the read position.
#pragma once

#include <cstdint>

#include "lib/base/stream/buffered_reader.h"
#include "lib/base/stream/composable_stream.h"
#include "lib/base/stream/delimiter_rule.h"
#include "lib/base/stream/stream_ptr.h"
#include "lib/base/stream/token_buffer.h"
#include "lib/base/stream/tokenizer.h"

namespace sorvan {

class BufferedTokenizer : public Tokenizer, public ComposableStream, public BufferedReader {
public:
    // Puts a pending byte back and releases the reader.
    ~BufferedTokenizer() override;

    static ClassIdentifier ClassId() { return ClassIdOf<BufferedTokenizer>(); }
    void* CastTo(ClassIdentifier id) override;

    bool HasDelimiter() const override { return delimiterLength_ > 0; }
    std::uint32_t Flags() const { return flags_; }

    // ComposableStream: the reader, as a stream.
    Stream* GetStream() override;

    // Stream face. Read, ReadFully and the BufferedReader face's Consume and Peek forget the line
    // in progress; Write, WriteFully, Seek, Truncate and CopyTo at least restart the scan.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    [[nodiscard]] int Flush() override;
    std::int32_t ReadAvailable() override;
    // 0: a tokenizer does not write.
    std::int32_t WriteAvailable() override;
    std::int32_t BytesRead(bool reset) override;
    std::int32_t BytesWritten(bool reset) override;
    std::int64_t Seek(std::int64_t offset, int whence) override;
    std::int64_t Size() override;
    [[nodiscard]] int Truncate(std::int64_t size) override;
    int CopyTo(Stream& target, std::int64_t* count) override;
    std::int32_t ReadFully(void* buffer, std::int32_t count) override;
    std::int32_t WriteFully(const void* data, std::int32_t count) override;
    // kStreamOk while the last token ended at a delimiter or at the limit; otherwise the reader's
    // (kStreamTimedOut after a time-out, kStreamEnd at the end of the data).
    StreamState ReadState() override;
    StreamState WriteState() override;
    std::int32_t GetReadTimeout() override;
    std::int32_t GetWriteTimeout() override;
    [[nodiscard]] int SetReadTimeout(std::int32_t milliseconds) override;
    [[nodiscard]] int SetWriteTimeout(std::int32_t milliseconds) override;
    // The empty text; SetName fails with ERROR_INVALID_FUNCTION.
    const char* GetName(char* buffer, std::size_t length) override;
    int SetName(const char* name) override;

    // BufferedReader face.
    char* Consume(std::int32_t* count) override;
    char* Peek(std::int32_t* count) override;
    std::int32_t GetBufferSize() override;
    int SetBufferSize(std::int32_t size) override;
    char* GetBuffer(std::int32_t* size) override;

protected:
    BufferedTokenizer(std::uint32_t flags, std::int32_t delimiterLength);

    // Holds `reader` (a reference the caller hands over; may be null) after putting a pending
    // byte back into the old one.
    void UseReader(BufferedReader* reader);
    BufferedReader* Reader() const { return reader_.Get(); }
    void SetTokenFlags(std::uint32_t flags);
    // The reader's maximum buffer, or 65536 when it names none.
    std::int32_t BufferLimit();
    // The most a token may hold: the caller's limit (`asked`, 0 or less for none), never beyond
    // the buffer.
    static std::int32_t LimitFor(std::int32_t asked, std::int32_t bufferSize);

    // The scan in progress starts over at the read position.
    virtual void RestartScan() { scanOffset_ = 0; }
    // Nothing is known of the line at the read position any more.
    virtual void ForgetLine();
    // Before a write through the tokenizer, and before the read position moves (Seek, Truncate,
    // CopyTo). The line tokenizer restarts the scan before a write and forgets the line before a
    // move.
    virtual void BeforeWrite();
    virtual void BeforeReposition();

    char* Fail(std::int32_t* count);
    // -1 with ERROR_INVALID_FUNCTION: an operation without a reader, or one a tokenizer does not do.
    static int Unsupported();
    // Consumes `length` bytes at `data` (where the reader stands) and hands them out, or a
    // zero-terminated copy of `tokenLength` of them made before consuming, so that a failed
    // allocation loses no input. Null with *count 0 on failure.
    char* Take(char* data, std::int32_t length, std::int32_t tokenLength, bool copy, std::int32_t* count);
    bool Terminates() const { return (flags_ & kTokenZeroTerminate) != 0; }
    bool Strips() const { return (flags_ & kTokenStripDelimiter) != 0; }

    std::uint32_t flags_;
    DelimiterRule rule_;
    // Bytes at the read position already scanned: the next scan starts there.
    std::int32_t scanOffset_ = 0;
    // Of the last token: 1 or 2 when it ended at a delimiter, 0 at the limit (or before the first
    // token), -1 without a delimiter (end of data, failure, time-out) or after direct reads.
    std::int32_t delimiterLength_;
    TokenBuffer tokens_;

private:
    BasicStreamPtr<BufferedReader> reader_;
};

}  // namespace sorvan
